#pragma once
// What a model reads its inputs from; the input sources pick their kind by
// `stream_type`.
#include <cstdint>
#include <string>

namespace tvx::wox::modelrun::config {

struct InputStream {
  virtual ~InputStream() = default;
  uint64_t stream_type = 0;
};

// A sample directory, with the golden outputs to compare against.
struct DirectoryStream : InputStream {
  static constexpr uint64_t kStreamType = 0;

  DirectoryStream(std::string input_path, std::string golden_output_path);

  std::string input_path;
  std::string golden_output_path;
};

}  // namespace tvx::wox::modelrun::config
