/*
 * Serves one accepted connection from set-up to close. Bytes that libuv reads go through the
 * assembler into request frames, deliver wraps each frame's data as a payload and passes it to the
 * client, and the client's answers come back through send. init must run before start_reading,
 * since it sets up the wake-up, turn and timer handles that the rest leans on. libuv work stays on
 * the loop thread, while send may be called from other threads, so the answer queue and the
 * descriptor are guarded by write_mutex_ and the wake-up by wakeup_mutex_. Failures end in
 * on_disconnect and then shutdown, which closes the handles.
 */
#include "transporter/UVTransReceiver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "common/zt_status_code.h"
#include "concurrent/Monitor.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/ZelRawPayload.hpp"
#include "transporter/ZelSfdPayload.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

using SelfRef = std::shared_ptr<UVTransReceiver>;

// Reads the process, user and group ids of the peer from the kernel, so they do not depend on
// anything the client sends. Gives nullopt when the descriptor or the ids cannot be had, which
// describe_peer then reports as an unknown peer.
std::optional<PeerCredentials> peer_credentials_of(StreamHandle& handle) {
  uv_os_fd_t fd = -1;
  if (uv_fileno(handle.handle(), &fd) != 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  PeerCredentials credentials(cred.pid, cred.uid, cred.gid);
  // The kernel says how many it holds when the first guess is too small.
  std::vector<gid_t> groups(32);
  // With 100 groups the first call fails with ERANGE and sets size to 400 bytes, the list grows to
  // 101 entries, and the second call succeeds and trims it to 100. The attempts are bounded, so
  // the loop ends even if the calls keep failing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      credentials.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
  // Without the list the peer is taken to hold no supplementary group.
  return credentials;
}

std::string make_tag(const std::string& name, uint64_t client_id) {
  return name + " client_id=" + std::to_string(client_id);
}

}  // namespace

// Builds the peer's name for log lines from what the caller already looked up, so the constructor
// asks the kernel for the credentials once. Only IPv4 addresses are spelled out for TCP; another
// address family, like a failed lookup, gives "peer unknown".
std::string UVTransReceiver::describe_peer(StreamHandle& handle, const std::optional<PeerCredentials>& credentials) {
  if (handle.is_pipe()) {
    if (!credentials) return "peer unknown";
    return "peer uid=" + std::to_string(credentials->uid) + " pid=" + std::to_string(credentials->pid);
  }
  sockaddr_storage address{};
  int len = sizeof(address);
  char text[64] = "?";
  if (uv_tcp_getpeername(handle.tcp(), reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
      address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    uv_ip4_name(in, text, sizeof(text));
    return std::string("peer ") + text + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "peer unknown";
}

// For callers that hold just the handle: a pipe's credentials are looked up afresh on each call.
std::string UVTransReceiver::describe_peer(StreamHandle& handle) {
  return describe_peer(handle, handle.is_pipe() ? peer_credentials_of(handle) : std::nullopt);
}

namespace {

// A suffix that reports lines held back by the rate limit.
std::string held_back_note(uint64_t held_back) {
  return held_back == 0 ? std::string() : " (" + std::to_string(held_back) + " similar lines suppressed)";
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// client_id_ reads client_, tag_ reads name_ and client_id_, and assembler_ reads bounds_ as well
// as the parameter stream, which is empty once stream_ has taken it. Keep the declarations in an
// order that respects this. A null client gives id 0.
UVTransReceiver::UVTransReceiver(std::string name, std::shared_ptr<StreamHandle> stream,
                                 std::shared_ptr<IServerTransporter> transporter,
                                 std::shared_ptr<client_manager::IConnectedClient> client, Bounds bounds)
    : name_(std::move(name)),
      client_(std::move(client)),
      transporter_(std::move(transporter)),
      client_id_(client_ ? client_->get_id() : 0),
      tag_(make_tag(name_, client_id_)),
      req_table_(std::make_shared<concurrent::Map<uv_write_t*, ResponsePair>>("map_req_table")),
      logger_(logger::LoggerFactory::make("UVTransReceiver", "UVTransReceiver")),
      req_resp_log_(logger::LoggerFactory::make("UVTransReceiver_req_resp_log", "UVTransReceiver_req_resp_log")),
      bounds_(std::move(bounds)),
      assembler_(stream && stream->is_pipe(), bounds_.max_payload_size, bounds_.budgets),
      log_limit_(bounds_.log_lines_per_second),
      stream_(std::move(stream)) {
  concurrent::Monitor::get_instance()->observe(req_table_);
  if (stream_ && stream_->is_pipe()) peer_credentials_ = peer_credentials_of(*stream_);
  if (stream_) peer_ = describe_peer(*stream_, peer_credentials_);
}

UVTransReceiver::~UVTransReceiver() = default;

// Gives a strong reference for callbacks that may end the connection: the object then outlives the
// callback even if its holders go. Null once on_handle_closed has cleared the data.
std::shared_ptr<UVTransReceiver> UVTransReceiver::from_data(void* data) {
  auto* holder = static_cast<SelfRef*>(data);
  return holder != nullptr ? *holder : nullptr;
}

// Skips the reference count for the read callbacks, which run for every read. The raw pointer
// holds for the callback, because the stream's own holder is deleted only in its close callback,
// which libuv runs later from the loop.
UVTransReceiver* UVTransReceiver::borrow_from_data(void* data) {
  auto* holder = static_cast<SelfRef*>(data);
  return holder != nullptr ? holder->get() : nullptr;
}

void UVTransReceiver::on_handle_closed(uv_handle_t* handle) {
  // The holder may keep the last reference, and the wake-up handle lives
  // inside the object: clear the user data before letting go.
  auto* holder = static_cast<SelfRef*>(handle->data);
  handle->data = nullptr;
  delete holder;
}

// spdlog numbers its levels upwards from trace, so a smaller value means more output. Callers ask
// first because print_request and print_response build the whole text before the logger could
// discard it.
bool UVTransReceiver::trace_dumps() const {
  return static_cast<int>(req_resp_log_->get_log_level()) <= static_cast<int>(spdlog::level::trace);
}

// Gives each libuv handle its own heap-allocated strong reference, so the object, which contains
// three of the handles, lives until the last of them has closed. The flags set along the way
// record how far set-up got: after a failure half-way, shutdown closes just the handles that were
// initialised.
int32_t UVTransReceiver::init() {
  auto self = shared_from_this();
  uv_handle_t* handle = stream_->handle();
  if (handle->data == nullptr) handle->data = new SelfRef(self);
  const int rc = uv_async_init(handle->loop, &wakeup_, &UVTransReceiver::drain_pending_sends);
  if (rc < 0) {
    logger_->error(tag_, "failed init reads err:", rc, "str:", uv_strerror(rc));
    return rc;
  }
  wakeup_.data = new SelfRef(self);
  {
    // The raw descriptor is kept so that other threads can write to the socket without touching
    // the libuv stream, which is not thread-safe. Without a descriptor, direct_writes_ is not set
    // here and their answers go through the queue.
    std::lock_guard<std::mutex> write(write_mutex_);
    uv_os_fd_t fd = -1;
    if (uv_fileno(handle, &fd) == 0 && fd >= 0) {
      stream_fd_ = fd;
      direct_writes_ = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(wakeup_mutex_);
    wakeup_initialised_ = true;
    wakeup_usable_ = true;
  }
  if (const int irc = uv_idle_init(handle->loop, &turn_idle_); irc < 0) {
    logger_->error(tag_, "cannot set up the read turns:", uv_strerror(irc));
    return irc;
  }
  turn_idle_.data = new SelfRef(self);
  turn_idle_initialised_ = true;
  if (bounds_.partial_frame_timeout_ms > 0) {
    const int trc = uv_timer_init(handle->loop, &frame_timer_);
    if (trc < 0) {
      logger_->error(tag_, "cannot set up the partial frame timer:", uv_strerror(trc));
      return trc;
    }
    frame_timer_.data = new SelfRef(self);
    frame_timer_initialised_ = true;
    // A few checks per time-out: a stalled frame ends within 1.25 of it.
    const uint64_t every = std::max<uint64_t>(bounds_.partial_frame_timeout_ms / 4, 1);
    uv_timer_start(&frame_timer_, &UVTransReceiver::on_frame_timer, every, every);
    // Idle checks alone never keep the loop running.
    uv_unref(reinterpret_cast<uv_handle_t*>(&frame_timer_));
    last_progress_ms_ = uv_now(handle->loop);
  }
  return ZT_SUCCESS;
}

// reading_ stays true through later pauses and turns: it says that the connection was started, not
// that reads are active now. _do_send and write_gathered write nothing before it is set.
int32_t UVTransReceiver::start_reading() {
  const int rc = uv_read_start(stream_->stream(), &UVTransReceiver::allocate_for_recv,
                               &UVTransReceiver::on_recv_done_cb);
  if (rc < 0)
    logger_->error(tag_, "uv_read_start failed:", rc, uv_strerror(rc));
  else
    reading_ = true;
  return rc;
}

// Ends a connection whose frame was begun but has stalled. A connection that is idle between
// frames has no bytes pending and may stay quiet for as long as it likes.
void UVTransReceiver::on_frame_timer(uv_timer_t* handle) {
  auto self = from_data(handle->data);
  if (!self || self->is_shut_down()) return;
  // A client held back by its own unread answers is not stalling.
  if (self->reading_paused_ || self->reader_.bytes_pending() == 0) return;
  const uint64_t idle = uv_now(handle->loop) - self->last_progress_ms_;
  if (idle < self->bounds_.partial_frame_timeout_ms) return;
  self->logger_->error(self->tag_, self->peer_, "- a partial frame made no progress for", idle, "ms (",
                       self->assembler_.bytes_read(), "of", self->assembler_.expected_size(),
                       "bytes): closing the connection");
  self->reader_.reset();
  self->on_disconnect();
}

// Stops taking requests from a client that does not read its answers, which bounds the answers
// held for it in memory. It runs after each queued write, on the loop thread and with write_mutex_
// held, so it must not end the connection from here.
void UVTransReceiver::pause_reading_if_backed_up() {
  if (!reading_ || reading_paused_) return;
  if (uv_stream_get_write_queue_size(stream_->stream()) <= bounds_.answer_queue_bytes) return;
  uv_read_stop(stream_->stream());
  reading_paused_ = true;
  uint64_t held_back = 0;
  if (log_limit_.admit(held_back))
    logger_->warn(tag_, peer_, "- unread answers passed", bounds_.answer_queue_bytes,
                  "bytes: its requests wait until it reads" + held_back_note(held_back));
}

// Reading starts again only at half the limit: with a limit of 1000 bytes it stops above 1000 and
// resumes at 500 or less. The gap keeps a client near the limit from switching reads on and off
// with every write. The progress time is renewed because the time spent paused must not count as a
// stall of a partial frame.
void UVTransReceiver::resume_reading_if_drained() {
  if (!reading_paused_ || is_shut_down()) return;
  if (uv_stream_get_write_queue_size(stream_->stream()) > bounds_.answer_queue_bytes / 2) return;
  reading_paused_ = false;
  last_progress_ms_ = uv_now(stream_->handle()->loop);
  // The next turn starts the reads again.
  if (waiting_for_turn_) return;
  if (uv_read_start(stream_->stream(), &UVTransReceiver::allocate_for_recv, &UVTransReceiver::on_recv_done_cb) < 0)
    on_disconnect();
}

// Shares the loop between connections: after kReadTurnBytes this one gives way. If the idle handle
// cannot be started the reads simply go on, since stopping them with nothing to restart them would
// leave the connection silent for good.
void UVTransReceiver::end_turn_if_done(size_t n) {
  turn_bytes_ += n;
  if (turn_bytes_ < kReadTurnBytes || !turn_idle_initialised_ || is_shut_down() || waiting_for_turn_) return;
  // libuv reads on while a read fills its buffer: stopping ends the burst,
  // and the idle handle starts the reads again on the loop's next pass,
  // after the other connections' events of this one.
  if (uv_idle_start(&turn_idle_, &UVTransReceiver::on_next_turn) < 0) return;
  if (!reading_paused_) uv_read_stop(stream_->stream());
  waiting_for_turn_ = true;
}

void UVTransReceiver::on_next_turn(uv_idle_t* handle) {
  // An active idle handle runs on every pass and keeps the loop from sleeping in its poll, so it
  // is stopped first. If reading is paused by then, resume_reading_if_drained starts the reads, as
  // waiting_for_turn_ is now clear.
  uv_idle_stop(handle);
  auto self = from_data(handle->data);
  if (!self) return;
  self->waiting_for_turn_ = false;
  self->turn_bytes_ = 0;
  if (self->is_shut_down() || self->reading_paused_) return;
  if (uv_read_start(self->stream_->stream(), &UVTransReceiver::allocate_for_recv,
                    &UVTransReceiver::on_recv_done_cb) < 0)
    self->on_disconnect();
}

// ---- receiving ----------------------------------------------------------------

void UVTransReceiver::allocate_for_recv(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  // An empty buffer makes libuv report UV_ENOBUFS to the read callback instead of reading. That is
  // also how a payload that could not grow reaches on_read.
  buf->base = nullptr;
  buf->len = 0;
  auto* self = borrow_from_data(handle->data);
  if (!self) return;
  self->logger_->trace("UVTransReceiver::allocate_for_recv");
  self->prepare_buffer_for_recv(buf);
}

// libuv reads straight into the area the reader offers. The cap at kReadBytes bounds what one read
// can take, and so by how much a turn can overrun its limit.
void UVTransReceiver::prepare_buffer_for_recv(uv_buf_t* buf) {
  const FrameAssembler::Area area = reader_.next_area();
  buf->base = reinterpret_cast<char*>(area.data);
  buf->len = std::min(area.len, kReadBytes);
}

void UVTransReceiver::on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* self = borrow_from_data(stream->data);
  if (!self) return;
  self->loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  self->on_read(nread, buf);
}

// Returns one entry per descriptor passed over the pipe, in order of arrival. One that fails
// leaves an empty entry rather than none, so the later ones keep their positions.
std::vector<UniqueFd> UVTransReceiver::take_passed_descriptors() {
  std::vector<UniqueFd> fds;
  if (!stream_->is_pipe()) return fds;
  const int pending = uv_pipe_pending_count(stream_->pipe());
  for (int i = 0; i < pending; ++i) {
    auto* carrier = new uv_pipe_t{};
    uv_pipe_init(stream_->handle()->loop, carrier, 1);
    UniqueFd duplicate;
    if (uv_accept(stream_->stream(), reinterpret_cast<uv_stream_t*>(carrier)) < 0) {
      logger_->error(tag_, "uv file descriptor uv_accept failed");
    } else {
      uv_os_fd_t received = -1;
      if (uv_fileno(reinterpret_cast<uv_handle_t*>(carrier), &received) < 0) {
        logger_->error(tag_, "uv file descriptor uv_fileno failed");
      } else {
        // The carrier pipe owns the received descriptor and closes it with itself, so the frame
        // gets a duplicate of its own. F_DUPFD_CLOEXEC also keeps the duplicate from leaking into
        // programs the daemon may start.
        duplicate.reset(::fcntl(received, F_DUPFD_CLOEXEC, 0));
        if (!duplicate) logger_->error(tag_, "uv file descriptor duplication failed");
        // libuv leaves descriptors 0 to 2 open when it closes a handle.
        if (received <= STDERR_FILENO) ::close(received);
      }
    }
    fds.push_back(std::move(duplicate));
    // uv_close finishes later on the loop, so the carrier is freed in the callback. It is closed
    // on the failure paths too, because uv_pipe_init has already registered it with the loop.
    uv_close(reinterpret_cast<uv_handle_t*>(carrier),
             [](uv_handle_t* closed) { delete reinterpret_cast<uv_pipe_t*>(closed); });
  }
  return fds;
}

void UVTransReceiver::on_read(ssize_t nread, const uv_buf_t*) {
  logger_->trace("UVTransReceiver::on_recv_done_cb");
  // Descriptors go first: they are closed with the frame if it is dropped.
  std::vector<UniqueFd> fds = take_passed_descriptors();
  last_progress_ms_ = uv_now(stream_->handle()->loop);

  // Tested before nread, because a refusal arrives as a negative nread and would otherwise be
  // logged as an ordinary end of the connection.
  if (assembler_.refused()) {
    // The payload could not grow (budget or memory): no area was offered.
    logger_->error(tag_, peer_, "- request frame refused:", assembler_.reason(), "- closing the connection");
    reader_.reset();
    on_disconnect();
    return;
  }
  if (nread < 0) {
    logger_->debug(tag_, "conn:", static_cast<const void*>(stream_->stream()), "got eof closing the connection",
                   uv_err_name(static_cast<int>(nread)));
    reader_.reset();
    on_disconnect();
    return;
  }
  // A read of zero bytes that brought descriptors must go on to the reader: returning here would
  // close them with fds.
  if (nread == 0 && fds.empty()) {
    logger_->trace(tag_, "conn:", static_cast<const void*>(stream_->stream()), "got tryagain later");
    return;
  }

  end_turn_if_done(static_cast<size_t>(nread));
  // While gathering_ is set, answers made on this thread are collected by send and written
  // together after the burst. A client that sends many small requests in one read then costs one
  // write call rather than one for each answer.
  gathering_ = true;
  // One read may complete several frames. The callback reports whether the connection is still
  // open, as handling a request may have shut it down.
  const auto status = reader_.on_read(static_cast<size_t>(nread), std::move(fds), [this](FrameAssembler::Frame frame) {
    deliver(std::move(frame));
    return !is_shut_down();
  });
  gathering_ = false;
  {
    std::lock_guard<std::mutex> write(write_mutex_);
    write_gathered();
  }
  if (status == FrameAssembler::Status::kRefused) {
    logger_->error(tag_, peer_, "- malformed request frame:", assembler_.reason(), "- closing the connection");
    reader_.reset();
    on_disconnect();
  }
}

// Chooses the payload type by fd_count: descriptors passed along, or bytes sent in the stream. The
// payload checks the request when it is built, and a refused one is answered without reaching the
// client's on_request; the connection itself stays open.
void UVTransReceiver::deliver(FrameAssembler::Frame frame) {
  const std::shared_ptr<proxy_req>& header = frame.header;
  if (header->fd_count != 0) {
    auto payload = std::make_shared<ZelSfdPayload>(header, frame.fds, frame.fd_offsets, frame.fd_sizes, client_);
    if (const uint32_t status = payload->refusal_status(); status != ZT_SUCCESS) {
      // Nobody will consume the descriptors.
      for (int32_t fd : *frame.fds) ::close(fd);
      refuse_request(*header, status);
      return;
    }
    on_recieve(header, payload);
  } else {
    auto payload = std::make_shared<ZelRawPayload>(header, std::move(frame.payload), client_);
    if (const uint32_t status = payload->refusal_status(); status != ZT_SUCCESS) {
      refuse_request(*header, status);
      return;
    }
    on_recieve(std::move(frame.header), std::move(payload));
  }
}

// Answers with the request's own id, type and echo_tag so that the client can match the refusal.
// The rate limit holds back the log line only, not the answer.
void UVTransReceiver::refuse_request(const proxy_req& req, uint32_t status) {
  uint64_t held_back = 0;
  if (log_limit_.admit(held_back))
    logger_->error(tag_, "request refused: req_id=", req.req_id, "req_type=", req.req_type,
                   "model_id=", req.args.model.model_id, "status=", status,
                   std::string(status == ZT_INFER_MODEL_NOT_FOUND ? "(no such model)"
                                                                  : "(fewer entries than model inputs)") +
                       held_back_note(held_back));
  auto resp = std::make_shared<proxy_resp>();
  // Zeroing leaves payload_size at 0, which agrees with the null payload passed below, and sends
  // no stale memory in the fields that are not set.
  std::memset(resp.get(), 0, sizeof(proxy_resp));
  resp->vermagic = vermagic;
  resp->resp_id = req.req_id;
  resp->resp_type = req.req_type;
  resp->resp_ret_type = static_cast<uint8_t>(PROXY_RESP_RET_RESP);
  resp->echo_tag = req.echo_tag;
  resp->status = status;
  if (auto client = client_) client->send_response(resp, nullptr);
}

void UVTransReceiver::on_recieve(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload) {
  logger_->trace(tag_, "UVTransReceiver::on_recieve request:", header->req_id);
  if (trace_dumps()) req_resp_log_->trace(print_request(*header, client_id_));
  // A copy: the client may end the connection from inside on_request, and
  // shutdown lets go of client_.
  auto client = client_;
  if (!client) return;
  // The client runs on the loop thread inside a libuv callback: nothing may
  // unwind through libuv.
  try {
    client->on_request(std::move(header), std::move(payload));
  } catch (const std::exception& e) {
    logger_->error(tag_, "request handling failed:", e.what());
  }
}

// Entry for a payload held as a plain byte vector. Unlike on_recieve it returns the client's
// status and lets exceptions pass to the caller, so it must not be called directly from a libuv
// callback. With the client already gone it reports success.
int32_t UVTransReceiver::on_receive(std::shared_ptr<proxy_req> header, std::shared_ptr<std::vector<uint8_t>> payload,
                                    std::shared_ptr<void> extra) {
  if (!header) return ZT_INVALID_VALUE;
  logger_->trace(tag_, "UVTransReceiver::on_recieve request:", header->req_id);
  if (trace_dumps()) req_resp_log_->trace(print_request(*header, client_id_));
  int32_t status = ZT_SUCCESS;
  if (auto client = client_) status = client->on_request(std::move(header), std::move(payload), std::move(extra));
  reader_.reset();
  return status;
}

// ---- sending ------------------------------------------------------------------

int32_t UVTransReceiver::send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) {
  if (!header) return ZT_INVALID_VALUE;
  logger_->trace(tag_, "UVTransReceiver::send");
  if (trace_dumps()) req_resp_log_->trace(print_response(*header, client_id_));
  if (std::this_thread::get_id() != loop_thread_.load(std::memory_order_relaxed))
    return send_from_other_thread(PendingSend{std::move(header), std::move(payload)});
  std::unique_lock<std::mutex> lock(wakeup_mutex_);
  // Once the connection is closing nothing would write the response.
  if (!wakeup_usable_) return ZT_CONNECTION_ERROR;
  // Made on the loop thread: written now, without a wake-up of the loop.
  lock.unlock();
  // wakeup_mutex_ was released first to keep the lock order. Code that holds write_mutex_ may take
  // wakeup_mutex_, as end_after_write_failure does, so taking them the other way round could
  // deadlock.
  std::lock_guard<std::mutex> write(write_mutex_);
  if (gathering_) {
    // Answers already queued by other threads move ahead of this one, which keeps the order of the
    // sends. One of them may be partly written, which write_gathered checks for.
    for (auto& item : pending_sends_) gathered_.push_back(std::move(item));
    pending_sends_.clear();
    gathered_.push_back(PendingSend{std::move(header), std::move(payload)});
    return ZT_SUCCESS;
  }
  write_queued_sends();
  _do_send(PendingSend{std::move(header), std::move(payload)});
  return ZT_SUCCESS;
}

// Written on the sending thread while the socket has nothing waiting before
// it: the answer then costs no wake-up of the loop thread.
int32_t UVTransReceiver::send_from_other_thread(PendingSend answer) {
  // Held for the whole write: shutdown needs this mutex before it closes the stream, so the
  // descriptor cannot be closed, and its number reused, under sendmsg.
  std::lock_guard<std::mutex> write(write_mutex_);
  {
    std::lock_guard<std::mutex> lock(wakeup_mutex_);
    // Once the connection is closing nothing would write the response.
    if (!wakeup_usable_) return ZT_CONNECTION_ERROR;
  }
  // Each condition rules out bytes that must go first: answers being gathered, answers queued, and
  // writes libuv has not finished, which stay in req_table_ until their callback. Writing past any
  // of them would put this answer into the middle of another.
  if (direct_writes_ && !write_failed_ && !gathering_ && pending_sends_.empty() && req_table_->empty()) {
    uv_buf_t bufs[2];
    unsigned count = 0;
    if (!answer_bufs(answer, bufs, count)) return ZT_SUCCESS;
    iovec iov[2];
    size_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
      iov[i] = {bufs[i].base, bufs[i].len};
      total += bufs[i].len;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    ssize_t n = 0;
    do {
      // MSG_DONTWAIT keeps a slow reader from blocking the sender, and MSG_NOSIGNAL turns a closed
      // peer into an error instead of a SIGPIPE, which would by default end the process.
      n = ::sendmsg(stream_fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == total) return ZT_SUCCESS;
    if (n < 0 && errno == ENOTSOCK) {
      // Not a socket: the loop writes every answer from here on.
      direct_writes_ = false;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      logger_->error(tag_, "write err:", errno, "str:", std::strerror(errno));
      end_after_write_failure();
      return ZT_SUCCESS;
    }
    // The rest goes out from the loop, before anything sent after it.
    answer.done = n > 0 ? static_cast<size_t>(n) : 0;
  }
  pending_sends_.push_back(std::move(answer));
  // Checked a second time because shutdown may have retired the wake-up since the test above.
  // Signalling under the mutex ensures that uv_async_send never meets a handle that is already
  // being closed.
  std::lock_guard<std::mutex> lock(wakeup_mutex_);
  if (wakeup_usable_ && uv_async_send(&wakeup_) < 0) logger_->error(tag_, "failed to send request");
  return ZT_SUCCESS;
}

// libuv may merge several signals into one call, so the whole queue is written, not one answer per
// wake-up. A failed write also arrives here, and on_disconnect then runs before write_mutex_ is
// taken, because shutdown locks it and a std::mutex cannot be locked twice by one thread.
void UVTransReceiver::drain_pending_sends(uv_async_t* handle) {
  auto self = from_data(handle->data);
  if (!self) return;
  self->loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (self->write_failed_) {
    self->on_disconnect();
    return;
  }
  std::lock_guard<std::mutex> write(self->write_mutex_);
  self->write_queued_sends();
}

// The sender may hold its client's locks, which ending the connection takes:
// the end waits for the next turn of the loop.
void UVTransReceiver::end_after_write_failure() {
  // From here on nothing more is written: a failed write may have left part of an answer on the
  // stream, and later bytes would be read as its remainder.
  write_failed_ = true;
  std::lock_guard<std::mutex> lock(wakeup_mutex_);
  if (wakeup_usable_) uv_async_send(&wakeup_);
}

// Answers queued from other threads go out before one made on the loop
// thread after them: the order stays the order of the sends.
void UVTransReceiver::write_queued_sends() {
  while (!write_failed_ && !pending_sends_.empty()) {
    const PendingSend item = std::move(pending_sends_.front());
    pending_sends_.pop_front();
    _do_send(item);
  }
}

// Points bufs at the answer's own memory, so the answer must outlive their use. Payload bytes
// beyond payload_size are not sent. On false, count is left as it was; write_gathered relies on
// its 0 to skip the dropped answer.
bool UVTransReceiver::answer_bufs(const PendingSend& answer, uv_buf_t bufs[2], unsigned& count) {
  const uint64_t size = answer.header->payload_size;
  if (size > 0 && (!answer.payload || answer.payload->size() < size)) {
    // The header would announce bytes that never follow and put the
    // client's stream out of step.
    logger_->error(tag_, "response dropped: resp_id=", answer.header->resp_id, "announces", size,
                   "payload bytes but has", answer.payload ? answer.payload->size() : 0);
    return false;
  }
  bufs[0].base = reinterpret_cast<char*>(answer.header.get());
  bufs[0].len = sizeof(proxy_resp);
  count = 1;
  if (size > 0) {
    bufs[1].base = reinterpret_cast<char*>(answer.payload->data());
    bufs[1].len = static_cast<size_t>(size);
    count = 2;
  }
  return true;
}

// Loop thread only, with write_mutex_ held. uv_try_write gives UV_EAGAIN while earlier writes are
// still queued, so this answer is then queued whole behind them and the order holds.
void UVTransReceiver::_do_send(const PendingSend& answer) {
  uv_handle_t* handle = stream_->handle();
  if (write_failed_ || uv_is_closing(handle) || !reading_) return;
  uv_buf_t bufs[2];
  unsigned count = 0;
  if (!answer_bufs(answer, bufs, count)) return;
  // Begun by its sender's thread: the rest waits for write-readiness.
  if (answer.done > 0) {
    queue_rest(answer, bufs, count, answer.done);
    return;
  }

  // Written at once while nothing waits before it; only what the socket
  // cannot take now becomes a queued write, which arms write-readiness
  // until it is out.
  const size_t total = sizeof(proxy_resp) + static_cast<size_t>(answer.header->payload_size);
  const int written = uv_try_write(stream_->stream(), bufs, count);
  if (written >= 0 && static_cast<size_t>(written) == total) return;
  if (written < 0 && written != UV_EAGAIN) {
    logger_->error(tag_, "write err:", written, "/", uv_err_name(written), "str:", uv_strerror(written));
    end_after_write_failure();
    return;
  }
  queue_rest(answer, bufs, count, written > 0 ? static_cast<size_t>(written) : 0);
}

// Sends the answers of one read burst with a single call where it can. Needs write_mutex_ and the
// loop thread.
void UVTransReceiver::write_gathered() {
  // Answers other threads queued meanwhile go first: one of them may be
  // partly written already.
  write_queued_sends();
  // Swapped with a vector kept for it, so that neither loses its capacity:
  // one answer per read must not cost an allocation.
  std::vector<PendingSend>& answers = writing_;
  answers.swap(gathered_);
  struct Done {
    std::vector<PendingSend>& answers;
    // Clears the batch on every way out, so the next swap hands an empty vector to gathered_ and
    // no answer is sent twice. Queued writes are unaffected, since req_table_ holds references of
    // its own.
    ~Done() { answers.clear(); }
  } done_with{answers};
  // One begun by its sender's thread (taken from the queue while answers
  // were gathered) goes on where it stopped, and the ones after it queue
  // behind it.
  if (answers.size() <= 1 ||
      std::any_of(answers.begin(), answers.end(), [](const PendingSend& a) { return a.done > 0; })) {
    for (const auto& a : answers) _do_send(a);
    return;
  }
  uv_handle_t* handle = stream_->handle();
  if (write_failed_ || uv_is_closing(handle) || !reading_) return;
  std::vector<uv_buf_t> bufs(2 * answers.size());
  std::vector<unsigned> counts(answers.size(), 0);
  std::vector<uv_buf_t> all;
  all.reserve(bufs.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answer_bufs(answers[i], &bufs[2 * i], counts[i])) continue;
    for (unsigned k = 0; k < counts[i]; ++k) all.push_back(bufs[2 * i + k]);
  }
  int written = uv_try_write(stream_->stream(), all.data(), static_cast<unsigned>(all.size()));
  if (written < 0 && written != UV_EAGAIN) {
    logger_->error(tag_, "write err:", written, "/", uv_err_name(written), "str:", uv_strerror(written));
    end_after_write_failure();
    return;
  }
  // Shares the written bytes out over the answers in order. With three answers of 100 bytes and
  // 150 written, the first is complete, the second is queued from byte 50, and the third, with
  // done back at 0, is queued whole.
  size_t done = written > 0 ? static_cast<size_t>(written) : 0;
  for (size_t i = 0; i < answers.size() && !write_failed_; ++i) {
    if (counts[i] == 0) continue;
    size_t size = 0;
    for (unsigned k = 0; k < counts[i]; ++k) size += bufs[2 * i + k].len;
    if (done >= size) {
      done -= size;
      continue;
    }
    queue_rest(answers[i], &bufs[2 * i], counts[i], done);
    done = 0;
  }
}

// Queues what is left of an answer after its first done bytes. With a header of, say, 64 bytes, a
// payload of 1000 and done at 100, the header is skipped and the write starts at payload byte 36
// with 964 bytes to go. done must be less than the answer's total size, or the loop would run past
// the last buffer.
void UVTransReceiver::queue_rest(const PendingSend& answer, uv_buf_t* bufs, unsigned count, size_t done) {
  uv_buf_t* rest = bufs;
  while (done >= rest->len) {
    done -= rest->len;
    ++rest;
    --count;
  }
  rest->base += done;
  rest->len -= done;

  auto* req = new uv_write_t{};
  // Keeps header and payload alive until on_send_done_cb, as libuv copies the buffer descriptions
  // but not the bytes. The entry also holds back direct writes from other threads, so it must be
  // in place before the write starts.
  req_table_->insert(req, ResponsePair{answer.header, answer.payload});
  const int rc = uv_write(req, stream_->stream(), rest, count, &UVTransReceiver::on_send_done_cb);
  if (rc < 0) {
    logger_->error(tag_, "uv_write err:", rc, "/", uv_err_name(rc), "str:", uv_strerror(rc));
    // When uv_write itself fails its callback does not run, so the entry and the request are
    // released here.
    req_table_->erase(req);
    delete req;
    end_after_write_failure();
    return;
  }
  pause_reading_if_backed_up();
}

// Also runs for writes cancelled by a close, and libuv calls it before the stream's close
// callback, so the holder is still there to find the object. The strong reference is needed
// because resuming the reads may end the connection.
void UVTransReceiver::on_send_done_cb(uv_write_t* req, int status) {
  auto self = from_data(req->handle != nullptr ? req->handle->data : nullptr);
  if (self) {
    self->logger_->trace("UVTransReceiver::on_send_done_cb");
    if (status == UV_ECANCELED)
      self->logger_->debug(self->tag_, "write cancelled by the close of the connection");
    else if (status != 0)
      self->logger_->error(self->tag_, "write failed for token:", static_cast<const void*>(req),
                           "cause:", uv_strerror(status));
    self->req_table_->erase(req);
    self->resume_reading_if_drained();
  }
  delete req;
}

// ---- end of the connection ------------------------------------------------------

int32_t UVTransReceiver::on_disconnect() {
  // The copy keeps the client alive through its own on_disconnect, which may lead to shutdown and
  // the reset of client_.
  auto client = client_;
  if (client) {
    try {
      client->on_disconnect();
    } catch (const std::exception& e) {
      logger_->error(tag_, "client disconnect failed:", e.what());
    }
  }
  // The connection ends here whatever the client did.
  if (!is_shut_down()) shutdown();
  return ZT_SUCCESS;
}

// Loop thread only and without write_mutex_ held. The exchange makes it run once, however many
// paths lead here. The caller needs a reference of its own or a live holder, since the close
// callbacks drop the object's references to itself.
int32_t UVTransReceiver::shutdown() {
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return ZT_SUCCESS;
  {
    // No other thread writes to the descriptor once its close may begin.
    std::lock_guard<std::mutex> write(write_mutex_);
    direct_writes_ = false;
  }
  uv_handle_t* handle = stream_->handle();
  if (!uv_is_closing(handle)) {
    // The handle's memory must outlive libuv's close of it.
    if (handle->data == nullptr) handle->data = new SelfRef(shared_from_this());
    uv_read_stop(stream_->stream());
    auto* request = new uv_shutdown_t{};
    // The request is freed by its callback, which also runs when the close below cancels it; when
    // uv_shutdown refuses the request there is no callback, so it is freed here.
    if (uv_shutdown(request, stream_->stream(), [](uv_shutdown_t* done, int) { delete done; }) < 0) delete request;
    uv_close(handle, &UVTransReceiver::on_handle_closed);
  }
  bool close_wakeup = false;
  {
    std::lock_guard<std::mutex> lock(wakeup_mutex_);
    // Cleared before the wake-up is closed: senders test it under the same mutex, so none of them
    // can signal the handle afterwards.
    wakeup_usable_ = false;
    close_wakeup = wakeup_initialised_;
  }
  if (close_wakeup && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&wakeup_)))
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeup_), &UVTransReceiver::on_handle_closed);
  if (turn_idle_initialised_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&turn_idle_)))
    uv_close(reinterpret_cast<uv_handle_t*>(&turn_idle_), &UVTransReceiver::on_handle_closed);
  if (frame_timer_initialised_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&frame_timer_)))
    uv_close(reinterpret_cast<uv_handle_t*>(&frame_timer_), &UVTransReceiver::on_handle_closed);
  // Lines still held back by the rate limit are reported now, as no later line of this connection
  // will carry their number.
  if (const uint64_t held_back = log_limit_.take_suppressed(); held_back > 0)
    logger_->error(tag_, peer_, "-", held_back, "similar lines about this connection were suppressed");
  transporter_.reset();
  client_.reset();
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::transporter
