#pragma once
// A real Device over an emulated chip whose firmware it boots, with one
// fixture model loaded and inferences run the way the client connection and
// the device's tasks run them. The backend is the emulated one (PCIe or USB
// interface) or the real PCIe backend on a fake sysfs tree.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "EmulatedAnswerWait.hpp"
#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "EmulatedZelIO.hpp"
#include "EmulatorProgram.hpp"
#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "InferHandler.hpp"
#include "InferenceDoubles.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"
#include "TempDir.hpp"
#include "VpuImage.hpp"
#include "Zel2ModelFile.hpp"
#include "device_manager/Device.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/ModelUnloadSubFlow.hpp"
#include "model/Zel2ModelParser.hpp"

namespace rigtest {

using namespace inftest;
namespace emu = tvx::wox::emulator;
namespace mf = zel::testing::model_files;

inline constexpr uint32_t kModelId = 0xC0DE3701;
inline const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 7777};

// real_usb: the real USB backend behind the emulated bus.
enum class Backend { emulated_pcie, emulated_usb, real_pcie, real_usb };

struct BootedDeviceRig {
  explicit BootedDeviceRig(Backend backend = Backend::emulated_pcie, uint8_t command_byte = 0x06) {
    if (backend == Backend::real_pcie) {
      tvx::wox::testing_support::FakePciFunction function;
      function.command = command_byte;
      pcie = std::make_unique<emu::EmulatedPcieDevice>(function);
      chip = pcie->chip;
      io = pcie->io;
    } else if (backend == Backend::real_usb) {
      usb = std::make_unique<emu::EmulatedUsbSetup>();
      chip = usb->chip;
      io = usb->make_backend();
    } else {
      chip = std::make_shared<emu::Zel2Chip>();
      emulated = emu::EmulatedZelIO::create(chip, "emulated_chip_0",
                                           backend == Backend::emulated_usb ? tvx::wox::zeldevice::INTERFACE_TYPE_USB
                                                                            : tvx::wox::zeldevice::INTERFACE_TYPE_PCIE);
      io = emulated;
    }
    models = std::make_unique<emu::ModelFirmware>(*chip);
    infer = std::make_unique<emu::InferHandler>(*chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
      const auto held = models->model(cp_idx);
      if (!held) return std::nullopt;
      return std::vector<uint8_t>(held->context.begin(), held->context.end());
    });
    frame = std::make_unique<emu::FirmwareFrame>(chip);
    models->install(*frame);
    infer->install(*frame);
    boot = std::make_unique<emu::FirmwareBoot>(chip, *frame);
    // Models run on the VPU: the rig boots it from a firmware folder of its own.
    zel::testing::write_vpu_image(firmware.path());
    config.device_manager.dm_firmware_path = firmware.path();
    config.inference.hif_push_timeout_us = 20000;
    config.inference.inf_timeout_us = 20000000;
  }

  ~BootedDeviceRig() {
    if (!device) return;
    device->exit();
    // A binding holds its device.
    const auto bindings = device->get_all_loaded_models();
    for (const auto& binding : *bindings)
      device->remove_from_model_device_bind_map(binding->get_model()->get_crc32());
  }

  // The device over the chip, with the rig's settings; not brought up.
  // Answers it reads back itself are waited for as long as the emulated
  // firmware could take, not the real chip's minutes.
  void make_device() {
    device = std::make_shared<device_manager::Device>("Device_0", 0, io, false, false, 0);
    device->set_configuration(config);
    device->set_blocking_read_passes(emu::kEmulatedAnswerPasses);
  }

  // Boots the device and loads the fixture model on it.
  void start() {
    make_device();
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
    for (int i = 0; i < 20000 && !load->has_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(device->get_model_device_bind_by_id(kModelId));
    manager->models = {model};
    manager->devices = {device};
    client->map->add_model(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
  }

  // Unloads the fixture model from the device the way the unload flow's per-device step does.
  void unload() {
    auto sub = std::make_shared<flows::ModelUnloadSubFlow>("ModelUnloadSubFlow_1", nullptr, nullptr, nullptr, nullptr,
                                                           1, device, model, nullptr);
    ASSERT_EQ(sub->init(), ZT_SUCCESS);
    ASSERT_EQ(sub->run(), ZT_SUCCESS);
    ASSERT_EQ(sub->wait(), ZT_SUCCESS);
    EXPECT_EQ(sub->get_status(), ZT_SUCCESS);
    client->map->remove_model(model);
  }

  std::shared_ptr<flows::InferenceFlow> flow(uint16_t flag = 0) {
    auto req = std::make_shared<proxy_req>();
    std::memset(req.get(), 0, sizeof(proxy_req));
    req->vermagic = vermagic;
    req->req_id = ++next_id;
    req->req_type = PROXY_REQ_INFER;
    req->ep_id = 1;
    req->flag = flag;
    req->args.model.model_id = kModelId;
    auto made = std::make_shared<flows::InferenceFlow>("InferenceFlow_" + std::to_string(next_id), req,
                                                       std::make_shared<std::vector<uint8_t>>(input()), nullptr,
                                                       nullptr, client, next_id, manager, balancer);
    made->use_configuration(config);
    return made;
  }

  // What the client connection does; the device's tasks do the rest.
  Answer run(const std::shared_ptr<flows::InferenceFlow>& f) {
    const size_t before = answers();
    if (f->init() != ZT_SUCCESS || f->run() != ZT_SUCCESS) f->finish();
    for (int i = 0; i < 60000 && answers() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_GT(client->answers.size(), before);
    return client->answers.empty() ? Answer{} : client->answers.back();
  }

  // One inference with `flag`: its answer status, and whether the output is the reference one.
  std::pair<uint32_t, bool> infer_once(uint16_t flag = 0) {
    const Answer answer = run(flow(flag));
    const auto expected = mf::emulator_reference_output(kProgram, input().data(), input().size());
    const bool right = answer.payload.size() >= expected.size() &&
                       std::equal(expected.begin(), expected.end(), answer.payload.begin());
    return {answer.header.status, right};
  }

  size_t answers() {
    std::lock_guard<std::mutex> lock(client->mutex);
    return client->answers.size();
  }

  static std::vector<uint8_t> input() {
    std::vector<uint8_t> bytes(kProgram.input_length);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(7 + i * 13);
    return bytes;
  }

  std::unique_ptr<emu::EmulatedPcieDevice> pcie;
  std::unique_ptr<emu::EmulatedUsbSetup> usb;
  std::shared_ptr<emu::Zel2Chip> chip;
  std::shared_ptr<emu::EmulatedZelIO> emulated;
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io;
  // The frame calls into the model table and the inference: they are declared
  // first so that the frame is gone before them.
  std::unique_ptr<emu::ModelFirmware> models;
  std::unique_ptr<emu::InferHandler> infer;
  std::unique_ptr<emu::FirmwareFrame> frame;
  std::unique_ptr<emu::FirmwareBoot> boot;
  zel::testing::TempDir firmware;
  tvx::wox::conf_mgmnt::proxy::Proxy config;
  std::shared_ptr<device_manager::Device> device;
  std::shared_ptr<tvx::wox::proxy::model::IModel> model;
  std::shared_ptr<FakeDeviceManager> manager = std::make_shared<FakeDeviceManager>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<lb::LoadBalancer> balancer = std::make_shared<lb::LoadBalancer>("LoadBalancer");
  uint64_t next_id = 100;
};

}  // namespace rigtest
