// The LLM flows through a real device over an emulated chip whose firmware
// loads LLM parameter blocks and runs LLM inferences: the placement and the
// moved parameter record, refusals, time-outs.
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "EmulatedZelIO.hpp"
#include "FirmwareFrame.hpp"
#include "InferenceDoubles.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmEmulatorProgram.hpp"
#include "LlmFirmware.hpp"
#include "LogCapture.hpp"
#include "TempDir.hpp"
#include "VpuImage.hpp"
#include "Zel2Chip.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/IDramMemoryStats.hpp"
#include "flows/LlmInferenceFlow.hpp"
#include "flows/LlmLoadSubFlow.hpp"
#include "ProxyModelStubs.hpp"
#include "model/LlmModelParsers.hpp"
#include "model/ModelBin.hpp"
#include "protocol/infer_stats.hpp"
#include "sysapi/ChipRegisters.hpp"

namespace {

using namespace inftest;
using namespace std::chrono_literals;
using flows::LLMModelLoadSubFlow;
using flows::LLMv2InferenceFlow;
using flows::FLOW_ABORTED;
using flows::FLOW_FAILURE;
using flows::FLOW_SUCCESS;

namespace mf = zel::testing::model_files;
using Layout = mf::EmulatedLlmLayout;
namespace emu = tvx::wox::emulator;

constexpr uint64_t kBase = 0x90000000;

template <typename T>
T at(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

struct LlmRig {
  LlmRig() {
    frame = std::make_unique<emu::FirmwareFrame>(chip);
    llm.install(*frame);
    device = std::make_shared<device_manager::Device>("Device_0", 0, io, false, false, 0);
    tvx::wox::conf_mgmnt::proxy::Proxy device_config;
    // The LLM runs on the VPU too: the rig boots it from a firmware folder of its own.
    EXPECT_TRUE(zel::testing::write_vpu_image(dir / "firmware"));
    device_config.device_manager.dm_firmware_path = dir / "firmware";
    device->set_configuration(device_config);
    EXPECT_EQ(device->init(), ZT_SUCCESS);
    EXPECT_EQ(device->run(), ZT_SUCCESS);
    manager->devices = {device};
    settings.inference.llm_inf_timeout_us = 20000000;
  }
  ~LlmRig() {
    device->exit();
    const auto bindings = device->get_all_loaded_models();
    for (const auto& binding : *bindings) device->remove_from_model_device_bind_map(binding->get_model()->get_crc32());
  }

  std::shared_ptr<model::IModel> parse(const std::vector<uint8_t>& file, bool v2 = true) {
    const auto path = dir / ("model" + std::to_string(++files) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const std::string text = path.string();
    auto payload = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    std::optional<std::shared_ptr<model::IModel>> parsed;
    if (v2) {
      parsed = model::LLMv2ModelParser("LLMv2ModelParser").parse_model(payload);
    } else {
      parsed = model::LLMModelParser("LLMModelParser").parse_model(payload);
    }
    EXPECT_TRUE(parsed && *parsed);
    return parsed ? *parsed : nullptr;
  }

  // Places the model as the load flow's sub-flow does; the finished sub-flow.
  std::shared_ptr<LLMModelLoadSubFlow> place(const std::shared_ptr<model::IModel>& m) {
    auto sub = std::make_shared<LLMModelLoadSubFlow>("LLMModelLoadSubFlow_1", std::make_shared<proxy_req>(), nullptr,
                                                     nullptr, nullptr, 1, device, m, nullptr);
    EXPECT_EQ(sub->init(), ZT_SUCCESS);
    sub->run();
    sub->wait_for_result();
    EXPECT_TRUE(sub->has_finished());
    return sub;
  }

  // Loads the model and makes it the client's on the device.
  std::shared_ptr<model::IModel> load(const std::vector<uint8_t>& file) {
    auto m = parse(file);
    const auto sub = place(m);
    EXPECT_EQ(sub->get_flow_state(), FLOW_SUCCESS);
    manager->models.push_back(m);
    client->map->add_model(m, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
    return m;
  }

  std::shared_ptr<LLMv2InferenceFlow> flow(const std::shared_ptr<model::IModel>& m, uint16_t code,
                                           std::shared_ptr<std::vector<uint8_t>> payload) {
    auto req = std::make_shared<proxy_req>();
    std::memset(req.get(), 0, sizeof(proxy_req));
    req->vermagic = vermagic;
    req->req_id = ++next_id;
    req->req_type = code;
    req->ep_id = 1;
    req->args.model.model_id = m->get_crc32();
    req->args.model.active_tokens = 5;
    req->args.model.valid_tokens = 5;
    auto made = std::make_shared<LLMv2InferenceFlow>("LLMv2InferenceFlow_" + std::to_string(next_id), req,
                                                     std::move(payload), nullptr, nullptr, client, next_id, manager,
                                                     balancer);
    made->use_configuration(settings);
    return made;
  }

  // What the client connection does; the device's tasks do the rest.
  template <typename Flow>
  Answer run(const std::shared_ptr<Flow>& f) {
    const size_t before = answers();
    if (f->init() != ZT_SUCCESS || f->run() != ZT_SUCCESS) f->finish();
    for (int i = 0; i < 30000 && answers() == before; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_GT(client->answers.size(), before);
    return client->answers.empty() ? Answer{} : client->answers.back();
  }

  size_t answers() {
    std::lock_guard<std::mutex> lock(client->mutex);
    return client->answers.size();
  }

  std::vector<uint8_t> peek(uint64_t addr, size_t size) {
    std::vector<uint8_t> bytes(size);
    chip->peek_memory(addr, bytes.data(), size);
    return bytes;
  }

  zel::testing::LogCapture log;
  zel::testing::TempDir dir;
  int files = 0;
  std::shared_ptr<emu::Zel2Chip> chip = std::make_shared<emu::Zel2Chip>();
  std::shared_ptr<emu::EmulatedZelIO> io = emu::EmulatedZelIO::create(chip, "emulated");
  emu::LlmFirmware llm{*chip};
  std::unique_ptr<emu::FirmwareFrame> frame;
  std::shared_ptr<device_manager::Device> device;
  std::shared_ptr<FakeDeviceManager> manager = std::make_shared<FakeDeviceManager>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<lb::LoadBalancer> balancer = std::make_shared<lb::LoadBalancer>("LoadBalancer");
  tvx::wox::conf_mgmnt::proxy::Proxy settings;
  uint64_t next_id = 100;
};

TEST(LlmParameterRebase, EveryListedFieldMovesByTheDeltaAndNothingElseChanges) {
  // Offsets written out by hand from the table of address runs; the fields
  // at either end of each run, a field inside, and neighbours that stay.
  const std::vector<size_t> moved{8,     48,    56,    128,   144,   168,   32948, 33828, 33984, 41376, 42568,
                                  42856, 42904, 42916, 42940, 42976, 43864, 44020, 44308, 44338, 44362, 44382,
                                  46558, 46930, 65122, 68042, 68762};
  const std::vector<size_t> kept{0, 16, 40, 136, 176, 32940, 33836, 41384, 42864, 42912, 42948, 44330, 46566, 68770};
  const auto& offsets = LLMModelLoadSubFlow::rebased_field_offsets();
  EXPECT_EQ(offsets.size(), 3886u);
  for (size_t o : moved) EXPECT_TRUE(std::binary_search(offsets.begin(), offsets.end(), o)) << o;
  for (size_t o : kept) EXPECT_FALSE(std::binary_search(offsets.begin(), offsets.end(), o)) << o;

  model::model_context record;
  std::mt19937 random(7);
  for (auto& byte : record.bytes) byte = static_cast<uint8_t>(random());
  for (const uint64_t address : {kBase, uint64_t{0xA0000000}, uint64_t{0x8F000000}}) {
    SCOPED_TRACE(address);
    const auto copy = LLMModelLoadSubFlow::rebase_llm_params(record, address);
    const uint64_t delta = address - kBase;
    std::vector<bool> is_field(model::kModelContextSize, false);
    for (size_t o : offsets) {
      EXPECT_EQ(at<uint64_t>(copy->bytes, o), at<uint64_t>(record.bytes, o) + delta) << o;
      for (size_t i = 0; i < 8; ++i) is_field[o + i] = true;
    }
    size_t differing = 0;
    for (size_t i = 0; i < model::kModelContextSize; ++i)
      if (!is_field[i] && copy->bytes[i] != record.bytes[i]) ++differing;
    EXPECT_EQ(differing, 0u);
    if (delta == 0) {
      EXPECT_EQ(std::memcmp(copy->bytes, record.bytes, sizeof record.bytes), 0);
    }
  }
}

TEST(LlmModelLoadOnEmulatedChip, TheMovedRecordLiesAtTheFirstTensorAndTheFirmwareTakesIt) {
  LlmRig rig;
  const auto file = mf::emulated_llm_v2_file();
  auto m = rig.parse(file);
  const auto sub = rig.place(m);
  ASSERT_EQ(sub->get_flow_state(), FLOW_SUCCESS);
  const auto binding = rig.device->get_model_device_bind_by_id(m->get_crc32());
  ASSERT_TRUE(binding && *binding);
  const auto tensors = (*binding)->get_bin_tensors();
  ASSERT_EQ(tensors->size(), 1u);
  // The scratch area lies beyond the file: the tensor spans it and the margin.
  EXPECT_EQ(tensors->front()->get_size(), Layout::kScratch + 0x6400000);
  const uint64_t address = tensors->front()->get_address();

  // Device memory at the tensor: the file, whose header is the moved record.
  const auto expected = LLMModelLoadSubFlow::rebase_llm_params(*m->get_proxy_model_metadata_ptr(), address);
  const auto placed = rig.peek(address, file.size());
  EXPECT_TRUE(std::equal(expected->bytes, expected->bytes + model::kLlmHeaderSize, placed.begin()));
  EXPECT_TRUE(std::equal(file.begin() + model::kLlmHeaderSize, file.end(), placed.begin() + model::kLlmHeaderSize));
  EXPECT_EQ(at<uint64_t>(placed.data(), 80), address + Layout::kScratch);
  // The binding's context is the moved copy; the model's record is untouched.
  EXPECT_EQ(std::memcmp((*binding)->get_model_context()->bytes, expected->bytes, model::kModelContextSize), 0);
  EXPECT_EQ(at<uint64_t>(m->get_proxy_model_metadata_ptr()->bytes, 80), kBase + Layout::kScratch);

  EXPECT_EQ(rig.llm.count(tvx::wox::zeldevice::LLM_MODEL_LOAD), 1u);
  const auto block = rig.llm.block(static_cast<uint32_t>((*binding)->get_cp_idx()));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ztm_addr, address);
  EXPECT_TRUE(std::equal(block->bytes.begin(), block->bytes.end(), expected->bytes));
}

// An LLM record whose one section is present but holds no bytes.
class EmptySectionLlm : public zel::testing::StubModel {
 public:
  explicit EmptySectionLlm(std::shared_ptr<model::model_context> record)
      : StubModel(0x5EC70000), record_(std::move(record)) {}
  uint32_t get_model_type() override { return model::kModelTypeLlmV2; }
  std::shared_ptr<model::ModelBins> get_model_bins() override { return bins_; }
  std::shared_ptr<model::model_context> get_proxy_model_metadata_ptr() override { return record_; }

 private:
  std::shared_ptr<model::model_context> record_;
  std::shared_ptr<model::ModelBins> bins_ = std::make_shared<model::ModelBins>(model::ModelBins{
      std::make_shared<model::ModelBin>("llm_unified_bin", 0, 12345, std::make_shared<std::vector<uint8_t>>())});
};

TEST(LlmModelLoadOnEmulatedChip, APresentSectionOfSizeZeroIsHandedToTheDevice) {
  LlmRig rig;
  auto parsed = rig.parse(mf::emulated_llm_v2_file());
  auto m = std::make_shared<EmptySectionLlm>(parsed->get_proxy_model_metadata_ptr());
  rig.log.clear();
  const auto sub = rig.place(m);
  // The sub-flow does not refuse it as empty: the device is asked to write
  // it (and this device has no bytes to write from).
  EXPECT_FALSE(rig.log.contains("model bin is empty"));
  EXPECT_TRUE(rig.log.contains("write failed at bin:"));
  const auto result = sub->wait_for_result();
  const uint32_t status = result.status;
  const uint16_t extended = result.extended_code;
  EXPECT_EQ(status, uint32_t{ZT_MODEL_LOAD_FAILURE});
  EXPECT_EQ(extended, 4);
}

TEST(LlmModelLoadOnEmulatedChip, RefusedPlacementsLeaveNothingBehind) {
  LlmRig rig;
  const auto free_before = rig.device->get_tensor_manager() ? rig.device->get_dram_memory_stats() : nullptr;
  ASSERT_TRUE(free_before);
  const uint64_t free_memory = free_before->get_free_mem();
  struct Case {
    const char* name;
    size_t at;       // of the address field in the file
    uint64_t value;
    bool firmware_refuses;
    flows::status_code_fields result;
  };
  // Past the model's tensor: its sections, scratch area and margin lie well within 1 GiB.
  constexpr uint64_t kFar = kBase + 0x40000000;
  const Case cases[] = {
      {"scratch below the base", 80, 0x8FFFFFF0, false, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"scratch of zero", 80, 0, false, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"firmware refuses", 80, kBase + Layout::kScratch, true, {ZT_MODEL_LOAD_FAILURE, 6, 2, 2}},
      // Every area an inference reads or writes must lie in the model's own tensor.
      {"embeddings below the model", LLMv2InferenceFlow::kEmbeddingAddr, 0x80000000, false,
       {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"embedding scales past the model", LLMv2InferenceFlow::kEmbeddingScaleAddr, kFar, false,
       {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"input area past the model", LLMv2InferenceFlow::kInputAreaAddr, kFar, false, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"output area past the model", LLMv2InferenceFlow::kOutputAreaAddr, kFar, false,
       {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"logits past the model", LLMv2InferenceFlow::kLogitsAddr, kFar, false, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"ks area ending past the model", LLMv2InferenceFlow::kKsEndAddr, kFar, false,
       {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
      {"address near 2^64", LLMv2InferenceFlow::kInputAreaAddr, ~uint64_t{0} - 16, false,
       {ZT_MODEL_LOAD_FAILURE, 3, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = mf::emulated_llm_v2_file();
    std::memcpy(file.data() + c.at, &c.value, 8);
    auto m = rig.parse(file);
    rig.frame->clear_knobs();
    if (c.firmware_refuses)
      rig.frame->add_knob(tvx::wox::zeldevice::LLM_MODEL_LOAD, 0,
                          {emu::FrameKnob::Action::negative_status, std::chrono::microseconds(0), 0xDEAD0001});
    const auto sub = rig.place(m);
    EXPECT_EQ(sub->get_flow_state(), FLOW_FAILURE);
    // Copies: the records are packed.
    const auto result = sub->wait_for_result();
    const uint32_t status = result.status, expected_status = c.result.status;
    const uint16_t extended = result.extended_code, expected_extended = c.result.extended_code;
    EXPECT_EQ(status, expected_status);
    EXPECT_EQ(extended, expected_extended);
    if (!c.firmware_refuses) {
      EXPECT_EQ(sub->get_status(), ZT_TENSOR_ALLOCTAION_FAILURE);
    }
    EXPECT_FALSE(rig.device->get_model_device_bind_by_id(m->get_crc32()));
    EXPECT_EQ(rig.device->get_dram_memory_stats()->get_free_mem(), free_memory);
  }
}

TEST(LlmModelLoadOnEmulatedChip, ASubFlowAbortedBeforeItsDeviceRanItCompletesAtOnce) {
  LlmRig rig;
  auto m = rig.parse(mf::emulated_llm_v2_file());
  auto sub = std::make_shared<LLMModelLoadSubFlow>("LLMModelLoadSubFlow_2", std::make_shared<proxy_req>(), nullptr,
                                                   nullptr, nullptr, 2, rig.device, m, nullptr);
  ASSERT_EQ(sub->init(), ZT_SUCCESS);
  // Never queued, as on a device that left its queued flows behind.
  sub->abort();
  EXPECT_TRUE(sub->has_finished());
  const uint32_t status = sub->wait_for_result().status;
  EXPECT_EQ(status, uint32_t{ZT_MODEL_LOAD_FAILURE});
  EXPECT_EQ(sub->get_flow_state(), FLOW_ABORTED);
  // Its device running it later takes nothing.
  sub->begin();
  sub->finish();
  EXPECT_FALSE(rig.device->get_model_device_bind_by_id(m->get_crc32()));
}

}  // namespace
