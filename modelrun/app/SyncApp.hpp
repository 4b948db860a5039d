#pragma once
// The infer type "sync": every model for its iterations, one blocking
// inference at a time, with thermal pause, latency, statistics, output
// dump and golden comparison.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/CnnRunSupport.hpp"
#include "mode/BaseApp.hpp"
#include "utils/FsUtils.hpp"
#include "utils/InputSource.hpp"

namespace tvx::wox::modelrun::mode {

class SyncApp : public BaseApp {
 public:
  SyncApp(std::string instance_name, config::ModelrunParameters* params);
  ~SyncApp() override;

  int init() override;
  int run() override;
  int wait() override;
  int exit() override;

 private:
  // One model's turn; false when it was skipped.
  bool run_model(uint64_t key, config::ModelParameters model);
  void dump_and_compare_outputs(uint64_t key, const config::ModelParameters& model, int32_t iteration,
                                const std::vector<std::string>& files, const zt_infer_request* request);
  void thermal_check(zt_endpoint* group, const config::ModelParameters& model);

  std::shared_ptr<input_source::IInputSource> input_source;
  std::shared_ptr<utils::FsUtils> fs_utils;
  std::shared_ptr<EpHandleMap> ep_handle_map;
  std::shared_ptr<ModelHandleMap> model_handle_map;
  std::shared_ptr<BlobNameMap> input_blob_names_map;
  std::shared_ptr<BlobNameMap> output_blob_names_map;
  BufferSet buffers;
  zt_session* session = nullptr;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::atomic<bool> run_done{false};
  double app_latency = 0.0;
  int32_t iteration = 0;
};

}  // namespace tvx::wox::modelrun::mode
