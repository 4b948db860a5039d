/*
 * Keeps the bookkeeping of an asynchronous run: what belongs to a model, how far its submissions
 * and completions have come, and what was measured. A submission task counts and stamps on the
 * model's record, then raises the finished flag, whose release store and acquire load make the
 * earlier plain writes visible to a thread that sees it raised. A request record carries the
 * pointers of one submission from the code that fills it to the code that reads the results.
 */
#pragma once
// The run state of the asynchronous applications: one record per model and
// one per submitted request. Only the finished flag is shared between threads;
// each counter has one writer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ModelParameters.hpp"
#include "utils/FsUtils.hpp"
#include "utils/InputSource.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::utils {

// The atomic member makes this type neither copyable nor movable, so share a record by pointer or
// reference.
class ModelAttributes {
 public:
  ModelAttributes(zt_endpoint* endpoint, zt_model* model, std::vector<std::string> input_names,
                  std::vector<std::string> output_names, std::shared_ptr<input_source::IInputSource> input_source,
                  config::ModelParameters params, std::shared_ptr<FsUtils> fs_utils);

  zt_endpoint* get_endpoint() const { return endpoint_; }
  zt_model* get_model() const { return model_; }
  int32_t get_batch_size() const { return batch_size_; }
  std::shared_ptr<input_source::IInputSource> get_input_source() const { return input_source_; }
  std::shared_ptr<FsUtils> get_fs_utils() const { return fs_utils_; }
  std::vector<std::string> get_input_names() const { return input_names_; }
  std::vector<std::string> get_output_names() const { return output_names_; }
  config::ModelParameters get_model_parameters() const { return params_; }
  // Refers to the record's own copy and is valid only while the record lives;
  // get_model_parameters() copies the whole structure on each call.
  const config::ModelParameters& parameters() const { return params_; }

  // Written by a model's submission task, read by its completion task and the main thread.
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  // Call this after the last count_submission(): if 500 requests were counted before the store, a
  // thread that sees is_finished() return true also reads 500 from get_submit_counter().
  void set_finished() { finished_.store(true, std::memory_order_release); }
  void count_submission() { ++submitted_; }
  uint64_t get_submit_counter() const { return submitted_; }
  void count_completion() { ++completed_; }
  uint64_t get_completed_count() const { return completed_; }
  // Steady-clock nanoseconds; 0 until stamped.
  void stamp_start_time() { start_time_ = now_ns(); }
  // An elapsed time is end minus start and means something only once both are stamped: a
  // difference of 2500000000 is 2.5 seconds.
  int64_t get_start_time() const { return start_time_; }
  void stamp_end_time() { end_time_ = now_ns(); }
  int64_t get_end_time() const { return end_time_; }
  void set_throughput(float throughput) { throughput_ = throughput; }
  float get_throughput() const { return throughput_; }
  void add_entry_pair(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second);
  // Returns a new vector each time, so take begin() and end() from one saved result, not from two
  // calls.
  std::vector<std::pair<uint64_t, uint64_t>> get_first_entries() const { return first_entries_; }
  std::vector<std::pair<uint64_t, uint64_t>> get_second_entries() const { return second_entries_; }

 private:
  static int64_t now_ns();

  // Raw pointers that this class does not release; the endpoint and the model must stay valid for
  // as long as the record is used.
  zt_endpoint* endpoint_;
  zt_model* model_;
  int32_t batch_size_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::shared_ptr<input_source::IInputSource> input_source_;
  config::ModelParameters params_;
  std::shared_ptr<FsUtils> fs_utils_;
  std::atomic<bool> finished_{false};
  std::vector<std::pair<uint64_t, uint64_t>> first_entries_;
  std::vector<std::pair<uint64_t, uint64_t>> second_entries_;
  uint64_t completed_ = 0;
  uint64_t submitted_ = 0;
  int64_t start_time_ = 0;
  int64_t end_time_ = 0;
  float throughput_ = 0.0f;
};

// Holds, but does not own, one submission's handle and buffer arrays.
class ProxyRequest {
 public:
  void init(std::vector<std::string> file_names, zt_blob* input_blobs, zt_blob* output_blobs, void** input_buffers,
            void** output_buffers, zt_infer_request* request);
  // Returns the pointer by reference, so its address can be passed to a call that fills in the
  // handle; a const record gives out only the value.
  zt_infer_request*& get_request() { return request_; }
  zt_infer_request* get_request() const { return request_; }
  zt_blob* get_input_blobs() const { return input_blobs_; }
  zt_blob* get_output_blobs() const { return output_blobs_; }
  void** get_input_buffers() const { return input_buffers_; }
  void** get_output_buffers() const { return output_buffers_; }
  std::vector<std::string> get_file_names() const { return file_names_; }

 private:
  zt_infer_request* request_ = nullptr;
  std::vector<std::string> file_names_;
  // These arrays are stored without a length, so whoever walks them must know the number of blobs
  // from elsewhere.
  zt_blob* input_blobs_ = nullptr;
  zt_blob* output_blobs_ = nullptr;
  void** input_buffers_ = nullptr;
  void** output_buffers_ = nullptr;
};

}  // namespace tvx::wox::modelrun::utils
