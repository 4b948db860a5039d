// The inference flow against doubles of its device, device manager and
// client: the moves of inputs and outputs for each request code, the
// request to the firmware, the statistics record, the answer of every
// failure, the estimate in the device's load, the barrier and the passed
// descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "InferenceDoubles.hpp"
#include "LogCapture.hpp"
#include "TempDir.hpp"
#include "protocol/infer_stats.hpp"

namespace {

using namespace inftest;
using flows::InferenceFlow;
using flows::status_code_fields;
using tvx::wox::zeldevice::hif_get;
using tvx::wox::zeldevice::hif_put;
namespace req_field = tvx::wox::zeldevice::hif_req_field;
namespace rsp_field = tvx::wox::zeldevice::hif_rsp_field;

// The id a request names. The rig uses it as the key of the device's bindings too, so a test that
// wants an unknown model changes `request_model_id` and leaves this alone.
constexpr uint32_t kModelId = 0x1234abcd;
// Deliberately unlike the model id: the request to the firmware and the statistics must carry this
// index from the binding, and a flow that sent the model id instead would fail the comparison.
constexpr uint64_t kCpIdx = 7;
// Cycles the fake firmware reports for an inference. The expected latency sample is this number
// divided by the SBP clock of the device information.
constexpr uint32_t kCycles = 1000;

// Takes the record from the tail of an answer's payload, where it follows the packed outputs. With
// 300 bytes of outputs in a payload of 460, the copy starts at byte 300. A payload shorter than
// the record fails the test and yields zeros, so nothing is read before its start.
infer_stats stats_of(const std::vector<uint8_t>& payload) {
  infer_stats stats{};
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. The condition is therefore tested again below to guard the copy.
  EXPECT_GE(payload.size(), kInferStatsSize);
  if (payload.size() >= kInferStatsSize)
    std::memcpy(&stats, payload.data() + payload.size() - kInferStatsSize, kInferStatsSize);
  return stats;
}

// Turns the four fields into the one 64-bit word the answer header carries, so that a single
// comparison covers them all and a mismatch prints as one number. The copy takes eight bytes from
// the start of the struct, which must be at least that long.
uint64_t word_of(status_code_fields fields) {
  uint64_t word = 0;
  std::memcpy(&word, &fields, sizeof word);
  return word;
}

// Byte i is seed + 3i modulo 256, so neighbours differ and the sequence repeats only after 256
// bytes. Patterns of different small seeds differ at equal positions, which exposes inputs that
// were swapped or shifted. With seed 250 the bytes run 250, 253, 0, 3.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 3 * i);
  return bytes;
}

// Only EBADF counts as closed; another error of fcntl still means the number is in use. The kernel
// hands out the lowest free number again, so a test must not open anything between the close it
// expects and this check.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The caller owns the returned descriptor, unless it passes it on to a flow that closes it.
// Writing with pwrite leaves the file position at 0.
int temp_file(const zel::testing::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Reads at an absolute offset without moving the file position. A short read fails the test, so a
// file that ends before offset + size is noticed; the missing bytes stay zero.
std::vector<uint8_t> file_bytes(int fd, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(::pread(fd, bytes.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  return bytes;
}

// Builds the list a flow takes for its inputs or outputs. An entry is {descriptor or buffer id,
// offset, size}, so {in_fd, 4096, 32} means 32 bytes from byte 4096. An empty list gives an empty
// vector, not the null pointer that `Rig::flow` passes by default.
transporter::FdAttributeList entries(std::initializer_list<transporter::fd_attributes> list) {
  auto out = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
  for (const auto& entry : list) out->push_back(std::make_shared<transporter::fd_attributes>(entry));
  return out;
}

// One model on one device of one client, with a firmware that answers every
// INFER positively and writes output byte k as input-region byte
// (k mod input extent) plus one.
struct Rig {
  // The default model has one input of 64 bytes and one output of 32. The answer to a payload
  // request is then 32 bytes of output plus the statistics record.
  explicit Rig(model::OffsetSizePairs inputs = {{0, 64}}, model::OffsetSizePairs outputs = {{0, 32}},
               std::string name = "net")
      : model(std::make_shared<InferModel>(kModelId, std::move(inputs), std::move(outputs), std::move(name))) {
    // Comes before everything else because the binding, the firmware and the flows all lease or
    // look up buffer sets of this model through the device's tensor manager.
    EXPECT_TRUE(device->tensors.manager->allocate_ios_buffers(model));
    // A flow looks the model up here in begin: tests that clear this map after run get
    // ZT_INFER_MODEL_NOT_FOUND from begin, with nothing sent.
    device->bindings[kModelId] = std::make_shared<model::ModelDeviceBinding>(
        model, device->tensors.manager, device, nullptr, std::make_shared<model::model_context>(), kCpIdx);
    manager->models = {model};
    manager->devices = {device};
    manager->latency = 2.5;
    // Init chooses a device from the client's own map. Being known to the manager is not enough:
    // the device has to be entered here and also be selected by the request's mask.
    client->map->add_model(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
    // The lambda keeps the rig's address and reads its members when it is called. The rig must
    // therefore stay where it was built, and a test may still change `answer_word` after
    // construction.
    device->firmware = [this](FakeDevice& chip, const hif_req_t& request, hif_rsp_t& response) {
      // The set is found by the index in the request alone, so a flow that filled one set and
      // named another would get output computed from the wrong input.
      const auto set = (*chip.tensors.manager->get_list_of_ios_buffer(model))
          [hif_get<req_field::IOS_IDX, uint32_t>(request)];
      const auto in = chip.peek(set->get_input_tensor()->get_address(), model->get_ip_size());
      std::vector<uint8_t> out(model->get_op_size());
      // With inputs of 32 bytes and an output region of 80, byte 40 becomes input byte 8 plus one;
      // 255 wraps to 0. The modulo needs a model whose input extent is not zero.
      for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(in[k % in.size()] + 1);
      chip.poke(set->get_output_tensor()->get_address(), out.data(), out.size());
      hif_put<rsp_field::INFER_MODEL_IDX, uint32_t>(response, hif_get<req_field::MODEL_IDX, uint32_t>(request));
      hif_put<rsp_field::HW_TOTAL_CYCLES, uint32_t>(response, kCycles);
      // Two different values, so that the test of the statistics notices if the total and the
      // current replay count are exchanged.
      hif_put<rsp_field::LLM_REPLAY_TOTAL, uint32_t>(response, 3);
      hif_put<rsp_field::LLM_REPLAY_CURRENT, uint32_t>(response, 1);
      hif_put<rsp_field::INFER_STATUS, uint32_t>(response, answer_word);
    };
  }

  // The bindings and the queued flows hold the device.
  ~Rig() {
    // The device owns this map and its bindings own the device in turn. Releasing the rig's
    // pointers alone would leave that ring alive, so it is cut by hand before the members are
    // destroyed.
    device->bindings.clear();
    device->submitted.clear();
  }

  // Builds a flow as a client's request would, without starting it. The mask and the model id are
  // copied into the request here, so a test has to change them before this call; later changes
  // reach only flows made afterwards. Work ids count up from 1 within a rig.
  std::shared_ptr<InferenceFlow> flow(uint16_t code, std::shared_ptr<std::vector<uint8_t>> payload = nullptr,
                                      transporter::FdAttributeList ip = nullptr,
                                      transporter::FdAttributeList op = nullptr) {
    auto req = std::make_shared<proxy_req>();
    // Fields not set below are zero, so no test depends on what the allocation happened to
    // contain.
    std::memset(req.get(), 0, sizeof(proxy_req));
    req->vermagic = vermagic;
    req->req_id = 77;
    req->req_type = code;
    req->echo_tag = 0xab;
    req->ep_id = ep_mask;
    req->args.model.model_id = request_model_id;
    auto made = std::make_shared<InferenceFlow>("InferenceFlow_" + std::to_string(next_id), req, std::move(payload),
                                                std::move(ip), std::move(op), client, next_id, manager, balancer);
    ++next_id;
    // The settings are handed over here, which is why tests adjust `settings` before they ask for
    // a flow.
    made->use_configuration(settings);
    return made;
  }

  // The payload a code-100 request carries: input j filled from seed j.
  std::shared_ptr<std::vector<uint8_t>> inputs_payload() {
    // The inputs lie back to back, without the gaps they have in the tensor. For {0, 10}, {32, 5}
    // and {64, 20} the payload is 35 bytes long, with the second input at byte 10 and the third at
    // byte 15.
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    uint8_t seed = 1;
    for (const auto& [offset, size] : *model->get_ip_offset_size_pair_vec()) {
      const auto part = pattern(size, seed++);
      bytes->insert(bytes->end(), part.begin(), part.end());
    }
    return bytes;
  }

  // What the device's tasks and the client connection do with a flow; the
  // hooks run before the step of their name.
  Answer drive(const std::shared_ptr<InferenceFlow>& f, const std::map<std::string, std::function<void()>>& hooks = {}) {
    // Each step runs only if the one before returned ZT_SUCCESS, but finish runs in every case,
    // since it is what answers the client. Hooks of skipped steps are skipped too: a "wait" hook
    // does not fire when begin fails. Wait's own code decides nothing here, because finish follows
    // either way.
    auto at = [&](const std::string& step) {
      if (const auto it = hooks.find(step); it != hooks.end()) it->second();
    };
    at("init");
    // A rig can drive several flows one after another; the record describes the latest one only.
    last_steps.clear();
    auto step = [&](const std::string& name, zt_status_code code) {
      // The result is stored right after the step because finish may replace it. An unknown model
      // leaves 565 after init, while the client is finally answered 702.
      last_steps.push_back({name, code, f->get_result()});
      return code;
    };
    if (step("init", f->init()) == ZT_SUCCESS) {
      at("run");
      if (step("run", f->run()) == ZT_SUCCESS) {
        at("begin");
        if (step("begin", f->begin()) == ZT_SUCCESS) {
          at("wait");
          step("wait", f->wait());
        }
      }
    }
    at("finish");
    step("finish", f->finish());
    // The EXPECT does not leave the function, so the return below needs its own test: calling
    // back() on an empty vector would be undefined.
    EXPECT_FALSE(client->answers.empty());
    return client->answers.empty() ? Answer{} : client->answers.back();
  }

  // One executed step: its return code and the flow's result fields as they stood directly
  // afterwards.
  struct Step {
    std::string name;
    zt_status_code code;
    status_code_fields fields;
  };

  // Declared first, so it is constructed before the other members and destroyed after them. Lines
  // logged while the device, client or balancer come and go are captured as well.
  zel::testing::LogCapture log;
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>(0);
  std::shared_ptr<InferModel> model;
  std::shared_ptr<FakeDeviceManager> manager = std::make_shared<FakeDeviceManager>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<lb::LoadBalancer> balancer = std::make_shared<lb::LoadBalancer>("LoadBalancer");
  tvx::wox::conf_mgmnt::proxy::Proxy settings;
  // Selects the rig's only device. A value of 2 selects none that this client has, and init then
  // fails with 232.
  uint64_t ep_mask = 1;
  uint32_t request_model_id = kModelId;
  // Read by the firmware lambda for each request. A word such as 0xdead0001 makes the inference a
  // negative answer, status 561.
  uint32_t answer_word = tvx::wox::zeldevice::HIF_RSP_POSITIVE;
  uint64_t next_id = 1;
  std::vector<Step> last_steps;
};

// The sizes are chosen so that each number has one explanation: 35 = 10 + 5 + 20 bytes travel in,
// 84 = 64 + 20 is the input extent, 4296 = 4096 + 200 the output extent, and the answer has 460 =
// 100 + 200 + 160 bytes, the last 160 being the statistics.
TEST(InferenceFlow, PayloadRequestPlacesInputsByOffsetAndPacksOutputsFromOneRead) {
  // Inputs lie in the tensor in another order of sizes than they travel.
  Rig rig({{0, 10}, {32, 5}, {64, 20}}, {{0, 100}, {4096, 200}});
  const auto payload = rig.inputs_payload();
  ASSERT_EQ(payload->size(), 35u);
  auto flow = rig.flow(PROXY_REQ_INFER, payload);
  const Answer answer = rig.drive(flow);

  ASSERT_EQ(answer.header.status, 0u);
  ASSERT_EQ(answer.payload.size(), 460u);
  EXPECT_EQ(answer.header.payload_size, 460u);
  const infer_stats stats = stats_of(answer.payload);
  // The base address comes from the statistics record, because the flow picks the buffer set and
  // the test cannot know which one. The bytes between the inputs are not compared.
  const auto in = rig.device->peek(stats.input_addr, 84);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 10, payload->begin()));
  EXPECT_TRUE(std::equal(in.begin() + 32, in.begin() + 37, payload->begin() + 10));
  EXPECT_TRUE(std::equal(in.begin() + 64, in.begin() + 84, payload->begin() + 15));

  // One read of the whole output region, up to the end of the last output.
  ASSERT_EQ(rig.device->reads.size(), 1u);
  EXPECT_EQ(rig.device->reads[0].address, stats.output_addr);
  EXPECT_EQ(rig.device->reads[0].size, 4296u);
  // The read stays inside the model's own tensors: each reaches the end of its furthest layer.
  for (const auto& set : *rig.device->tensors.manager->get_list_of_ios_buffer(rig.model)) {
    EXPECT_GE(set->get_input_tensor()->get_size(), 84u);
    EXPECT_GE(set->get_output_tensor()->get_size(), 4296u);
  }
  const auto out = rig.device->peek(stats.output_addr, 4296);
  EXPECT_TRUE(std::equal(answer.payload.begin(), answer.payload.begin() + 100, out.begin()));
  EXPECT_TRUE(std::equal(answer.payload.begin() + 100, answer.payload.begin() + 300, out.begin() + 4096));
  EXPECT_EQ(answer.payload[0], static_cast<uint8_t>((*payload)[0] + 1));
}

// The second output starts 8 MiB after the first, yet only 8 + 24 bytes are wanted. Two reads at
// the outputs' own addresses are expected, and the second lands at byte 8 of the answer, with no
// trace of the gap. Compare the test above, where a gap of some 4 KiB is covered by a single read.
TEST(InferenceFlow, OutputsFarApartAreReadOneByOneIntoTheAnswer) {
  // A wide gap is not staged on the host: each output is read on its own.
  Rig rig({{0, 16}}, {{0, 8}, {8u << 20, 24}});
  const auto payload = rig.inputs_payload();
  auto flow = rig.flow(PROXY_REQ_INFER, payload);
  const Answer answer = rig.drive(flow);

  ASSERT_EQ(answer.header.status, 0u);
  ASSERT_EQ(answer.payload.size(), 32u + 160u);
  const infer_stats stats = stats_of(answer.payload);
  ASSERT_EQ(rig.device->reads.size(), 2u);
  EXPECT_EQ(rig.device->reads[0].address, stats.output_addr);
  EXPECT_EQ(rig.device->reads[0].size, 8u);
  EXPECT_EQ(rig.device->reads[1].address, stats.output_addr + (8u << 20));
  EXPECT_EQ(rig.device->reads[1].size, 24u);
  const auto first = rig.device->peek(stats.output_addr, 8);
  const auto second = rig.device->peek(stats.output_addr + (8u << 20), 24);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), answer.payload.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), answer.payload.begin() + 8));
}

// The double throws when finish reads the outputs, after the inference itself succeeded. Finish
// has to catch that, answer ZT_INTERNAL_ERROR without a payload, take the work out of the device's
// count and return the buffer set. The last inference, with reads working again, shows that the
// rig was left usable.
TEST(InferenceFlow, AnExceptionInFinishStillHandsBackTheSetDropsTheEstimateAndAnswers) {
  Rig rig;
  rig.device->throw_reads = true;
  // More than the buffer sets there are: a set kept by a thrown finish would block the rest.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Answer answer = rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
    EXPECT_EQ(answer.header.status, static_cast<uint32_t>(ZT_INTERNAL_ERROR));
    EXPECT_EQ(answer.header.payload_size, 0u);
    EXPECT_TRUE(answer.payload.empty());
    EXPECT_EQ(rig.device->in_flight, 0);
  }
  EXPECT_EQ(rig.client->answers.size(), 4u);
  rig.device->throw_reads = false;
  const Answer answer = rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
  EXPECT_EQ(answer.header.status, 0u);
}

// Init and run have succeeded when the mark is set, so begin is the last point at which the flow
// can still be stopped. Begin itself reports ZT_INFER_MODEL_NOT_FOUND, whereas the client is told
// ZT_FLOW_ABORTED, as for other failures before the request is sent.
TEST(InferenceFlow, AFlowThatBeginsAfterAnUnloadMarkedItsModelSendsNothing) {
  // Chosen before the unload took the model from the client's map, begun behind its drain.
  Rig rig;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  ASSERT_EQ(flow->run(), ZT_SUCCESS);
  rig.device->bindings[kModelId]->set_going(true);
  EXPECT_EQ(flow->begin(), ZT_INFER_MODEL_NOT_FOUND);
  EXPECT_TRUE(rig.device->pushed.empty());
  EXPECT_TRUE(rig.device->writes.empty());
  flow->finish();
  ASSERT_EQ(rig.client->answers.size(), 1u);
  EXPECT_EQ(rig.client->answers[0].header.status, static_cast<uint32_t>(ZT_FLOW_ABORTED));
  EXPECT_EQ(rig.device->in_flight, 0);
  // Its set went back: every set can be leased again.
  std::vector<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = rig.device->tensors.manager->get_ios_buffer(rig.model);
    // Two conditions: the call must return a result, and that result must hold a set. The leases
    // are kept in the vector meanwhile, so three different sets have to be free at once.
    ASSERT_TRUE(lease && *lease) << i;
    leases.push_back(*lease);
  }
  for (const auto& lease : leases) rig.device->tensors.manager->return_ios_buffer(rig.model, lease);
}

// Follows one successful inference through everything it leaves behind: the request pushed to the
// device, the answer header, the statistics record and the latency sample given to the manager.
TEST(InferenceFlow, RequestToTheFirmwareAndAnswerHeader) {
  Rig rig;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  const Answer answer = rig.drive(flow);

  ASSERT_EQ(rig.device->pushed.size(), 1u);
  const hif_req_t& request = rig.device->pushed[0];
  EXPECT_EQ(request.type, 258);
  EXPECT_EQ(request.qid, 0);
  EXPECT_EQ(request.no_rsp, 0);
  EXPECT_EQ((hif_get<req_field::MODEL_IDX, uint32_t>(request)), kCpIdx);
  const auto sets = rig.device->tensors.manager->get_list_of_ios_buffer(rig.model);
  const uint32_t ios_idx = hif_get<req_field::IOS_IDX, uint32_t>(request);
  // Checked with ASSERT because the index is used further down to subscript the list of sets.
  ASSERT_LT(ios_idx, sets->size());
  EXPECT_EQ((hif_get<req_field::NUM_LOOPS, uint32_t>(request)), 1u);
  // Nothing else: the firmware finds the buffers by their index.
  hif_req_t expected{};
  // The command id is the one field taken over from the request itself, since the test has no
  // value of its own to expect for it. The other bytes are compared as they are, so a field filled
  // in by mistake shows up in the memcmp.
  expected.cmd_id = request.cmd_id;
  expected.type = 258;
  hif_put<req_field::MODEL_IDX, uint32_t>(expected, kCpIdx);
  hif_put<req_field::IOS_IDX, uint32_t>(expected, ios_idx);
  hif_put<req_field::NUM_LOOPS, uint32_t>(expected, 1);
  EXPECT_EQ(std::memcmp(&expected, &request, sizeof request), 0);

  EXPECT_EQ(answer.header.vermagic, vermagic);
  EXPECT_EQ(answer.header.resp_id, 77u);
  EXPECT_EQ(answer.header.resp_type, PROXY_REQ_INFER);
  EXPECT_EQ(answer.header.resp_ret_type, PROXY_RESP_RET_RESP);
  EXPECT_EQ(answer.header.echo_tag, 0xab);
  EXPECT_EQ(answer.header.status_word, word_of({0, 0, 1, 0}));

  const infer_stats stats = stats_of(answer.payload);
  EXPECT_EQ(stats.work_id, flow->get_work_id());
  EXPECT_EQ(stats.device_id, 0u);
  EXPECT_EQ(stats.cp_index, kCpIdx);
  const auto info = rig.device->io->get_device_info();
  // A zero clock would make the expected latency below meaningless, and no sample is taken for it
  // at all.
  EXPECT_NE(info->ep_sbp_clk, 0u);
  EXPECT_EQ(stats.ep_sbp_clk, info->ep_sbp_clk);
  EXPECT_EQ(uint64_t{stats.hw_total_cycles}, kCycles);
  EXPECT_EQ(uint64_t{stats.reserved0}, 0u);
  EXPECT_EQ(stats.cumulative_replay_count, 3u);
  EXPECT_EQ(stats.current_replay_count, 1u);
  EXPECT_EQ(stats.reserved1, -1.0f);
  for (const int64_t v : stats.reserved2) EXPECT_EQ(v, -1);
  EXPECT_EQ(stats.input_addr, (*sets)[ios_idx]->get_input_tensor()->get_address());
  EXPECT_EQ(stats.output_addr, (*sets)[ios_idx]->get_output_tensor()->get_address());
  // Puts seconds and nanoseconds on one scale, so that 1 s + 0 ns sorts after 0 s + 999999999 ns.
  // The order input, push, output is tested with "not later than", because two readings of a clock
  // may be equal.
  auto ns = [](int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; };
  EXPECT_GT(stats.input_start_sec, 0);
  EXPECT_LT(stats.input_start_nsec, 1000000000);
  EXPECT_LE(ns(stats.input_start_sec, stats.input_start_nsec), ns(stats.hif_push_sec, stats.hif_push_nsec));
  EXPECT_LE(ns(stats.hif_push_sec, stats.hif_push_nsec), ns(stats.output_start_sec, stats.output_start_nsec));
  EXPECT_GE(stats.host_write_us, 0.0f);
  EXPECT_GE(stats.host_read_us, 0.0f);

  // The sample is cycles over the SBP clock, for the active state.
  ASSERT_EQ(rig.manager->samples.size(), 1u);
  EXPECT_EQ(rig.manager->samples[0].model_id, kModelId);
  EXPECT_EQ(rig.manager->samples[0].state, ENDPOINT_STATE_ACTIVE);
  EXPECT_DOUBLE_EQ(rig.manager->samples[0].latency, double{kCycles} / info->ep_sbp_clk);
  // The wait for the firmware must use the time-out from the configuration, in microseconds.
  EXPECT_EQ(rig.device->waited_us, rig.settings.inference.inf_timeout_us);
}

// A USB device reports its clocks in its device information; a PCIe device
// has them read from the chip after every inference.
TEST(InferenceFlow, ClocksByInterface) {
  // The values 1 to 4 are planted in the device information. For USB they must come back in the
  // statistics; for PCIe they must have been replaced by what the chip reports, which equals the
  // values saved beforehand.
  for (const int32_t type : {tvx::wox::zeldevice::INTERFACE_TYPE_USB, tvx::wox::zeldevice::INTERFACE_TYPE_PCIE}) {
    SCOPED_TRACE(type);
    Rig rig;
    rig.device->io = emulated_io(type);
    const auto info = rig.device->io->get_device_info();
    // A copy by value: `info` points to the live record, which is overwritten next and, for PCIe,
    // refreshed during the inference.
    const tvx::wox::zeldevice::dev_info from_chip = *info;
    // Stale values in the record show which source was read.
    info->ep_core_clk = 1;
    info->ep_sbp_clk = 2;
    info->ep_nnp_clk = 3;
    info->ep_ddr_clk = 4;
    const infer_stats stats = stats_of(rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload())).payload);
    const bool usb = type == tvx::wox::zeldevice::INTERFACE_TYPE_USB;
    EXPECT_EQ(stats.ep_core_clk, usb ? 1u : from_chip.ep_core_clk);
    EXPECT_EQ(stats.ep_sbp_clk, usb ? 2u : from_chip.ep_sbp_clk);
    EXPECT_EQ(stats.ep_nnp_clk, usb ? 3u : from_chip.ep_nnp_clk);
    EXPECT_EQ(stats.ep_ddr_clk, usb ? 4u : from_chip.ep_ddr_clk);
  }
}

// The sample is cycles divided by this clock, so with zero there is nothing to divide by. The
// inference must still succeed and report the zero clock; only the sample for the manager is left
// out.
TEST(InferenceFlow, NoLatencySampleWhileTheSbpClockReadsZero) {
  Rig rig;
  rig.device->io->get_device_info()->ep_sbp_clk = 0;
  const Answer answer = rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
  EXPECT_EQ(answer.header.status, 0u);
  EXPECT_EQ(stats_of(answer.payload).ep_sbp_clk, 0u);
  EXPECT_TRUE(rig.manager->samples.empty());
}

// Both inputs and the output live in one registered buffer, at bytes 0, 100 and 200. The flow
// gathers the inputs into the adjoining tensor regions and writes the output back to the buffer,
// so the answer carries only the statistics.
TEST(InferenceFlow, SharedMemoryRequestUsesOneBufferAtItsOffsets) {
  zel::testing::TempDir dir;
  Rig rig({{0, 16}, {16, 16}}, {{0, 24}});
  std::vector<uint8_t> file(512, 0);
  const auto a = pattern(16, 10);
  const auto b = pattern(16, 90);
  std::copy(a.begin(), a.end(), file.begin());
  std::copy(b.begin(), b.end(), file.begin() + 100);
  const int fd = temp_file(dir, "shm", file);
  // Buffer id 0 is a buffer like any other.
  rig.client->register_shm(0, fd, file.size());
  rig.client->increment_shm_bufid_counter(0);  // the pin the connection takes for the request
  auto flow = rig.flow(PROXY_REQ_INFER_SHM, nullptr, entries({{0, 0, 16}, {0, 100, 16}}), entries({{0, 200, 24}}));
  // The set holds the buffer ids the request refers to. Three entries name buffer 0, which must
  // appear once and must not be taken for "no buffer".
  EXPECT_EQ(flow->get_fd_set(), std::set<int32_t>{0});
  const Answer answer = rig.drive(flow);

  ASSERT_EQ(answer.header.status, 0u);
  EXPECT_EQ(answer.payload.size(), kInferStatsSize);
  std::vector<uint8_t> in(a);
  in.insert(in.end(), b.begin(), b.end());
  std::vector<uint8_t> expected(24);
  // The tensor holds a at 0 and b at 16, so expected bytes 0 to 15 derive from a and bytes 16 to
  // 23 from b. This catches a flow that mixes up the two input entries.
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<uint8_t>(in[k % in.size()] + 1);
  EXPECT_EQ(file_bytes(fd, 200, 24), expected);
  // The request's pin is released exactly once. The counter ends at 1 and not at 0; a second
  // release would show in both checks.
  EXPECT_EQ(rig.client->decrements[0], 1);
  EXPECT_EQ(rig.client->get_shm_bufid_counter(0), 1u);
  ::close(fd);
}

// The output region is 80 bytes long because the second output begins at 64. The firmware repeats
// the 32 input bytes over it, so region bytes 64 to 79 derive from input bytes 0 to 15. They
// belong at byte 32 of the second file, which is the entry's offset and not the tensor's.
TEST(InferenceFlow, DescriptorRequestWritesTheOutputFileAndClosesEveryDescriptor) {
  zel::testing::TempDir dir;
  Rig rig({{0, 32}}, {{0, 16}, {64, 16}});
  const auto input = pattern(32, 5);
  std::vector<uint8_t> in_file(4096 + 32, 0);
  std::copy(input.begin(), input.end(), in_file.begin() + 4096);
  const int in_fd = temp_file(dir, "in", in_file);
  const int out_a = temp_file(dir, "out_a", std::vector<uint8_t>(16, 0));
  const int out_b = temp_file(dir, "out_b", std::vector<uint8_t>(48, 0));
  auto flow = rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{in_fd, 4096, 32}}),
                       entries({{out_a, 0, 16}, {out_b, 32, 16}}));
  // Read the files through descriptors of the test's own, since the flow closes its.
  const int check_a = ::open((dir / "out_a").c_str(), O_RDONLY);
  // Opened before the flow runs, so these cannot receive the numbers the flow frees. Otherwise the
  // check that its three descriptors are closed could find them in use again.
  const int check_b = ::open((dir / "out_b").c_str(), O_RDONLY);
  const Answer answer = rig.drive(flow);

  ASSERT_EQ(answer.header.status, 0u);
  EXPECT_EQ(answer.payload.size(), kInferStatsSize);
  std::vector<uint8_t> expected(80);
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<uint8_t>(input[k % 32] + 1);
  EXPECT_EQ(file_bytes(check_a, 0, 16), std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
  EXPECT_EQ(file_bytes(check_b, 32, 16), std::vector<uint8_t>(expected.begin() + 64, expected.end()));
  for (const int fd : {in_fd, out_a, out_b}) EXPECT_FALSE(descriptor_open(fd)) << fd;
  ::close(check_a);
  ::close(check_b);
}

// Passing descriptors gives them to the flow, which must close them on whichever path it ends. The
// four cases leave it at init, before begin, inside begin at the input write, and with no finish
// at all, where only destruction remains to close them.
TEST(InferenceFlow, PassedDescriptorsAreClosedOnceHoweverTheFlowEnds) {
  struct Case {
    const char* name;
    std::function<void(Rig&, const std::shared_ptr<InferenceFlow>&)> end;
  };
  const std::vector<Case> cases{
      {"init fails", [](Rig& rig, const std::shared_ptr<InferenceFlow>& f) {
         rig.request_model_id = 0;
         f->init();
         f->finish();
       }},
      {"aborted before begin", [](Rig& rig, const std::shared_ptr<InferenceFlow>& f) {
         rig.drive(f, {{"begin", [&] { f->abort(); }}});
       }},
      {"input write fails", [](Rig& rig, const std::shared_ptr<InferenceFlow>& f) {
         rig.device->fail_writes = true;
         rig.drive(f);
       }},
      {"dropped without finish", [](Rig&, const std::shared_ptr<InferenceFlow>& f) { f->init(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempDir dir;
    Rig rig({{0, 8}}, {{0, 8}});
    const int in_fd = temp_file(dir, "in", std::vector<uint8_t>(8, 1));
    const int out_fd = temp_file(dir, "out", std::vector<uint8_t>(8, 0));
    // The id goes into the request when the flow is made, so for this case it has to be wrong
    // before the next line.
    if (std::string(c.name) == "init fails") rig.request_model_id = 0;
    auto f = rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{in_fd, 0, 8}}), entries({{out_fd, 0, 8}}));
    c.end(rig, f);
    // The test's reference and the one the device's queue may hold are both dropped before the
    // descriptors are examined, so that the flow is destroyed by then. The last case depends on
    // it.
    f.reset();
    rig.device->submitted.clear();
    EXPECT_FALSE(descriptor_open(in_fd));
    EXPECT_FALSE(descriptor_open(out_fd));
  }
}

// The check belongs to init, before a device gets any work. A payload of the wrong length or a
// model without outputs gives 240; wrong sizes or counts of entries give 250. For the 64-byte
// input the cases use 63 bytes, one less than fits, and for the 32-byte output 31.
TEST(InferenceFlow, RequestsThatDoNotFitTheModelAreRefusedBeforeAnyTransfer) {
  struct Case {
    const char* name;
    uint16_t code;
    model::OffsetSizePairs outputs;
    std::function<std::shared_ptr<InferenceFlow>(Rig&, int fd)> make;
    uint32_t status;
  };
  const std::vector<Case> cases{
      {"payload one byte short", PROXY_REQ_INFER, {{0, 32}},
       [](Rig& rig, int) { return rig.flow(PROXY_REQ_INFER, std::make_shared<std::vector<uint8_t>>(63)); }, 240},
      {"no payload", PROXY_REQ_INFER, {{0, 32}}, [](Rig& rig, int) { return rig.flow(PROXY_REQ_INFER); }, 240},
      {"model without outputs", PROXY_REQ_INFER, {},
       [](Rig& rig, int) { return rig.flow(PROXY_REQ_INFER, std::make_shared<std::vector<uint8_t>>(64)); }, 240},
      {"shm input entry smaller than the input", PROXY_REQ_INFER_SHM, {{0, 32}},
       [](Rig& rig, int) {
         return rig.flow(PROXY_REQ_INFER_SHM, nullptr, entries({{0, 0, 63}}), entries({{0, 64, 32}}));
       },
       250},
      {"shm output entry smaller than the output", PROXY_REQ_INFER_SHM, {{0, 32}},
       [](Rig& rig, int) {
         return rig.flow(PROXY_REQ_INFER_SHM, nullptr, entries({{0, 0, 64}}), entries({{0, 64, 31}}));
       },
       250},
      {"shm output entry missing", PROXY_REQ_INFER_SHM, {{0, 32}},
       [](Rig& rig, int) { return rig.flow(PROXY_REQ_INFER_SHM, nullptr, entries({{0, 0, 64}}), entries({})); },
       250},
      {"descriptor input entry smaller than the input", PROXY_REQ_INFER_SFD, {{0, 32}},
       [](Rig& rig, int fd) {
         // The flow closes the descriptor of each entry, so the output gets a duplicate with a
         // number of its own. Naming `fd` twice would have the same number closed twice.
         return rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{fd, 0, 32}}), entries({{::dup(fd), 0, 32}}));
       },
       250},
      {"one descriptor entry too many", PROXY_REQ_INFER_SFD, {{0, 32}},
       [](Rig& rig, int fd) {
         return rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{fd, 0, 64}, {::dup(fd), 0, 64}}),
                         entries({{::dup(fd), 0, 32}}));
       },
       250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempDir dir;
    Rig rig({{0, 64}}, c.outputs);
    const int shm_fd = temp_file(dir, "shm", std::vector<uint8_t>(256, 0));
    rig.client->register_shm(0, shm_fd, 256);
    ::close(shm_fd);
    const int fd = temp_file(dir, "file", std::vector<uint8_t>(256, 0));
    const Answer answer = rig.drive(c.make(rig, fd));
    // Descriptor requests hand theirs to the flow.
    if (c.code != PROXY_REQ_INFER_SFD) ::close(fd);
    // The first recorded step is init. Its code equals the status in the answer, so these refusals
    // reach the client unchanged and are not turned into 702.
    EXPECT_EQ(rig.last_steps.front().code, static_cast<zt_status_code>(c.status));
    EXPECT_EQ(answer.header.status, c.status);
    EXPECT_EQ(answer.header.status_word, word_of({c.status, 0, 1, 0}));
    EXPECT_FALSE(answer.with_payload);
    EXPECT_TRUE(rig.device->writes.empty());
    EXPECT_TRUE(rig.device->pushed.empty());
    EXPECT_TRUE(rig.device->submitted.empty());
    // A refused shared memory request still has to give back its pin; otherwise the buffer would
    // count as in use from then on.
    if (c.code == PROXY_REQ_INFER_SHM) {
      EXPECT_EQ(rig.client->decrements[0], 1);
    }
  }
}

// Each failure by the step that meets it: what that step records and what
// the client is answered.
TEST(InferenceFlow, OutcomeOfEveryStep) {
  // A case names the step that fails and holds two outcomes: the code and fields right after that
  // step, and what the client gets in the end. They often differ. `hooks` change the rig just
  // before a step, `pushed` tells whether the firmware request reached the device, and an empty
  // `device_state` leaves the state unchecked.
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string failing_step;
    std::map<std::string, std::function<void(Rig&)>> hooks;
    uint32_t step_status;
    status_code_fields step_fields;
    uint32_t answer_status;
    status_code_fields answer_fields;
    bool pushed;
    std::optional<ENDPOINT_STATE> device_state;
  };
  // The answer of a flow that failed before its inference could be awaited. The first field
  // repeats the status, here 702; the cause is kept only in the step's own result.
  const status_code_fields aborted{702, 20, 1, 0};
  // Up to and including begin, the client gets 702 whatever the cause. In wait, an aborted
  // request, a failed pop and a negative answer keep their own status. A time-out is 560 or 568 in
  // the step but 504 in the answer, the same answer as for a device found inactive at finish. A
  // refused push still counts as pushed, because the double records the request before it returns
  // the error.
  const std::vector<Case> cases{
      {"unknown model", [](Rig& r) { r.request_model_id = 1; }, "init", {}, 565, {565, 22, 1, 0}, 702, aborted, false,
       {}},
      {"mask selects no device of this client's", [](Rig& r) { r.ep_mask = 2; }, "init", {}, 232, {232, 16, 1, 1}, 702,
       aborted, false, {}},
      {"device idle at run", {}, "run", {{"run", [](Rig& r) { r.device->state = ENDPOINT_STATE_IDLE; }}}, 233,
       {233, 21, 2, 0}, 702, aborted, false, {}},
      {"device slow at run", {}, "run", {{"run", [](Rig& r) { r.device->state = ENDPOINT_STATE_ACTIVE_SLOW; }}}, 233,
       {233, 21, 2, 0}, 702, aborted, false, {}},
      {"submit refused", [](Rig& r) { r.device->submit_status = ZT_INVALID_OPERATION; }, "run", {}, 567,
       {567, 23, 1, 1}, 702, aborted, false, {}},
      {"device faulted before begin", {}, "begin", {{"begin", [](Rig& r) { r.device->state = ENDPOINT_STATE_FAULT; }}},
       233, {233, 21, 2, 0}, 702, aborted, false, {}},
      {"model not bound on the device", {}, "begin", {{"begin", [](Rig& r) { r.device->bindings.clear(); }}}, 565,
       {565, 24, 1, 1}, 702, aborted, false, {}},
      {"no buffer set", {}, "begin",
       {{"begin", [](Rig& r) { r.device->tensors.manager->deallocate_ios_buffers(r.model); }}}, 543, {543, 3, 2, 1},
       702, aborted, false, {}},
      {"input write fails", [](Rig& r) { r.device->fail_writes = true; }, "begin", {}, 541, {541, 3, 2, 1}, 702,
       aborted, false, {}},
      {"push refused", [](Rig& r) { r.device->push_status = ZT_ENDPOINT_NOT_REACHABLE; }, "begin", {}, 504,
       {504, 0, 1, 0}, 702, aborted, true, {}},
      {"request aborted", [](Rig& r) { r.device->wait_status = ZT_HIF_DEVICE_IN_CONFIG; }, "wait", {}, 233,
       {233, 17, 2, 3}, 233, {233, 17, 2, 3}, true, ENDPOINT_STATE_ACTIVE},
      {"time-out while thermally failing safe", [](Rig& r) { r.device->wait_status = ZT_HIF_TIMEOUT; }, "wait",
       {{"wait", [](Rig& r) { r.device->thermal = ENDPOINT_STATE_FAIL_SAFE; }}}, 568, {568, 18, 2, 3}, 504, {504, 21, 2, 0}, true, ENDPOINT_STATE_FAIL_SAFE},
      {"time-out", [](Rig& r) { r.device->wait_status = ZT_HIF_TIMEOUT; }, "wait", {}, 560, {560, 19, 2, 3}, 504,
       {504, 21, 2, 0}, true, ENDPOINT_STATE_FAULT},
      // Not a time-out: the inference fails with its own status, the device stays.
      {"failed pop", [](Rig& r) { r.device->wait_status = ZT_HIF_POP_FAILED; }, "wait", {}, 305, {305, 17, 2, 3}, 305,
       {305, 17, 2, 3}, true, ENDPOINT_STATE_ACTIVE},
      {"negative answer", [](Rig& r) { r.answer_word = 0xdead0001; }, "wait", {}, 561, {561, 28, 2, 1}, 561,
       {561, 28, 2, 1}, true, ENDPOINT_STATE_ACTIVE},
      {"device faulted before wait", {}, "wait", {{"wait", [](Rig& r) { r.device->state = ENDPOINT_STATE_FAULT; }}},
       233, {233, 21, 2, 0}, 702, aborted, true, {}},
      {"output read fails", [](Rig& r) { r.device->fail_reads = true; }, "finish", {}, 542, {542, 3, 2, 1}, 542,
       {542, 3, 2, 1}, true, ENDPOINT_STATE_ACTIVE},
      {"device went away before finish", {}, "finish",
       {{"finish", [](Rig& r) { r.device->state = ENDPOINT_STATE_INACTIVE; }}}, 504, {504, 21, 2, 0}, 504,
       {504, 21, 2, 0}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
    std::map<std::string, std::function<void()>> hooks;
    // Adapts a hook that takes the rig to the plain callable `drive` expects. The copy in the
    // capture list is needed because a C++17 lambda cannot capture a structured binding by its
    // name.
    for (const auto& [step, hook] : c.hooks) hooks[step] = [&rig, hook = hook] { hook(rig); };
    const Answer answer = rig.drive(flow, hooks);

    const auto failing = std::find_if(rig.last_steps.begin(), rig.last_steps.end(),
                                      [&](const Rig::Step& s) { return s.name == c.failing_step; });
    // Ends the test if the step never ran, since the iterator is dereferenced next.
    ASSERT_NE(failing, rig.last_steps.end());
    // For finish the code and fields are not compared step by step; its outcome is judged by the
    // answer, which it sends itself.
    if (c.failing_step != "finish") {
      EXPECT_EQ(failing->code, static_cast<zt_status_code>(c.step_status));
      EXPECT_EQ(word_of(failing->fields), word_of(c.step_fields));
    }
    EXPECT_EQ(answer.header.status, c.answer_status);
    EXPECT_EQ(answer.header.status_word, word_of(c.answer_fields));
    EXPECT_FALSE(answer.with_payload);
    EXPECT_EQ(answer.header.payload_size, 0u);
    EXPECT_EQ(rig.client->answers.size(), 1u);
    EXPECT_EQ(!rig.device->pushed.empty(), c.pushed);
    if (c.device_state) {
      EXPECT_EQ(rig.device->state, *c.device_state);
    }
    // Whatever happened, the set is back and the estimate out of the load.
    EXPECT_EQ(rig.device->in_flight, 0);
    // At most one removal: none for a flow that never got into the device's queue, one for a flow
    // that did. A second would take another flow's share out of the load.
    EXPECT_LE(rig.device->removals, 1);
    // After a failed wait the output region holds no valid result, so it must not be read. This
    // covers both time-outs, the failed pop and the negative answer.
    if (c.failing_step == "wait" && c.answer_status != 702 && c.answer_status != 233) {
      EXPECT_TRUE(rig.device->reads.empty());
    }
  }
}

// A time-out marks the model only when its request alone took the whole
// wait while a later one waited unanswered; then the model's next inference
// on the device is refused before anything is sent, without a line of its
// own, until the mark is cleared (as a load of the model does).
TEST(InferenceFlow, ATimeOutRefusesTheModelOnlyWhereItAloneHeldTheDevice) {
  // The flags steer what the double reports about other requests in the queue: whether later ones
  // are held back, whether an earlier one is still due, and how many answers came in during the
  // wait. Only "held back, nothing earlier due, no answers" lets the time-out be blamed on this
  // model; the other rows each break one of these conditions.
  struct Case {
    const char* name;
    bool holds_back;
    bool earlier_due;
    uint64_t answers_during_wait;
    bool refused;
  };
  const Case cases[] = {
      {"alone, a later request waiting unanswered", true, false, 0, true},
      {"a later request answered: the answer was only late", false, false, 0, false},
      {"behind an earlier request still due", true, true, 0, false},
      {"an earlier request answered during the wait", true, false, 1, false},
  };
  constexpr const char* kTold = "past the inference time-out while later requests waited behind it";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.device->holds_back = c.holds_back;
    rig.device->earlier_due = c.earlier_due;
    rig.device->answers_during_wait = c.answers_during_wait;
    rig.device->wait_status = ZT_HIF_TIMEOUT;
    // The timed-out inference is answered alike in all four cases. The difference lies only in the
    // mark on the binding and the line in the log.
    EXPECT_EQ(rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload())).header.status, 504u);
    EXPECT_EQ(rig.device->bindings[kModelId]->held_past_bound(), c.refused);
    EXPECT_EQ(rig.log.contains(kTold), c.refused) << rig.log.text();

    // The device is back; the model's next inference there.
    rig.device->state = ENDPOINT_STATE_ACTIVE;
    rig.device->wait_status = ZT_SUCCESS;
    // Emptied so that the check for a silent refusal sees only what the next inference logs.
    rig.log.clear();
    const size_t pushed = rig.device->pushed.size();
    const Answer next = rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
    if (c.refused) {
      // The refusal carries 560 with the fields of a time-out, although nothing was waited for
      // this time. The unchanged count of pushed requests proves that the device was left alone.
      EXPECT_EQ(next.header.status, 560u);
      EXPECT_EQ(next.header.status_word, word_of({560, 19, 2, 3}));
      EXPECT_EQ(rig.device->pushed.size(), pushed);
      EXPECT_EQ(rig.log.text(), "");
      rig.device->bindings[kModelId]->clear_held_past_bound();
      EXPECT_EQ(rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload())).header.status, 0u);
    } else {
      EXPECT_EQ(next.header.status, 0u);
    }
    // This query is not tied to one binding, so a mark left behind would also be seen outside this
    // case. The refused case cleared its mark above; the others must never have set one.
    EXPECT_FALSE(model::ModelDeviceBinding::any_held_past_bound());
  }
}

// The device's tasks may take a flow through begin and wait before the
// thread that submitted it is back from submit: what they found stands.
TEST(InferenceFlow, StepsTheDeviceRanBeforeSubmitReturnedKeepTheirOutcome) {
  // The hook runs begin and wait inside the device's submit, that is, while run is still on the
  // stack. Run may report success for the submission, but must not overwrite the failure wait has
  // stored: finish still answers 561 and reads no output.
  Rig rig;
  rig.answer_word = 0xdead0001;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  rig.device->on_submit = [&flow] {
    flow->begin();
    flow->wait();
  };
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  EXPECT_EQ(flow->run(), ZT_SUCCESS);
  flow->finish();
  ASSERT_EQ(rig.client->answers.size(), 1u);
  EXPECT_EQ(rig.client->answers.back().header.status, 561u);
  EXPECT_FALSE(rig.client->answers.back().with_payload);
  EXPECT_TRUE(rig.device->reads.empty());
}

// Covers two ways out that differ in where they fail: in finish, when the outputs cannot be read,
// and in wait, when the request is aborted. Neither takes the device out of its active state, so
// the same rig can go on, and the final inference has to succeed.
TEST(InferenceFlow, BufferSetsAreHandedBackWhateverTheOutcome) {
  Rig rig;
  rig.device->fail_reads = true;
  // More inferences than sets: each must find a set handed back by the one before.
  for (int i = 0; i < 5; ++i) rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
  rig.device->fail_reads = false;
  rig.device->wait_status = ZT_HIF_DEVICE_IN_CONFIG;
  for (int i = 0; i < 5; ++i) rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
  rig.device->wait_status = ZT_SUCCESS;
  const Answer answer = rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
  EXPECT_EQ(answer.header.status, 0u);
}

// The state turns slow only after run has accepted the flow. The same state met by run itself is
// refused with 233, as the table of outcomes shows; begin, wait and finish must carry on with work
// already queued.
TEST(InferenceFlow, SlowDeviceIsRefusedByRunButServedAfterwards) {
  Rig rig;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  const Answer answer =
      rig.drive(flow, {{"begin", [&] { rig.device->state = ENDPOINT_STATE_ACTIVE_SLOW; }}});
  for (const auto& step : rig.last_steps) EXPECT_EQ(step.code, ZT_SUCCESS) << step.name;
  EXPECT_EQ(answer.header.status, 0u);
  EXPECT_EQ(answer.payload.size(), 32u + kInferStatsSize);
}

// The estimate of 2.5 comes from the manager, is known after init and joins the device's load with
// run. Abort takes it out and forgets it, so finish finds nothing left to remove: one removal, and
// a count of 0 rather than -1.
TEST(InferenceFlow, EstimateEntersTheLoadOnSubmitAndLeavesItOnce) {
  Rig rig;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  EXPECT_EQ(flow->get_estimated_latency(), std::optional<double>(2.5));
  ASSERT_EQ(flow->run(), ZT_SUCCESS);
  EXPECT_DOUBLE_EQ(rig.device->active_load, 2.5);
  EXPECT_EQ(rig.device->in_flight, 1);
  EXPECT_EQ(flow->abort(), ZT_FLOW_ABORTED);
  EXPECT_DOUBLE_EQ(rig.device->active_load, 0.0);
  EXPECT_EQ(flow->get_estimated_latency(), std::nullopt);
  EXPECT_EQ(flow->finish(), ZT_FLOW_ABORTED);
  EXPECT_EQ(rig.device->removals, 1);
  EXPECT_EQ(rig.device->in_flight, 0);
  ASSERT_EQ(rig.client->answers.size(), 1u);
  EXPECT_EQ(rig.client->answers[0].header.status, 702u);

  // An abort after a failure keeps the failure.
  Rig failing;
  failing.request_model_id = 5;
  auto refused = failing.flow(PROXY_REQ_INFER, failing.inputs_payload());
  EXPECT_EQ(refused->init(), ZT_INFER_MODEL_NOT_FOUND);
  // Abort returns the failure recorded earlier instead of ZT_FLOW_ABORTED, while the state still
  // becomes aborted. The cause is thus not lost when an already failed flow is aborted.
  EXPECT_EQ(refused->abort(), ZT_INFER_MODEL_NOT_FOUND);
  EXPECT_EQ(refused->get_flow_state(), flows::FLOW_ABORTED);
}

// Having no estimate must not be confused with not having been submitted. The device's count rises
// to 1 with the load unchanged, so abort and finish together have to report the removal once, or
// the count would stay at 1.
TEST(InferenceFlow, ModelThatNeverRanHasNoEstimateButLeavesTheDeviceCountOnce) {
  Rig rig;
  rig.manager->latency.reset();
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  EXPECT_EQ(flow->get_estimated_latency(), std::nullopt);
  ASSERT_EQ(flow->run(), ZT_SUCCESS);
  EXPECT_EQ(rig.device->in_flight, 1);
  flow->abort();
  flow->finish();
  // The device counted the item without an estimate: it leaves with 0.
  EXPECT_EQ(rig.device->removals, 1);
  EXPECT_EQ(rig.device->in_flight, 0);
  EXPECT_DOUBLE_EQ(rig.device->active_load, 0.0);
}

// The barrier is static and shared by all flows of the process, so a test that raises it has to
// clear it again. Init runs on a thread of its own because it blocks.
TEST(InferenceFlow, BarrierHoldsInitUntilItIsCleared) {
  Rig rig;
  auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
  InferenceFlow::set_inference_barrier();
  auto init = std::async(std::launch::async, [&] { return flow->init(); });
  // Generous bounds: the machine is shared.
  EXPECT_EQ(init.wait_for(std::chrono::milliseconds(350)), std::future_status::timeout);
  InferenceFlow::clear_inference_barrier();
  ASSERT_EQ(init.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(init.get(), ZT_SUCCESS);
}

// A start made in place under a gate never meets the barrier: raising it
// waits for the gates already open, and a gate opened meanwhile sees it.
TEST(InferenceFlow, RaisingTheBarrierWaitsForTheGatesOpenBeforeIt) {
  // Held in an optional so that the test can close the gate at a chosen moment with reset, instead
  // of at the end of the scope.
  std::optional<InferenceFlow::BarrierGate> open;
  open.emplace();
  EXPECT_FALSE(open->set());
  std::atomic<bool> raised{false};
  std::thread raiser([&] {
    InferenceFlow::set_inference_barrier();
    raised.store(true);
  });
  while (!InferenceFlow::is_inference_barrier_set()) std::this_thread::yield();
  {
    // Opened while the raiser is still waiting: the barrier already shows as set to newcomers even
    // though set_inference_barrier has not returned.
    const InferenceFlow::BarrierGate later;
    EXPECT_TRUE(later.set());
  }
  // The first gate is still open, so the raiser cannot have returned. Only the reset below lets it
  // finish, and the join must come after that reset or the test would wait for itself.
  EXPECT_FALSE(raised.load());
  open.reset();
  raiser.join();
  EXPECT_TRUE(raised.load());
  InferenceFlow::clear_inference_barrier();
  // Once the barrier is cleared, new gates see it down, and the tests that follow start without
  // it.
  const InferenceFlow::BarrierGate after;
  EXPECT_FALSE(after.set());
}

// The barrier rising while a start under a gate is under way: the start
// goes on without waiting (the raiser waits for its gate, and only the
// raiser's thread could lift the barrier), and the barrier is up once the
// gate closes.
TEST(InferenceFlow, AStartUnderAGateNeverWaitsAtTheBarrier) {
  // Init is called on the thread that holds the gate. If it waited at the barrier there, the
  // raiser would wait for the gate and init for the raiser, and neither would go on. Many rounds
  // are run because the interleaving of the two threads differs from one to the next.
  Rig rig;
  for (int round = 0; round < 200; ++round) {
    auto flow = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
    std::atomic<bool> raised{false};
    std::optional<InferenceFlow::BarrierGate> gate;
    gate.emplace();
    ASSERT_FALSE(gate->set());
    std::thread raiser([&] {
      InferenceFlow::set_inference_barrier();
      raised.store(true);
    });
    // Half the rounds meet the barrier already up, half race it.
    if (round % 2 == 0)
      while (!InferenceFlow::is_inference_barrier_set()) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    // From the start of the raiser to its join, only EXPECT is used. An ASSERT would return at
    // once and destroy a thread that is still joinable, which ends the whole program.
    EXPECT_EQ(flow->init(), ZT_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The gate is still open here, so the raiser must still be waiting, whichever thread came
    // first.
    EXPECT_FALSE(raised.load());
    gate.reset();
    raiser.join();
    EXPECT_TRUE(raised.load());
    if (round == 0) {
      // Without a gate, init waits again.
      auto held = rig.flow(PROXY_REQ_INFER, rig.inputs_payload());
      auto waiting = std::async(std::launch::async, [&] { return held->init(); });
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
      // The waiting init can only return once this is done. The future of std::async waits for its
      // thread when destroyed, so leaving the block with the barrier up would hang.
      InferenceFlow::clear_inference_barrier();
      ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(waiting.get(), ZT_SUCCESS);
      held->abort();
      held->finish();
    }
    // Lifts the barrier for the next round, whose gate must find it down. In round 0 it has been
    // lifted already and this changes nothing.
    InferenceFlow::clear_inference_barrier();
    flow->abort();
    flow->finish();
    // Ends the loop at the first failing round, so that one fault is not reported up to 200 times.
    if (HasFailure()) break;
  }
}

// What a time-out leaves for later analysis depends on two settings, tested one at a time. The
// debug information also needs a model with a name: with an empty one nothing is written even
// though the setting is on.
TEST(InferenceFlow, TimeOutDiagnostics) {
  struct Case {
    const char* name;
    bool tse;
    bool firmware_log;
    std::string model_name;
    size_t debug_infos;
    size_t dumps;
  };
  const std::vector<Case> cases{
      {"nothing asked", false, false, "net", 0, 0},
      {"tse debug information", true, false, "net", 1, 0},
      {"tse debug information of an unnamed model", true, false, "", 0, 0},
      {"firmware log dump", false, true, "net", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempDir dir;
    // The dump is written to the working directory, so the test moves into a temporary one. It
    // finds only its own files there and leaves none behind.
    zel::testing::ScopedCwd cwd(dir.path());
    Rig rig({{0, 64}}, {{0, 32}}, c.model_name);
    rig.settings.write_tse_debug_info = c.tse;
    rig.settings.firmware_logging_en = c.firmware_log;
    rig.device->wait_status = ZT_HIF_TIMEOUT;
    rig.drive(rig.flow(PROXY_REQ_INFER, rig.inputs_payload()));
    EXPECT_EQ(rig.device->debug_infos.size(), c.debug_infos);
    // Files are counted by the start of their name, because the rest is not fixed. Device 0 is the
    // rig's device, and flow 1 is the first flow a fresh rig makes.
    size_t dumps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("fw_log_dev_id_0_flow_id_1_", 0) == 0) ++dumps;
    EXPECT_EQ(dumps, c.dumps);
  }
}

// The factory gets null for the optional parts of a flow, which must be enough to construct one.
// The cast to InferenceFlow succeeds only if the maker returned the flow itself and not an object
// that wraps it.
TEST(InferenceFlow, FactoryRowMakesTheFlowUnwrapped) {
  flows::FlowFactory factory("FlowFactory", flows::default_flow_makers());
  auto req = std::make_shared<proxy_req>();
  std::memset(req.get(), 0, sizeof(proxy_req));
  req->req_type = PROXY_REQ_INFER;
  auto made = factory.create_flow(flows::INFERENCE_FLOW, req, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
  // The result has to be present and to hold a non-null flow; both are needed before it is
  // dereferenced.
  ASSERT_TRUE(made && *made);
  auto flow = std::dynamic_pointer_cast<InferenceFlow>(*made);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->get_instance_name(), "InferenceFlow_" + std::to_string(flow->get_work_id()));
  EXPECT_EQ(flow->get_work_type(), 0);
}

}  // namespace
