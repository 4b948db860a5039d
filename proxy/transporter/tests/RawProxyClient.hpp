/*
 * Tests hold a connection as a RawClient, made by one of the connect functions or around an
 * existing descriptor. Sending goes through send_all for plain bytes or send_with_fds when
 * descriptors travel along, and neither compares the header with what follows it. Reading works
 * against an absolute deadline that read_response passes down to read_exact and wait_readable, so
 * several partial reads share one time limit. Failures come back as false, an empty optional or an
 * unconnected client, which leaves the verdict to the test.
 */
#pragma once
// A client of the proxy protocol over plain sockets, for tests: writes
// request frames exactly as told (whole, split, malformed, with passed
// descriptors) and reads response frames with a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/proxy_proto.hpp"

namespace tgtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Response {
  proxy_resp header{};
  std::vector<uint8_t> payload;
};

inline proxy_req make_request(uint64_t req_id, uint16_t req_type, uint64_t payload_size = 0, uint8_t fd_count = 0) {
  proxy_req req;
  // The struct goes over the wire as raw bytes, so clearing it whole also gives unset fields and
  // any padding a fixed value.
  std::memset(&req, 0, sizeof(req));
  req.vermagic = vermagic;
  req.req_id = req_id;
  req.req_type = req_type;
  req.req_ret_type = 2;
  req.echo_tag = 0xff;
  req.payload_size = payload_size;
  req.fd_count = fd_count;
  return req;
}

// Bytes step by 7 and wrap at 256: pattern(3) is 1, 8, 15. As 7 is odd, the sequence repeats only
// after 256 bytes, so lost or shifted data shows up in a comparison.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Sole owner of its descriptor: it can be moved but not copied, and -1 marks a client without a
// connection.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(int fd) : fd_(fd) {}
  ~RawClient() { close(); }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawClient& operator=(RawClient&& other) noexcept {
    // Without this check a self-move would close the descriptor the object is meant to keep.
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  static RawClient connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return RawClient();
    }
    return RawClient(fd);
  }

  // From the source address `from` when one is given.
  static RawClient connect_tcp(uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before the connect fixes the source address; the port stays 0, so the kernel picks
    // one.
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
        ::close(fd);
        return RawClient();
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return RawClient();
    }
    // Sends small writes at once instead of letting TCP hold them back to merge with later ones.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return RawClient(fd);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close, or the destructor after it, do nothing.
    fd_ = -1;
  }

  bool send_all(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool send_request(const proxy_req& req, const std::vector<uint8_t>& payload = {}) {
    return send_all(&req, sizeof(req)) && (payload.empty() || send_all(payload.data(), payload.size()));
  }

  // One descriptor record of `record_size` bytes written together with the
  // descriptors (none for an empty list).
  bool send_record(const std::vector<int>& fds, uint64_t offset, uint64_t size, size_t record_size = 16) {
    // The offset fills bytes 0 to 7 and the size bytes 8 to 15. A record of 12 bytes holds the
    // offset and four zeros; one below 8 holds only the first bytes of the offset.
    std::vector<uint8_t> record(record_size, 0);
    std::memcpy(record.data(), &offset, std::min<size_t>(8, record_size));
    if (record_size >= 16) std::memcpy(record.data() + 8, &size, 8);
    return send_with_fds(record.data(), record.size(), fds);
  }

  bool send_with_fds(const void* data, size_t size, const std::vector<int>& fds) {
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
      // The buffer needs CMSG_SPACE, which includes trailing padding, while cmsg_len takes
      // CMSG_LEN, which does not: 24 and 20 bytes for one descriptor on 64-bit Linux.
      control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Bytes and descriptors go in a single call, so a short write counts as failure and is not
    // continued.
    return n == static_cast<ssize_t>(size);
  }

  // Reads exactly `size` bytes before the deadline.
  bool read_exact(void* data, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
      if (!wait_readable(deadline)) return false;
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<Response> read_response(std::chrono::milliseconds timeout = 10s) {
    // One deadline covers header and payload together; a payload cut off by it yields no response
    // at all.
    const auto deadline = Clock::now() + timeout;
    Response r;
    if (!read_exact(&r.header, sizeof(r.header), deadline)) return std::nullopt;
    r.payload.resize(r.header.payload_size);
    if (!r.payload.empty() && !read_exact(r.payload.data(), r.payload.size(), deadline)) return std::nullopt;
    return r;
  }

  // True when nothing arrives within `quiet` (and the connection is still open).
  bool stays_silent(std::chrono::milliseconds quiet) {
    // A closed peer also makes the socket readable, so poll returns 1 and the answer is false.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

  // True once the peer has closed (end of stream or reset) before the deadline.
  bool wait_closed(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    uint8_t sink[4096];
    while (wait_readable(deadline)) {
      const ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
      // Data still arriving is read and dropped until the end of the stream. An interrupted call
      // is tried again, while other errors, such as a reset, count as closed.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

 private:
  bool wait_readable(Clock::time_point deadline) {
    for (;;) {
      // Recomputed on each round, so an interrupting signal does not extend the wait. Less than a
      // millisecond left rounds down to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
};

}  // namespace tgtest
