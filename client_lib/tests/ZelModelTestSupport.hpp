#pragma once
// Shared pieces of the model reader tests: model files read back into exactly
// sized buffers (so the sanitizers see any read past the end), zeroed records
// and log capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ModelFileIo.hpp"
#include "logger/Logger.hpp"
#include "logger/RepeatedWarnings.hpp"
#include "zel_model/IModelParser.hpp"
#include "zel_model/ModelNode.hpp"

namespace zel_model_test {

namespace model = tvx::wox::client_lib::model;

// A file's bytes in a buffer of exactly the file's size.
struct FileImage {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;

  zt_blob blob() const { return zt_blob{bytes.get(), 0, size, ZT_BLOB_TYPE_RAW_POINTER}; }
};

inline FileImage write_and_load(const std::filesystem::path& path, const std::vector<uint8_t>& contents) {
  zel::testing::model_files::write_model_file(path, contents);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FileImage image;
  image.size = read.size();
  image.bytes = std::make_unique<uint8_t[]>(image.size);
  std::memcpy(image.bytes.get(), read.data(), image.size);
  return image;
}

inline std::shared_ptr<model::modelNode> zeroed_node() {
  auto node = std::make_shared<model::modelNode>();
  std::memset(node.get(), 0, sizeof(model::modelNode));
  return node;
}

inline bool has_no_arrays(const model::modelNode& node) {
  return node.input_sizes == nullptr && node.output_sizes == nullptr && node.ip_params == nullptr &&
         node.op_params == nullptr && node.ip_layer_offsets == nullptr && node.op_layer_offsets == nullptr &&
         node.ppa_config == nullptr && node.llm_params == nullptr;
}

// Captures standard error, optionally at a chosen log level, for one scope.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
      : previous_(tvx::wox::logger::LoggerFactory::get_instance()->get_global_level()) {
    tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(level);
    // A line the library wrote before is new again in this capture, not a
    // repeat counted for later.
    tvx::wox::logger::repeated_warnings::flush();
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(previous_);
  }
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  spdlog::level::level_enum previous_;
  bool taken_ = false;
};

}  // namespace zel_model_test
