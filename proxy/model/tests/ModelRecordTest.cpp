// The CNN model record's latency statistics, the two section kinds and the
// model-to-device binding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "ModelFileIo.hpp"
#include "ProxyModelStubs.hpp"
#include "TempDir.hpp"
#include "common/zt_status_code.h"
#include "model/Model.hpp"
#include "model/ModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "tensor_manager/IOSBuffer.hpp"

namespace {

using namespace tvx::wox::proxy::model;
using tvx::wox::proxy::tensor_manager::IOSBufferEnvelope;
using tvx::wox::proxy::tensor_manager::ITensor;
using tvx::wox::proxy::tensor_manager::ITensorManager;
using tvx::wox::utils::MemoryMappedFile;

// A record with 10 input bytes and 20 output bytes, one input and one output. The null arguments
// are the two offset lists, the payload and the sections; a test below checks what the record
// offers in their place.
std::shared_ptr<Model> make_model(const std::string& name, uint32_t device_type = 1) {
  return std::make_shared<Model>("Model", 10, 1, 20, 1, 0, nullptr, 0.0f, nullptr, 0xfeed, name, nullptr, nullptr, 0,
                                 device_type, 0, 0, 0, zt_version{2, 1, 0, 0});
}

TEST(ModelLatency, StatesThatCannotRunInferencesAreRefused) {
  zel::testing::LogCapture log;
  auto model = make_model("unknown");
  struct Case {
    ENDPOINT_STATE state;
    // What update_latency returns: 1 for a refused sample, 0 for one that was taken.
    uint32_t update_result;
  };
  for (const Case c : {Case{ENDPOINT_STATE_IDLE, 1}, Case{ENDPOINT_STATE_FAIL_SAFE, 1}}) {
    SCOPED_TRACE(c.state);
    // Without this the messages of the first state would satisfy the checks for the second.
    log.clear();
    EXPECT_EQ(model->update_latency(c.state, 3.0), c.update_result);
    // The two messages differ by a comma: update_latency logs "state, not suitable" and
    // get_latency logs "state not suitable". Neither text contains the other, so each check can be
    // met only by its own message.
    EXPECT_TRUE(log.contains("Model: endpoint state, not suitable for running inferences"));
    EXPECT_FALSE(model->get_latency(c.state));
    EXPECT_TRUE(log.contains("Model: endpoint state not suitable for running inferences"));
    EXPECT_FALSE(model->get_latency_snapshot(c.state));
  }
}

TEST(ModelLatency, FirstSampleCreatesTheStatesCollectorAndLaterOnesAddToIt) {
  auto model = make_model("unknown");
  // Never updated: absent without an error.
  EXPECT_FALSE(model->get_latency(ENDPOINT_STATE_ACTIVE_SLOW));

  EXPECT_EQ(model->update_latency(ENDPOINT_STATE_ACTIVE_SLOW, 2.0), 0u);
  auto snapshot = model->get_latency_snapshot(ENDPOINT_STATE_ACTIVE_SLOW);
  ASSERT_TRUE(snapshot);
  // The name is built from the model's name, "_latency_" and the number of the state, here 5 and
  // further down 4 for ENDPOINT_STATE_ACTIVE. Renumbering the states would therefore change these
  // names.
  EXPECT_EQ(snapshot->name, "unknown_latency_5");
  EXPECT_EQ(snapshot->count, 1u);

  // The second sample must join the first: 2.0 and 4.0 give a count of 2 and a mean of 3.0. A
  // collector made anew for each update would show a count of 1 and a mean of 4.0.
  EXPECT_EQ(model->update_latency(ENDPOINT_STATE_ACTIVE_SLOW, 4.0), 0u);
  snapshot = model->get_latency_snapshot(ENDPOINT_STATE_ACTIVE_SLOW);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->name, "unknown_latency_5");
  EXPECT_EQ(snapshot->count, 2u);
  const auto mean = model->get_latency(ENDPOINT_STATE_ACTIVE_SLOW);
  ASSERT_TRUE(mean);
  EXPECT_DOUBLE_EQ(*mean, 3.0);

  // Each state keeps its own statistics.
  EXPECT_EQ(model->update_latency(ENDPOINT_STATE_ACTIVE, 10.0), 0u);
  EXPECT_DOUBLE_EQ(*model->get_latency(ENDPOINT_STATE_ACTIVE), 10.0);
  EXPECT_EQ(model->get_latency_snapshot(ENDPOINT_STATE_ACTIVE)->name, "unknown_latency_4");
  // Unchanged by the 10.0 recorded for the other state. Had both states shared one collector, the
  // mean would now be 16 / 3, about 5.33.
  EXPECT_DOUBLE_EQ(*model->get_latency(ENDPOINT_STATE_ACTIVE_SLOW), 3.0);
}

TEST(ModelLatency, ConcurrentFirstUpdatesOfOneStateShareOneCollector) {
  auto model = make_model("vit");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // A starting gate. The threads spin until it opens, so their first updates come close together,
  // which is the moment when two of them could each try to create the collector.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) model->update_latency(ENDPOINT_STATE_THERMAL_ACTIVE_SLOW, 1.0);
    });
  go = true;
  // The snapshot is taken only after the joins, when no update can still be under way, so the
  // exact count can be checked.
  for (auto& thread : threads) thread.join();
  const auto snapshot = model->get_latency_snapshot(ENDPOINT_STATE_THERMAL_ACTIVE_SLOW);
  ASSERT_TRUE(snapshot);
  // 8 threads with 50 samples each make 400. If two threads had each installed a collector, the
  // samples in the replaced one would be lost and the count would be lower.
  EXPECT_EQ(snapshot->count, uint64_t{kThreads * kPerThread});
}

TEST(ModelRecord, TypeFollowsTheDeviceTypeAndLlmOperationsAnswerNeutrally) {
  zel::testing::LogCapture log;
  auto model = make_model("unknown");
  EXPECT_EQ(model->get_model_type(), 1u);
  EXPECT_EQ(model->get_device_type(), 1u);
  // A device type of 0 gives model type 0, which shows that the 1 above was not a constant.
  EXPECT_EQ(make_model("unknown", 0)->get_model_type(), 0u);

  // A CNN record has no metadata block to hand out: the pointer is empty and the call is logged,
  // so a caller has to check before using it.
  EXPECT_FALSE(model->get_proxy_model_metadata_ptr());
  EXPECT_TRUE(log.contains("Model: not implemented"));
  for (auto op : {&IModel::get_ip_addr, &IModel::get_op_addr, &IModel::get_scratch_addr, &IModel::get_ks_addr,
                  &IModel::get_prompt_ip_size, &IModel::get_prompt_op_size, &IModel::get_token_ip_size,
                  &IModel::get_token_op_size})
    EXPECT_EQ(((*model).*op)(), 0u);
  // Fields the constructor was not given come back empty, never null.
  ASSERT_TRUE(model->get_model_stream());
  EXPECT_TRUE(model->get_model_stream()->empty());
  ASSERT_TRUE(model->get_ip_offset_size_pair_vec());
  ASSERT_TRUE(model->get_model_bins());
}

TEST(ModelBins, HostSectionDescribesItsVector) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  ModelBin bin("WeightsBin", 2, kCnnBinTag, bytes);
  const auto meta = bin.get_bin_meta();
  EXPECT_EQ(meta->kind, kBinKindHost);
  EXPECT_EQ(meta->size, 3u);
  // The same address as the vector's own storage, so the section shares the bytes and makes no
  // copy. A change made through the vector would be seen through the section.
  EXPECT_EQ(meta->data, bytes->data());
  EXPECT_EQ(meta->offset, 0u);
  EXPECT_FALSE(meta->mmap_handle);
  EXPECT_EQ(bin.get_data(), bytes);
  EXPECT_EQ(bin.get_name(), "WeightsBin");
  EXPECT_EQ(bin.get_id(), 2u);
  EXPECT_EQ(bin.get_tag(), kCnnBinTag);
}

TEST(ModelBins, MappedSectionPointsIntoTheMappingAndStaysInsideIt) {
  zel::testing::TempDir dir;
  const auto path = dir / "section.bin";
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  zel::testing::model_files::write_model_file(path, bytes);
  auto file = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  ASSERT_TRUE(file);

  struct Case {
    uint64_t size, offset, expected_size;
  };
  // The file has 100 bytes. A size of 0 means everything from the offset on, so offset 30 leaves
  // 70. A size that runs past the end is cut, so 50 bytes from offset 80 become 20. Offset 200
  // lies outside the file and leaves nothing. Since 0 has this meaning, the Zel-2 parser describes
  // an empty section with a ModelBin instead.
  for (const Case c : {Case{0, 0, 100}, Case{10, 20, 10}, Case{0, 30, 70}, Case{50, 80, 20}, Case{5, 200, 0}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
    MMapModelBin bin("llm_unified_bin", 0, kLlmBinTag, file, c.size, c.offset);
    const auto meta = bin.get_bin_meta();
    EXPECT_EQ(meta->kind, kBinKindMapped);
    EXPECT_EQ(meta->mmap_handle, file);
    EXPECT_EQ(meta->size, c.expected_size);
    // The offset comes back as it was given, even the 200 that lies outside the file. Only the
    // size of 0 tells a reader that there is nothing there.
    EXPECT_EQ(meta->offset, c.offset);
    // The empty case checks no pointer, because data() + 200 would point beyond the 100 mapped
    // bytes.
    if (c.expected_size > 0) {
      EXPECT_EQ(meta->data, file->data() + c.offset);
    }
    // A mapped section has no vector to return, so its bytes can be reached only through the
    // pointer and size in its meta.
    EXPECT_FALSE(bin.get_data());
  }
}

// A tensor manager that records which model its leases were asked for.
class RecordingTensorManager : public ITensorManager {
 public:
  bool allocate_ios_buffers(const ModelPtr&) override { return true; }
  std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t) override { return std::nullopt; }
  std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(uint64_t, uint64_t) override {
    return std::nullopt;
  }
  int deallocate_tensor(const std::shared_ptr<ITensor>&) override { return 0; }
  std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(const ModelPtr& model) override {
    leased_for.push_back(model);
    // No buffer is ever handed out, so a test also sees how the binding passes on a failed lease.
    return std::nullopt;
  }
  std::shared_ptr<tvx::wox::proxy::tensor_manager::IOSBufferList> get_list_of_ios_buffer(const ModelPtr&) override {
    return {};
  }
  void return_ios_buffer(const ModelPtr&, const std::shared_ptr<IOSBufferEnvelope>&) override {}
  bool deallocate_ios_buffers(const ModelPtr&) override { return true; }
  std::string get_name() override { return "TensorManager_0"; }
  void init() override {}
  void run() override {}
  void exit() override {}
  std::shared_ptr<tvx::wox::proxy::tensor_manager::IStats> get_stats() override { return {}; }

  // One entry for each get_ios_buffer call, in call order and with repeats kept, so a test can
  // check both the number of requests and the model named in them.
  std::vector<ModelPtr> leased_for;
};

// Holds the objects a binding is made from, so that a test can still reach them afterwards and
// compare by identity what the binding returns with what it was given.
struct BindingParts {
  std::shared_ptr<IModel> model = std::make_shared<zel::testing::StubModel>(77);
  std::shared_ptr<RecordingTensorManager> tensors = std::make_shared<RecordingTensorManager>();
  std::shared_ptr<zel::testing::StubDevice> device = std::make_shared<zel::testing::StubDevice>(3);
  std::shared_ptr<model_context> context = std::make_shared<model_context>();

  std::shared_ptr<ModelDeviceBinding> make() {
    return std::make_shared<ModelDeviceBinding>(model, tensors, device, nullptr, context, 5);
  }
};

TEST(ModelDeviceBinding, KeepsWhatItWasGivenAndLeasesForItsModel) {
  BindingParts parts;
  auto binding = parts.make();
  EXPECT_EQ(binding->get_model(), parts.model);
  EXPECT_EQ(binding->get_model_context(), parts.context);
  EXPECT_EQ(binding->get_cp_idx(), 5u);
  ASSERT_TRUE(binding->get_bin_tensors());
  // No section tensors were supplied, and the binding answers with an empty list rather than a
  // null pointer.
  EXPECT_TRUE(binding->get_bin_tensors()->empty());
  EXPECT_FALSE(binding->get_ios_buffer());
  // Construction and the get_ios_buffer call above make exactly one request between them.
  ASSERT_EQ(parts.tensors->leased_for.size(), 1u);
  EXPECT_EQ(parts.tensors->leased_for[0], parts.model);
}

TEST(ModelDeviceBinding, LlmSettingsBeforeAndAfterAnUpdate) {
  zel::testing::LogCapture log;
  BindingParts parts;
  auto binding = parts.make();

  zt_llm_cfg_upd_req_t destination;
  // A pattern that is neither zero nor a likely setting, so that any write to the destination
  // shows, even one that only clears it. A failed get_llm_params must leave the caller's struct as
  // it was, and the loop below checks this byte by byte.
  std::memset(&destination, 0x5c, sizeof(destination));
  EXPECT_EQ(binding->get_llm_params(destination), uint32_t{ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED});
  EXPECT_TRUE(log.contains("llm params were not set"));
  for (size_t i = 0; i < sizeof(destination); ++i)
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(&destination)[i], 0x5c) << "byte " << i;
  // Before the first update the flags have no settings to answer from, so each getter falls back
  // to false and logs that it did.
  EXPECT_FALSE(binding->get_llm_cfg_token_post_on_mcp());
  EXPECT_FALSE(binding->get_llm_cfg_token_pre_on_mcp());
  EXPECT_FALSE(binding->get_llm_cfg_prompt_post_on_mcp());
  EXPECT_FALSE(binding->get_llm_cfg_prompt_pre_on_mcp());
  EXPECT_TRUE(log.contains("config not set returning false default"));

  // Each flag answers from its own word.
  struct Case {
    uint32_t token_post, token_pre, prompt_post, prompt_pre;
  };
  // Each case sets one word only, so a getter that read its neighbour's word would fail. Any
  // non-zero word counts as true: 2 has its lowest bit clear, and 0x100 and 0x80000000 have an
  // empty low byte, so testing one bit or narrowing to a byte would answer false.
  for (const Case c : {Case{1, 0, 0, 0}, Case{0, 2, 0, 0}, Case{0, 0, 0x100, 0}, Case{0, 0, 0, 0x80000000}}) {
    auto params = std::make_shared<zt_llm_cfg_upd_req_t>();
    // The memcmp at the end compares the whole struct, including any padding between fields, so no
    // byte may be left undefined.
    std::memset(params.get(), 0, sizeof(*params));
    params->top_k = 40;
    params->top_p = 0.9f;
    params->temperature = 0.7f;
    params->repeat_penalty = 1.1f;
    params->token_post_on_mcp = c.token_post;
    params->token_pre_on_mcp = c.token_pre;
    params->prompt_post_on_mcp = c.prompt_post;
    params->prompt_pre_on_mcp = c.prompt_pre;
    for (uint32_t i = 0; i < 4; ++i) params->cfg_words[i] = 0xa0 + i;
    // One binding takes all four updates in turn, so each case also shows that the flag set by the
    // case before is gone.
    binding->set_llm_params(params);

    EXPECT_EQ(binding->get_llm_cfg_token_post_on_mcp(), c.token_post != 0);
    EXPECT_EQ(binding->get_llm_cfg_token_pre_on_mcp(), c.token_pre != 0);
    EXPECT_EQ(binding->get_llm_cfg_prompt_post_on_mcp(), c.prompt_post != 0);
    EXPECT_EQ(binding->get_llm_cfg_prompt_pre_on_mcp(), c.prompt_pre != 0);
    ASSERT_EQ(binding->get_llm_params(destination), uint32_t{ZT_SUCCESS});
    EXPECT_EQ(std::memcmp(&destination, params.get(), sizeof(destination)), 0);
  }
}

TEST(ModelDeviceBinding, ReadersSeeWholeSettingsWhileAnUpdateReplacesThem) {
  BindingParts parts;
  auto binding = parts.make();
  // Writes the same n to top_k and to the four words of cfg_words. A reader that caught half of
  // one update and half of the next would see two different numbers.
  auto settings = [](uint32_t n) {
    auto params = std::make_shared<zt_llm_cfg_upd_req_t>();
    std::memset(params.get(), 0, sizeof(*params));
    params->top_k = n;
    for (size_t i = 0; i < 4; ++i) params->cfg_words[i] = n;
    return params;
  };
  // There must be settings before the reading starts. Otherwise the first get_llm_params could
  // come before the writer's first update and report that nothing was set.
  binding->set_llm_params(settings(0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t n = 1; n <= 2000; ++n) binding->set_llm_params(settings(n));
    stop = true;
  });
  uint64_t reads = 0;
  // The second condition makes sure of at least one read, even if the writer finishes all its 2000
  // updates before this loop begins.
  while (!stop.load() || reads == 0) {
    zt_llm_cfg_upd_req_t seen;
    ASSERT_EQ(binding->get_llm_params(seen), uint32_t{ZT_SUCCESS});
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(uint32_t{seen.cfg_words[i]}, uint32_t{seen.top_k});
    ++reads;
  }
  // The writer uses the binding by reference, so it has to end before the binding goes out of
  // scope.
  writer.join();
}

}  // namespace

namespace {

class FixedTensor : public ITensor {
 public:
  explicit FixedTensor(uint64_t address) : address_(address) {}
  uint64_t get_address() override { return address_; }
  std::shared_ptr<uint64_t> get_address_ptr() override { return std::make_shared<uint64_t>(address_); }
  // Matches the 16-byte vector and array that the test below moves.
  uint64_t get_size() override { return 16; }
  std::string get_name() override { return "tensor"; }
  std::string get_tag() override { return {}; }
  uint64_t get_id() override { return 0; }
  bool is_marked() override { return false; }
  void mark() override {}
  int deallocate() override { return 1; }

 private:
  uint64_t address_;
};

// Records the tensor moves a binding asks of its device.
class TensorMovingDevice : public zel::testing::StubDevice {
 public:
  zt_status_code write_to_tensor(TensorPtr tensor, std::shared_ptr<std::vector<uint8_t>> buffer, ZelIOPtr io) override {
    written = {tensor, buffer};
    // Once set, this stays set, so a single check at the end covers the writes and the reads
    // before it.
    direct_io = direct_io || io;
    // The move is recorded above whatever the status says, so a failing device still shows what it
    // was asked to do.
    return status;
  }
  zt_status_code read_from_tensor(TensorPtr tensor, uint8_t* destination, ZelIOPtr io) override {
    read = {tensor, destination};
    direct_io = direct_io || io;
    return status;
  }
  std::pair<TensorPtr, std::shared_ptr<std::vector<uint8_t>>> written;
  std::pair<TensorPtr, uint8_t*> read;
  bool direct_io = false;
  // The answer to both kinds of move. A test changes it to see whether the binding passes a
  // failure on.
  zt_status_code status = ZT_SUCCESS;
};

TEST(ModelDeviceBinding, MovesInputsAndOutputsThroughTheGuardedDevice) {
  auto device = std::make_shared<TensorMovingDevice>();
  auto input = std::make_shared<FixedTensor>(0x1000);
  auto output = std::make_shared<FixedTensor>(0x2000);
  // The set holds the input tensor before the output tensor. Two separate objects let the checks
  // below tell a write to the input from a write to the output.
  auto set = std::make_shared<tvx::wox::proxy::tensor_manager::IOSBuffer>("set", input, output, nullptr, 0);
  // No tensor manager is needed here, because the caller brings the buffer set itself and nothing
  // is leased.
  ModelDeviceBinding binding(std::make_shared<zel::testing::StubModel>(77), nullptr, device, nullptr,
                             std::make_shared<model_context>(), 5);
  auto bytes = std::make_shared<std::vector<uint8_t>>(16, 1);
  uint8_t out[16];
  EXPECT_EQ(binding.write_input(set, bytes), 0u);
  EXPECT_EQ(device->written.first, input);
  EXPECT_EQ(device->written.second, bytes);
  EXPECT_EQ(binding.read_output(set, out), 0u);
  EXPECT_EQ(device->read.first, output);
  // The device is given the caller's own pointer, with no buffer in between. It only records the
  // pointer, so the contents of out are never set or checked.
  EXPECT_EQ(device->read.second, out);
  EXPECT_FALSE(device->direct_io);

  // The device's code must come back unchanged, not turned into a general read or write failure.
  device->status = ZT_ENDPOINT_NOT_REACHABLE;
  EXPECT_EQ(binding.write_input(set, bytes), uint32_t{ZT_ENDPOINT_NOT_REACHABLE});
  EXPECT_EQ(binding.read_output(set, out), uint32_t{ZT_ENDPOINT_NOT_REACHABLE});
  // Nothing to move into or out of.
  EXPECT_EQ(binding.write_input(nullptr, bytes), uint32_t{ZT_TENSOR_WRITE_FAILURE});
  // The device would still answer ZT_ENDPOINT_NOT_REACHABLE at this point. Getting the tensor
  // codes instead shows that the binding refuses a missing set itself, and with a different code
  // for each direction.
  EXPECT_EQ(binding.read_output(nullptr, out), uint32_t{ZT_TENSOR_READ_FAILURE});
}

}  // namespace
