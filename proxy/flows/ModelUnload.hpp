#pragma once
// The firmware side of dropping a placed model: one unload request on the
// device's request queue, for flows and for clean-up paths that have no flow
// of their own on that device.
#include <cstdint>
#include <memory>

#include "common/zt_status_code.h"
#include "hif_handle/HifHandle.hpp"

namespace tvx::wox::proxy::device_manager {
class IDevice;
}
namespace tvx::wox::proxy::model {
class IModel;
}

namespace tvx::wox::proxy::flows {

inline constexpr int64_t kUnloadTimeoutUs = 60000000;

// MODEL_UNLOAD (LLM_MODEL_UNLOAD for LLM models) of the model known to the
// firmware under `cp_idx`: 0, the push or wait status, or 522.
zt_status_code send_model_unload(device_manager::IDevice& device, const std::shared_ptr<model::IModel>& model,
                                 uint64_t cp_idx);

}  // namespace tvx::wox::proxy::flows
