/*
 * Runs a test server on POSIX sockets: one thread accepts connections, and each connection gets
 * its own thread that reads whole request frames. A frame read with no handler set is queued for
 * next_frame; otherwise the handler runs on the reading thread and can answer through the
 * connection. mutex_ guards the handler, the queue and the connection list, while a lock per
 * connection keeps responses from mixing. Shutdown has a fixed order: wake and join the acceptor,
 * shut each connection down and join its reader, then release descriptors and the socket path.
 */
#include "FakeProxy.hpp"

#include "IovecCursor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zel::testing {

namespace {

// Takes errno as it stands on entry, so a caller that has to clean up first saves and restores it.
[[noreturn]] void fail_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// False covers both end of stream and a socket error, even after part of the data has arrived. A
// size of 0 succeeds without touching the socket.
bool read_exact(int fd, void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; descriptors that arrive with them are appended to fds.
bool read_with_fds(int fd, uint8_t* out, size_t size, std::vector<int>& fds, std::vector<size_t>& read_sizes) {
  size_t done = 0;
  while (done < size) {
    iovec iov{out + done, size - done};
    // Control space for 16 descriptors, set up anew for each recvmsg because the call overwrites
    // msg_controllen with the length it received.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the control header too; with that taken off, 8 bytes of 4-byte ints mean
      // two descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(received);
        // One entry per descriptor keeps this list parallel to fds: two descriptors arriving with
        // a 16-byte read add 16 twice.
        read_sizes.push_back(static_cast<size_t>(n));
      }
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The descriptors, if any, go with the first bytes written.
bool write_all(int fd, iovec* iov, int count, const std::vector<int>& fds = {}) {
  // Lives outside the loop so that a sendmsg repeated after EINTR has the buffer at hand again.
  std::vector<char> control(fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * fds.size()));
  bool fds_sent = fds.empty();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    if (!fds_sent) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and could end
    // the test process; this way it is a false return.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // After a short write the rest goes out without control data, or the client would receive the
    // descriptors twice.
    fds_sent = true;
    // Changes the caller's array. With buffers of 40 and 100 bytes and 60 written, the first is
    // dropped and the second starts 20 bytes in with 80 left. An empty buffer is dropped after a
    // write of 0, so the loop ends.
    iov = advance_iovec(iov, count, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- FakeFrame ----------------------------------------------------------------

FakeFrame::~FakeFrame() {
  for (int fd : fds) ::close(fd);
}

FakeFrame::FakeFrame(FakeFrame&& other) noexcept
    : connection(other.connection),
      header(other.header),
      payload(std::move(other.payload)),
      fds(std::move(other.fds)),
      fd_read_sizes(std::move(other.fd_read_sizes)) {
  // The source must hold no descriptors afterwards, or its destructor would close those this frame
  // now owns.
  other.fds.clear();
}

FakeFrame& FakeFrame::operator=(FakeFrame&& other) noexcept {
  // Moving a frame onto itself would otherwise close the descriptors it is meant to keep.
  if (this != &other) {
    for (int fd : fds) ::close(fd);
    connection = other.connection;
    header = other.header;
    payload = std::move(other.payload);
    fds = std::move(other.fds);
    fd_read_sizes = std::move(other.fd_read_sizes);
    other.fds.clear();
  }
  return *this;
}

// Each descriptor message takes 16 bytes, the offset in the first 8 and the size in the last 8.
// For i = 1 the offset is at bytes 16 to 23, and the payload must hold at least 32 bytes; a
// shorter one gives 0.
uint64_t FakeFrame::fd_offset(size_t i) const {
  uint64_t value = 0;
  if ((i + 1) * 16 <= payload.size()) std::memcpy(&value, payload.data() + i * 16, 8);
  return value;
}

uint64_t FakeFrame::fd_size(size_t i) const {
  uint64_t value = 0;
  if ((i + 1) * 16 <= payload.size()) std::memcpy(&value, payload.data() + i * 16 + 8, 8);
  return value;
}

// ---- FakeConnection -------------------------------------------------------------

FakeConnection::FakeConnection(int fd, size_t index) : fd_(fd), index_(index) {}

FakeConnection::~FakeConnection() {
  // The reader ends before the descriptor is closed, so its number cannot be reused while recv may
  // still be using it.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

bool FakeConnection::send_response(const proxy_resp& header, const void* payload, size_t size) {
  iovec iov[2] = {{const_cast<proxy_resp*>(&header), sizeof header}, {const_cast<void*>(payload), size}};
  // Held for the whole of write_all, which may need several sendmsg calls: the handler's thread
  // and a test thread could otherwise interleave their bytes.
  std::lock_guard<std::mutex> lock(write_mutex_);
  return write_all(fd_, iov, size > 0 ? 2 : 1);
}

bool FakeConnection::send_response_with_fds(const proxy_resp& header, const void* payload, size_t size,
                                            const std::vector<int>& fds) {
  iovec iov[2] = {{const_cast<proxy_resp*>(&header), sizeof header}, {const_cast<void*>(payload), size}};
  std::lock_guard<std::mutex> lock(write_mutex_);
  return write_all(fd_, iov, size > 0 ? 2 : 1, fds);
}

bool FakeConnection::respond(const proxy_req& request, uint32_t status, const void* payload, size_t size) {
  return send_response(FakeProxy::response_for(request, status, size), payload, size);
}

bool FakeConnection::send_raw(const void* data, size_t size) {
  iovec iov{const_cast<void*>(data), size};
  std::lock_guard<std::mutex> lock(write_mutex_);
  return write_all(fd_, &iov, 1);
}

// Only shuts the stream down, which makes a blocked recv return and the read loop end. The
// descriptor stays open until the destructor, after the reader is joined.
void FakeConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

// Called whenever the read loop ends, so also after close() or a frame over kMaxPayload.
void FakeConnection::mark_peer_closed() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(state_mutex_);
    peer_closed_.store(true);
  }
  state_cv_.notify_all();
}

bool FakeConnection::wait_closed_by_peer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  return state_cv_.wait_for(lock, timeout, [&] { return peer_closed_.load(); });
}

// ---- FakeProxy --------------------------------------------------------------------

std::unique_ptr<FakeProxy> FakeProxy::listen_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too, so a path as long as sun_path is already refused.
  if (text.size() >= sizeof addr.sun_path) {
    ::close(fd);
    throw std::runtime_error("socket path too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("bind/listen unix");
  }
  return std::unique_ptr<FakeProxy>(new FakeProxy(Transport::Unix, fd, path, 0));
}

std::unique_ptr<FakeProxy> FakeProxy::listen_tcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // getsockname puts the bound port into addr, so that a request for port 0 ends with the real
  // number in port_.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("bind/listen tcp");
  }
  return std::unique_ptr<FakeProxy>(new FakeProxy(Transport::Tcp, fd, {}, ntohs(addr.sin_port)));
}

FakeProxy::FakeProxy(Transport transport, int listen_fd, std::filesystem::path path, uint16_t port)
    : transport_(transport), listen_fd_(listen_fd), stop_fd_(-1), path_(std::move(path)), port_(port) {
  // The constructor owns listen_fd from here on and closes it itself if the eventfd cannot be
  // made.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    ::close(listen_fd_);
    fail_errno("eventfd");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  stopping_.store(true);
  const uint64_t one = 1;
  // Wakes the acceptor, whose poll has no time-out and would not notice stopping_ by itself.
  ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  (void)ignored;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<FakeConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The acceptor has ended, so the list is final. Joining happens on a copy with mutex_ free,
    // because a reader needs that mutex to finish its current frame and would deadlock.
    connections = connections_;
  }
  for (auto& connection : connections) {
    connection->close();
    if (connection->reader_.joinable()) connection->reader_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    connections_.clear();
  }
  connections.clear();
  ::close(listen_fd_);
  ::close(stop_fd_);
  if (transport_ == Transport::Unix) {
    std::error_code ec;
    // The error_code form does not throw, as a destructor requires. A socket file left behind
    // would make a later bind to the same path fail.
    std::filesystem::remove(path_, ec);
  }
}

std::string FakeProxy::address() const {
  if (transport_ == Transport::Unix) return path_.string();
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeProxy::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to frames whose reading ends from now on; those already queued stay there for
  // next_frame.
  handler_ = std::move(handler);
}

std::optional<FakeFrame> FakeProxy::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
  FakeFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

size_t FakeProxy::queued_frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool FakeProxy::wait_for_connections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Connections stay in the list after they close, so this counts all accepted so far and an index
  // keeps its meaning.
  return cv_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
}

size_t FakeProxy::connection_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

std::shared_ptr<FakeConnection> FakeProxy::connection(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < connections_.size() ? connections_[index] : nullptr;
}

void FakeProxy::close_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& connection : connections_) connection->close();
}

proxy_resp FakeProxy::response_for(const proxy_req& request, uint32_t status, uint64_t payload_size) {
  proxy_resp resp;
  // The struct is sent as raw bytes, so padding and fields not set below must be zero.
  std::memset(&resp, 0, sizeof resp);
  resp.vermagic = request.vermagic;
  resp.resp_id = request.req_id;
  resp.resp_type = request.req_type;
  resp.resp_ret_type = 2;
  resp.echo_tag = request.echo_tag;
  resp.status = status;
  resp.payload_size = payload_size;
  return resp;
}

FakeProxy::Handler FakeProxy::echo_handler() {
  return [](FakeConnection& connection, FakeFrame& frame) {
    connection.respond(frame.header, 0, frame.payload.data(), frame.payload.size());
  };
}

void FakeProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The stop event is looked at first, so a client waiting at shutdown is not accepted.
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (transport_ == Transport::Tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Held until reader_ is assigned, so the index matches the position in the list and others see
    // the connection only once it is complete. The thread's own shared_ptr keeps the connection
    // alive while it reads.
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = std::make_shared<FakeConnection>(fd, connections_.size());
    connections_.push_back(connection);
    connection->reader_ = std::thread([this, connection] { read_loop(connection); });
    // Waiters for frames and waiters for connections share cv_, so waking just one could pick the
    // wrong kind.
    cv_.notify_all();
  }
}

bool FakeProxy::read_frame(FakeConnection& connection, FakeFrame& frame) {
  const int fd = connection.fd();
  if (!read_exact(fd, &frame.header, sizeof frame.header)) return false;
  const uint64_t size = frame.header.payload_size;
  // With descriptors, payload_size is the size of one message: 16 bytes and an fd_count of 3 make
  // 48 bytes to read.
  const uint64_t messages = frame.header.fd_count > 0 ? frame.header.fd_count : 1;
  if (size > kMaxPayload || size * messages > kMaxPayload) return false;
  if (frame.payload.size() != size * messages) frame.payload.resize(static_cast<size_t>(size * messages));
  if (frame.header.fd_count > 0 && transport_ == Transport::Unix) {
    // Reading message by message stops each recvmsg at a message boundary, so fd_read_sizes
    // reflects single messages. TCP cannot carry descriptors, so there the same bytes are read in
    // one run.
    for (uint64_t i = 0; i < messages; ++i) {
      if (!read_with_fds(fd, frame.payload.data() + i * size, static_cast<size_t>(size), frame.fds,
                         frame.fd_read_sizes))
        return false;
    }
  } else if (size > 0 && !read_exact(fd, frame.payload.data(), frame.payload.size())) {
    return false;
  }
  // Counts complete frames only; one cut short adds nothing.
  payload_bytes_.fetch_add(frame.payload.size());
  return true;
}

void FakeProxy::read_loop(std::shared_ptr<FakeConnection> connection) {
  std::vector<uint8_t> spare;
  while (true) {
    FakeFrame frame;
    frame.connection = connection->index();
    // Reuses the buffer of the last frame a handler dealt with, which saves allocating and
    // zero-filling when sizes repeat. After a queued frame spare is empty, as the queue took the
    // buffer.
    frame.payload = std::move(spare);
    if (!read_frame(*connection, frame)) break;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied so that the handler runs without mutex_: it may call the proxy's locking methods,
      // and a slow one does not hold up other connections.
      handler = handler_;
      if (!handler) {
        frames_.push_back(std::move(frame));
        cv_.notify_all();
        continue;
      }
    }
    try {
      handler(*connection, frame);
    } catch (...) {
      // A failing script must not take the fake down with it.
    }
    spare = std::move(frame.payload);
  }
  connection->mark_peer_closed();
}

}  // namespace zel::testing
