/*
 * Carries one exchange to a single outcome and wakes whoever waits for it. complete() and fail()
 * compete for settled_; the winner stores its result, sets done_ under done_mutex_, then signals
 * this request's condition variable and a process-wide completion counter. Waiters on one request
 * sleep on the first, waiters on several on the second. Setting done_ publishes the outcome, so
 * readers check it first.
 */
#include "requests/Request.hpp"

#include "transporter/ThreadRecords.hpp"

namespace tvx::wox::client_lib {

namespace {

// Completions of all requests, for waiters on several at once. A completing
// thread takes the mutex only while someone waits.
struct AnyCompletion {
  std::atomic<uint64_t> count{0};
  std::atomic<uint32_t> waiters{0};
  std::mutex mutex;
  std::condition_variable cv;
};

AnyCompletion& any_completion() {
  static AnyCompletion* shared = new AnyCompletion;  // outlives every request, even at exit
  return *shared;
}

void announce_completion() {
  AnyCompletion& any = any_completion();
  // Counted before waiters is read, while a waiter registers before it reads count: at least one
  // side sees the other, so skipping the lock loses no wake-up.
  any.count.fetch_add(1);
  if (any.waiters.load() == 0) return;
  { std::lock_guard<std::mutex> lock(any.mutex); }
  // Having passed through the mutex, a waiter that saw the old count is already asleep, so this
  // reaches it.
  any.cv.notify_all();
}

}  // namespace

uint64_t Request::completion_count() { return any_completion().count.load(); }

bool Request::wait_for_completion_after(uint64_t seen, Clock::time_point deadline) {
  AnyCompletion& any = any_completion();
  std::unique_lock<std::mutex> lock(any.mutex);
  any.waiters.fetch_add(1);
  // With seen = 7 and the count already at 8, this returns true without sleeping.
  const bool moved = any.cv.wait_until(lock, deadline, [&] { return any.count.load() != seen; });
  any.waiters.fetch_sub(1);
  return moved;
}

Request::Request(uint64_t id, std::shared_ptr<proxy_req> header, PayloadPtr payload)
    : id_(id),
      header_(std::move(header)),
      payload_(std::move(payload)),
      logger_(ZEL_COMPONENT_LOGGER("ClientRequest")) {}

std::shared_ptr<Request> Request::make(uint64_t id, std::shared_ptr<proxy_req> header, PayloadPtr payload) {
  return std::allocate_shared<Request>(transporter::ThreadRecords<256>::Allocator<Request>(), id, std::move(header),
                                       std::move(payload));
}

std::shared_ptr<proxy_resp> Request::get_resp_header() const {
  std::lock_guard<std::mutex> lock(done_mutex_);
  return resp_header_;
}

Request::PayloadPtr Request::get_resp_payload() const {
  std::lock_guard<std::mutex> lock(done_mutex_);
  return resp_payload_;
}

void Request::set_resp_payload(PayloadPtr payload) {
  std::lock_guard<std::mutex> lock(done_mutex_);
  resp_payload_ = std::move(payload);
}

bool Request::complete(std::shared_ptr<proxy_resp> header, PayloadPtr payload) {
  // The first outcome wins: a response arriving after fail() is neither stored nor announced.
  if (settled_.exchange(true, std::memory_order_acq_rel)) return false;
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    resp_header_ = std::move(header);
    resp_payload_ = std::move(payload);
    received_ = true;
    done_.store(true, std::memory_order_release);
  }
  announce();
  return true;
}

bool Request::fail(zt_status_code status) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) return false;
  // Needs no lock: only the winner of settled_ writes it, before the release store of done_ that
  // readers check.
  failure_ = status;
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    received_ = false;
    done_.store(true, std::memory_order_release);
  }
  announce();
  return true;
}

void Request::announce() {
  // Wakes all, because waiters for completion and waiters for a call share this variable under
  // different conditions.
  done_cv_.notify_all();
  announce_completion();
}

bool Request::is_complete() const { return done_.load(std::memory_order_acquire); }

bool Request::wait_until(Clock::time_point deadline) const {
  if (is_complete()) return true;
  std::unique_lock<std::mutex> lock(done_mutex_);
  return done_cv_.wait_until(lock, deadline, [this] { return done_.load(std::memory_order_relaxed); });
}

void Request::call_to_read() {
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    called_ = true;
  }
  done_cv_.notify_all();
}

bool Request::take_call() {
  std::lock_guard<std::mutex> lock(done_mutex_);
  // Taking clears the flag, so two calls before one take count as one.
  const bool called = called_;
  called_ = false;
  return called;
}

bool Request::wait_called_until(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(done_mutex_);
  return done_cv_.wait_until(lock, deadline, [this] { return called_ || done_.load(std::memory_order_relaxed); });
}

bool Request::received() const {
  // Set before done_ and never again.
  if (done_.load(std::memory_order_acquire)) return received_;
  // Before completion this blocks without a deadline, and get_status() with it.
  std::unique_lock<std::mutex> lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_.load(std::memory_order_relaxed); });
  return received_;
}

zt_status_code Request::get_status() const {
  // A response completed with a null header reports ZT_CONNECTION_ERROR, though received() is
  // true.
  if (!received()) return failure_;
  // The response is stored before done_ is set, and never changes after.
  return resp_header_ ? static_cast<zt_status_code>(resp_header_->status) : ZT_CONNECTION_ERROR;
}

}  // namespace tvx::wox::client_lib
