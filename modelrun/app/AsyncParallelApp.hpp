#pragma once
// The infer type "async_parallel": every model on a submission task and a
// completion task of its own for a set time, never more than the in-flight
// limit outstanding; per-model and combined throughput at the end. The
// factory test is the same machinery with fixed limits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CnnRunSupport.hpp"
#include "concurrent/Map.hpp"
#include "concurrent/Task.hpp"
#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"
#include "utils/RunRecords.hpp"

namespace tvx::wox::modelrun::mode {

class AsyncParallelApp : public BaseApp {
 public:
  // The submission settings of one model.
  struct Limits {
    int64_t duration_ms = 10000;
    uint64_t inflight = 512;
    int64_t inflight_sleep_ms = 100;
    bool show_inflight_size = true;  // the factory test's line carries no size
    int32_t submit_attempts = 10;
    int64_t queue_full_sleep_ms = 100;
    bool thermal_guard = true;
    uint32_t thermal_temp = 0;
    uint32_t thermal_sleep_us = 0;
  };

  // A model's submitted requests, oldest first. The completion task sleeps
  // on `ready` instead of spinning while the list is empty.
  struct RequestList {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<utils::ProxyRequest>> requests;
    size_t size();
  };

  using AttributesMap = concurrent::Map<uint64_t, std::shared_ptr<utils::ModelAttributes>>;
  using RequestListMap = concurrent::Map<uint64_t, std::shared_ptr<RequestList>>;
  using AppTask = concurrent::Task<std::shared_ptr<BaseApp>>;

  AsyncParallelApp(std::string instance_name, config::ModelrunParameters* params);
  ~AsyncParallelApp() override;

  int init() override;
  int run() override;
  int wait() override;
  int exit() override;

  // The model's limits as the mode gives them.
  virtual Limits limits_of(const config::ModelParameters& model) const;

  // Outcome of one submission.
  enum class Submitted { accepted, none, stop };

  void inference_task(uint64_t key, const Limits& limits, AppTask* self = nullptr);
  Submitted submit_inference(uint64_t key, const Limits& limits);
  // `self` is the completion task, which counts its progress while it waits.
  void wait_for_completion(uint64_t key, AppTask* self = nullptr);
  bool wait_for_inference(uint64_t key, utils::ProxyRequest& request);
  void dump_output(uint64_t key, const utils::ProxyRequest& request);
  void compare_output(uint64_t key, const utils::ProxyRequest& request);
  void update_stats(uint64_t key, zt_infer_request* request, int32_t iteration, bool end_of_batch,
                    int32_t batch_size, double app_time_ms);

  // What wait found: throughput per model key.
  const std::map<uint64_t, float>& throughputs() const { return throughputs_; }
  static float combined_throughput(const std::map<uint64_t, float>& throughputs);
  // Completed inferences per second over the elapsed nanoseconds.
  static float throughput(uint64_t completed, int64_t elapsed_ns);

 protected:
  // One asynchronous submission through the client library; a test can
  // stand in for answers the library cannot be made to give (a full queue).
  virtual zt_status_info submit_async(zt_endpoint* endpoint, zt_model* model, zt_blob* inputs, zt_blob* outputs,
                                      zt_infer_request** request);

  // The factory test's form: its own logger name and model table, fixed
  // limits, no base exit.
  AsyncParallelApp(std::string instance_name, config::ModelrunParameters* params, std::string log_name,
                   bool factory);

  const config::ModelMap& models() const;

 private:
  struct ModelState {
    std::atomic<bool> drained{false};
    // Set when a task of the model ended by an exception: both tasks wind
    // down, the completion task only releasing what is still in flight.
    std::atomic<bool> stopped{false};
    // Complete input sets of the model's source, counted once: counting
    // rewinds the source, which then fed its first set only.
    uint64_t input_sets = 0;
  };

  std::vector<std::string> load_image(uint64_t key, void** input_buffers, bool& failed);
  void finish_model(uint64_t key);
  // What a task body let escape: one error line, and the model stops.
  void stop_model(uint64_t key, const char* task, const std::exception& e);
  bool is_stopped(uint64_t key) const;
  BufferRow row() const;

  const std::string name_;  // "AsyncParallelApp" or "FactoryTest"
  const bool factory_;
  std::shared_ptr<logger::LoggerFacade> log_;
  zt_session* session = nullptr;
  std::shared_ptr<EpHandleMap> ep_handles;
  std::shared_ptr<ModelHandleMap> model_handles;
  std::shared_ptr<BlobNameMap> input_blob_names;
  std::shared_ptr<BlobNameMap> output_blob_names;
  std::vector<std::shared_ptr<AppTask>> inference_tasks;
  std::vector<std::shared_ptr<AppTask>> wait_tasks;
  std::shared_ptr<RequestListMap> request_lists;
  std::shared_ptr<AttributesMap> model_attributes;
  std::map<uint64_t, std::unique_ptr<ModelState>> states_;
  std::map<uint64_t, float> throughputs_;
};

class FactoryTest : public AsyncParallelApp {
 public:
  FactoryTest(std::string instance_name, config::ModelrunParameters* params);
  Limits limits_of(const config::ModelParameters& model) const override;
};

}  // namespace tvx::wox::modelrun::mode
