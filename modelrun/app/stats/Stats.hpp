#pragma once
// The one statistics collector of modelrun. The applications hand it every
// completed inference; it keeps per-model records, counts inferences per
// endpoint, writes the CSV and JSON statistics files and closes them with the
// end-of-run report. All updates run under one lock, so the parallel
// applications may update from several threads at once.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/stats/StatRecords.hpp"
#include "concurrent/Map.hpp"
#include "concurrent/Task.hpp"
#include "config/ModelrunParameters.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::utils {

class Stats {
 public:
  using StatsTask = concurrent::Task<Stats*>;

  // The process's collector. Tests make their own instances.
  static Stats& get_instance();

  Stats();
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void init(const config::ModelrunParameters& params);
  void register_model_for_stats_collection(uint64_t key, const std::string& name, int32_t batch_size);
  void add_tvx_proxy_session(zt_session* session);
  void add_active_ep_list(int32_t count, zt_endpoint* list);
  std::pair<uint32_t, zt_endpoint*> get_active_ep_list() const;
  // The list belongs to the session it came from: the app that handed it in
  // takes it back when it is done with that session, so that no later app
  // (a test runs many in one process) reads a list freed with it.
  void drop_active_ep_list(const zt_endpoint* list);
  void run();
  void update_model_stats(uint64_t key, const zt_infer_request* request, int32_t iteration, bool end_of_batch,
                          int32_t batch_size, double app_time_ms);
  void set_combined_throughput(float ips);
  void print_stats();

  // The bodies of the device and host statistics tasks.
  static void print_device_stats(const std::shared_ptr<StatsTask>& task, Stats* stats);
  static void print_host_stats(const std::shared_ptr<StatsTask>& task, Stats* stats);
  // One record of the endpoint `endpoint_id` with its register 0x1000608C.
  void write_device_stats_json(const zt_endpoint_statistics& record, uint64_t endpoint_id, uint32_t power_state);
  void write_host_stats_json(int32_t cores, const std::string& memory, const std::map<std::string, std::string>& os,
                             const std::vector<std::string>& addresses, const std::string& process);

  // Host readers; `root` is the directory they read "proc" and "etc" under.
  static int32_t get_number_of_cores(const std::string& root = "/");
  static std::string get_memory_size(const std::string& root = "/");
  static std::map<std::string, std::string> read_os_details(const std::string& root = "/");
  static std::vector<std::string> get_ip_addresses();
  // The process id of the daemon, or empty.
  static std::string get_process_status(const std::string& root = "/");
  static std::string strip_quotes(const std::string& value);
  // Where the host task reads; "/" unless a test points it at fixtures.
  void set_host_root(std::string root);

  // "{}]" and a line end: closes a JSON array of records that each end in ",".
  static void close_json_array(std::ostream& out);

  // dump_path ("" or ending in "/"), prefix, tag, "_", time stamp, extension.
  static std::string make_output_path(const std::string& dump_dir, const std::string& prefix,
                                      const std::string& tag, const std::string& stamp, const std::string& extension);

  struct Paths {
    std::string per_infer_csv, per_infer_json, batch_csv, batch_json, summary_csv, summary_json, device_json,
        host_json;
  };
  const Paths& paths() const { return paths_; }
  bool per_infer_stats_enabled() const { return per_infer_enabled_; }
  bool batch_stats_enabled() const { return batch_enabled_; }
  bool summary_stats_enabled() const { return summary_enabled_; }
  bool device_stats_enabled() const { return device_enabled_; }
  bool host_stats_enabled() const { return host_enabled_; }
  bool device_stats_session_thread() const { return device_session_thread_; }
  zt_session* get_proxy_session() const;
  const config::ModelrunParameters& get_config() const { return config_; }
  uint64_t get_inference_count() const;
  // Inferences counted for the endpoint with this identifier.
  uint64_t get_endpoint_inference_count(uint64_t endpoint_id) const;
  std::shared_ptr<ModelStats> get_model_stats(uint64_t key) { return models_->at(key).value_or(nullptr); }

 private:
  struct CsvOutput {
    std::ofstream file;
    std::ostringstream buffer;
  };
  // Writes the buffer into the file and closes it, checked.
  static void finish_csv(CsvOutput& csv, const std::string& path);

  bool parallel_variant() const;
  void open_per_infer_outputs();
  void open_batch_outputs();
  void open_summary_outputs();
  void open_device_stats();
  void open_host_stats();
  void init_device_stats_task();
  void init_host_stats_task();
  void update_per_infer_stats(const ModelStats& model, const CompletedInference& inference, int32_t iteration,
                              uint64_t input_bytes, uint64_t output_bytes);
  void update_batch_stats(ModelStats& model, const CompletedInference& inference, int32_t iteration,
                          bool end_of_batch, uint64_t input_bytes, uint64_t output_bytes, int32_t batch_size,
                          double app_time_ms);
  void update_summary_stats(ModelStats& model, const CompletedInference& inference, int32_t iteration,
                            uint64_t input_bytes, uint64_t output_bytes, int32_t batch_size, double app_time_ms);
  void write_summary_report();
  void stop_task(std::shared_ptr<StatsTask>& task, std::ofstream& file, const std::string& path);

  std::shared_ptr<concurrent::Map<uint64_t, std::shared_ptr<ModelStats>, std::map>> models_;
  config::ModelrunParameters config_;
  bool per_infer_enabled_ = false;
  bool batch_enabled_ = false;
  bool summary_enabled_ = false;
  bool device_enabled_ = false;
  bool host_enabled_ = false;
  bool device_session_thread_ = false;
  uint32_t active_ep_count_ = 0;
  zt_endpoint* active_ep_list_ = nullptr;
  zt_session* proxy_session_ = nullptr;
  std::shared_ptr<StatsTask> device_stats_task_;
  std::shared_ptr<StatsTask> host_stats_task_;
  std::string host_root_ = "/";

  Paths paths_;
  CsvOutput per_infer_csv_, batch_csv_, summary_csv_;
  std::ofstream per_infer_json_, batch_json_, summary_json_, device_json_, host_json_;
  std::shared_ptr<nlohmann::json> summary_doc_;

  // Guards everything an update writes, and the session and endpoint list.
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, uint64_t> endpoint_counts_;  // by endpoint identifier
  uint64_t inference_count_ = 0;
  float combined_throughput_ = 0;
};

// Forwarders to the process's collector.
void add_active_ep_list(int32_t count, zt_endpoint* list);
void add_tvx_proxy_session(zt_session* session);
void run();
void print_stats();
void update_model_stats(uint64_t key, const zt_infer_request* request, int32_t iteration, bool end_of_batch,
                        int32_t batch_size, double app_time_ms);
void get_active_ep_list(uint32_t& count, zt_endpoint*& list);
void drop_active_ep_list(const zt_endpoint* list);

}  // namespace tvx::wox::modelrun::utils
