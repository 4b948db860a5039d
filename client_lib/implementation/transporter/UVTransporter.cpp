/*
 * Drives the default libuv loop on a task of its own and opens proxy connections with retries.
 * init creates the stop signal and the task, run starts loop_body, and exit aborts the task, wakes
 * the loop and waits for it to end. connect works on its caller's thread with a new connector for
 * each attempt, while on_connect wraps an already connected stream in a transceiver. The loop lock
 * covers each pass through libuv and is let go while the loop thread polls.
 */
#include "transporter/UVTransporter.hpp"

#include "transporter/SigpipeBlock.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "common/zt_status_code.h"
#include "transporter/ReadWatch.hpp"
#include "transporter/TransporterLock.hpp"
#include "transporter/UVIPV4Transporter.hpp"
#include "transporter/UVTransceiver.hpp"
#include "transporter/UVUnixTransporter.hpp"

namespace tvx::wox::client_lib::transporter {

UVTransporter::UVTransporter(std::string name)
    : name_(std::move(name)), loop_(uv_default_loop()), logger_(logger::LoggerFactory::make("UVTransporter")) {}

UVTransporter::~UVTransporter() { exit(); }

int32_t UVTransporter::init() {
  LoopLock lock;
  int rc = uv_async_init(loop_, stop_trigger_.get(), &UVTransporter::on_stop);
  if (rc < 0) {
    logger_->error("failed stop async err=", rc, " str=", uv_strerror(rc));
  } else {
    // Marked only on success: exit sends the stop signal only through a marked handle, and
    // UvHandle frees an unmarked one directly instead of through uv_close.
    stop_trigger_.set_initialised();
    stop_trigger_.get()->data = loop_;
  }
  loop_task_ = LoopTask::make(name_ + "_event_loop_task", &UVTransporter::loop_body);
  return ZT_SUCCESS;
}

int32_t UVTransporter::run() {
  logger_->trace("run()");
  // The task is tested before the flag is set, so a call before init leaves running_ false and a
  // later one can still start the loop. The shared_ptr passed along keeps this object alive while
  // the body runs.
  if (loop_task_ && !running_.exchange(true)) loop_task_->run(shared_from_this());
  return ZT_SUCCESS;
}

void UVTransporter::on_stop(uv_async_t* handle) {
  if (handle->data != nullptr) uv_stop(static_cast<uv_loop_t*>(handle->data));
}

void UVTransporter::loop_body(LoopTask::Ptr task, std::shared_ptr<UVTransporter> self) {
  // A write to a socket whose peer has closed then fails with EPIPE here instead of killing the
  // process.
  block_sigpipe_on_this_thread();
  uv_loop_t* loop = self->loop_;
  const int wake_fd = loop_wake_fd();
  ReadWatch& reads = ReadWatch::instance();
  const int max_wait = static_cast<int>(kMaxLoopWait.count());
  while (true) {
    task->advance();
    if (task->is_aborted()) return;
    int backend_fd;
    int wait_ms;
    {
      LoopLock lock(false);
      uv_run(loop, UV_RUN_NOWAIT);
      backend_fd = uv_backend_fd(loop);
      // uv_backend_timeout also gives 0 for a loop with no active handles or requests, which would
      // make this thread spin; such a loop waits max_wait instead.
      wait_ms = uv_loop_alive(loop) ? uv_backend_timeout(loop) : max_wait;
    }
    // libuv gives -1 when no timer is set. With the 100 ms cap, -1 and 250 both become 100, while
    // 30 stays 30.
    if (wait_ms < 0 || wait_ms > max_wait) wait_ms = max_wait;
    if (wait_ms == 0) continue;
    // Without the lock: other threads queue work meanwhile and signal the
    // eventfd; an arriving response on a connection nobody else reads makes
    // the read watch readable.
    // The fourth: requests a caller kept back are due.
    pollfd fds[4] = {
        {backend_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {reads.fd(), POLLIN, 0}, {reads.timer_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 4, wait_ms);
    if (ready > 0 && (fds[3].revents & POLLIN) != 0) reads.timer_fired();
    // Answers a caller held for itself and did not come back for, and
    // requests it kept back and did not send.
    reads.expire_soft_holds();
    // Holds run out by time, so they are checked above even when the poll timed out. The backend
    // descriptor needs no branch below, because the next uv_run takes its events.
    if (ready <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) clear_loop_wake();
    // Reading needs no loop lock: the read role keeps it to one thread.
    if ((fds[2].revents & POLLIN) != 0) reads.dispatch();
  }
}

int32_t UVTransporter::exit() {
  if (!running_.exchange(false)) return ZT_SUCCESS;
  logger_->trace("UVTransporter exit()");
  loop_task_->abort();
  {
    // Scoped so that the lock is free again before the wait below; the loop thread may need it for
    // one more pass before it sees the abort.
    LoopLock lock;
    if (stop_trigger_.initialised() && uv_async_send(stop_trigger_.get()) < 0) {
      logger_->error("failed to send request");
      return ZT_CONNECTION_ERROR;
    }
  }
  // The loop thread itself cannot wait for its own end.
  if (holds_loop_lock()) return ZT_SUCCESS;
  auto done = loop_task_->get_completion();
  if (done.valid()) done.wait();
  return ZT_SUCCESS;
}

int32_t UVTransporter::disconnect() { return ZT_SUCCESS; }

std::optional<std::shared_ptr<ITransceiver>> UVTransporter::connect(std::shared_ptr<Protocol> protocol) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    std::shared_ptr<UVStreamConnector> connector;
    // A null protocol becomes -1 to reach the default branch without being dereferenced. That
    // branch returns at once, since a retry would not change the type.
    switch (protocol ? protocol->type : -1) {
      case Protocol::kUnix:
        connector = std::make_shared<UVUnixTransporter>(name_ + "_unix_interface", loop_, weak_from_this(),
                                                        protocol->conn_str);
        break;
      case Protocol::kTcpIpv4:
        connector = std::make_shared<UVIPV4Transporter>(name_ + "_tcp_interface", loop_, weak_from_this(),
                                                        protocol->conn_str);
        break;
      default:
        logger_->error("invalid protocol type");
        return std::nullopt;
    }
    if (connector->init() != ZT_SUCCESS) return std::nullopt;
    if (auto transceiver = connector->connect(protocol)) {
      transceiver->set_iface(connector);
      logger_->debug("connection success");
      return transceiver;
    }
    connector->exit();
    // One line when the window is over, naming the address and the cause;
    // each retry on its own would only repeat it.
    const auto* stream = dynamic_cast<UVStreamConnector*>(connector.get());
    const int cause = stream != nullptr ? stream->last_error() : UV_ECONNREFUSED;
    // Tested only after a failed attempt, so at least one is made however long it takes. The
    // message rounds the window of 4.999999999 s up to 5.
    if (std::chrono::steady_clock::now() - start > kConnectWindow) {
      logger_->warn("cannot connect to the proxy at", protocol->conn_str, ":", uv_strerror(cause),
                     "(retried for", std::chrono::ceil<std::chrono::seconds>(kConnectWindow).count(), "s)");
      return std::nullopt;
    }
    logger_->debug("connection failed, retrying..", uv_strerror(cause));
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::shared_ptr<ITransceiver> UVTransporter::on_connect(std::shared_ptr<ConnectionInfo> info,
                                                        std::shared_ptr<Protocol> protocol) {
  logger_->trace("on_connect()");
  // The cast gives null both for a null info and for one of another type, so one test covers the
  // two.
  auto* uv_info = dynamic_cast<UVConnectionInfo*>(info.get());
  if (uv_info == nullptr || uv_info->stream == nullptr) return {};
  auto transceiver = std::make_shared<UVTransceiver>(name_ + "_transceiver", uv_info->stream, std::move(protocol));
  if (transceiver->init() != ZT_SUCCESS) return {};
  return transceiver;
}

}  // namespace tvx::wox::client_lib::transporter
