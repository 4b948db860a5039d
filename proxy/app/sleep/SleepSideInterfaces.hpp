#pragma once
// What the host-sleep flows need of the device side: the services (device list, inference barrier,
// device re-initialisation) that the sleep flows are given at construction,
// so that the daemon binds them to the device manager and the flow engine
// and the tests to doubles.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/proxy_enums.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/IFlow.hpp"

namespace tvx::wox::proxy::flows {

using device_manager::DeviceList;

// What the host-sleep flows need of the device manager and the flow engine.
struct HostSleepServices {
  using ReinitializationFactory = std::function<std::shared_ptr<IFlow>(
      const std::string& name, const std::shared_ptr<device_manager::IDevice>& device, uint64_t number,
      bool ddr_training)>;

  // DeviceManager::get_list_of_devices: good devices, then bad ones; empty when none.
  std::function<std::optional<DeviceList>()> get_list_of_devices;
  // InferenceFlow::set_inference_barrier / clear_inference_barrier.
  std::function<void()> set_inference_barrier;
  std::function<void()> clear_inference_barrier;
  // A new DeviceReinitializationFlow(name, device, number, DDR training).
  ReinitializationFactory make_device_reinitialization_flow;
};

}  // namespace tvx::wox::proxy::flows
