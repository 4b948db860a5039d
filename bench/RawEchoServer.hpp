#pragma once
// A raw echo server of the daemon's frames (64-byte request header and
// payload in, 72-byte response header and the same payload out) in its own
// process, and the blocking socket helpers of a raw client: the raw road that
// the end-to-end benchmarks measure ours against.
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IovecCursor.hpp"
#include "transporter/ProxyFraming.hpp"

namespace raw_echo {

inline bool write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, std::min(count, IOV_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    iov = zel::testing::advance_iovec(iov, count, static_cast<size_t>(n));
  }
  return true;
}

inline bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads what the socket has, answers every complete frame of it in one
// gathered write: the least a pipelining server of these frames does.
inline void raw_serve(int fd) {
  std::vector<char> in(256 * 1024);
  size_t have = 0;
  std::vector<proxy_resp> answers;
  std::vector<iovec> iov;
  for (;;) {
    const ssize_t n = ::read(fd, in.data() + have, in.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    answers.clear();
    iov.clear();
    while (have - used >= sizeof(proxy_req)) {
      proxy_req req;
      std::memcpy(&req, in.data() + used, sizeof req);
      const size_t frame = sizeof req + req.payload_size;
      if (have - used < frame) break;
      proxy_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.vermagic = vermagic;
      resp.resp_id = req.req_id;
      resp.resp_type = req.req_type;
      resp.resp_ret_type = static_cast<uint8_t>(PROXY_RESP_RET_RESP);
      resp.echo_tag = req.echo_tag;
      resp.payload_size = req.payload_size;
      resp.args.echo.msg = req.ep_id;
      answers.push_back(resp);
      iov.push_back({nullptr, sizeof(proxy_resp)});
      iov.push_back({in.data() + used + sizeof req, req.payload_size});
      used += frame;
    }
    for (size_t i = 0; i < answers.size(); ++i) iov[2 * i].iov_base = &answers[i];
    if (!iov.empty() && !write_all(fd, iov.data(), static_cast<int>(iov.size()))) break;
    std::memmove(in.data(), in.data() + used, have - used);
    have -= used;
    if (have >= sizeof(proxy_req)) {
      proxy_req req;
      std::memcpy(&req, in.data(), sizeof req);
      if (sizeof req + req.payload_size > in.size()) in.resize(sizeof req + req.payload_size);
    }
  }
  ::close(fd);
}

inline pid_t start_raw_server(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0)
    throw std::runtime_error("raw server cannot listen");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) ::_exit(0);
      std::thread(raw_serve, fd).detach();
    }
  }
  ::close(listener);
  return pid;
}

inline int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("raw connect failed");
  return fd;
}

// A raw blocking client of the echo server.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(connect_unix(path)) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // `count` echoes of `size` bytes each way with `depth` in flight; each
  // one's round trip in microseconds into `rtt_us` when given.
  void run(size_t count, size_t depth, size_t size, std::vector<double>* rtt_us) {
    using Clock = std::chrono::steady_clock;
    in_.assign(size, 'r');
    out_.resize(size);
    std::deque<Clock::time_point> sent;
    uint64_t id = 1;
    size_t received = 0;
    auto send_one = [&] {
      proxy_req req;
      std::memset(&req, 0, sizeof req);
      req.vermagic = vermagic;
      req.req_id = id++;
      req.req_type = PROXY_REQ_UTILS_ECHO;
      req.req_ret_type = static_cast<uint8_t>(PROXY_REQ_RET_RESP);
      req.echo_tag = 0xff;
      req.payload_size = size;
      iovec iov[2] = {{&req, sizeof req}, {in_.data(), size}};
      sent.push_back(Clock::now());
      if (!write_all(fd_, iov, size == 0 ? 1 : 2)) throw std::runtime_error("raw write failed");
    };
    // Large frames go one at a time: the peer answers only whole frames.
    const size_t window = size > (1u << 20) ? 1 : depth;
    while (sent.size() < window && id <= count) send_one();
    while (received < count) {
      proxy_resp resp;
      if (!read_all(fd_, &resp, sizeof resp) || resp.payload_size != size || !read_all(fd_, out_.data(), size))
        throw std::runtime_error("raw read failed");
      if (rtt_us != nullptr)
        rtt_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
      sent.pop_front();
      ++received;
      if (id <= count) send_one();
    }
  }

 private:
  int fd_;
  std::vector<char> in_, out_;
};

}  // namespace raw_echo
