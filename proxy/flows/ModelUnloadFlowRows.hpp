#pragma once
// The flow factory's rows of the unload flows, their sub-flow and barrier.
#include <functional>
#include <memory>

#include "flows/FlowFactory.hpp"
#include "flows/ModelUnloadSubFlow.hpp"

namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}

namespace tvx::wox::proxy::flows {

// Where the rows' flows find their services; the process-wide ones by default.
struct ModelUnloadServices {
  std::function<std::shared_ptr<device_manager::IDeviceManager>()> device_manager;
  std::function<IFlowFactory*()> flow_factory;
  ModelUnloadSettings settings;
};

void add_model_unload_rows(FlowMakers& makers, ModelUnloadServices services = {});

}  // namespace tvx::wox::proxy::flows
