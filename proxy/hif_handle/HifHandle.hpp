#pragma once
// One request to a device's firmware in flight: the request record, the
// response once it came, and a one-shot completion. Constructing a handle
// stamps the request with the next process-wide command id, by which the
// device matches the response to it. The handle knows nothing of queues,
// registers or devices.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "common/zt_status_code.h"
#include "hif/HifRecords.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::hif_handle {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

// Completion values.
inline constexpr int32_t HIF_COMPLETED = 0;  // the response is stored
inline constexpr int32_t HIF_ABORTED = 1;

// The first command id of a process.
inline constexpr uint32_t FIRST_COMMAND_ID = 0xABCD0000;

// Writes each byte as unpadded lowercase hexadecimal followed by one blank.
void bytes_to_hex(const uint8_t* data, size_t length, std::stringstream& stream);

class HifHandle {
 public:
  // Stamps `hif_req`'s cmd_id, replacing what the creator put there.
  HifHandle(int32_t qid, std::shared_ptr<hif_req_t> hif_req);

  // Completes the handle; a second call throws std::future_error.
  void set_promise_value(int32_t value);
  // Blocks until complete and returns the value; a second call throws std::future_error.
  int32_t get_from_future();
  // 0 once complete, 304 after `timeout_us` (0 or less: at once). Waits in
  // slices of at most a second; the value is left for get_from_future.
  zt_status_code wait_for_future(int64_t timeout_us);
  // Whether the handle is complete (its value may already have been taken); never waits.
  bool is_complete();
  // Both records as text; the response part once it is stored.
  std::string print();

  std::shared_ptr<hif_req_t> get_hif_req() { return hif_req; }
  int32_t get_qid() const { return qid; }
  // Stored by the device's response handling before it completes the handle.
  void set_hif_rsp(std::shared_ptr<hif_rsp_t> rsp);
  std::shared_ptr<hif_rsp_t> get_hif_rsp();
  // From construction to the end of the last wait; 0 before a wait has ended.
  int64_t get_elapsed_us() const { return elapsed_us.load(); }
  // When the handle, and so its request, was made.
  std::chrono::steady_clock::time_point made_at() const { return start_time; }

 private:
  void end_wait();
  // The handle's own logger ("HifHandle_" and the command id), made on the
  // first message its level lets through: making one per request costs a
  // lock and allocations on every inference. Null when the level drops it.
  logger::LoggerFacade* log_at(spdlog::level::level_enum level);

  int32_t qid;
  std::shared_ptr<hif_req_t> hif_req;
  // Under rsp_mutex: a dump after a time-out may meet the response arriving.
  std::shared_ptr<hif_rsp_t> hif_rsp;
  std::mutex rsp_mutex;
  std::promise<int32_t> promise;
  std::future<int32_t> future;
  std::once_flag logger_once;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::chrono::steady_clock::time_point start_time;
  std::chrono::steady_clock::time_point end_time;
  std::atomic<int64_t> elapsed_us{0};
};

}  // namespace tvx::wox::proxy::hif_handle
