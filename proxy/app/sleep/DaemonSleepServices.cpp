#include "DaemonSleepServices.hpp"

#include "flows/InferenceFlow.hpp"

namespace tvx::wox::proxy::flows {

HostSleepServices daemon_host_sleep_services(std::shared_ptr<device_manager::IDeviceManager> device_manager) {
  HostSleepServices services;
  services.get_list_of_devices = [device_manager] { return device_manager->get_list_of_devices(); };
  services.set_inference_barrier = [] { InferenceFlow::set_inference_barrier(); };
  services.clear_inference_barrier = [] { InferenceFlow::clear_inference_barrier(); };
  // No device re-initialisation flow exists yet: left empty, a resume that
  // finds devices reports them unrecovered and keeps the barrier raised.
  return services;
}

}  // namespace tvx::wox::proxy::flows
