#pragma once
// The endpoint mask bit of a device: clients combine these bits into the
// masks they send, and the proxy resolves a mask back to its devices.
#include <cstdint>

namespace tvx::wox::proxy::device_manager {

// 1 << id for ids 0..63; 0 for an id that a 64-bit mask cannot name (a
// shifted-around bit would alias another device).
constexpr uint64_t endpoint_mask(uint64_t device_id) { return device_id < 64 ? uint64_t{1} << device_id : 0; }

}  // namespace tvx::wox::proxy::device_manager
