#pragma once
// The mode "ifc_perf": bulk reads and writes of device memory through the
// proxy's debug path over a fixed ladder of sizes, 64 transfers each, on one
// endpoint or on all at once (a thread per endpoint); one row per size and
// endpoint in a table on standard output, a .log and a .csv file.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mode/BaseApp.hpp"
#include "table/FortTable.hpp"

namespace tvx::wox::modelrun::mode {

class InterfacePerf : public BaseApp {
 public:
  static constexpr uint32_t kDeviceAddress = 0x81E00000u;
  static constexpr uint32_t kBufferSize = 16u << 20;
  static constexpr int32_t kTransfers = 64;
  // Every byte written to the device comes from this pattern.
  static constexpr uint8_t kWritePattern = 0x5A;

  struct Rung {
    uint32_t size;
    const char* name;
  };
  static const std::vector<Rung>& read_ladder();
  static const std::vector<Rung>& write_ladder();

  // One transfer thread's result, in milliseconds; failed transfers are
  // counted apart and left out of the times.
  struct Stats {
    float average = 0;
    float minimum = 0;
    float maximum = 0;
    float total = 0;
    int32_t completed = 0;
    int32_t failed = 0;
    zt_status_code last_failure = ZT_SUCCESS;
    // The session was gone: the loop stopped there.
    bool session_lost = false;
    // The run's flag of a gone session, which every loop checks.
    std::atomic<bool>* session_gone = nullptr;
  };

  InterfacePerf(std::string instance_name, config::ModelrunParameters* params);
  ~InterfacePerf() override;

  int init() override;
  int run() override;
  int wait() override;
  int exit() override;

  // The selected endpoints; ends the process with status 1 for an index
  // that names no endpoint.
  std::pair<int32_t, zt_endpoint*> get_ep_list();
  std::string construct_ep_info_str(int32_t index) const;
  static double time_diff(const timespec& start, const timespec& end);

  // The texts of the last run, for the reports.
  std::string log_text() const { return log_.str(); }
  std::string csv_text() const { return csv_.str(); }

  static void bulk_read_thread(zt_session* session, zt_endpoint* endpoint, uint32_t address, void* buffer,
                               uint32_t size, int32_t count, Stats* stats);
  static void bulk_write_thread(zt_session* session, zt_endpoint* endpoint, uint32_t address, void** buffer,
                                uint32_t size, int32_t count, Stats* stats);

 private:
  int32_t selected_index() const;
  void generate_single_ep_report();
  void generate_multi_ep_report();
  void bulk_read_ops();
  void bulk_write_ops();
  void multi_ep_read_ops();
  void multi_ep_write_ops();
  void bulk_read_multiple_ops(const std::string& test_name, uint32_t address, void* buffer, uint32_t size,
                              int32_t count);
  void bulk_write_multiple_ops(const std::string& test_name, uint32_t address, void** buffer, uint32_t size,
                               int32_t count);
  void bulk_read_thread_ops(const std::string& test_name, int32_t count, void* buffer, uint32_t size,
                            uint32_t address);
  void bulk_write_thread_ops(const std::string& test_name, int32_t count, void** buffer, uint32_t size,
                             uint32_t address);
  // One row over all selected endpoints, a thread each running `body`.
  template <typename Buffer, typename Body>
  void thread_row(const std::string& test_name, int32_t count, Buffer buffer, uint32_t size, uint32_t address,
                  bool reads, Body body);
  // One row from a finished loop: logs the failures, then counts only the
  // transfers that completed.
  void insert_result(const std::string& test_name, const std::string& label, bool reads, uint32_t size,
                     const Stats& stats);
  void add_header();
  void insert_log(const std::string& test_name, const std::string& label, int32_t reads, int32_t writes,
                  uint32_t bytes, float total_ms, float average_ms, float throughput);
  void display_log();
  // The path written, or empty after an error line.
  std::string dump_log_output();
  std::string dump_csv_output();
  std::string report_path(const std::string& extension) const;

  zt_session* session_handle_ = nullptr;
  uint32_t address_ = kDeviceAddress;
  table::FortTable table_;
  std::ostringstream log_;
  std::ostringstream csv_;
  // Set by the first transfer that finds the session gone, read by every
  // loop of the row's threads and by the ladders; never cleared.
  std::atomic<bool> session_gone_{false};
};

}  // namespace tvx::wox::modelrun::mode
