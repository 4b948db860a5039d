#pragma once
// One exchange with the proxy: the request header and payload, the response
// header and payload, and a one-shot completion the caller waits on: the
// waiter sleeps on a condition variable that the completing thread signals
// (unless it reads the answer itself).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::client_lib {

class Request : public std::enable_shared_from_this<Request> {
 public:
  using Clock = std::chrono::steady_clock;
  using PayloadPtr = std::shared_ptr<transporter::IZelPayload>;

  // The most payload bytes taken into a fresh buffer for a request that
  // registered none of its own; a larger response is discarded and fails it.
  static constexpr uint64_t kDefaultRespCapacity = uint64_t{64} << 20;

  Request(uint64_t id, std::shared_ptr<proxy_req> header, PayloadPtr payload);
  // A shared request whose record is kept for the next one by the thread
  // that lets go of it.
  static std::shared_ptr<Request> make(uint64_t id, std::shared_ptr<proxy_req> header, PayloadPtr payload);

  uint64_t get_id() const { return id_; }
  // Session tables key requests by the low 32 bits of the id.
  uint32_t get_key() const { return static_cast<uint32_t>(id_); }
  const std::shared_ptr<proxy_req>& get_header() const { return header_; }
  const PayloadPtr& get_payload() const { return payload_; }

  std::shared_ptr<proxy_resp> get_resp_header() const;
  PayloadPtr get_resp_payload() const;
  // Buffers that receive the response payload without a copy; set before sending.
  void set_resp_payload(PayloadPtr payload);

  uint64_t get_resp_capacity() const { return resp_capacity_.load(std::memory_order_relaxed); }
  void set_resp_capacity(uint64_t bytes) { resp_capacity_.store(bytes, std::memory_order_relaxed); }

  // Completes with the response; false (and no change) when already completed.
  bool complete(std::shared_ptr<proxy_resp> header, PayloadPtr payload);
  // Completes without a response; the status tells why. False when already completed.
  bool fail(zt_status_code status);

  bool is_complete() const;
  // True once complete; waits until the deadline at most.
  bool wait_until(Clock::time_point deadline) const;
  // The completion value: true for a received response, false for a failure.
  // Only meaningful once complete.
  bool received() const;
  // The response's status, or the failure's. Only meaningful once complete.
  zt_status_code get_status() const;

  // For a thread that waits for any of several requests: a count of the
  // completions so far in the process, and a wait until it moves past the
  // value read before the requests were looked at (true), or the deadline.
  static uint64_t completion_count();
  static bool wait_for_completion_after(uint64_t seen, Clock::time_point deadline);

  // The read role's hand-over (see UVTransceiver): a waiter that does not
  // read the socket sleeps until its request completes or the reader hands
  // it the role. call_to_read() and take_call() run under the transceiver's
  // read lock.
  void call_to_read();
  bool take_call();
  // True once complete or called; waits until the deadline at most.
  bool wait_called_until(Clock::time_point deadline) const;

 private:
  const uint64_t id_;
  // Wakes the waiters once done_ is set.
  void announce();

  const std::shared_ptr<proxy_req> header_;
  const PayloadPtr payload_;
  // One lock for the response and the completion, shared by the caller, the
  // thread that completes the request and the reader that looks up its
  // buffers: the completing thread stores the response and marks it done in
  // one locked step. Held only for those few stores and loads.
  mutable std::mutex done_mutex_;
  std::shared_ptr<proxy_resp> resp_header_;  // under done_mutex_
  PayloadPtr resp_payload_;                  // under done_mutex_
  std::atomic<uint64_t> resp_capacity_{kDefaultRespCapacity};
  std::atomic<bool> settled_{false};
  // Set once, under done_mutex_, after the response or failure is stored.
  std::atomic<bool> done_{false};
  bool received_ = false;
  bool called_ = false;  // under done_mutex_
  zt_status_code failure_ = ZT_SUCCESS;
  mutable std::condition_variable done_cv_;
  const LibLogger& logger_;  // the component's one, shared by every object
};

}  // namespace tvx::wox::client_lib
