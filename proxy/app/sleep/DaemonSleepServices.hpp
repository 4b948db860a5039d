#pragma once
// The daemon's own binding of the host-sleep services to its device manager
// and the inference barrier.
#include <memory>

#include "SleepSideInterfaces.hpp"

namespace tvx::wox::proxy::flows {

HostSleepServices daemon_host_sleep_services(std::shared_ptr<device_manager::IDeviceManager> device_manager);

}  // namespace tvx::wox::proxy::flows
