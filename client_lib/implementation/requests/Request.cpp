#include "requests/Request.hpp"

#include <algorithm>

#include "transporter/BusyPoll.hpp"

namespace tvx::wox::client_lib {

Request::Request(uint64_t id, std::shared_ptr<proxy_req> header, PayloadPtr payload)
    : id_(id),
      header_(std::move(header)),
      payload_(std::move(payload)),
      completion_(promise_.get_future().share()),
      logger_(logger::LoggerFactory::make("ClientRequest")) {}

std::shared_ptr<proxy_resp> Request::get_resp_header() const {
  std::lock_guard<std::mutex> lock(resp_mutex_);
  return resp_header_;
}

Request::PayloadPtr Request::get_resp_payload() const {
  std::lock_guard<std::mutex> lock(resp_mutex_);
  return resp_payload_;
}

void Request::set_resp_payload(PayloadPtr payload) {
  std::lock_guard<std::mutex> lock(resp_mutex_);
  resp_payload_ = std::move(payload);
}

bool Request::complete(std::shared_ptr<proxy_resp> header, PayloadPtr payload) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) return false;
  {
    std::lock_guard<std::mutex> lock(resp_mutex_);
    resp_header_ = std::move(header);
    resp_payload_ = std::move(payload);
  }
  promise_.set_value(true);
  return true;
}

bool Request::fail(zt_status_code status) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) return false;
  failure_ = status;
  promise_.set_value(false);
  return true;
}

bool Request::is_complete() const { return completion_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

bool Request::wait_until(Clock::time_point deadline) const {
  // Most answers come within microseconds of the wait; only then block.
  const auto spin_end = std::min(deadline, Clock::now() + transporter::kBusyPollWindow);
  while (Clock::now() < spin_end) {
    if (is_complete()) return true;
    transporter::cpu_relax();
  }
  return completion_.wait_until(deadline) == std::future_status::ready;
}

bool Request::received() const { return completion_.get(); }

zt_status_code Request::get_status() const {
  if (!received()) return failure_;
  std::lock_guard<std::mutex> lock(resp_mutex_);
  return resp_header_ ? static_cast<zt_status_code>(resp_header_->status) : ZT_CONNECTION_ERROR;
}

}  // namespace tvx::wox::client_lib
