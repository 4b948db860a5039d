#pragma once
// The flow factory's rows of the service flows: the version exchange, the
// endpoint requests and debug access.
#include "flows/FlowFactory.hpp"
#include "flows/ServiceFlow.hpp"

namespace tvx::wox::proxy::flows {

// Each flow takes its device manager from `source` when it is made.
FlowMakers service_flow_makers(DeviceManagerSource source);

}  // namespace tvx::wox::proxy::flows
