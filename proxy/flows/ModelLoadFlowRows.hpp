#pragma once
// The flow factory's rows of the model load flow and its CNN and LLM sub-flows.
#include "flows/FlowFactory.hpp"

namespace tvx::wox::proxy::flows {

void add_model_load_rows(FlowMakers& makers);

}  // namespace tvx::wox::proxy::flows
