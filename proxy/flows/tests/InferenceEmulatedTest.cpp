// Inferences through a real device over an emulated chip: the device's tasks
// run the flow, its memory access moves the tensors, the host-interface path
// carries the request and the emulated firmware computes the outputs with the
// reference function of the model's program.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "EmulatedZelIO.hpp"
#include "EmulatorProgram.hpp"
#include "FirmwareFrame.hpp"
#include "InferHandler.hpp"
#include "InferenceDoubles.hpp"
#include "LogCapture.hpp"
#include "ModelFirmware.hpp"
#include "TempDir.hpp"
#include "VpuImage.hpp"
#include "Zel2Chip.hpp"
#include "Zel2ModelFile.hpp"
#include "device_manager/Device.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "model/Zel2ModelParser.hpp"
#include "protocol/infer_stats.hpp"

namespace {

using namespace inftest;
using namespace std::chrono_literals;
using flows::InferenceFlow;
namespace mf = zel::testing::model_files;

constexpr uint32_t kModelId = 0xC0DE2701;
// The first two numbers are the input and output lengths. The tests below repeat 4096 and 1024 in
// their entries and file sizes, so the two places have to change together.
const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 7777};

// The count includes the two dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means something. The extra is the same each time and cancels out.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

struct EmulatedRig {
  EmulatedRig() {
    // The handlers are installed while the rig is built, before start() boots the device, so the
    // firmware side can answer from the first request on.
    frame = std::make_unique<tvx::wox::emulator::FirmwareFrame>(chip);
    models.install(*frame);
    infer.install(*frame);
  }

  // Boots the device and loads the model; a test stops at the first step
  // that fails (ASSERT_NO_FATAL_FAILURE).
  void start() {
    device = std::make_shared<device_manager::Device>("Device_0", 0, io, false, false, 0);
    tvx::wox::conf_mgmnt::proxy::Proxy device_config;
    // Models run on the VPU: the rig boots it from a firmware folder of its own.
    ASSERT_TRUE(zel::testing::write_vpu_image(firmware.path()));
    // The folder has to be in the configuration before init() and run(), which bring the device
    // up.
    device_config.device_manager.dm_firmware_path = firmware.path();
    device->set_configuration(device_config);
    ASSERT_EQ(device->init(), ZT_SUCCESS);
    ASSERT_EQ(device->run(), ZT_SUCCESS);

    tvx::wox::proxy::model::Zel2ModelParser parser("Zel2ModelParser");
    // The output at the start of its tensor, where the firmware writes it.
    auto description = mf::emulated_model(kProgram, kModelId);
    description.outputs.at(0).io_order = 0;
    auto parsed = parser.parse_model(std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(description)));
    ASSERT_TRUE(parsed);
    model = *parsed;
    auto load = std::make_shared<flows::ModelLoadSubFlow>("ModelLoadSubFlow_1", std::make_shared<proxy_req>(), nullptr,
                                                          nullptr, nullptr, 1, device, model, nullptr);
    ASSERT_EQ(load->init(), ZT_SUCCESS);
    ASSERT_EQ(load->run(), ZT_SUCCESS);
    // Waits for at least 20 seconds before giving up. Finishing does not mean the load worked, so
    // the check after it asks for the binding, which a failed load does not leave behind.
    for (int i = 0; i < 20000 && !load->has_finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(device->get_model_device_bind_by_id(kModelId));

    // A flow looks for the model and its devices in two places, the device manager and the
    // client's own map; both get the same objects here.
    manager->models = {model};
    manager->devices = {device};
    client->map->add_model(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
    // 20 seconds in microseconds, kept below the 30 seconds run() waits, so a request that times
    // out still yields its answer before run() gives up.
    settings.inference.inf_timeout_us = 20000000;
  }

  ~EmulatedRig() {
    // There is no device when start() was never called, and then there is nothing to undo.
    if (!device) return;
    device->exit();
    // A binding holds its device.
    const auto bindings = device->get_all_loaded_models();
    // Device and bindings hold each other, so dropping the rig's pointer alone would leave both
    // alive after the test, together with what they keep open.
    for (const auto& binding : *bindings) device->remove_from_model_device_bind_map(binding->get_model()->get_crc32());
  }

  // Makes a flow without starting it; run() does that. The settings are handed over here, so a
  // test that wants another time-out changes them before this call.
  std::shared_ptr<InferenceFlow> flow(uint16_t code, std::shared_ptr<std::vector<uint8_t>> payload,
                                      transporter::FdAttributeList ip = nullptr,
                                      transporter::FdAttributeList op = nullptr) {
    auto req = std::make_shared<proxy_req>();
    // Zeroed first, so header fields not set below hold zero and not leftover bytes.
    std::memset(req.get(), 0, sizeof(proxy_req));
    req->vermagic = vermagic;
    // Raised before use: the first flow gets 101, and the same number serves as request id, flow
    // id and name suffix.
    req->req_id = ++next_id;
    req->req_type = code;
    // As a mask this is bit 0 alone, which the device manager double maps to device id 0, the only
    // one in the rig.
    req->ep_id = 1;
    req->args.model.model_id = kModelId;
    auto made = std::make_shared<InferenceFlow>("InferenceFlow_" + std::to_string(next_id), req, std::move(payload),
                                                std::move(ip), std::move(op), client, next_id, manager, balancer);
    made->use_configuration(settings);
    return made;
  }

  // What the client connection does; the device's tasks do the rest.
  Answer run(const std::shared_ptr<InferenceFlow>& f) {
    // Counted before the flow starts, because the device's tasks may answer before run() on the
    // flow is back.
    const size_t before = answers();
    // A flow that cannot start has no device task to end it, so it is finished here, and the wait
    // below covers both cases.
    if (f->init() != ZT_SUCCESS || f->run() != ZT_SUCCESS) f->finish();
    for (int i = 0; i < 30000 && answers() == before; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_GT(client->answers.size(), before);
    // Takes the newest answer, which is the right one only while flows are run one at a time.
    // After a time-out it may be an older answer or an empty one; the expectation above has then
    // already failed the test.
    return client->answers.empty() ? Answer{} : client->answers.back();
  }

  size_t answers() {
    std::lock_guard<std::mutex> lock(client->mutex);
    return client->answers.size();
  }

  static std::vector<uint8_t> input(uint8_t seed) {
    std::vector<uint8_t> bytes(kProgram.input_length);
    // Wraps at 256: seed 3 gives 3, 16, 29, and byte 20 is 263 - 256 = 7. Two different seeds
    // differ at every position, so one test's input cannot pass for another's.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
  }

  // Members go in reverse order, so the log capture and the firmware folder outlive the device
  // that writes to the one and was configured with the other.
  zel::testing::LogCapture log;
  zel::testing::TempDir firmware;
  std::shared_ptr<tvx::wox::emulator::Zel2Chip> chip = std::make_shared<tvx::wox::emulator::Zel2Chip>();
  std::shared_ptr<tvx::wox::emulator::EmulatedZelIO> io = tvx::wox::emulator::EmulatedZelIO::create(chip, "emulated");
  tvx::wox::emulator::ModelFirmware models{*chip};
  // Looks the context up at each inference and returns a copy of it. An index with no model loaded
  // gives none. The function reads `models`, which is why that member stands before this one.
  tvx::wox::emulator::InferHandler infer{*chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
                                           const auto held = models.model(cp_idx);
                                           if (!held) return std::nullopt;
                                           return std::vector<uint8_t>(held->context.begin(), held->context.end());
                                         }};
  // Declared after the two handlers installed in it, so it is destroyed before them.
  std::unique_ptr<tvx::wox::emulator::FirmwareFrame> frame;
  std::shared_ptr<device_manager::Device> device;
  std::shared_ptr<tvx::wox::proxy::model::IModel> model;
  std::shared_ptr<FakeDeviceManager> manager = std::make_shared<FakeDeviceManager>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<lb::LoadBalancer> balancer = std::make_shared<lb::LoadBalancer>("LoadBalancer");
  tvx::wox::conf_mgmnt::proxy::Proxy settings;
  uint64_t next_id = 100;
};

transporter::FdAttributeList entries(std::initializer_list<transporter::fd_attributes> list) {
  auto out = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
  // Each entry is a descriptor or buffer id, an offset and a size: {1, 4096, 1024} means 1024
  // bytes at 4096 of buffer 1.
  for (const auto& entry : list) out->push_back(std::make_shared<transporter::fd_attributes>(entry));
  return out;
}

int temp_file(const zel::testing::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // Also catches a failed open, since writing to descriptor -1 returns -1. Writing at an explicit
  // offset leaves the file position at 0. The descriptor is the caller's to close or hand over.
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(InferenceOnEmulatedChip, EachRequestCodeGetsTheReferenceOutputs) {
  EmulatedRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  zel::testing::TempDir dir;
  const auto in = EmulatedRig::input(3);
  // Computed on the host from the same program and input, so the comparisons below do not depend
  // on what the emulated firmware wrote.
  const auto expected = mf::emulator_reference_output(kProgram, in.data(), in.size());

  // Payload.
  const Answer raw = rig.run(rig.flow(PROXY_REQ_INFER, std::make_shared<std::vector<uint8_t>>(in)));
  ASSERT_EQ(raw.header.status, 0u);
  // The payload is the outputs followed at once by the statistics, so the statistics start at byte
  // 1024.
  ASSERT_EQ(raw.payload.size(), expected.size() + kInferStatsSize);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.payload.begin()));
  infer_stats stats{};
  std::memcpy(&stats, raw.payload.data() + expected.size(), kInferStatsSize);
  EXPECT_EQ(uint64_t{stats.hw_total_cycles}, kProgram.cycles);
  EXPECT_EQ(stats.device_id, 0u);
  EXPECT_EQ(stats.cp_index, (*rig.device->get_model_device_bind_by_id(kModelId))->get_cp_idx());
  EXPECT_NE(stats.ep_sbp_clk, 0u);
  EXPECT_NE(stats.input_addr, stats.output_addr);
  // Shows that the firmware ran the program exactly once for this request.
  EXPECT_EQ(rig.infer.computed(), 1u);

  // Shared memory: inputs and outputs in one registered buffer.
  std::vector<uint8_t> region(8192, 0);
  // Inputs fill bytes 0 to 4095 and outputs go to 4096 to 5119. The region starts zeroed, so the
  // outputs found there later must have been written by the inference.
  std::copy(in.begin(), in.end(), region.begin());
  const int shm_fd = temp_file(dir, "shm", region);
  rig.client->register_shm(1, shm_fd, region.size());
  // Registration left the count at 1; this second pin makes it 2 before the flow that names buffer
  // 1 is made.
  rig.client->increment_shm_bufid_counter(1);
  const Answer shm = rig.run(rig.flow(PROXY_REQ_INFER_SHM, nullptr, entries({{1, 0, 4096}}), entries({{1, 4096, 1024}})));
  ASSERT_EQ(shm.header.status, 0u);
  // The outputs go to the buffer, so only the statistics travel in the answer. They are read back
  // through the file to show that they really arrived there.
  EXPECT_EQ(shm.payload.size(), kInferStatsSize);
  std::vector<uint8_t> out(1024);
  ASSERT_EQ(::pread(shm_fd, out.data(), out.size(), 4096), 1024);
  EXPECT_EQ(out, expected);
  ::close(shm_fd);

  // Passed descriptors.
  const int in_fd = temp_file(dir, "in", in);
  const int out_fd = temp_file(dir, "out", std::vector<uint8_t>(1024, 0));
  // A passed descriptor belongs to the flow, which closes it, so the outputs are read through a
  // separate one opened beforehand.
  const int check = ::open((dir / "out").c_str(), O_RDONLY);
  const Answer sfd = rig.run(rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{in_fd, 0, 4096}}), entries({{out_fd, 0, 1024}})));
  ASSERT_EQ(sfd.header.status, 0u);
  EXPECT_EQ(sfd.payload.size(), kInferStatsSize);
  // Still holds the right bytes from the shared-memory step, so it is cleared to keep the next
  // comparison from passing on them.
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(::pread(check, out.data(), out.size(), 0), 1024);
  EXPECT_EQ(out, expected);
  ::close(check);
}

TEST(InferenceOnEmulatedChip, DescriptorCountStaysSteadyOverManyDescriptorInferences) {
  EmulatedRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  zel::testing::TempDir dir;
  const auto in = EmulatedRig::input(9);
  const int in_file = temp_file(dir, "in", in);
  const int out_file = temp_file(dir, "out", std::vector<uint8_t>(1024, 0));
  // Warm up once: the first inference may open what the process keeps.
  rig.run(rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{::dup(in_file), 0, 4096}}),
                   entries({{::dup(out_file), 0, 1024}})));
  const size_t before = open_descriptors();
  for (int i = 0; i < 40; ++i) {
    // Each round hands over fresh duplicates and keeps the originals, so the same two files serve
    // all 40 rounds.
    const Answer a = rig.run(rig.flow(PROXY_REQ_INFER_SFD, nullptr, entries({{::dup(in_file), 0, 4096}}),
                                      entries({{::dup(out_file), 0, 1024}})));
    ASSERT_EQ(a.header.status, 0u) << i;
  }
  // A flow that kept both its descriptors would leave 80 more here, and one kept in a single round
  // is enough to fail.
  EXPECT_EQ(open_descriptors(), before);
  ::close(in_file);
  ::close(out_file);
}

TEST(InferenceOnEmulatedChip, MissingAnswers) {
  struct Case {
    const char* name;
    tvx::wox::emulator::InferHandler::Knobs knobs;
    // The state the device is expected to be in once the lost request has been answered.
    ENDPOINT_STATE device_state;
    bool serves_again;
  };
  const std::vector<Case> cases{
      // Faulted by the time-out, then brought back for its models: one
      // answer that never came, with nothing waiting behind it, proves
      // nothing against the model.
      {"dropped answer", {0, 0, false, true}, ENDPOINT_STATE_ACTIVE, true},
      // Left failing safe: nothing more is sent to it.
      {"dropped while thermally failing safe", {0, 0, true, false}, ENDPOINT_STATE_FAIL_SAFE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check dumps what differs into the working directory.
    zel::testing::TempDir dir;
    // Folder and working directory are set up ahead of the rig, so they go after it: whatever the
    // rig still writes while it is torn down lands in the folder before that is removed.
    zel::testing::ScopedCwd cwd(dir.path());
    EmulatedRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    // Down from 20 seconds to 0.2, after start(), which sets the long value itself. The knobs also
    // wait until then, so boot and model load run undisturbed.
    rig.settings.inference.inf_timeout_us = 200000;
    rig.infer.set_knobs(c.knobs);
    // A section that no longer reads back as loaded shows in the diagnosis.
    const auto sections = (*rig.device->get_model_device_bind_by_id(kModelId))->get_bin_tensors();
    ASSERT_TRUE(sections && !sections->empty());
    const uint8_t spoiled = 0xA5;
    // Written straight into the chip's memory, past the device, so nothing on the host side knows
    // of the change until the section is read back and compared.
    rig.chip->poke_memory(sections->back()->get_address(), &spoiled, 1);
    const Answer lost =
        rig.run(rig.flow(PROXY_REQ_INFER, std::make_shared<std::vector<uint8_t>>(EmulatedRig::input(1))));
    EXPECT_EQ(lost.header.status, uint32_t{ZT_ENDPOINT_NOT_REACHABLE});
    EXPECT_FALSE(lost.with_payload);
    EXPECT_EQ(rig.device->get_device_state(), c.device_state);
    EXPECT_TRUE(rig.log.contains("model bin integrity check failed"));
    // Default knobs again, so whatever happens to the next request comes from the state the device
    // was left in.
    rig.infer.set_knobs({});
    const Answer next =
        rig.run(rig.flow(PROXY_REQ_INFER, std::make_shared<std::vector<uint8_t>>(EmulatedRig::input(1))));
    if (c.serves_again) {
      EXPECT_EQ(next.header.status, 0u);
      // One, although two requests were made: the dropped one was never computed. Only status and
      // count are checked here, not the output bytes.
      EXPECT_EQ(rig.infer.computed(), 1u);
    } else {
      EXPECT_NE(next.header.status, 0u);
      // Still zero after the second request, so the refusal came before the firmware computed
      // anything.
      EXPECT_EQ(rig.infer.computed(), 0u);
    }
  }
}

}  // namespace
