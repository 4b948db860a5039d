#include "ModelFileIo.hpp"

#include <fstream>
#include <stdexcept>

namespace zel::testing::model_files {

void write_model_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write model file " + path.string());
}

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size) {
  if (size < bytes.size()) bytes.resize(size);
  return bytes;
}

}  // namespace zel::testing::model_files
