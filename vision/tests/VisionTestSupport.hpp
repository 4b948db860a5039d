#pragma once
// What the vision library's tests share: the library's lines captured at the
// descriptors they go to, fixture model files, and configurations.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "zel_vision_inference.h"

namespace vision_test {

namespace mf = zel::testing::model_files;

// Standard output and standard error, at their descriptors, while it lives
// (the library writes with stdio, the client library through its loggers).
class StdCapture {
 public:
  StdCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close(out);
    ::close(err);
  }
  ~StdCapture() { restore(); }
  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  // Ends the capture; out() and err() then hold everything.
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string out() {
    std::fflush(stdout);
    return read(dir_ / "out");
  }
  std::string err() {
    std::fflush(stderr);
    return read(dir_ / "err");
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  zel::testing::TempDir dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A network model of one input of `input_bytes` (width x height x 3) and one
// output per entry of `output_bytes`.
inline mf::Zel2Model sized_model(int32_t width, int32_t height, const std::vector<int32_t>& output_bytes) {
  mf::Zel2Model model = mf::classification_model();
  model.inputs.resize(1);
  model.inputs[0].width = width;
  model.inputs[0].height = height;
  model.outputs.clear();
  for (size_t i = 0; i < output_bytes.size(); ++i) {
    mf::Zel2Output out;
    out.blob_id = static_cast<int32_t>(10 + i);
    out.io_order = static_cast<int32_t>(i);
    out.name = "out" + std::to_string(i);
    out.channels = output_bytes[i];
    out.num_classes = output_bytes[i];
    model.outputs.push_back(out);
  }
  return model;
}

inline std::filesystem::path write_model(const std::filesystem::path& path, const mf::Zel2Model& model) {
  mf::write_model_file(path, mf::build_zel2_model(model));
  return path;
}

// A configuration for a proxy address and a model, the rest zero.
inline zel_inference_config config_for(const std::string& address, const std::string& model) {
  zel_inference_config config{};
  config.proxy_address = address.c_str();
  config.model_path = model.c_str();
  return config;
}

}  // namespace vision_test
