#pragma once
// Where a model's next input files and their golden outputs are: sample
// directories, each with a "quantized" directory of one raw file per tensor.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/InputStream.hpp"

namespace tvx::wox::modelrun::input_source {

class IInputSource {
 public:
  virtual ~IInputSource() = default;
  // One path per model input, or empty.
  virtual std::vector<std::string> get_next_ip_file() = 0;
  // One golden path per model output of the sample, or empty.
  virtual std::vector<std::string> get_op_file(const std::string& sample_name) = 0;
  virtual uint64_t count_input_sets() = 0;
};

class DirectoryInputSource : public IInputSource {
 public:
  // Throws the listing's filesystem error for a directory that cannot be read.
  DirectoryInputSource(std::shared_ptr<config::DirectoryStream> stream, std::vector<std::string> input_names,
                       std::vector<std::string> output_names, bool run_once_and_for_all);

  // Sample directories in the order the system lists them. Without
  // `run_once_and_for_all` the listing starts over at its end; a whole pass
  // without a complete set then answers an empty list.
  std::vector<std::string> get_next_ip_file() override;
  std::vector<std::string> get_op_file(const std::string& sample_name) override;
  // Complete sets from the listing's position on; the listing then restarts.
  uint64_t count_input_sets() override;

 private:
  bool complete(const std::filesystem::path& sample) const;

  std::shared_ptr<config::DirectoryStream> stream_;
  std::filesystem::directory_iterator input_listing_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  bool run_once_and_for_all_;
};

class InputSourceFactory {
 public:
  // A directory source for a directory stream (type 0), else empty.
  static std::shared_ptr<IInputSource> create(const std::shared_ptr<config::InputStream>& stream,
                                              const std::vector<std::string>& input_names,
                                              const std::vector<std::string>& output_names,
                                              bool run_once_and_for_all);
};

}  // namespace tvx::wox::modelrun::input_source
