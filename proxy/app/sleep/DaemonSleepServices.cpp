/*
 * Binds the sleep flows' service callbacks to one device manager and to the static barrier
 * functions of InferenceFlow, so that the flows themselves need to know neither the concrete
 * device class nor the manager.
 */
#include "DaemonSleepServices.hpp"

#include "device_manager/Device.hpp"
#include "flows/DeviceReinitializationFlow.hpp"
#include "flows/InferenceFlow.hpp"

namespace tvx::wox::proxy::flows {

HostSleepServices daemon_host_sleep_services(std::shared_ptr<device_manager::IDeviceManager> device_manager) {
  HostSleepServices services;
  // The pointer is captured by value, so each copy of the services that a flow holds shares
  // ownership of the device manager and keeps it alive.
  services.get_list_of_devices = [device_manager] { return device_manager->get_list_of_devices(); };
  services.set_inference_barrier = [] { InferenceFlow::set_inference_barrier(); };
  services.clear_inference_barrier = [] { InferenceFlow::clear_inference_barrier(); };
  // Only the proxy's own devices have the recovery steps; any other device
  // gets no flow and is reported unrecovered.
  services.make_device_reinitialization_flow = [](const std::string& name,
                                                  const std::shared_ptr<device_manager::IDevice>& device,
                                                  uint64_t number, bool ddr_training) -> std::shared_ptr<IFlow> {
    auto concrete = std::dynamic_pointer_cast<device_manager::Device>(device);
    if (!concrete) return nullptr;
    return std::make_shared<DeviceReinitializationFlow>(name, std::move(concrete), number, ddr_training);
  };
  return services;
}

}  // namespace tvx::wox::proxy::flows
