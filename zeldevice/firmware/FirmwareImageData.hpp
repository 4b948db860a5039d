/*
 * Declares the word arrays of six firmware images, each with its length and identity text, for
 * code that links against their definitions.
 */
#pragma once
// The generated arrays behind FirmwareImages (little-endian 32-bit words).
#include <cstddef>
#include <cstdint>

namespace tvx::wox::proxy::firmware::data {

// The array has no bound here, so sizeof cannot give its length: mcp comes with mcp_words and
// mcp_identity.
#define ZEL_FIRMWARE_IMAGE(name)              \
  extern const uint32_t name[];               \
  extern const size_t name##_words;           \
  extern const char* const name##_identity;
ZEL_FIRMWARE_IMAGE(sys_api)
ZEL_FIRMWARE_IMAGE(mcp)
ZEL_FIRMWARE_IMAGE(nnp_iram)
ZEL_FIRMWARE_IMAGE(nnp_dram)
ZEL_FIRMWARE_IMAGE(rwcp_iram)
ZEL_FIRMWARE_IMAGE(rwcp_dram)
#undef ZEL_FIRMWARE_IMAGE

}  // namespace tvx::wox::proxy::firmware::data
