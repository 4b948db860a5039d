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

// Whether a step of an unload ended because the device aborted it with the
// rest of its work (the daemon stops, the chip is reset or goes to sleep):
// not the unload's failure, and answered as aborted.
inline bool aborted_with_the_device(zt_status_code status) {
  return status == ZT_FLOW_ABORTED || status == ZT_HIF_DEVICE_IN_CONFIG || status == ZT_ENDPOINT_NOT_REACHABLE;
}

}  // namespace tvx::wox::proxy::flows
