/*
 * Stores the state of a model run and of its requests: ModelAttributes collects time entries
 * beside the run's settings, and ProxyRequest is pointed at its buffers by init.
 */
#include "utils/RunRecords.hpp"

namespace tvx::wox::modelrun::utils {

ModelAttributes::ModelAttributes(zt_endpoint* endpoint, zt_model* model, std::vector<std::string> input_names,
                                 std::vector<std::string> output_names,
                                 std::shared_ptr<input_source::IInputSource> input_source,
                                 config::ModelParameters params, std::shared_ptr<FsUtils> fs_utils)
    : endpoint_(endpoint),
      model_(model),
      batch_size_(params.batch_size),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)),
      input_source_(std::move(input_source)),
      params_(std::move(params)),
      fs_utils_(std::move(fs_utils)) {}

void ModelAttributes::add_entry_pair(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second) {
  // Both lists grow together, so equal indexes belong to the same pair.
  first_entries_.push_back(first);
  second_entries_.push_back(second);
}

int64_t ModelAttributes::now_ns() {
  // A steady clock has no link to calendar time; only differences between readings mean something.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ProxyRequest::init(std::vector<std::string> file_names, zt_blob* input_blobs, zt_blob* output_blobs,
                        void** input_buffers, void** output_buffers, zt_infer_request* request) {
  // Replaces the earlier pointers without freeing what they pointed to.
  file_names_ = std::move(file_names);
  input_blobs_ = input_blobs;
  output_blobs_ = output_blobs;
  input_buffers_ = input_buffers;
  output_buffers_ = output_buffers;
  request_ = request;
}

}  // namespace tvx::wox::modelrun::utils
