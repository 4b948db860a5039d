#pragma once
// Buffer comparisons for data read back from device memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tvx::wox::utils::data_comparison {

// Byte by byte; the first difference is logged with its index. True for length 0.
bool compare_buffers(const uint8_t* actual, const uint8_t* expected, size_t length);
// False (logged) when the sizes differ. A null vector counts as an empty one.
bool compare_buffers(const std::shared_ptr<std::vector<uint8_t>>& actual,
                     const std::shared_ptr<std::vector<uint8_t>>& expected);
// Equal sizes and equal XXH64 hashes (seed 0); no mismatch position.
bool compare_buffers_checksum(const std::shared_ptr<std::vector<uint8_t>>& actual,
                              const std::shared_ptr<std::vector<uint8_t>>& expected);

}  // namespace tvx::wox::utils::data_comparison
