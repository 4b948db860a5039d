#include "session/Session.hpp"

#include "concurrent/Monitor.hpp"
#include "payload/ZelRawPayload.hpp"
#include "payload/ZelSfdPayload.hpp"
#include "payload/ZelVectorPayload.hpp"
#include "transporter/ThreadRecords.hpp"

namespace tvx::wox::client_lib {

namespace {
uint32_t key_of(uint64_t id) { return static_cast<uint32_t>(id); }
}  // namespace

Session::Session(std::string name, std::shared_ptr<transporter::ITransceiver> transceiver)
    : name_(std::move(name)),
      transceiver_(std::move(transceiver)),
      cleanup_future_(cleanup_done_.get_future().share()),
      logger_(logger::LoggerFactory::make("Session_" + name_)),
      endpoints_(std::make_shared<ZtEndpoint>()),
      inference_(std::make_shared<inference::SessionInference>()) {}

Session::~Session() = default;

int32_t Session::init() {
  std::lock_guard<std::mutex> guard(send_mutex_);
  accepting_ = true;
  return ZT_SUCCESS;
}

int32_t Session::run() { return ZT_SUCCESS; }

int32_t Session::exit() {
  std::shared_ptr<transporter::ITransceiver> gone;
  {
    // Both locks: a sender reads the transceiver under the send lock alone.
    std::lock_guard<std::mutex> sending(send_mutex_);
    std::lock_guard<std::mutex> guard(transceiver_mutex_);
    gone = std::move(transceiver_);
  }
  // Destroyed outside the lock: the transceiver's end takes the loop's lock,
  // under which the loop thread asks for the transceiver.
  if (gone) {
    gone.reset();
    logger_->trace("transceiver instance deleted");
  }
  return ZT_SUCCESS;
}

std::shared_ptr<transporter::ITransceiver> Session::transceiver() const {
  std::lock_guard<std::mutex> guard(transceiver_mutex_);
  return transceiver_;
}

std::shared_ptr<transporter::ITransceiver> Session::get_transceiver() { return transceiver(); }

int32_t Session::send_request_async(RequestPtr request) {
  if (!request) return ZT_INVALID_VALUE;
  std::lock_guard<std::mutex> guard(send_mutex_);
  if (disconnected_.load() || !accepting_) {
    logger_->error("session disconnected, request not sent id=", request->get_id());
    request->fail(ZT_CONNECTION_ERROR);
    return ZT_CONNECTION_ERROR;
  }
  request_map_.insert(request->get_key(), request);
  // Changed only under the send lock too (exit): no copy, no second lock.
  transporter::ITransceiver* transceiver = transceiver_.get();
  const int32_t rc = transceiver ? transceiver->send(request->get_header(), request->get_payload())
                                 : static_cast<int32_t>(ZT_CONNECTION_ERROR);
  // A request that was not sent will not be answered: fail it now rather
  // than leave its waiter to the time-out.
  if (rc != ZT_SUCCESS) fail_request(request->get_id(), static_cast<zt_status_code>(rc));
  return ZT_SUCCESS;
}

void Session::RequestTable::insert(uint32_t key, RequestPtr request) {
  RequestPtr replaced;  // let go of outside the lock
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto it = table_.find(key); it != table_.end()) {
    replaced = std::exchange(it->second, std::move(request));
    return;
  }
  if (spare_.empty()) {
    table_.emplace(key, std::move(request));
    return;
  }
  Table::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = key;
  node.mapped() = std::move(request);
  table_.insert(std::move(node));
}

Session::RequestPtr Session::RequestTable::find(uint32_t key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

bool Session::RequestTable::extract_if_same(uint32_t key, const RequestPtr& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  // One walk of the bucket in the usual case; another request filed under
  // the key goes back where it was.
  Table::node_type node = table_.extract(key);
  if (node.empty()) return false;
  if (node.mapped() != request) {
    table_.insert(std::move(node));
    return false;
  }
  // The caller still holds the request: this is never its last reference.
  node.mapped().reset();
  if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  return true;
}

std::vector<Session::RequestPtr> Session::RequestTable::values() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<RequestPtr> out;
  out.reserve(table_.size());
  for (const auto& entry : table_) out.push_back(entry.second);
  return out;
}

size_t Session::RequestTable::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return table_.size();
}

Session::RequestPtr Session::find_request(uint64_t id) { return request_map_.find(key_of(id)); }

bool Session::forget_request(const RequestPtr& request) {
  if (!request) return false;
  return request_map_.extract_if_same(request->get_key(), request);
}

Session::PayloadPtr Session::get_resp_payload(unsigned long id) {
  auto request = find_request(id);
  return request ? request->get_resp_payload() : nullptr;
}

int32_t Session::notify_response(std::shared_ptr<proxy_resp> header, PayloadPtr payload) {
  auto request = find_request(header->resp_id);
  return complete_request(request, std::move(header), std::move(payload));
}

int32_t Session::complete_request(const RequestPtr& request, std::shared_ptr<proxy_resp> header, PayloadPtr payload) {
  if (!request) {
    logger_->error("could not find request with specified id");
    return ZT_SUCCESS;
  }
  const bool has_payload = static_cast<bool>(payload);
  if (!request->complete(std::move(header), std::move(payload))) {
    logger_->debug("response for a request already completed dropped, id=", request->get_id());
    return ZT_SUCCESS;
  }
  if (has_payload) logger_->debug("payload received");
  return ZT_SUCCESS;
}

int32_t Session::fail_request(uint64_t id, zt_status_code status) {
  auto request = find_request(id);
  if (request && request->fail(status)) {
    logger_->error("request failed id=", id, "status=", status);
    // Its waiter may be the one reading the connection.
    if (auto transceiver = this->transceiver()) transceiver->wake_reader();
  }
  return ZT_SUCCESS;
}

bool Session::await(const RequestPtr& request, Request::Clock::time_point deadline) {
  // Asked even when the answer is in: the transceiver learns who waits.
  auto transceiver = this->transceiver();
  return transceiver ? transceiver->await_response(*request, deadline) : request->wait_until(deadline);
}

Session::ReadClaim::ReadClaim(const std::shared_ptr<Session>& session)
    : transceiver_(session ? session->transceiver() : nullptr) {
  if (transceiver_ && !transceiver_->claim_reading()) transceiver_.reset();
}

Session::ReadClaim::~ReadClaim() {
  if (transceiver_) transceiver_->release_claim();
}

bool Session::await_any(uint64_t seen, Request::Clock::time_point deadline) {
  auto moved = [seen] { return Request::completion_count() != seen; };
  if (moved()) return true;
  auto transceiver = this->transceiver();
  if (transceiver && transceiver->read_while_free(moved, deadline)) return moved();
  // Another thread reads: it announces what it completes.
  return Request::wait_for_completion_after(seen, deadline);
}

zt_status_code Session::wait_for_response(RequestPtr request, uint32_t timeout_ms) {
  if (!request) return ZT_INVALID_VALUE;
  auto forget = [&] { forget_request(request); };
  if (request->is_complete()) {
    // Told even when the answer is in: a caller whose answers are always in
    // by the time it looks still waits here again and again, and its next
    // requests are gathered and read by itself, not by the loop thread.
    await(request, Request::Clock::time_point{});
  } else if (timeout_ms == 0 ||
             !await(request, Request::Clock::now() + std::chrono::milliseconds(timeout_ms))) {
    logger_->error("req timeout");
    forget();
    return ZT_REQUEST_TIMEDOUT;
  }
  const zt_status_code status = request->get_status();
  if (!request->received()) {
    logger_->error("request failed", status);
  } else if (status != ZT_SUCCESS && status != ZT_PARTIAL_SUCCESS) {
    logger_->error("response failed ", status);
  }
  forget();
  return status;
}

int32_t Session::wait_for_any_response(std::list<RequestPtr>, uint32_t) { return ZT_SUCCESS; }

Session::PayloadPtr Session::create_raw_payload(char** buffers, unsigned int* sizes, int count) {
  // Kept for the next one by the thread that lets go of it: one or two per request.
  return std::allocate_shared<transporter::ZelRawPayload>(
      transporter::ThreadRecords<128>::Allocator<transporter::ZelRawPayload>(), buffers, sizes, count);
}

Session::PayloadPtr Session::create_sfd_payload(std::shared_ptr<std::vector<int64_t>> descriptors,
                                                std::shared_ptr<std::vector<uint64_t>> offsets,
                                                std::shared_ptr<std::vector<uint64_t>> sizes) {
  return std::make_shared<transporter::ZelSfdPayload>(std::move(descriptors), std::move(offsets), std::move(sizes));
}

Session::PayloadPtr Session::create_receive_payload(std::shared_ptr<std::vector<uint8_t>> bytes) {
  return std::make_shared<transporter::ZelVectorPayload>(std::move(bytes));
}

int32_t Session::on_disconnect() {
  std::lock_guard<std::mutex> guard(disconnect_mutex_);
  if (disconnected_.exchange(true)) return ZT_SUCCESS;
  // The registry removal needs the client mutex, which a connecting thread
  // may hold while it needs the loop thread: it runs in the clean-up task,
  // never here.
  auto task = CleanupTask::make("Session_disconnect_cleanup" + std::to_string(get_session_id()),
                               &Session::cleanup_body);
  concurrent::Monitor::get_instance()->register_task(task);
  task->run(shared_from_this());
  return ZT_SUCCESS;
}

void Session::cleanup_body(CleanupTask::Ptr task, std::shared_ptr<Session> self) {
  if (!self->disconnected_.load()) return;
  self->logger_->debug("session got disconnected... cleaning up stuff ", static_cast<void*>(task.get()));

  if (auto transceiver = self->transceiver()) transceiver->exit();
  {
    // A send in progress finishes first; later ones see the disconnection.
    std::lock_guard<std::mutex> guard(self->send_mutex_);
    self->accepting_ = false;
  }

  // Nothing will answer what is still pending: fail it now so that every
  // waiter returns at once. The requests stay in the map until collected.
  const auto pending = self->request_map_.values();
  size_t failed = 0;
  for (const auto& request : pending)
    if (request && request->fail(ZT_CONNECTION_ERROR)) ++failed;
  if (failed > 0) self->logger_->debug("failed pending requests on disconnect:", failed);

  // The endpoint table, models and inferences stay: the application still
  // waits on, reads and frees them, and the session's close releases them.
  self->cleanup_done_.set_value(true);
}

int32_t Session::disconnect() {
  on_disconnect();
  // Waits without the disconnect mutex: the loop thread may need it meanwhile.
  cleanup_future_.wait_for(kCleanupWait);
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::client_lib
