#pragma once
// Helpers the model readers share when they fill a modelNode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "zel_model/ModelNode.hpp"

namespace tvx::wox::client_lib::model::detail {

// Copies at most N - 1 characters and a terminating zero.
template <size_t N>
void copy_text(char (&field)[N], std::string_view text) {
  const size_t count = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// Product of a tensor's factors, refused when a factor is negative or the
// product does not fit the 32-bit size fields of the records.
inline std::optional<uint32_t> tensor_bytes(std::initializer_list<int32_t> factors) {
  uint64_t product = 1;
  for (int32_t factor : factors) {
    if (factor < 0) return std::nullopt;
    product *= static_cast<uint64_t>(factor);
    if (product > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(product);
}

// Adds `size` to a 32-bit total, refused when the sum leaves 32 bits.
inline bool add_size(uint32_t& total, uint32_t size) {
  const uint64_t sum = static_cast<uint64_t>(total) + size;
  if (sum > UINT32_MAX) return false;
  total = static_cast<uint32_t>(sum);
  return true;
}

template <typename T>
void release(T*& pointer) {
  std::free(pointer);
  pointer = nullptr;
}

// The arrays that the Zel-1 and Zel-2 readers allocate.
inline void release_zel_arrays(modelNode& node) {
  release(node.input_sizes);
  release(node.ip_params);
  release(node.output_sizes);
  release(node.op_params);
  release(node.ip_layer_offsets);
  release(node.op_layer_offsets);
  release(node.ppa_config);
}

}  // namespace tvx::wox::client_lib::model::detail
