#pragma once
// Writing fixture model files to disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace zel::testing::model_files {

// Replaces the file with `bytes`; throws std::runtime_error naming the file
// and the error on failure, after removing what was written.
void write_model_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const void* data, size_t size);

// The first `size` bytes (all of them when `size` is larger).
std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size);

}  // namespace zel::testing::model_files
