#pragma once
// The infer type "async": per iteration and model one batch of asynchronous
// requests, loaded, submitted, awaited, counted, dumped and compared.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/CnnRunSupport.hpp"
#include "concurrent/Map.hpp"
#include "mode/BaseApp.hpp"
#include "utils/RunRecords.hpp"

namespace tvx::wox::modelrun::mode {

class AsyncApp : public BaseApp {
 public:
  using RequestMap = concurrent::Map<uint64_t, zt_infer_request*>;
  // Per model, one buffer set per batch element.
  using BufferSetMap = concurrent::Map<uint64_t, std::shared_ptr<std::vector<BufferSet>>>;
  using AttributesMap = concurrent::Map<uint64_t, std::shared_ptr<utils::ModelAttributes>>;

  AsyncApp(std::string instance_name, config::ModelrunParameters* params);
  ~AsyncApp() override;

  int init() override;
  int run() override;
  int wait() override;
  int exit() override;

  // The batch operations, in the order run calls them.
  std::vector<std::string> batch_load_input(uint64_t key, uint64_t& count);
  void batch_submit_inferences(uint64_t key, uint64_t count, int32_t iteration, int32_t threshold,
                               int32_t thermal_pause_us);
  void batch_wait_for_completion(uint64_t key, uint64_t count, const std::vector<std::string>& files,
                                 int32_t iteration);
  void batch_update_stats(uint64_t key, uint64_t count, int32_t iteration, double app_time_ms);
  void batch_dump_and_compare_outputs(uint64_t key, uint64_t count, int32_t iteration,
                                      const std::vector<std::string>& files);

 private:
  void update_stats(uint64_t key, zt_infer_request* request, int32_t iteration, bool last, int32_t count,
                    double app_time_ms);
  void free_batch_requests();
  BufferRow row() const;

  zt_session* session = nullptr;
  std::shared_ptr<RequestMap> infer_request_map;
  std::shared_ptr<BufferSetMap> model_buffer_sets_map;
  std::shared_ptr<AttributesMap> model_attributes_map;
  std::atomic<bool> run_done{false};
  int32_t max_iterations = 0;
};

}  // namespace tvx::wox::modelrun::mode
