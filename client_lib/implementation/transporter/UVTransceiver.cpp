#include "transporter/UVTransceiver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/header_printers.hpp"
#include "payload/ZelVectorPayload.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/Libuv.hpp"
#include "transporter/ProxyFraming.hpp"
#include "transporter/ReadWatch.hpp"
#include "transporter/ThreadRecords.hpp"
#include "transporter/TransporterLock.hpp"

namespace tvx::wox::client_lib::transporter {

namespace {

void count_down(std::atomic<uint64_t>& count) {
  uint64_t now = count.load(std::memory_order_relaxed);
  while (now > 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

// A queued send's record, kept by the thread that let go of it: with many
// in flight they would overflow the heap's per-thread cache.
using SendRecords = ThreadRecords<192>;

// Buffers one gathered write describes at most (the kernel's IOV_MAX).
constexpr size_t kMaxGather = 1024;

// One write on the stream: the libuv request, what it writes from, and the
// queued send it belongs to (which keeps header and payload alive).
struct WriteContext {
  uv_write_t req{};
  std::vector<uv_buf_t> bufs;
  fd_message message{};
  std::unique_ptr<UvHandle<uv_pipe_t>> fd_wrapper;
  std::vector<std::shared_ptr<UVRequest>> items;
  std::weak_ptr<UVTransceiver> owner;
};

uv_buf_t make_buf(const void* base, uint64_t len) {
  uv_buf_t buf;
  buf.base = static_cast<char*>(const_cast<void*>(base));
  buf.len = static_cast<size_t>(len);
  return buf;
}

// The descriptor number in a descriptor piece's NUL-terminated decimal text.
bool parse_descriptor(uint64_t address, int& fd) {
  const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
  if (text == nullptr) return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || value < 0 || value > INT_MAX) return false;
  fd = static_cast<int>(value);
  return true;
}

// Descriptors that may come with one read; more are dropped by the kernel.
constexpr size_t kMaxReceivedDescriptors = 64;

std::shared_ptr<common::stats::MetricCollector> make_counter(const char* name) {
  return std::make_shared<common::stats::MetricCollector>(name, std::vector<std::string>{});
}

}  // namespace

UVTransceiver::UVTransceiver(std::string name, uv_stream_t* stream, std::shared_ptr<Protocol> protocol)
    : UVTransceiver(std::move(name), stream, std::make_shared<Libuv>(), std::move(protocol)) {
  logger_->debug("libuv set from parameterized constructor");
}

UVTransceiver::UVTransceiver(std::string name, uv_stream_t* stream, std::shared_ptr<ILibuv> libuv,
                             std::shared_ptr<Protocol> protocol)
    : latency_(make_counter("tvx-wox-proxy_client-transporter-transceiver_latency")),
      logger_(logger::LoggerFactory::make("UVTransceiver")),
      name_(std::move(name)),
      stream_(stream),
      protocol_(std::move(protocol)),
      libuv_(std::move(libuv)) {
  // One more than the most kept back: the frame that makes them go out.
  cork_.reserve(kMaxCorked + 1);
  clear_response_buffers();
}

UVTransceiver::~UVTransceiver() {
  // No reader is left: each holds a reference while it reads.
  ReadWatch::instance().remove(read_fd_, watch_key_);
  if (corked_.load()) ReadWatch::instance().output_sent();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  {
    LoopLock lock;
    if (stream_ != nullptr && stream_->data == this) stream_->data = nullptr;
    send_trigger_.close();
  }
  logger_->debug("UVTransceiver object got destructed");
}

// ---- set-up and tear-down ---------------------------------------------------

int32_t UVTransceiver::init() {
  logger_->trace("init");
  auto self = shared_from_this();  // must be shared-owned: callbacks lock a weak reference
  LoopLock lock;
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(stream_), &fd) != 0 || fd < 0) {
    logger_->error("connected stream has no descriptor");
    return ZT_CONNECTION_ERROR;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    logger_->error("failed to make the reader's wake-up err=", errno);
    return ZT_CONNECTION_ERROR;
  }
  stream_->data = this;
  int rc = libuv_->uv_async_init(stream_->loop, send_trigger_.get(), &UVTransceiver::on_drain);
  if (rc < 0) {
    logger_->error("failed send async err=", rc, " str=", uv_strerror(rc));
    stream_->data = nullptr;
    return ZT_CONNECTION_ERROR;
  }
  send_trigger_.set_initialised();
  send_trigger_.get()->data = this;
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    fd_ = fd;
  }
  // Nobody holds the read role yet, and nothing is awaited: the loop thread
  // watches for a hang-up only.
  read_fd_ = fd;
  {
    std::lock_guard<std::mutex> guard(read_mutex_);
    interest_ = Interest::Quiet;
  }
  watch_key_ = ReadWatch::instance().add(fd, weak_from_this(), false);
  if (watch_key_ == 0) {
    logger_->error("failed to watch the connection for responses err=", errno);
    return ZT_CONNECTION_ERROR;
  }
  return ZT_SUCCESS;
}

int32_t UVTransceiver::run() {
  logger_->trace("run");
  return ZT_SUCCESS;
}

int32_t UVTransceiver::exit() {
  if (exited_.exchange(true)) return ZT_SUCCESS;
  stop_reading();
  std::deque<OutFrame> unsent;
  {
    // One locked step: no callback of this transceiver runs after it.
    LoopLock lock;
    {
      // No sender writes after this, and nothing queued is written.
      std::lock_guard<std::mutex> guard(send_mutex_);
      send_closed_ = true;
      fd_ = -1;
      unsent.swap(out_);
      if (!cork_.empty()) ReadWatch::instance().output_sent();
      for (auto& frame : cork_) unsent.push_back(std::move(frame));
      cork_.clear();
      corked_.store(false, std::memory_order_relaxed);
      // What the loop still writes is cancelled with the stream; nothing
      // more arrives to wait for.
      held_by_loop_.clear();
      holding_.store(false, std::memory_order_release);
      early_answers_.clear();
    }
    if (stream_ != nullptr) {
      stream_->data = nullptr;
      stream_ = nullptr;
    }
    if (!send_trigger_.close()) logger_->warn("fail to delete send_trigger data");
  }
  fail_all(unsent);
  if (iface_) iface_->exit();
  // The session holds this transceiver; let go of it to break the cycle.
  std::lock_guard<std::mutex> guard(session_mutex_);
  session_.reset();
  return ZT_SUCCESS;
}

int32_t UVTransceiver::set_session(std::shared_ptr<Session> session) {
  {
    std::lock_guard<std::mutex> guard(session_mutex_);
    session_ = session;
  }
  // The connection may have ended before anyone was there to hear it.
  if (session && connection_lost_.load()) session->on_disconnect();
  return ZT_SUCCESS;
}

int32_t UVTransceiver::set_iface(std::weak_ptr<Interface> iface) {
  iface_ = iface.lock();
  return ZT_SUCCESS;
}

std::shared_ptr<Protocol> UVTransceiver::get_protocol_type() {
  return protocol_ ? std::make_shared<Protocol>(*protocol_) : nullptr;
}

void UVTransceiver::set_uvlib(std::shared_ptr<ILibuv> libuv) {
  LoopLock lock;
  std::lock_guard<std::mutex> guard(send_mutex_);
  libuv_ = std::move(libuv);
}

int32_t UVTransceiver::on_disconnect() {
  std::lock_guard<std::mutex> guard(disconnect_mutex_);
  if (auto session = get_session()) session->on_disconnect();
  return ZT_SUCCESS;
}

std::shared_ptr<Session> UVTransceiver::get_session() const {
  std::lock_guard<std::mutex> guard(session_mutex_);
  return session_;
}

uint64_t UVTransceiver::session_id() const {
  auto session = get_session();
  return session ? session->get_session_id() : 0;
}

void UVTransceiver::client_req_log(std::stringstream& out, const proxy_req& header) {
  out << "client on req=" << '\n' << proxy_req_to_string(&header) << " client_id=" << session_id();
}

void UVTransceiver::client_resp_log(std::stringstream& out, const proxy_resp& header) {
  out << " client on response: " << '\n' << " client_id=" << session_id() << proxy_resp_to_string(&header);
}

// ---- sending ----------------------------------------------------------------

int32_t UVTransceiver::send(std::shared_ptr<proxy_resp>, std::shared_ptr<IZelPayload>) {
  logger_->error("not implemented");
  return ZT_SUCCESS;
}

int32_t UVTransceiver::send(std::shared_ptr<IZelPayload>) {
  logger_->error("not implemented");
  return ZT_SUCCESS;
}

int32_t UVTransceiver::on_receive(std::shared_ptr<proxy_req>, std::shared_ptr<std::vector<uint8_t>>) {
  logger_->error("not implemented");
  return ZT_SUCCESS;
}

int32_t UVTransceiver::send(std::shared_ptr<proxy_req> header, std::shared_ptr<IZelPayload> payload) {
  if (!header) {
    logger_->error("request without header refused");
    return ZT_INVALID_VALUE;
  }
  if (trace_enabled()) {
    std::stringstream dump;
    client_req_log(dump, *header);
    logger_->info(dump.str());
  }
  if (exited_.load() || connection_lost_.load() || broken_.load()) {
    logger_->error("connection closed, request not sent id=", header->req_id);
    return ZT_CONNECTION_ERROR;
  }
  auto item = std::allocate_shared<UVRequest>(SendRecords::Allocator<UVRequest>());
  item->header = std::move(header);
  item->payload = std::move(payload);
  if (int32_t rc = check_request(*item); rc != ZT_SUCCESS) return rc;
  // Counted before any of it is out: its answer may come before this
  // thread looks again.
  const bool answers_due = in_flight_.fetch_add(1, std::memory_order_relaxed) > 0;
  // The sender reads its own answer (it claimed the role), or is the caller
  // that waits here again and again: it is likely to read its answer, and
  // the loop thread need not.
  const auto self = std::this_thread::get_id();
  bool reads_itself = false;
  bool waits_again = false;
  {
    std::lock_guard<std::mutex> guard(read_mutex_);
    reads_itself = reader_ == Reader::Caller && reader_thread_ == self;
    waits_again = !reads_itself && self == soft_owner_ && std::chrono::steady_clock::now() < soft_until_;
  }
  // Such a caller with answers still to come will be back to read them: its
  // request may wait a moment for the next ones.
  int32_t rc = ZT_SUCCESS;
  try {
    rc = queue_or_write(std::move(item), waits_again && answers_due);
  } catch (...) {
    count_down(in_flight_);
    throw;
  }
  if (rc != ZT_SUCCESS) {
    count_down(in_flight_);
    return rc;
  }
  req_count_.fetch_add(1, std::memory_order_relaxed);
  if (reads_itself || waits_again) return ZT_SUCCESS;
  // Another thread's request: whoever reads next leaves the watch armed
  // for it when it goes (it may not wait for this answer), and unless a
  // caller reads, the loop thread is to.
  std::lock_guard<std::mutex> guard(read_mutex_);
  if (read_closed_.load()) return ZT_SUCCESS;
  arm_on_release_ = true;
  if (reader_ == Reader::None) settle_interest_locked();
  return ZT_SUCCESS;
}

int32_t UVTransceiver::queue_or_write(std::shared_ptr<UVRequest> item, bool may_cork) {
  std::vector<uint64_t> failed;
  bool broken = false;
  std::vector<Answer> ready;
  const uint64_t id = item->header->req_id;
  const bool plain = item->header->fd_count == 0;
  const uint64_t size = kRequestHeaderSize + item->header->payload_size;
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    if (send_closed_ || fd_ < 0 || broken_.load()) {
      logger_->error("connection closed, request not sent id=", id);
      return ZT_CONNECTION_ERROR;
    }
    if (out_.empty() && loop_writes_ == 0 && plain) {
      if (may_cork && cork_.size() < kMaxCorked && cork_bytes_ + size <= kMaxCorkedBytes) {
        place_frame(cork_, std::move(item));
        if (cork_.size() == 1) {
          cork_due_ = std::chrono::steady_clock::now() + kCorkHold;
          corked_.store(true, std::memory_order_release);
          // The loop thread writes them when they are due, if nobody did.
          ReadWatch::instance().output_due(cork_due_);
        }
        cork_bytes_ += size;
      } else if (!cork_.empty()) {
        // Behind what was kept back, in the same write.
        place_frame(cork_, std::move(item));
        flush_cork_locked(failed, broken, ready);
      } else {
        // Written here unless the loop thread still has output: the stream
        // keeps the order of the sends.
        OutFrame frame;
        fill_frame(frame, std::move(item));
        begin_own_write_locked();
        const WriteResult result = write_now(frame);
        if (result == WriteResult::Full) hold_locked(id);
        end_own_write_locked();
        switch (result) {
          case WriteResult::Done:
            return ZT_SUCCESS;
          case WriteResult::Failed:
            if (frame.started) {
              // Part of a frame is out: the stream is out of step, and the
              // loop thread ends the connection.
              broken_.store(true);
              wake_for_output();
            }
            return ZT_CONNECTION_ERROR;
          case WriteResult::Full:
            out_.push_back(std::move(frame));
            wake_for_output();
            break;
        }
      }
    } else {
      // Behind the loop's output (where anything kept back goes first).
      flush_cork_locked(failed, broken, ready);
      place_frame(out_, std::move(item));
      hold_locked(id);
      wake_for_output();
    }
  }
  // A failure of this request too is settled here, like the others'.
  settle_writes(failed, broken, ready);
  return ZT_SUCCESS;
}

void UVTransceiver::flush_cork_locked(std::vector<uint64_t>& failed, bool& broken, std::vector<Answer>& ready) {
  if (cork_.empty()) return;
  corked_.store(false, std::memory_order_relaxed);
  ReadWatch::instance().output_sent();
  cork_bytes_ = 0;
  begin_own_write_locked();
  if (out_.empty() && loop_writes_ == 0 && !broken_.load()) write_queued(cork_, failed, broken, ready);
  if (broken || broken_.load()) {
    end_own_write_locked();
    for (const auto& frame : cork_) failed.push_back(frame.item->header->req_id);
    cork_.clear();
    return;
  }
  // The socket is full: the loop thread writes the rest once it takes more.
  for (auto& frame : cork_) {
    hold_locked(frame.item->header->req_id);
    out_.push_back(std::move(frame));
  }
  end_own_write_locked();
  if (!cork_.empty()) wake_for_output();
  cork_.clear();
}

void UVTransceiver::settle_writes(std::vector<uint64_t>& failed, bool broken, std::vector<Answer>& ready) {
  deliver(ready);
  for (uint64_t id : failed) {
    // Nothing answers it.
    count_down(in_flight_);
    fail_request(id, ZT_CONNECTION_ERROR);
  }
  if (broken) break_connection();
}

void UVTransceiver::flush_cork() {
  if (!corked_.load(std::memory_order_acquire)) return;
  std::vector<uint64_t> failed;
  bool broken = false;
  std::vector<Answer> ready;
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    flush_cork_locked(failed, broken, ready);
  }
  settle_writes(failed, broken, ready);
}

std::optional<std::chrono::steady_clock::time_point> UVTransceiver::flush_due_cork(
    std::chrono::steady_clock::time_point now) {
  if (!corked_.load(std::memory_order_acquire)) return std::nullopt;
  std::vector<uint64_t> failed;
  bool broken = false;
  std::vector<Answer> ready;
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    if (cork_.empty()) return std::nullopt;
    if (now < cork_due_) return cork_due_;
    flush_cork_locked(failed, broken, ready);
  }
  settle_writes(failed, broken, ready);
  return std::nullopt;
}

void UVTransceiver::begin_own_write_locked() {
  // A peer may answer on the header alone, before the rest is out: from the
  // first byte on, a reader takes this lock to look for a hold, so it sees
  // the hold of a frame left to the loop thread (entered before the lock is
  // let go), never a request whose buffers are still being written.
  holding_.store(true, std::memory_order_seq_cst);
}

void UVTransceiver::end_own_write_locked() {
  holding_.store(!held_by_loop_.empty(), std::memory_order_release);
}

void UVTransceiver::hold_locked(uint64_t id) {
  ++held_by_loop_[id];
  holding_.store(true, std::memory_order_release);
}

void UVTransceiver::release_locked(uint64_t id, std::vector<Answer>& ready) {
  const auto held = held_by_loop_.find(id);
  if (held == held_by_loop_.end()) return;
  if (--held->second > 0) return;
  held_by_loop_.erase(held);
  if (held_by_loop_.empty()) holding_.store(false, std::memory_order_release);
  if (auto early = early_answers_.find(id); early != early_answers_.end()) {
    ready.push_back(std::move(early->second));
    early_answers_.erase(early);
  }
}

void UVTransceiver::release_all_locked(const std::deque<OutFrame>& frames, std::vector<Answer>& ready) {
  for (const auto& frame : frames) release_locked(frame.item->header->req_id, ready);
}

void UVTransceiver::deliver(std::vector<Answer>& ready) {
  if (ready.empty()) return;
  for (auto& [header, payload] : ready)
    if (on_receive(std::move(header), std::move(payload)) == ZT_CONNECTION_ERROR) on_disconnect();
  ready.clear();
  // A caller that reads the connection waits for its answer there.
  wake_reader();
}

template <typename Frames>
void UVTransceiver::place_frame(Frames& queue, std::shared_ptr<UVRequest> item) {
  queue.emplace_back();
  try {
    fill_frame(queue.back(), std::move(item));
  } catch (...) {
    queue.pop_back();
    throw;
  }
}

void UVTransceiver::fill_frame(OutFrame& frame, std::shared_ptr<UVRequest> item) {
  frame.bufs.reserve(1 + (item->header->fd_count == 0 ? item->pieces.size() : 0));
  frame.bufs.push_back(make_buf(item->header.get(), kRequestHeaderSize));
  if (item->header->fd_count == 0) {
    for (const auto& piece : item->pieces) {
      uint64_t done = 0;
      while (done < piece.size) {
        const uint64_t len = std::min(piece.size - done, kMaxWriteChunk);
        frame.bufs.push_back(make_buf(reinterpret_cast<const char*>(piece.address) + done, len));
        done += len;
      }
    }
  }
  frame.item = std::move(item);
}

UVTransceiver::WriteResult UVTransceiver::write_now(OutFrame& frame) {
  while (frame.next < frame.bufs.size()) {
    const long n = libuv_->send_now(fd_, frame.bufs.data() + frame.next,
                                    static_cast<unsigned int>(frame.bufs.size() - frame.next));
    if (n == -EAGAIN) return WriteResult::Full;
    if (n < 0) {
      logger_->error("failed to write request id=", frame.item->header->req_id, "err=", -n);
      return WriteResult::Failed;
    }
    auto left = static_cast<size_t>(n);
    if (left > 0) frame.started = true;
    while (frame.next < frame.bufs.size() && left >= frame.bufs[frame.next].len) {
      left -= frame.bufs[frame.next].len;
      ++frame.next;
    }
    if (left > 0) {
      frame.bufs[frame.next].base += left;
      frame.bufs[frame.next].len -= left;
    }
  }
  return WriteResult::Done;
}

void UVTransceiver::wake_for_output() {
  if (drain_woken_ || !send_trigger_.initialised()) return;
  drain_woken_ = true;
  // A failed wake-up leaves the output queued for the next one.
  if (libuv_->uv_async_send(send_trigger_.get()) < 0) {
    drain_woken_ = false;
    logger_->error("failed to wake the loop for output");
  }
}

void UVTransceiver::fail_all(std::deque<OutFrame>& frames) {
  for (const auto& frame : frames) fail_request(frame.item->header->req_id, ZT_CONNECTION_ERROR);
  frames.clear();
}

// Everything that would put the stream out of step is refused here, before
// anything of the request is written.
int32_t UVTransceiver::check_request(UVRequest& item) {
  const proxy_req& header = *item.header;
  if (item.payload) {
    try {
      item.listing = item.payload->list_pieces(item.pieces);
    } catch (const std::exception& e) {
      logger_->error("request refused, its payload cannot be listed:", e.what());
      return ZT_INVALID_VALUE;
    }
  }
  const size_t piece_count = item.pieces.size();

  if (header.fd_count > 0) {
    if (!protocol_ || protocol_->type != Protocol::kUnix) {
      logger_->error("request refused: descriptors can only be passed over a Unix-domain socket, id=", header.req_id);
      return ZT_INVALID_OPERATION;
    }
    if (header.fd_count > kMaxPassedDescriptors) {
      logger_->error("request refused: it passes", static_cast<int>(header.fd_count),
                     "descriptors, at most", kMaxPassedDescriptors, "fit");
      return ZT_INVALID_VALUE;
    }
    if (piece_count != header.fd_count) {
      logger_->error("request refused: fd_count", static_cast<int>(header.fd_count), "but", piece_count,
                     "descriptor pieces");
      return ZT_INVALID_VALUE;
    }
    if (header.payload_size != sizeof(fd_message)) {
      logger_->error("request refused: a descriptor-passing request must say payload_size", sizeof(fd_message),
                     "not", header.payload_size);
      return ZT_INVALID_VALUE;
    }
    item.descriptors.fds.reserve(piece_count);
    for (size_t i = 0; i < piece_count; ++i) {
      int fd = -1;
      if (!parse_descriptor(item.pieces[i].address, fd)) {
        logger_->error("request refused: descriptor piece", i, "holds no descriptor number");
        return ZT_INVALID_VALUE;
      }
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        logger_->error("request refused: descriptor", fd, "of piece", i, "cannot be passed:", std::strerror(errno));
        return ZT_INVALID_VALUE;
      }
      item.descriptors.fds.push_back(copy);
    }
    return ZT_SUCCESS;
  }

  uint64_t total = 0;
  for (size_t i = 0; i < piece_count; ++i) {
    const uint64_t size = item.pieces[i].size;
    if (size > UINT64_MAX - total) {
      logger_->error("request refused: payload pieces overflow a 64-bit size");
      return ZT_INVALID_VALUE;
    }
    total += size;
  }
  if (total != header.payload_size) {
    logger_->error("request refused: payload pieces hold", total, "bytes but payload_size says",
                   header.payload_size);
    return ZT_INVALID_VALUE;
  }
  return ZT_SUCCESS;
}

// No exception leaves a loop callback: it would end the loop thread, and
// every session of the process would wait out its time-out.
void UVTransceiver::on_drain(uv_async_t* handle) {
  auto* raw = static_cast<UVTransceiver*>(handle->data);
  if (raw == nullptr) return;
  auto self = raw->weak_from_this().lock();
  if (!self) return;
  try {
    self->drain();
  } catch (...) {
    // Some of the queued frames may be half written: the stream cannot be trusted.
    self->break_connection();
  }
}

void UVTransceiver::drain() {
  std::vector<uint64_t> failed;
  bool broken = false;
  std::deque<OutFrame> dropped;
  std::vector<Answer> ready;
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    drain_woken_ = false;
    if (stream_ == nullptr || broken_.load()) {
      broken = broken_.load();
      dropped.swap(out_);
    } else {
      if (loop_writes_ == 0) write_queued(out_, failed, broken, ready);
      // The socket is full, or descriptors travel: libuv writes the rest in
      // order once the socket takes it.
      if (!broken && !out_.empty()) hand_to_loop(failed, broken, ready);
      if (broken) dropped.swap(out_);
    }
    release_all_locked(dropped, ready);
  }
  deliver(ready);
  for (uint64_t id : failed) fail_request(id, ZT_CONNECTION_ERROR);
  fail_all(dropped);
  if (broken) break_connection();
}

template <typename Frames>
UVTransceiver::WriteResult UVTransceiver::write_queued(Frames& queue, std::vector<uint64_t>& failed, bool& broken,
                                                       std::vector<Answer>& ready) {
  std::vector<uv_buf_t>& gathered = gather_;
  // Frames done with (written or failed) leave the front at the end, at once.
  size_t done = 0;
  WriteResult result = WriteResult::Done;
  while (!broken && done < queue.size() && queue[done].item->header->fd_count == 0) {
    // Senders queued while the socket was full: their frames go out together.
    gathered.clear();
    for (size_t i = done; i < queue.size(); ++i) {
      const OutFrame& frame = queue[i];
      if (frame.item->header->fd_count != 0) break;
      const size_t left = frame.bufs.size() - frame.next;
      if (!gathered.empty() && gathered.size() + left > kMaxGather) break;
      for (size_t b = frame.next; b < frame.bufs.size(); ++b) gathered.push_back(frame.bufs[b]);
    }
    const long n = libuv_->send_now(fd_, gathered.data(), static_cast<unsigned int>(gathered.size()));
    if (n == -EAGAIN || n == 0) {
      result = WriteResult::Full;
      break;
    }
    if (n < 0) {
      // The first frame fails; the stream is out of step once part of it is out.
      OutFrame& frame = queue[done];
      logger_->error("failed to write request id=", frame.item->header->req_id, "err=", -n);
      failed.push_back(frame.item->header->req_id);
      if (frame.started) broken = true;
      release_locked(frame.item->header->req_id, ready);
      ++done;
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (done < queue.size() && left > 0) {
      OutFrame& frame = queue[done];
      frame.started = true;
      while (frame.next < frame.bufs.size() && left >= frame.bufs[frame.next].len) {
        left -= frame.bufs[frame.next].len;
        ++frame.next;
      }
      if (frame.next < frame.bufs.size()) {
        frame.bufs[frame.next].base += left;
        frame.bufs[frame.next].len -= left;
        left = 0;
        break;
      }
      release_locked(frame.item->header->req_id, ready);
      ++done;
    }
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(done));
  if (result == WriteResult::Full) return result;
  return broken ? WriteResult::Failed : WriteResult::Done;
}

void UVTransceiver::hand_to_loop(std::vector<uint64_t>& failed, bool& broken, std::vector<Answer>& ready) {
  std::vector<OutFrame> gathered;
  // The queued frame's hold passes to the libuv writes that carry it; one
  // that none carries lets go.
  auto flush = [&] {
    if (gathered.empty()) return;
    std::vector<uint64_t> ids;
    for (const auto& frame : gathered) ids.push_back(frame.item->header->req_id);
    const bool started = gathered.front().started;
    if (send_frames(std::move(gathered)) < 0) {
      failed.insert(failed.end(), ids.begin(), ids.end());
      if (started) broken = true;
      for (uint64_t id : ids) release_locked(id, ready);
    }
    gathered.clear();
  };
  while (!out_.empty() && !broken) {
    OutFrame frame = std::move(out_.front());
    out_.pop_front();
    if (frame.item->header->fd_count == 0) {
      gathered.push_back(std::move(frame));
      continue;
    }
    flush();
    const uint64_t id = frame.item->header->req_id;
    if (!broken) do_send(frame.item, failed, broken);
    release_locked(id, ready);
  }
  flush();
}

void UVTransceiver::do_send(const std::shared_ptr<UVRequest>& item, std::vector<uint64_t>& failed, bool& broken) {
  const uint64_t id = item->header->req_id;
  if (send_header_only(item) < 0) {
    failed.push_back(id);
    return;
  }
  for (size_t i = 0; i < item->descriptors.size(); ++i) {
    if (send_fd(item, i) < 0) {
      // The header is out without its descriptor messages: the proxy would
      // read whatever follows as the missing ones.
      failed.push_back(id);
      broken = true;
      return;
    }
  }
}

// What is left of the frames, in one gathered write.
int UVTransceiver::send_frames(std::vector<OutFrame> frames) {
  auto* ctx = new WriteContext;
  ctx->req.data = ctx;
  ctx->owner = weak_from_this();
  // The frames' holds are the write's from here on.
  for (auto& frame : frames) {
    ctx->bufs.insert(ctx->bufs.end(), frame.bufs.begin() + static_cast<std::ptrdiff_t>(frame.next), frame.bufs.end());
    ctx->items.push_back(std::move(frame.item));
  }
  logger_->debug("num buffers: ", ctx->bufs.size());
  int rc = libuv_->uv_write(&ctx->req, stream_, ctx->bufs.data(), static_cast<unsigned int>(ctx->bufs.size()),
                            &UVTransceiver::on_write_done);
  if (rc < 0) {
    logger_->error("failed to submit request err=", rc, " str=", uv_strerror(rc));
    delete ctx;
    return rc;
  }
  ++loop_writes_;
  return rc;
}

int UVTransceiver::send_header_only(const std::shared_ptr<UVRequest>& item) {
  auto* ctx = new WriteContext;
  ctx->req.data = ctx;
  ctx->items.push_back(item);
  ctx->owner = weak_from_this();
  ctx->bufs.push_back(make_buf(item->header.get(), kRequestHeaderSize));
  int rc = libuv_->uv_write(&ctx->req, stream_, ctx->bufs.data(), 1, &UVTransceiver::on_write_done);
  if (rc < 0) {
    logger_->error("failed to submit request err=", rc, " str=", uv_strerror(rc));
    delete ctx;
    return rc;
  }
  hold_locked(item->header->req_id);
  ++loop_writes_;
  return rc;
}

int UVTransceiver::send_fd(const std::shared_ptr<UVRequest>& item, size_t index) {
  const payload_buffer& piece = item->pieces[index];
  const int fd = item->descriptors[index];
  auto* ctx = new WriteContext;
  ctx->req.data = ctx;
  ctx->items.push_back(item);
  ctx->owner = weak_from_this();
  ctx->message = fd_message{piece.offset, piece.size};
  ctx->bufs.push_back(libuv_->uv_buf_init(reinterpret_cast<char*>(&ctx->message), sizeof(fd_message)));
  ctx->fd_wrapper = std::make_unique<UvHandle<uv_pipe_t>>();
  uv_pipe_t* wrapper = ctx->fd_wrapper->get();

  auto fail = [&](int rc) {
    logger_->error("failed to submit fd's err=", rc, " str=", uv_strerror(rc));
    delete ctx;
    return rc;
  };

  int rc = libuv_->uv_pipe_init(stream_->loop, wrapper, 0);
  if (rc < 0) return fail(rc);
  ctx->fd_wrapper->set_initialised();
  // The wrapper owns a duplicate, so closing it leaves the caller's
  // descriptor open.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(-errno);
  const int status_flags = ::fcntl(dup, F_GETFL);
  logger_->debug("fd: ", fd, " offset: ", piece.offset, " size: ", piece.size);
  rc = libuv_->uv_pipe_open(wrapper, dup);
  if (rc < 0) {
    ::close(dup);
    return fail(rc);
  }
  // Opening made the shared file description non-blocking; give the caller
  // its own mode back (the wrapper is never read or written).
  if (status_flags >= 0) ::fcntl(dup, F_SETFL, status_flags);
  rc = libuv_->uv_write2(&ctx->req, stream_, ctx->bufs.data(), 1, reinterpret_cast<uv_stream_t*>(wrapper),
                         &UVTransceiver::on_write_done);
  if (rc < 0) return fail(rc);
  hold_locked(item->header->req_id);
  ++loop_writes_;
  return 0;
}

void UVTransceiver::on_write_done(uv_write_t* req, int status) {
  auto* ctx = static_cast<WriteContext*>(req->data);
  auto self = ctx->owner.lock();
  if (self) try {
    bool more = false;
    std::vector<Answer> ready;
    {
      std::lock_guard<std::mutex> guard(self->send_mutex_);
      if (self->loop_writes_ > 0) --self->loop_writes_;
      more = self->loop_writes_ == 0 && !self->out_.empty();
      for (const auto& item : ctx->items) self->release_locked(item->header->req_id, ready);
    }
    self->deliver(ready);
    if (status != 0) {
      self->logger_->debug("UVTransceiver::on_send_done_from_libuv status=", status, " req=",
                           static_cast<void*>(req));
      // Nothing will answer a request that did not get out.
      for (const auto& item : ctx->items) self->fail_request(item->header->req_id, ZT_CONNECTION_ERROR);
    }
    // Senders queued behind the loop's writes: what they left goes next.
    if (more) self->drain();
  } catch (...) {
    self->break_connection();
  }
  delete ctx;
}

void UVTransceiver::let_go(uint64_t id) {
  {
    std::lock_guard<std::mutex> guard(send_mutex_);
    // Kept back, nothing of it written: it is simply not sent.
    const auto kept = std::find_if(cork_.begin(), cork_.end(),
                                   [id](const OutFrame& frame) { return frame.item->header->req_id == id; });
    if (kept != cork_.end()) {
      cork_bytes_ -= kRequestHeaderSize + kept->item->header->payload_size;
      cork_.erase(kept);
      if (cork_.empty()) {
        corked_.store(false, std::memory_order_relaxed);
        ReadWatch::instance().output_sent();
      }
      count_down(in_flight_);
      return;
    }
    if (held_by_loop_.count(id) == 0) return;
  }
  // Half a request is on the stream: nothing can follow it. The stream is
  // closed before this returns, and with it every write from those bytes.
  logger_->error("request given up while it is still being written, the connection ends: id=", id);
  break_connection();
  exit();
}

void UVTransceiver::break_connection() noexcept {
  broken_.store(true);
  connection_lost_.store(true);
  // The stream is out of step: nothing more is read from it.
  read_closed_.store(true);
  wake_reader();
  try {
    on_disconnect();
  } catch (...) {
    logger_->error("disconnect handling failed");
  }
}

void UVTransceiver::fail_request(uint64_t id, zt_status_code status) {
  // The session wakes a caller that reads.
  if (auto session = get_session()) session->fail_request(id, status);
}

// ---- receiving --------------------------------------------------------------

void UVTransceiver::clear_response_buffers() {
  resp_header_.reset();
  frame_bytes_ = 0;
  payload_bytes_ = 0;
  resp_payload_.reset();
  resp_request_.reset();
  resp_pieces_.clear();
  resp_listing_.reset();
  piece_index_ = 0;
  piece_bytes_ = 0;
  resp_capacity_ = 0;
  resp_target_ = Target::Deliver;
  region_in_piece_ = false;
}

// ---- the read role ------------------------------------------------------------

void UVTransceiver::read_ready() {
  {
    std::lock_guard<std::mutex> guard(read_mutex_);
    // One-shot: the interest is off until set again.
    interest_ = Interest::Off;
    // A caller took the role meanwhile, or reading ended: it is theirs.
    if (reader_ != Reader::None || read_closed_.load()) return;
    reader_ = Reader::Loop;
    reader_thread_ = std::this_thread::get_id();
  }
  bool filled = false;
  read_once(filled, loop_reads_);
  // More bytes waiting make the re-armed interest fire again at once.
  release_read_role();
}

bool UVTransceiver::await_response(Request& request, Request::Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(read_mutex_);
  note_waiter_locked();
  if (claimed_ && reader_ == Reader::Caller && reader_thread_ == std::this_thread::get_id()) {
    // Claimed before the send: this thread leads at once.
    claimed_ = false;
    if (request.is_complete() || read_closed_.load()) {
      lock.unlock();
      release_read_role();
      return request.is_complete() || request.wait_until(deadline);
    }
    lock.unlock();
    lead([&request] { return request.is_complete(); }, deadline);
    release_read_role(true);
    if (request.is_complete()) return true;
    if (Request::Clock::now() >= deadline) return false;
    lock.lock();
  }
  for (;;) {
    if (request.is_complete()) return true;
    if (read_closed_.load()) {
      // Nobody reads any more: a failure or the clean-up settles it.
      lock.unlock();
      return request.wait_until(deadline);
    }
    if (reader_ == Reader::None) {
      reader_ = Reader::Caller;
      // The loop thread is not to wake for what this thread reads.
      quiet_interest_locked();
    } else {
      followers_.push_back(&request);
      lock.unlock();
      flush_cork();
      request.wait_called_until(deadline);
      lock.lock();
      auto self = std::find(followers_.begin(), followers_.end(), &request);
      if (self != followers_.end()) followers_.erase(self);
      // Handed the role: reader_ is Caller, for this thread.
      if (!request.take_call()) {
        if (request.is_complete()) return true;
        if (Request::Clock::now() >= deadline) return false;
        continue;
      }
    }
    reader_thread_ = std::this_thread::get_id();
    lock.unlock();
    lead([&request] { return request.is_complete(); }, deadline);
    release_read_role(true);
    if (request.is_complete()) return true;
    if (Request::Clock::now() >= deadline) return false;
    lock.lock();
  }
}

bool UVTransceiver::read_while_free(const std::function<bool()>& done, Request::Clock::time_point deadline) {
  // The caller is about to sleep, here or on another thread's reading.
  flush_cork();
  {
    std::lock_guard<std::mutex> guard(read_mutex_);
    const bool claimed = claimed_ && reader_ == Reader::Caller && reader_thread_ == std::this_thread::get_id();
    if (!claimed && (reader_ != Reader::None || read_closed_.load())) {
      // This caller waits without reading: the reader arms the watch when
      // it leaves.
      arm_on_release_ = true;
      return false;
    }
    claimed_ = false;
    reader_ = Reader::Caller;
    reader_thread_ = std::this_thread::get_id();
    note_waiter_locked();
    quiet_interest_locked();
  }
  lead(done, deadline);
  release_read_role(true);
  return true;
}

void UVTransceiver::lead(const std::function<bool()>& done, Request::Clock::time_point deadline) {
  // After a read that filled its region more is likely there: read again
  // before waiting.
  bool filled = false;
  while (!done() && !read_closed_.load()) {
    if (!filled) {
      const auto left = deadline - Request::Clock::now();
      if (left <= Request::Clock::duration::zero()) return;
      // What this wait's answer may depend on goes out before it sleeps.
      flush_cork();
      // With other answers due as well, some are most likely in already
      // when the caller is slower than its peer: a read that finds them
      // saves the wait's system call. One that finds nothing makes the next
      // few waits poll first again.
      if (in_flight_.load(std::memory_order_relaxed) > 1 && read_ahead_pause_ == 0) {
        const ReadResult ahead = read_once(filled, caller_reads_);
        if (ahead == ReadResult::Ended) return;
        if (ahead == ReadResult::Data) continue;
        read_ahead_pause_ = kReadAheadPause;
      } else if (read_ahead_pause_ > 0) {
        --read_ahead_pause_;
      }
      // Rounded up: the wait never ends before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (ready < 0 && errno != EINTR) {
        logger_->error("waiting for the connection failed err=", errno);
        return;
      }
      if (ready <= 0) continue;
      if (fds[1].revents != 0) {
        uint64_t ignored = 0;
        if (::read(wake_fd_, &ignored, sizeof ignored) < 0) ignored = 0;
      }
      if (fds[0].revents == 0) continue;
    }
    if (read_once(filled, caller_reads_) == ReadResult::Ended) return;
  }
  // An answer read in part is most likely on its way in whole: a small rest
  // of it is read before leaving, so that the loop thread need not be woken
  // for it (a moment at most, then it is left to the loop).
  for (int tries = 0; tries < 2 && frame_bytes_ > 0 && !read_closed_.load();) {
    const bool header_in = frame_bytes_ >= kResponseHeaderSize;
    if (header_in && resp_header_->payload_size - payload_bytes_ > kReadBufferSize) return;
    bool more = false;
    const ReadResult result = read_once(more, caller_reads_);
    if (result == ReadResult::Ended) return;
    if (result == ReadResult::Nothing) {
      ++tries;
      pollfd fd{read_fd_, POLLIN, 0};
      ::poll(&fd, 1, 1);
    }
  }
}

bool UVTransceiver::read_by_caller() {
  std::lock_guard<std::mutex> guard(read_mutex_);
  return reader_ == Reader::Caller;
}

void UVTransceiver::release_read_role(bool led) {
  std::lock_guard<std::mutex> guard(read_mutex_);
  const std::thread::id leaving = reader_thread_;  // before it is cleared
  const bool by_caller = reader_ == Reader::Caller;
  reader_thread_ = {};
  if (read_closed_.load()) {
    // Followers wait on for their settlement (a failure or the clean-up).
    reader_ = Reader::None;
    followers_.clear();
    role_free_cv_.notify_all();
    return;
  }
  while (!followers_.empty()) {
    Request* next = followers_.front();
    followers_.pop_front();
    // One whose answer came wakes by itself.
    if (next->is_complete()) continue;
    reader_ = Reader::Caller;
    next->call_to_read();
    return;
  }
  reader_ = Reader::None;
  const auto now = std::chrono::steady_clock::now();
  if (led && by_caller) {
    soft_owner_ = leaving;
    soft_until_ = now + kSoftHold;
  }
  if (soft_owner_ != std::thread::id{} && now < soft_until_ && !arm_on_release_ && frame_bytes_ == 0) {
    // A caller that waits on this connection again and again (a
    // synchronous or pipelined client) reads its answers at its next wait:
    // they are left to it instead of arming the watch for the loop thread.
    // The loop thread takes them over once the hold has run out
    // (expire_soft_hold), so an answer nobody waits for is still read. A
    // frame read in part is always read on: its sender may wait for room.
    if (interest_ == Interest::Off && watch_key_ != 0 && ReadWatch::instance().quiet(read_fd_, watch_key_))
      interest_ = Interest::Quiet;
  } else {
    arm_on_release_ = false;
    settle_interest_locked();
  }
  role_free_cv_.notify_all();
}

void UVTransceiver::expire_soft_hold(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> guard(read_mutex_);
  if (soft_owner_ == std::thread::id{} || reader_ != Reader::None || read_closed_.load() || now < soft_until_)
    return;
  soft_owner_ = {};
  settle_interest_locked();
}

void UVTransceiver::note_waiter_locked() {
  soft_owner_ = std::this_thread::get_id();
  soft_until_ = std::chrono::steady_clock::now() + kSoftHold;
}

void UVTransceiver::quiet_interest_locked() {
  if (interest_ != Interest::Armed) return;
  interest_ = ReadWatch::instance().quiet(read_fd_, watch_key_) ? Interest::Quiet : Interest::Off;
}

void UVTransceiver::settle_interest_locked() {
  if (read_closed_.load() || watch_key_ == 0) return;
  auto& watch = ReadWatch::instance();
  if (in_flight_.load(std::memory_order_relaxed) > 0) {
    if (interest_ != Interest::Armed && watch.arm(read_fd_, watch_key_)) interest_ = Interest::Armed;
  } else if (interest_ == Interest::Off && watch.quiet(read_fd_, watch_key_)) {
    // Left armed when it is: an answer nobody awaits costs one wake-up, a
    // change now would cost a call per wait.
    interest_ = Interest::Quiet;
  }
}

bool UVTransceiver::claim_reading() {
  std::lock_guard<std::mutex> guard(read_mutex_);
  if (reader_ != Reader::None || read_closed_.load()) return false;
  reader_ = Reader::Caller;
  reader_thread_ = std::this_thread::get_id();
  claimed_ = true;
  quiet_interest_locked();
  return true;
}

void UVTransceiver::release_claim() {
  {
    std::lock_guard<std::mutex> guard(read_mutex_);
    if (!claimed_ || reader_ != Reader::Caller || reader_thread_ != std::this_thread::get_id()) return;
    claimed_ = false;
  }
  release_read_role();
}

void UVTransceiver::stop_reading() {
  std::unique_lock<std::mutex> lock(read_mutex_);
  read_closed_.store(true);
  ReadWatch::instance().remove(read_fd_, watch_key_);
  watch_key_ = 0;
  interest_ = Interest::Off;
  followers_.clear();
  if (reader_ == Reader::None || reader_thread_ == std::this_thread::get_id()) return;
  // The stream is closed after this: wait until its reader let go.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) logger_->debug("reader wake-up saturated");
  }
  role_free_cv_.wait(lock, [this] { return reader_ == Reader::None; });
}

void UVTransceiver::wake_reader() {
  std::lock_guard<std::mutex> guard(read_mutex_);
  if (reader_ != Reader::Caller || reader_thread_ == std::this_thread::get_id() || wake_fd_ < 0) return;
  const uint64_t one = 1;
  // EAGAIN: the counter is saturated, the reader is woken already.
  if (::write(wake_fd_, &one, sizeof one) < 0) logger_->debug("reader wake-up saturated");
}

UVTransceiver::ReadResult UVTransceiver::read_once(bool& filled, std::atomic<uint64_t>& reads) {
  filled = false;
  try {
    uv_buf_t region;
    next_region(&region);
    iovec iov{region.base, region.len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(read_fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      region_in_piece_ = false;
      return ReadResult::Nothing;
    }
    if (n > 0) close_passed_descriptors(message);
    if (n <= 0) {
      region_in_piece_ = false;
      handle_read(n == 0 ? UV_EOF : -errno);
      return ReadResult::Ended;
    }
    filled = static_cast<size_t>(n) == region.len;
    // Counted before the answers are handed on: their waiters may look.
    ++reads;
    read_session_ = get_session();
    handle_read(n);
    read_session_.reset();
    return ReadResult::Data;
  } catch (...) {
    read_session_.reset();
    // The frame being read is lost: the stream is out of step.
    break_connection();
    return ReadResult::Ended;
  }
}

void UVTransceiver::next_region(uv_buf_t* buf) {
  region_in_piece_ = false;
  if (frame_bytes_ >= kResponseHeaderSize && resp_target_ == Target::Deliver) {
    const uint64_t remaining = resp_header_->payload_size - payload_bytes_;
    const size_t count = resp_pieces_.size();
    while (static_cast<size_t>(piece_index_) < count && resp_pieces_[piece_index_].size == 0) ++piece_index_;
    if (static_cast<size_t>(piece_index_) < count) {
      const payload_buffer& piece = resp_pieces_[piece_index_];
      const uint64_t len = std::min(piece.size - piece_bytes_, remaining);
      if (len >= kDirectReadSize) {
        buf->base = reinterpret_cast<char*>(static_cast<uintptr_t>(piece.address)) + piece_bytes_;
        buf->len = static_cast<size_t>(std::min(len, kMaxWriteChunk));
        region_in_piece_ = true;
        return;
      }
    }
  }
  if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(kReadBufferSize);
  buf->base = read_buffer_.get();
  buf->len = kReadBufferSize;
}

// No request takes descriptors with its answer: every one that came is closed.
void UVTransceiver::close_passed_descriptors(const msghdr& message) {
  if ((message.msg_flags & MSG_CTRUNC) != 0) logger_->warn("more descriptors came than one read takes; dropped");
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
      ++closed_descriptors_;
    }
  }
}

void UVTransceiver::handle_read(ssize_t nread) {
  if (nread < 0) {
    logger_->error("connection recieved an error disconnect err=", nread, " str=",
                   uv_strerror(static_cast<int>(nread)));
    connection_lost_.store(true);
    read_closed_.store(true);
    on_disconnect();
    return;
  }
  if (nread == 0) return;
  const auto n = static_cast<uint64_t>(nread);
  if (region_in_piece_) {
    // Landed in the request's own buffer already.
    frame_bytes_ += n;
    payload_landed(n);
    region_in_piece_ = false;
    return;
  }
  consume(read_buffer_.get(), n);
}

void UVTransceiver::consume(const char* data, uint64_t size) {
  while (size > 0) {
    if (frame_bytes_ < kResponseHeaderSize) {
      if (!resp_header_) {
        resp_header_ = std::allocate_shared<proxy_resp>(HeaderRecords::Allocator<proxy_resp>(&header_records_));
        std::memset(resp_header_.get(), 0, sizeof(proxy_resp));
      }
      const uint64_t len = std::min<uint64_t>(kResponseHeaderSize - frame_bytes_, size);
      std::memcpy(reinterpret_cast<char*>(resp_header_.get()) + frame_bytes_, data, static_cast<size_t>(len));
      frame_bytes_ += len;
      data += len;
      size -= len;
      if (frame_bytes_ < kResponseHeaderSize) return;
      if (resp_header_->payload_size == 0) {
        finish_frame();
      } else {
        begin_payload();
      }
      continue;
    }
    // Payload: into the request's current piece, or dropped.
    uint64_t len = std::min(resp_header_->payload_size - payload_bytes_, size);
    if (resp_target_ == Target::Deliver) {
      const size_t count = resp_pieces_.size();
      while (static_cast<size_t>(piece_index_) < count && resp_pieces_[piece_index_].size == 0) ++piece_index_;
      if (static_cast<size_t>(piece_index_) < count) {
        const payload_buffer& piece = resp_pieces_[piece_index_];
        len = std::min(len, piece.size - piece_bytes_);
        std::memcpy(reinterpret_cast<char*>(static_cast<uintptr_t>(piece.address)) + piece_bytes_, data,
                    static_cast<size_t>(len));
        region_in_piece_ = true;
      }
    }
    frame_bytes_ += len;
    data += len;
    size -= len;
    payload_landed(len);
    region_in_piece_ = false;
  }
}

// Counts payload bytes that arrived; with region_in_piece_ set they went to
// the current piece.
void UVTransceiver::payload_landed(uint64_t n) {
  payload_bytes_ += n;
  if (region_in_piece_) {
    piece_bytes_ += n;
    if (piece_bytes_ == resp_pieces_[piece_index_].size) {
      ++piece_index_;
      piece_bytes_ = 0;
    }
  }
  if (payload_bytes_ == resp_header_->payload_size) finish_frame();
}

// Decides where the payload of the frame whose header just came in goes. The
// announced size is never trusted beyond what the request can take: a larger
// payload is read into scratch space and dropped, so the stream stays in
// step, and its request fails at once (nothing is written into buffers whose
// owner may let go of them as soon as it sees the failure).
void UVTransceiver::begin_payload() {
  const uint64_t size = resp_header_->payload_size;
  std::shared_ptr<Session> held;
  Session* session = reading_session(held);
  auto request = session ? session->find_request(resp_header_->resp_id) : nullptr;
  if (!request) {
    resp_target_ = Target::Unknown;
  } else if (auto registered = request->get_resp_payload()) {
    try {
      resp_listing_ = registered->list_pieces(resp_pieces_);
    } catch (const std::exception& e) {
      resp_pieces_.clear();
      resp_listing_.reset();
      logger_->error("registered response payload cannot be listed:", e.what());
    }
    uint64_t capacity = 0;
    for (const auto& piece : resp_pieces_)
      capacity = piece.size > UINT64_MAX - capacity ? UINT64_MAX : capacity + piece.size;
    resp_capacity_ = capacity;
    resp_target_ = size > capacity ? Target::Oversize : Target::Deliver;
    if (resp_target_ == Target::Deliver) {
      resp_payload_ = std::move(registered);
    } else {
      resp_pieces_.clear();
      resp_listing_.reset();
    }
  } else {
    resp_capacity_ = request->get_resp_capacity();
    resp_target_ = Target::Oversize;
    if (size <= resp_capacity_) {
      try {
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
        resp_payload_ = std::make_shared<ZelVectorPayload>(std::move(bytes));
        resp_listing_ = resp_payload_->list_pieces(resp_pieces_);
        resp_target_ = Target::Deliver;
      } catch (const std::bad_alloc&) {
        logger_->error("no memory for a response payload of", size, "bytes");
      } catch (const std::length_error&) {
        logger_->error("no memory for a response payload of", size, "bytes");
      }
    }
  }
  if (resp_target_ == Target::Deliver) resp_request_ = std::move(request);
  if (resp_target_ == Target::Oversize) {
    logger_->error("response payload of", size, "bytes for request", resp_header_->resp_id, "exceeds the",
                   resp_capacity_, "bytes it can receive; discarded");
    // The stream stays in step: only this request fails.
    fail_request(resp_header_->resp_id, ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE);
  }
  logger_->debug("no of buffers to read ", resp_pieces_.size());
}

void UVTransceiver::finish_frame() {
  count_down(in_flight_);
  auto header = std::move(resp_header_);
  auto payload = std::move(resp_payload_);
  auto request = std::move(resp_request_);
  const Target target = resp_target_;
  clear_response_buffers();
  logger_->debug("on receive");

  if (target == Target::Oversize) {
    rsp_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (target == Target::Unknown || header->payload_size == 0) payload.reset();
  // Nothing held (the common case: every request went out whole from its
  // sender's thread) needs no look under the send lock, which a sender
  // holds across its write. A sender marks the look as needed before its
  // first byte goes out, so before any answer to it can come.
  if (holding_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(send_mutex_);
    const uint64_t id = header->resp_id;
    if (held_by_loop_.count(id) != 0) {
      // The loop thread still writes this request: the answer waits for it.
      early_answers_[id] = {std::move(header), std::move(payload)};
      return;
    }
  }
  if (hand_on(std::move(request), std::move(header), std::move(payload)) == ZT_CONNECTION_ERROR) on_disconnect();
}

int32_t UVTransceiver::on_receive(std::shared_ptr<proxy_resp> header, std::shared_ptr<IZelPayload> payload) {
  return hand_on(nullptr, std::move(header), std::move(payload));
}

int32_t UVTransceiver::hand_on(std::shared_ptr<Request> request, std::shared_ptr<proxy_resp> header,
                               std::shared_ptr<IZelPayload> payload) {
  if (trace_enabled()) {
    std::stringstream dump;
    client_resp_log(dump, *header);
    logger_->info(dump.str());
  }
  rsp_count_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Session> held;
  Session* session = reading_session(held);
  if (!session) {
    logger_->error("no connected session");
    return ZT_CONNECTION_ERROR;
  }
  if (request) {
    session->complete_request(request, std::move(header), std::move(payload));
  } else {
    session->notify_response(std::move(header), std::move(payload));
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::client_lib::transporter
