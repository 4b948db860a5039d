// The device's memory side over the emulated chip: guarded access, model
// sections, the model context and MODEL_LOAD as the emulated firmware sees
// them, a whole placement by the load sub-flow on the device's own task, the
// inference context ring, the sensors and the DRAM statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "EmulatedZelIO.hpp"
#include "FirmwareFrame.hpp"
#include "LlmModelFile.hpp"
#include "LogCapture.hpp"
#include "ModelFileIo.hpp"
#include "ModelFirmware.hpp"
#include "TempDir.hpp"
#include "VpuImage.hpp"
#include "Zel2Chip.hpp"
#include "Zel2ModelFile.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/IDramMemoryStats.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/BaseFlow.hpp"
#include "model/LlmModelParsers.hpp"
#include "model/ModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model/Zel2ModelParser.hpp"
#include "tensor_manager/IIOSBuffer.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace {

using namespace tvx::wox;
using emulator::AccessKind;
using proxy::device_manager::Device;
namespace mf = zel::testing::model_files;

constexpr uint64_t MiB = 1024 * 1024;

// A device brought up over an emulated chip whose firmware keeps a model table.
struct Rig {
  explicit Rig(bool mcp_kernel_from_ztm = true, bool exit_on_interface_error = false) {
    firmware.install(frame);
    device = std::make_shared<Device>("Device_0", 0, io, exit_on_interface_error, false, 0);
    conf_mgmnt::proxy::Proxy config;
    config.mcp_kernel_from_ztm = mcp_kernel_from_ztm;
    // Models run on the VPU: the rig boots it from a firmware folder of its own.
    zel::testing::write_vpu_image(firmware_folder.path());
    config.device_manager.dm_firmware_path = firmware_folder.path();
    device->set_configuration(config);
  }
  void up() {
    ASSERT_EQ(device->init(), ZT_SUCCESS);
    ASSERT_EQ(device->run(), ZT_SUCCESS);
  }
  ~Rig() {
    device->exit();
    // A binding holds its device.
    const auto bindings = device->get_all_loaded_models();
    for (const auto& binding : *bindings) device->remove_from_model_device_bind_map(binding->get_model()->get_crc32());
  }

  template <typename T>
  T read(uint64_t addr) {
    T value;
    chip->peek_memory(addr, reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
  }
  std::vector<uint64_t> writes_to(uint64_t first, uint64_t end) {
    std::vector<uint64_t> sizes;
    for (const auto& a : chip->log())
      if (a.kind == AccessKind::buf_write && a.addr >= first && a.addr < end) sizes.push_back(a.size);
    return sizes;
  }

  zel::testing::TempDir firmware_folder;
  std::shared_ptr<emulator::Zel2Chip> chip = std::make_shared<emulator::Zel2Chip>();
  std::shared_ptr<emulator::EmulatedZelIO> io = emulator::EmulatedZelIO::create(chip, "rig_io");
  // The table outlives the frame whose handlers use it.
  emulator::ModelFirmware firmware{*chip};
  emulator::FirmwareFrame frame{chip};
  std::shared_ptr<Device> device;
};

std::shared_ptr<proxy::model::IModel> parse(const mf::Zel2Model& m) {
  proxy::model::Zel2ModelParser parser("Zel2ModelParser");
  auto parsed = parser.parse_model(std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(m)));
  return parsed ? *parsed : nullptr;
}

// The LLMv2 fixture model, mapped from a file in `dir`; none when it does not parse.
std::shared_ptr<proxy::model::IModel> llm_model(const zel::testing::TempDir& dir) {
  const auto path = dir.path() / "llm.ztm";
  mf::write_model_file(path, mf::llm_model_file(mf::llm_v2_header(), 4096));
  auto file = utils::MemoryMappedFile::map_at(path, -1, utils::MemoryMappedFile::READ,
                                              utils::MemoryMappedFile::SHARED, 0);
  auto parsed = proxy::model::LLMv2ModelParser("LLMv2ModelParser").parse_mapped_model(file);
  return parsed && *parsed ? *parsed : nullptr;
}

TEST(DeviceMemoryAccess, GuardsRefuseUnconfiguredDevicesAndEmptyTransfers) {
  Rig rig;
  uint8_t byte = 0;
  uint32_t value = 0;
  // Before bring-up the device is pending configuration (1); then failed (2).
  for (ENDPOINT_STATE state : {ENDPOINT_STATE_PENDING_CONFIGURATION, ENDPOINT_STATE_CONFIGURATION_FAILED}) {
    rig.device->set_device_state(state);
    rig.chip->clear_log();
    EXPECT_EQ(rig.device->buf_read(0x80000000, &byte, 0), ZT_ENDPOINT_NOT_REACHABLE);
    EXPECT_EQ(rig.device->buf_write(0x80000000, &byte, 1), ZT_ENDPOINT_NOT_REACHABLE);
    EXPECT_EQ(rig.device->reg_read(0x10006090, value), ZT_ENDPOINT_NOT_REACHABLE);
    EXPECT_EQ(rig.device->reg_write(0x10006090, 1), ZT_ENDPOINT_NOT_REACHABLE);
    // Sensors answer without touching the chip.
    EXPECT_EQ(rig.device->get_device_thermal_state(), ENDPOINT_STATE_THERMAL_UNKNOWN);
    EXPECT_EQ(rig.device->get_device_temp(), 0u);
    EXPECT_EQ(rig.device->get_device_volt(), 0u);
    EXPECT_TRUE(rig.chip->log().empty());
  }
  // A faulty device is still reachable.
  rig.device->set_device_state(ENDPOINT_STATE_FAULT);
  EXPECT_EQ(rig.device->buf_read(0x80000000, &byte, 0), ZT_INVALID_VALUE);
  EXPECT_EQ(rig.device->buf_write(0x80000000, &byte, 0), ZT_INVALID_VALUE);
  EXPECT_EQ(rig.device->reg_read(0x10006090, value), ZT_SUCCESS);
  EXPECT_EQ(value, 0x00002210u);
  // The first ask reads the chip.
  rig.chip->clear_log();
  const ENDPOINT_STATE first = rig.device->get_known_thermal_state();
  EXPECT_NE(first, ENDPOINT_STATE_THERMAL_UNKNOWN);
  EXPECT_FALSE(rig.chip->log().empty());
  const ENDPOINT_STATE read = rig.device->get_device_thermal_state();
  EXPECT_EQ(read, first);
  // The kept state is the last one read, and asking for it right after leaves the chip alone.
  rig.chip->clear_log();
  EXPECT_EQ(rig.device->get_known_thermal_state(), read);
  EXPECT_TRUE(rig.chip->log().empty());
}

// Clocks are read once per power state: a new device state, a new thermal
// state read from the chip or a power command makes the next ask read again.
TEST(DeviceMemoryAccess, ClocksAreKeptUntilThePowerStateChanges) {
  Rig rig;
  rig.device->set_device_state(ENDPOINT_STATE_ACTIVE);
  int reads = 0;
  const auto read = [&reads] {
    ++reads;
    return proxy::device_manager::EndpointClocks{100u + static_cast<uint32_t>(reads), 2, 3, 4};
  };
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 101u);
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 101u);
  EXPECT_EQ(reads, 1);
  rig.device->set_device_state(ENDPOINT_STATE_ACTIVE);  // unchanged
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 101u);
  rig.device->set_device_state(ENDPOINT_STATE_ACTIVE_SLOW);
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 102u);
  EXPECT_EQ(reads, 2);

  rig.chip->set_thermal(0x150, 1);
  rig.device->get_device_thermal_state();  // first read: a new thermal state
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 103u);
  rig.device->get_device_thermal_state();  // the same again
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 103u);
  rig.chip->set_thermal(0x150, 2);
  rig.device->get_device_thermal_state();
  EXPECT_EQ(rig.device->get_endpoint_clocks(read).core, 104u);
  EXPECT_EQ(reads, 4);
}

TEST(DeviceMemoryAccess, AnInterfaceErrorEndsTheProcessWhenTheDeviceSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Rig rig(true, true);
        rig.device->set_device_state(ENDPOINT_STATE_ACTIVE);
        rig.io->fail_next_access();
        uint8_t byte = 1;
        rig.device->buf_write(0x80000000, &byte, 1);
        std::_Exit(7);  // not reached
      },
      ::testing::ExitedWithCode(1), "");
  // Without the setting the status comes back.
  Rig rig;
  rig.device->set_device_state(ENDPOINT_STATE_ACTIVE);
  rig.io->fail_next_access();
  uint8_t byte = 1;
  EXPECT_EQ(rig.device->buf_write(0x80000000, &byte, 1), ZT_ENDPOINT_NOT_AVAILABLE);
}

TEST(DeviceTensors, SectionsAreWrittenInTenMebibytePiecesAndNeverPastTheirTensor) {
  Rig rig;
  rig.up();
  zel::testing::TempDir dir;
  const auto manager = rig.device->get_tensor_manager();
  ASSERT_TRUE(manager);
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<uint64_t> writes;
  };
  const Case cases[] = {
      {"20 MiB: two pieces, no empty write", 20 * MiB, {10 * MiB, 10 * MiB}},
      {"10 MiB - 1: one write", 10 * MiB - 1, {10 * MiB - 1}},
      {"25 MiB: two pieces and 5 MiB", 25 * MiB, {10 * MiB, 10 * MiB, 5 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<uint8_t>(i / 4093);
    bytes.back() = 0x77;
    const auto path = dir.path() / "section.bin";
    mf::write_model_file(path, bytes);
    auto file = utils::MemoryMappedFile::map_at(path, -1, utils::MemoryMappedFile::READ,
                                                utils::MemoryMappedFile::SHARED, 0);
    auto bin = std::make_shared<proxy::model::MMapModelBin>("bin", 2, proxy::model::kCnnBinTag, file, c.size, 0);
    auto tensor = *manager->allocate_tensor(c.size);
    rig.chip->clear_log();
    ASSERT_EQ(rig.device->write_model_bin_to_tensor(tensor, bin, nullptr), ZT_SUCCESS);
    EXPECT_EQ(rig.writes_to(tensor->get_address(), tensor->get_address() + c.size), c.writes);
    std::vector<uint8_t> back(c.size);
    rig.chip->peek_memory(tensor->get_address(), back.data(), back.size());
    EXPECT_TRUE(back == bytes);
    manager->deallocate_tensor(tensor);
  }

  // A section larger than its tensor: refused before anything is written.
  auto small = *manager->allocate_tensor(4096);
  auto big = std::make_shared<proxy::model::ModelBin>("bin", 1, proxy::model::kCnnBinTag,
                                                      std::make_shared<std::vector<uint8_t>>(4097, 1));
  rig.chip->clear_log();
  EXPECT_EQ(rig.device->write_model_bin_to_tensor(small, big, nullptr), ZT_TENSOR_WRITE_FAILURE);
  // A buffer shorter than the tensor is refused, not read past its end; an empty one fails.
  EXPECT_EQ(rig.device->write_to_tensor(small, std::make_shared<std::vector<uint8_t>>(100, 1), nullptr),
            ZT_INVALID_VALUE);
  EXPECT_EQ(rig.device->write_to_tensor(small, std::make_shared<std::vector<uint8_t>>(), nullptr), ZT_FAILURE_UNKOWN);
  EXPECT_TRUE(rig.writes_to(0, UINT64_MAX).empty());
  EXPECT_EQ(rig.device->write_to_tensor(small, std::make_shared<std::vector<uint8_t>>(4096, 9), nullptr), ZT_SUCCESS);
  uint8_t read[4096];
  EXPECT_EQ(rig.device->read_from_tensor(small, read, nullptr), ZT_SUCCESS);
  EXPECT_EQ(read[4095], 9);
}

// The whole placement of one model, driven as the load flow drives it: the
// sub-flow runs on the device's model-flow task and the firmware records the
// model from the context the device wrote.
TEST(DeviceModelLoad, ASubFlowPlacesTheModelAndTheFirmwareSeesItsContext) {
  for (bool mcp_kernel : {true, false}) {
    SCOPED_TRACE(mcp_kernel);
    Rig rig(mcp_kernel);
    rig.up();
    auto m = mf::emulated_model({4096, 1000, 0x5eed, 321}, 0xC0DE0001);
    m.inputs[0].qmode = 13;  // the parser names such a model "VIT_577"
    auto model = parse(m);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->get_name(), "VIT_577");
    auto req = std::make_shared<proxy_req>();
    req->ep_id = 1;
    proxy::flows::ModelLoadSettings settings;
    auto sub = std::make_shared<proxy::flows::ModelLoadSubFlow>("ModelLoadSubFlow_1", req, nullptr, nullptr, nullptr,
                                                                1, rig.device, model, nullptr, settings);
    ASSERT_EQ(sub->init(), ZT_SUCCESS);
    ASSERT_EQ(sub->run(), ZT_SUCCESS);
    EXPECT_EQ(sub->wait_for_result().status, 0u);
    EXPECT_EQ(sub->get_flow_state(), proxy::flows::FLOW_SUCCESS);

    const auto binding = rig.device->get_model_device_bind_by_id(0xC0DE0001);
    ASSERT_TRUE(binding);
    const uint64_t cp = (*binding)->get_cp_idx();
    EXPECT_EQ(cp, 0u);
    const auto tensors = *(*binding)->get_bin_tensors();
    const auto bins = model->get_model_bins();
    ASSERT_EQ(tensors.size(), 7u);
    // Sections byte-equal in device memory.
    for (size_t n = 0; n < 7; ++n) {
      const auto meta = (*bins)[n]->get_bin_meta();
      std::vector<uint8_t> back(meta->size);
      rig.chip->peek_memory(tensors[n]->get_address(), back.data(), back.size());
      EXPECT_EQ(std::memcmp(back.data(), meta->data, meta->size), 0) << n;
    }
    // The context, field by field.
    const uint64_t c = 0x8e000000;
    const auto addr = [&](size_t n) { return tensors[n]->get_address(); };
    EXPECT_EQ(rig.read<uint32_t>(c + 0), cp);
    EXPECT_EQ(rig.read<uint64_t>(c + 4), addr(1));
    EXPECT_EQ(rig.read<uint64_t>(c + 12), addr(2));
    EXPECT_EQ(rig.read<uint64_t>(c + 20), addr(3));
    EXPECT_EQ(rig.read<uint32_t>(c + 28), static_cast<uint32_t>(addr(5)));
    EXPECT_EQ(rig.read<uint64_t>(c + 32), addr(4));
    EXPECT_EQ(rig.read<uint64_t>(c + 40), addr(0));
    EXPECT_EQ(rig.read<uint32_t>(c + 48), 64u);  // the fixture's command stream
    EXPECT_EQ(rig.read<uint32_t>(c + 52), 0u);
    EXPECT_EQ(rig.read<uint32_t>(c + 56), 2u);   // last queue id at S - 3
    EXPECT_EQ(rig.read<uint32_t>(c + 64), 0x01020304u);
    EXPECT_EQ(rig.read<uint32_t>(c + 72), 7u);   // last command id at S - 4
    EXPECT_EQ(rig.read<uint64_t>(c + 80), addr(0) + 60);
    const auto sets = rig.device->get_tensor_manager()->get_list_of_ios_buffer(model);
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 3u);
    for (size_t s = 0; s < 3; ++s) {
      EXPECT_EQ(rig.read<uint64_t>(c + 88 + 8 * s), (*sets)[s]->get_input_tensor()->get_address()) << s;
      EXPECT_EQ(rig.read<uint64_t>(c + 112 + 8 * s), (*sets)[s]->get_output_tensor()->get_address()) << s;
      EXPECT_EQ(rig.read<uint64_t>(c + 136 + 8 * s), (*sets)[s]->get_scratch_tensor()->get_address()) << s;
    }
    for (size_t at = 160; at < 184; ++at) EXPECT_EQ(rig.read<uint8_t>(c + at), 0) << at;
    EXPECT_EQ(rig.read<uint32_t>(c + 184), 2000u);
    EXPECT_EQ(rig.read<uint32_t>(c + 188), 0u);
    EXPECT_EQ(rig.read<uint32_t>(c + 192), 0x12000000u);
    EXPECT_EQ(rig.read<uint32_t>(c + 196), 0u);
    EXPECT_EQ(rig.read<uint32_t>(c + 200), 577u);
    EXPECT_EQ(rig.read<uint64_t>(c + 204), mcp_kernel ? addr(6) : 0u);

    // The firmware took it under its slot, with the program of its stream.
    const auto held = rig.firmware.model(static_cast<uint32_t>(cp));
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->program);
    EXPECT_EQ(held->program->input_length, 4096u);
    EXPECT_EQ(held->program->seed, 0x5eedu);
    EXPECT_EQ(held->input[2], (*sets)[2]->get_input_tensor()->get_address());

    // DRAM statistics count the placed model: seven sections of a page each,
    // and (1 + 1) x 12288 + 1 x 4096 for its inputs, outputs and scratch.
    const auto stats = rig.device->get_dram_memory_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get_model_mem(), 7u * 4096);
    EXPECT_EQ(stats->get_tensor_mem(), 2u * 12288 + 4096);
    EXPECT_EQ(stats->get_total_mem(), 8ull << 30);
    EXPECT_GT(stats->get_total_allocated_mem(), 0u);
  }
}

TEST(DeviceModelLoad, TheRequestCarriesTheHandlesIdAndANegativeAnswerIs520) {
  Rig rig;
  rig.up();
  auto model = parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0002));
  ASSERT_TRUE(model);
  auto manager = rig.device->get_tensor_manager();
  auto tensors = std::make_shared<proxy::device_manager::TensorList>();
  for (const auto& bin : *model->get_model_bins()) {
    tensors->push_back(*manager->allocate_tensor(bin->get_bin_meta()->size));
    rig.device->write_model_bin_to_tensor(tensors->back(), bin, nullptr);
  }
  // No buffer sets yet: no slot to tell the firmware about.
  auto context = std::make_shared<proxy::model::model_context>();
  EXPECT_EQ(rig.device->prepare_and_write_model_context(context, 9, model, tensors, nullptr), ZT_MODEL_LOAD_FAILURE);
  EXPECT_EQ(rig.firmware.count(zeldevice::MODEL_LOAD), 0u);

  ASSERT_TRUE(manager->allocate_ios_buffers(model));
  EXPECT_EQ(rig.device->prepare_and_write_model_context(context, 9, model, tensors, nullptr), ZT_SUCCESS);
  // The firmware answers "already loaded" to the same slot: still a success.
  EXPECT_EQ(rig.device->prepare_and_write_model_context(context, 9, model, tensors, nullptr), ZT_SUCCESS);
  rig.firmware.set_load_status(emulator::ModelFirmware::REFUSED);
  EXPECT_EQ(rig.device->prepare_and_write_model_context(context, 9, model, tensors, nullptr), ZT_MODEL_LOAD_FAILURE);
  const auto events = rig.firmware.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].answer, 0xFAB0FAB1u);
  // The context record the caller keeps is the one the firmware read.
  const auto held = rig.firmware.model(9);
  ASSERT_TRUE(held);
  EXPECT_EQ(std::memcmp(held->context.data(), context->bytes, 212), 0);
  // The command ids come from the handles (one process-wide sequence), not
  // from 0xAAAA0000 + cp_idx.
  for (const auto& e : events) EXPECT_NE(e.cmd_id, 0xAAAA0009u);
  EXPECT_EQ(events[1].cmd_id, events[0].cmd_id + 1);
  EXPECT_EQ(events[2].cmd_id, events[1].cmd_id + 1);
}

TEST(DeviceModelLoad, ATimedOutPlacementIsUnloadedFromTheFirmwareBeforeItIsFreed) {
  Rig rig;
  rig.up();
  auto model = parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0003));
  auto manager = rig.device->get_tensor_manager();
  proxy::flows::ModelLoadSettings settings;
  settings.model_ld_timeout_us = 0;
  rig.frame.add_knob(zeldevice::MODEL_LOAD, 1, {emulator::FrameKnob::Action::delay, std::chrono::microseconds(0), 0});
  auto sub = std::make_shared<proxy::flows::ModelLoadSubFlow>("ModelLoadSubFlow_2", std::make_shared<proxy_req>(),
                                                              nullptr, nullptr, nullptr, 2, rig.device, model, nullptr,
                                                              settings);
  ASSERT_EQ(sub->init(), ZT_SUCCESS);
  ASSERT_EQ(sub->run(), ZT_SUCCESS);
  // Wait (real time, generous) until the frame holds the answer to the
  // model's load: the firmware counts the load before the frame takes its
  // answer, and an answer released before it is held would stay held.
  for (int i = 0; i < 20000 && rig.frame.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.frame.held(), 1u);
  ASSERT_EQ(rig.firmware.count(zeldevice::MODEL_LOAD), 1u);
  const auto r = sub->wait_for_result();
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.extended_code, 15);
  EXPECT_EQ(sub->get_wait_result(), 1);
  rig.frame.release_held();
  for (int i = 0; i < 20000 && !sub->has_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(sub->has_finished());
  EXPECT_EQ(rig.firmware.count(zeldevice::MODEL_UNLOAD), 1u);
  EXPECT_EQ(rig.firmware.model_count(), 0u);
  EXPECT_FALSE(rig.device->get_model_device_bind_by_id(0xC0DE0003));
  EXPECT_FALSE(manager->get_list_of_ios_buffer(model));
  EXPECT_EQ(rig.device->get_new_cp_idx(), std::optional<uint8_t>(1));  // slot 0 went back to the end
}

TEST(DeviceModelLoad, AnLlmModelIsAnnouncedWithItsOwnRequest) {
  Rig rig;
  rig.up();
  zel::testing::TempDir dir;
  const auto model = llm_model(dir);
  ASSERT_TRUE(model);
  auto tensors = std::make_shared<proxy::device_manager::TensorList>();
  const auto bin = model->get_model_bins()->front();
  tensors->push_back(*rig.device->get_tensor_manager()->allocate_tensor(bin->get_bin_meta()->size));
  ASSERT_EQ(rig.device->write_model_bin_to_tensor(tensors->back(), bin, nullptr), ZT_SUCCESS);
  auto context = std::make_shared<proxy::model::model_context>();
  // No buffer sets and no context record at 0x8e000000 for LLM models.
  ASSERT_EQ(rig.device->prepare_and_write_model_context(context, 17, model, tensors, nullptr), ZT_SUCCESS);
  const auto sent = rig.frame.requests_of_type(zeldevice::LLM_MODEL_LOAD);
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0].req;
  EXPECT_EQ(sent[0].qid, 6u);
  EXPECT_EQ((zeldevice::hif_get<16, uint32_t>(req)), 17u);
  EXPECT_EQ((zeldevice::hif_get<20, uint64_t>(req)), tensors->front()->get_address());
  EXPECT_EQ((zeldevice::hif_get<40, uint32_t>(req)), 1860u);
  EXPECT_EQ((zeldevice::hif_get<44, uint32_t>(req)), 140u);
  EXPECT_EQ(rig.read<uint32_t>(0x8e000000), 0u);
  // A negative answer fails the load.
  rig.frame.add_knob(zeldevice::LLM_MODEL_LOAD, 0, {emulator::FrameKnob::Action::negative_status, {}, 0xBAD});
  EXPECT_EQ(rig.device->prepare_and_write_model_context(context, 17, model, tensors, nullptr), ZT_MODEL_LOAD_FAILURE);
}

TEST(DeviceModelLoad, AMismatchInDeviceMemoryIsDumpedForACnnModel) {
  Rig rig;
  rig.up();
  zel::testing::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto model = parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0006));
  std::vector<std::shared_ptr<proxy::tensor_manager::ITensor>> tensors;
  for (const auto& bin : *model->get_model_bins()) {
    tensors.push_back(*rig.device->get_tensor_manager()->allocate_tensor(bin->get_bin_meta()->size));
    rig.device->write_model_bin_to_tensor(tensors.back(), bin, nullptr);
  }
  // Section 2 changes in device memory after it was written.
  rig.chip->poke(tensors[2]->get_address() + 8, 0xFFFFFFFF);
  proxy::flows::BaseFlow flow("Flow_1", nullptr, nullptr, nullptr, nullptr, 1, 2, rig.device);
  EXPECT_FALSE(flow.check_model_bin_integrity(model, tensors, nullptr, false));
  EXPECT_EQ(flow.get_status(), ZT_TENSOR_INTEGRITY_CHECK_FAILURE);
  std::vector<std::filesystem::path> folders;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const auto chunk = folders[0] / "bin_2" / "chunk_0";
  std::ifstream actual(chunk / "actual.bin", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(actual)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[8], 0xFF);
  EXPECT_EQ(std::filesystem::file_size(chunk / "expected.bin"), 32u);
  EXPECT_FALSE(std::filesystem::exists(folders[0] / "bin_1"));
  std::filesystem::current_path(cwd);
}

TEST(DeviceInferenceContext, The1025thContextReusesTheFirstSlot) {
  Rig rig;
  rig.up();
  auto model = parse(mf::emulated_model({64, 32, 1, 1}, 0xC0DE0004));
  auto manager = rig.device->get_tensor_manager();
  ASSERT_TRUE(manager->allocate_ios_buffers(model));
  const auto set = (*manager->get_list_of_ios_buffer(model))[0];
  std::vector<uint8_t> input(64, 0x42);
  uint32_t index = 99;
  for (int i = 0; i < 1024; ++i) rig.device->next_context_index();
  rig.chip->clear_log();
  ASSERT_EQ(rig.device->prepare_and_write_inference_context(set, input.data(), 0, index), ZT_SUCCESS);
  EXPECT_EQ(index, 0u);
  const auto log = rig.chip->log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front().kind, AccessKind::buf_write);
  EXPECT_EQ(log.front().addr, 0x80003A00u);
  EXPECT_EQ(log.front().size, 32u);
  EXPECT_EQ(log.back().kind, AccessKind::reg_write);
  EXPECT_EQ(log.back().addr, 0x13003Cu);
  EXPECT_EQ(log.back().value, 0u);
  EXPECT_EQ(rig.read<uint32_t>(0x80003A00), 0u);
  EXPECT_EQ(rig.read<uint32_t>(0x80003A04), 0xF5F5F5F5u);
  EXPECT_EQ(rig.read<uint32_t>(0x80003A14), 1u);
  EXPECT_EQ(rig.read<uint32_t>(0x80003A18), static_cast<uint32_t>(set->get_input_tensor()->get_address()));
  EXPECT_EQ(rig.read<uint32_t>(0x80003A1C), static_cast<uint32_t>(set->get_output_tensor()->get_address()));
  EXPECT_EQ(rig.read<uint8_t>(set->get_input_tensor()->get_address() + 63), 0x42);
}

TEST(DeviceBindings, ASecondInsertKeepsTheFirstBinding) {
  Rig rig;
  rig.up();
  auto model = parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0005));
  auto first = std::make_shared<proxy::model::ModelDeviceBinding>(model, nullptr, rig.device, nullptr, nullptr, 3);
  auto second = std::make_shared<proxy::model::ModelDeviceBinding>(model, nullptr, rig.device, nullptr, nullptr, 4);
  EXPECT_TRUE(rig.device->insert_in_model_device_bind_map(5, first));
  EXPECT_FALSE(rig.device->insert_in_model_device_bind_map(5, second));
  EXPECT_EQ(*rig.device->get_model_device_bind_by_id(5), first);
  EXPECT_EQ(rig.device->get_loaded_model_count(), 1u);
  EXPECT_EQ(rig.device->get_all_loaded_models()->size(), 1u);
  EXPECT_TRUE(rig.device->remove_from_model_device_bind_map(5));
  EXPECT_FALSE(rig.device->remove_from_model_device_bind_map(5));
  EXPECT_FALSE(rig.device->get_model_device_bind_by_id(5));
}


// ---- reload ----

// A binding as a load leaves it: one tensor per section, the buffer sets of a
// CNN model, and the context record `context`.
std::shared_ptr<proxy::model::ModelDeviceBinding> binding_of(Rig& rig,
                                                             const std::shared_ptr<proxy::model::IModel>& model,
                                                             uint64_t cp_idx,
                                                             std::shared_ptr<proxy::model::model_context> context) {
  auto manager = rig.device->get_tensor_manager();
  auto tensors = std::make_shared<proxy::device_manager::TensorList>();
  for (const auto& bin : *model->get_model_bins())
    tensors->push_back(*manager->allocate_tensor(bin->get_bin_meta()->size));
  if (!proxy::model::is_llm_model_type(model->get_model_type())) {
    EXPECT_TRUE(manager->allocate_ios_buffers(model));
  }
  auto binding =
      std::make_shared<proxy::model::ModelDeviceBinding>(model, manager, rig.device, tensors, std::move(context), cp_idx);
  EXPECT_TRUE(rig.device->insert_in_model_device_bind_map(model->get_crc32(), binding));
  return binding;
}

// Where in the chip's access log the first write into [first, end) is; the log's size when none is.
size_t first_write_into(Rig& rig, uint64_t first, uint64_t end) {
  const auto log = rig.chip->log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == AccessKind::buf_write && log[i].addr >= first && log[i].addr < end) return i;
  }
  return log.size();
}

TEST(DeviceReload, AMissingTensorEndsTheReloadWith541) {
  Rig rig;
  rig.up();
  auto damaged = binding_of(rig, parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0010)), 0,
                            std::make_shared<proxy::model::model_context>());
  auto other = binding_of(rig, parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0011)), 1,
                          std::make_shared<proxy::model::model_context>());
  auto& tensors = *damaged->get_bin_tensors();
  ASSERT_GE(tensors.size(), 3u);
  const auto span_of = [](const auto& tensor) {
    return std::pair<uint64_t, uint64_t>{tensor->get_address(), tensor->get_address() + tensor->get_size()};
  };
  const auto bin0 = span_of(tensors[0]);
  const auto bin2 = span_of(tensors[2]);
  const auto other0 = span_of(other->get_bin_tensors()->front());
  tensors[1] = nullptr;
  zel::testing::LogCapture log;
  rig.chip->clear_log();

  EXPECT_EQ(rig.device->reload_models(rig.io), ZT_TENSOR_WRITE_FAILURE);
  EXPECT_TRUE(log.contains("tensor is empty")) << log.text();
  const size_t end = rig.chip->log().size();
  const size_t damaged_at = first_write_into(rig, bin0.first, bin0.second);
  ASSERT_LT(damaged_at, end);  // its first section went in
  EXPECT_EQ(first_write_into(rig, bin2.first, bin2.second), end);
  const size_t other_at = first_write_into(rig, other0.first, other0.second);
  if (other_at < damaged_at) {
    // The other binding came first: it was reloaded whole.
    EXPECT_EQ(rig.firmware.count(zeldevice::MODEL_LOAD), 1u);
    EXPECT_TRUE(rig.firmware.model(1));
  } else {
    // It came after the damaged one: nothing of it was written or announced.
    EXPECT_EQ(other_at, end);
    EXPECT_EQ(rig.firmware.count(zeldevice::MODEL_LOAD), 0u);
  }
  EXPECT_FALSE(rig.firmware.model(0));
}

TEST(DeviceReload, AFailedContextDoesNotStopTheNextBinding) {
  Rig rig;
  rig.up();
  const std::shared_ptr<proxy::model::IModel> models[] = {parse(mf::emulated_model({16, 16, 1, 1}, 0xC0DE0012)),
                                                          parse(mf::emulated_model({32, 8, 1, 1}, 0xC0DE0013))};
  for (uint64_t n = 0; n < 2; ++n) binding_of(rig, models[n], n, std::make_shared<proxy::model::model_context>());
  // Whichever binding is reloaded first has its context refused.
  rig.frame.add_knob(zeldevice::MODEL_LOAD, 1, {emulator::FrameKnob::Action::negative_status, {}, 0xBAD});
  zel::testing::LogCapture log;

  // The last step, the second context, succeeded.
  EXPECT_EQ(rig.device->reload_models(rig.io), ZT_SUCCESS);
  EXPECT_TRUE(log.contains("Reload model failed, status: ZT_MODEL_LOAD_FAILURE")) << log.text();
  const auto events = rig.firmware.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].cp_idx, events[1].cp_idx);
  // Both were written back whole: every section of each sits in its tensor.
  for (uint32_t n = 0; n < 2; ++n) {
    const auto binding = *rig.device->get_model_device_bind_by_id(models[n]->get_crc32());
    const auto bins = models[n]->get_model_bins();
    for (size_t k = 0; k < bins->size(); ++k) {
      const auto meta = (*bins)[k]->get_bin_meta();
      std::vector<uint8_t> held(meta->size);
      rig.chip->peek_memory((*binding->get_bin_tensors())[k]->get_address(), held.data(), held.size());
      EXPECT_EQ(std::memcmp(held.data(), meta->data, held.size()), 0) << n << " bin " << k;
    }
  }
}

TEST(DeviceReload, AnLlmBindingGetsItsDataBlockAndItsParametersBack) {
  Rig rig;
  rig.up();
  zel::testing::TempDir dir;
  const auto model = llm_model(dir);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->get_model_type(), proxy::model::kModelTypeLlmV2);
  // The binding's data block as the load left it (rebased addresses), and its parameters.
  auto block = std::make_shared<proxy::model::model_context>();
  for (size_t i = 0; i < proxy::model::kLlmHeaderSize; ++i) block->bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  auto binding = binding_of(rig, model, 17, block);
  auto params = std::make_shared<zt_llm_cfg_upd_req_t>();
  auto* raw = reinterpret_cast<uint8_t*>(params.get());
  for (size_t i = 0; i < sizeof *params; ++i) raw[i] = static_cast<uint8_t>(0x40 + i);
  binding->set_llm_params(params);

  EXPECT_EQ(rig.device->reload_models(rig.io), ZT_SUCCESS);
  const uint64_t ztm = binding->get_bin_tensors()->front()->get_address();
  const auto loads = rig.frame.requests_of_type(zeldevice::LLM_MODEL_LOAD);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ((zeldevice::hif_get<16, uint32_t>(loads[0].req)), 17u);
  EXPECT_EQ((zeldevice::hif_get<20, uint64_t>(loads[0].req)), ztm);
  // The section went back first, then the data block over its start.
  std::vector<uint8_t> held(proxy::model::kLlmHeaderSize);
  rig.chip->peek_memory(ztm, held.data(), held.size());
  EXPECT_EQ(std::memcmp(held.data(), block->bytes, held.size()), 0);
  const auto updates = rig.frame.requests_of_type(zeldevice::LLM_CONFIG_UPDATE);
  ASSERT_EQ(updates.size(), 1u);
  const auto* req = reinterpret_cast<const uint8_t*>(&updates[0].req);
  EXPECT_EQ(std::memcmp(req + 16, raw, 48), 0);
  EXPECT_EQ((zeldevice::hif_get<64, uint32_t>(updates[0].req)), 17u);
  EXPECT_EQ(updates[0].qid, 6u);

  // Without parameters the block still goes back, the update does not.
  binding->set_llm_params(nullptr);
  zel::testing::LogCapture log;
  rig.chip->clear_log();
  EXPECT_EQ(rig.device->reload_models(rig.io), ZT_SUCCESS);
  EXPECT_TRUE(log.contains("get config params failed.")) << log.text();
  EXPECT_EQ(rig.frame.requests_of_type(zeldevice::LLM_CONFIG_UPDATE).size(), 1u);
  EXPECT_LT(first_write_into(rig, ztm, ztm + 1), rig.chip->log().size());
}

}  // namespace
