#pragma once
// Moves one model's tensors between files and inference buffers: loads the
// raw inputs, dumps the outputs and compares them with golden files.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/ConnectionParameters.hpp"
#include "utils/MemoryManager.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::utils {

class FsUtils {
 public:
  // `model` may be null (an invalid object); `connection` tells the buffer form.
  FsUtils(const zt_model* model, const config::ConnectionParameters& connection);

  bool is_valid() const { return valid_; }

  // 0 when the file cannot be opened.
  uint64_t get_file_size(const std::string& path);
  // Reads at most `capacity` bytes of the file into `destination`.
  bool load_image_from_file(const std::string& path, void* destination, uint64_t capacity);
  // One file per model input; for descriptor passing the buffers are the
  // descriptor texts, which get the number of the opened input file.
  std::pair<bool, std::string> load_int8pp_raw_image(const std::vector<std::string>& files, void** input_buffers);
  // False after the error line of a dump that could not be written; from
  // then on no output of the process is dumped, so that a full disk gives
  // one line and not one per inference.
  bool dump_output(const std::string& dump_dir, const std::string& sub_dir, const std::vector<std::string>& file_names,
                   void** output_buffers, const zt_blob* output_blobs, bool dump_with_timestamp);
  bool compare_outputs(const std::vector<std::string>& golden_files, void** output_buffers, const zt_blob* output_blobs,
                       const std::string& dump_dir, const std::string& tag, const zt_infer_request* request);

  static std::vector<float> charptr_to_float_vector(const char* data, size_t length);
  static bool compare_float_outputs(const std::string& output, const std::string& golden);
  static bool compare_float_vectors(const std::vector<float>& output, const std::vector<float>& golden);

  void normalize_output_rows(std::string& output, std::string& golden, int32_t index);
  void normalize_int8_rows(std::string& data, int32_t index);
  void normalize_float_rows(std::string& data, int32_t index);

 private:
  // Output i as bytes of its blob's size; what cannot be read stays zero.
  std::string read_output(int32_t index, void** output_buffers, const zt_blob* output_blobs);
  struct Shape {
    uint64_t d0, d1, d2;
  };
  Shape shape_of(int32_t index) const;
  bool is_row_list(int32_t index) const;

  const zt_model* model_ = nullptr;
  const zt_input_param* inputs_ = nullptr;
  const zt_output_param* outputs_ = nullptr;
  int32_t input_count_ = 0;
  int32_t output_count_ = 0;
  bool valid_ = false;
  std::vector<bool> output_is_float_;
  BufferForm form_ = BufferForm::raw;
  // Shared by the dump tasks of this model only; set by its first dump that
  // fails and never cleared, so another model keeps dumping.
  std::atomic<bool> dumps_failed_{false};
};

}  // namespace tvx::wox::modelrun::utils
