#pragma once
// The key that enciphers the description region of Zel-1 model files.
//
// The key is the MD5 digest of a key material text. The material is a setting:
// the environment variable below, read once per process when the first
// enciphered model is met, else the built-in material. Neither the material
// nor the key is ever logged.
#include <array>
#include <cstdint>
#include <string_view>

namespace tvx::wox::client_lib::model {

inline constexpr const char* kZel1KeyMaterialVariable = "ZELCLIB_ZEL1_KEY_MATERIAL";

using Zel1HeaderKey = std::array<uint8_t, 16>;

Zel1HeaderKey derive_zel1_header_key(std::string_view material);

// Built at the first call, under a process-wide lock; the same key afterwards.
const Zel1HeaderKey& zel1_header_key();

}  // namespace tvx::wox::client_lib::model
