/*
 * Runs a connect attempt across two threads. connect() submits the request under the loop lock and
 * then waits on the attempt's future, which on_connect_done() settles from the loop thread. A
 * failure or time-out sets stopped_, and a success goes to the owning transporter, which makes the
 * transceiver.
 */
#include "transporter/UVStreamConnector.hpp"

#include "common/zt_status_code.h"
#include "transporter/TransporterLock.hpp"

namespace tvx::wox::client_lib::transporter {

namespace {

// Lives on the heap because libuv uses req until the callback, which may come after connect() has
// timed out and returned. The weak owner lets the connector go away meanwhile.
struct ConnectContext {
  uv_connect_t req{};
  std::weak_ptr<UVStreamConnector> owner;
  std::shared_ptr<ConnectRequest> attempt;
};

}  // namespace

UVStreamConnector::UVStreamConnector(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner,
                                     std::string conn_str)
    : name_(std::move(name)), conn_str_(std::move(conn_str)), loop_(loop), owner_(std::move(owner)) {}

int32_t UVStreamConnector::init() {
  LoopLock lock;
  int rc = init_stream();
  if (rc < 0) {
    log_init_failure(rc);
    return ZT_CONNECTION_ERROR;
  }
  return ZT_SUCCESS;
}

int32_t UVStreamConnector::run() {
  logger_->warn("not implemented");
  return ZT_SUCCESS;
}

std::shared_ptr<ITransceiver> UVStreamConnector::connect(std::shared_ptr<Protocol> protocol) {
  auto attempt = std::make_shared<ConnectRequest>();
  {
    std::lock_guard<std::mutex> guard(attempt_mutex_);
    current_ = attempt;
  }
  stopped_.store(false);

  int rc;
  {
    // Released before the wait below: the loop thread needs this mutex to run the callback that
    // ends the wait.
    LoopLock lock;
    auto* ctx = new ConnectContext;
    ctx->owner = weak_from_this();
    ctx->attempt = attempt;
    ctx->req.data = ctx;
    rc = start_connect(&ctx->req, &UVStreamConnector::on_connect_done);
    if (rc < 0) delete ctx;
  }
  // No callback will come, so the attempt is settled here and the wait ends at once.
  if (rc < 0) attempt->settle(rc);

  int32_t status = -1;
  bool answered = attempt->future.wait_for(kAttemptTimeout) == std::future_status::ready;
  if (answered) status = attempt->future.get();
  if (!answered || status < 0) {
    // A refused connection stores its own code, such as UV_ECONNREFUSED; without an answer status
    // is still -1, so UV_ETIMEDOUT is stored instead.
    last_error_.store(answered ? status : UV_ETIMEDOUT);
    stopped_.store(true);
    std::lock_guard<std::mutex> guard(attempt_mutex_);
    current_.reset();
    return {};
  }

  log_connected();
  auto info = std::make_shared<UVConnectionInfo>(stream_handle(), status);
  auto owner = owner_.lock();
  if (!owner) return {};
  return owner->on_connect(info, std::move(protocol));
}

void UVStreamConnector::on_connect_done(uv_connect_t* req, int status) {
  auto* ctx = static_cast<ConnectContext*>(req->data);
  if (ctx == nullptr) return;
  req->data = nullptr;
  if (auto owner = ctx->owner.lock()) {
    // After a time-out nobody waits for the result any more, so it is dropped and just the context
    // is freed.
    if (!owner->stopped_.load()) {
      if (status >= 0) owner->on_connected();
      ctx->attempt->settle(status);
    }
  }
  delete ctx;
}

int32_t UVStreamConnector::exit() {
  LoopLock lock;
  if (stream_initialised()) {
    uv_read_stop(stream_handle());
    if (close_stream()) log_stream_closed();
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::client_lib::transporter
