#pragma once
// A raw echo server of the daemon's frames (64-byte request header and
// payload in, 72-byte response header and the same payload out, or its first
// ep_id bytes when ep_id is set and smaller) in its own process, and the raw
// clients: one that writes and reads one frame at a time, one that batches
// its reads and writes for N in flight. The raw roads that the end-to-end
// benchmarks measure ours against. The batching pair (start_batching_server
// and BatchingRawClient) is the strongest raw road for many in flight: each
// side reads all the socket holds in one read and writes all it has in one
// call from one buffer.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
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
#include "Leftovers.hpp"
#include "common/proxy_enums.hpp"
#include "protocol/proxy_proto.hpp"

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

// All of `size` from `fd`, or false at its end or on an error; with `stop`,
// also false once it is set (looked at every 100 ms while the read waits).
inline bool read_all(int fd, void* data, size_t size, const volatile sig_atomic_t* stop = nullptr) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    if (stop != nullptr) {
      if (*stop != 0) return false;
      pollfd one{fd, POLLIN, 0};
      if (::poll(&one, 1, 100) <= 0) continue;
    }
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const char* data, size_t size) {
  iovec iov{const_cast<char*>(data), size};
  return size == 0 || write_all(fd, &iov, 1);
}

// Everything the socket holds, up to `size`, in one read that waits for
// something: a Unix stream socket's read takes all that is queued, so one
// batch answers all that came; what did not fit waits for the next read.
// 0 at the end, -1 on an error.
inline ssize_t read_available(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// How much of its payload a frame asks back: its endpoint field when that is
// set and shorter, else all of it.
inline uint64_t reply_size(const proxy_req& req) {
  return req.ep_id != 0 && req.ep_id < req.payload_size ? req.ep_id : req.payload_size;
}

// One answer of a frame whose header is `req`.
inline proxy_resp answer_of(const proxy_req& req, uint64_t reply) {
  proxy_resp resp;
  std::memset(&resp, 0, sizeof resp);
  resp.vermagic = vermagic;
  resp.resp_id = req.req_id;
  resp.resp_type = req.req_type;
  resp.resp_ret_type = static_cast<uint8_t>(PROXY_RESP_RET_RESP);
  resp.echo_tag = req.echo_tag;
  resp.payload_size = reply;
  resp.args.echo.msg = req.ep_id;
  return resp;
}

// Serves one connection: answers every complete frame of what a read got,
// and keeps the rest of an incomplete one for the next read. Plain (the
// least a pipelining server of these frames does): one read that waits,
// the answers in one gathered write of headers and payloads in place.
// Batching (the strongest echo): all the socket holds read (see
// read_available), the answers built into one buffer and written in one
// call.
inline void serve_connection(int fd, bool batching) {
  std::vector<char> in(256 * 1024);
  size_t have = 0;
  std::vector<proxy_resp> answers;
  std::vector<iovec> iov;
  std::vector<char> out;
  for (;;) {
    ssize_t n;
    if (batching) {
      n = read_available(fd, in.data() + have, in.size() - have);
    } else {
      n = ::read(fd, in.data() + have, in.size() - have);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    answers.clear();
    iov.clear();
    out.clear();
    while (have - used >= sizeof(proxy_req)) {
      proxy_req req;
      std::memcpy(&req, in.data() + used, sizeof req);
      const size_t frame = sizeof req + req.payload_size;
      if (have - used < frame) break;
      const uint64_t reply = reply_size(req);
      const char* payload = in.data() + used + sizeof req;
      if (batching) {
        const proxy_resp resp = answer_of(req, reply);
        const size_t at = out.size();
        out.resize(at + sizeof resp + reply);
        std::memcpy(out.data() + at, &resp, sizeof resp);
        std::memcpy(out.data() + at + sizeof resp, payload, reply);
      } else {
        answers.push_back(answer_of(req, reply));
        iov.push_back({nullptr, sizeof(proxy_resp)});
        iov.push_back({const_cast<char*>(payload), reply});
      }
      used += frame;
    }
    for (size_t i = 0; i < answers.size(); ++i) iov[2 * i].iov_base = &answers[i];
    const bool written = batching ? write_all(fd, out.data(), out.size())
                                  : iov.empty() || write_all(fd, iov.data(), static_cast<int>(iov.size()));
    if (!written) break;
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

inline void raw_serve(int fd) { serve_connection(fd, false); }
inline void batch_serve(int fd) { serve_connection(fd, true); }

// The streaming echo, for frames too large to hold whole: a frame's answer
// header goes out as its header comes, and each piece of its payload is
// written back as soon as it is in, so that the bytes flow both ways at once.
inline constexpr size_t kStreamPiece = 1 << 20;
inline void stream_serve(int fd) {
  std::vector<char> piece(kStreamPiece);
  proxy_req req;
  while (read_all(fd, &req, sizeof req)) {
    const uint64_t reply = reply_size(req);
    const proxy_resp resp = answer_of(req, reply);
    if (!write_all(fd, reinterpret_cast<const char*>(&resp), sizeof resp)) break;
    bool ok = true;
    for (uint64_t at = 0; ok && at < req.payload_size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), req.payload_size - at));
      ok = read_all(fd, piece.data(), n);
      const uint64_t back = at < reply ? std::min<uint64_t>(n, reply - at) : 0;
      ok = ok && (back == 0 || write_all(fd, piece.data(), back));
      at += n;
    }
    if (!ok) break;
  }
  ::close(fd);
}

inline int listen_unix(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0)
    throw std::runtime_error("raw server cannot listen");
  return listener;
}


// The same echo in epoll loops: with one thread (the default) every
// connection is served by it, which is what a single event-loop server of
// these frames does at the least; with more, each loop thread serves the
// connections handed to it in turn, as a server with that many loops does at
// the least. Frames of up to 64 KiB.
inline pid_t start_epoll_server(const std::string& path, int threads = 1) {
  const int listener = listen_unix(path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(listener);
    return pid;
  }
  if (!zel::testing::end_with_starter(parent)) ::_exit(0);
  ::signal(SIGPIPE, SIG_IGN);
  // A connection's buffer is made by its loop on its first read: each loop's
  // table has a place for every descriptor.
  struct Conn {
    std::vector<char> in;
    size_t have = 0;
  };
  std::vector<int> loops;
  for (int t = 0; t < std::max(threads, 1); ++t) loops.push_back(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(loops[0], EPOLL_CTL_ADD, listener, &ev);
  // Each loop keeps its own connections, by descriptor; a connection's state
  // is cleared by its loop when it closes.
  auto serve = [listener, &loops](int ep) {
    std::vector<Conn> conns(1024);
    std::vector<proxy_resp> answers;
    std::vector<iovec> iov;
    epoll_event events[64];
    size_t next_loop = 0;
    for (;;) {
      const int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0 || static_cast<size_t>(c) >= conns.size()) ::_exit(c < 0 ? 0 : 1);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(loops[next_loop++ % loops.size()], EPOLL_CTL_ADD, c, &cev);
          continue;
        }
        Conn& conn = conns[static_cast<size_t>(fd)];
        if (conn.in.empty()) conn.in.assign(256 * 1024, 0);
        const ssize_t got = ::read(fd, conn.in.data() + conn.have, conn.in.size() - conn.have);
        if (got <= 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          conn = Conn{};
          ::close(fd);
          continue;
        }
        conn.have += static_cast<size_t>(got);
        size_t used = 0;
        answers.clear();
        iov.clear();
        while (conn.have - used >= sizeof(proxy_req)) {
          proxy_req req;
          std::memcpy(&req, conn.in.data() + used, sizeof req);
          const size_t frame = sizeof req + req.payload_size;
          if (conn.have - used < frame) break;
          const uint64_t reply = reply_size(req);
          answers.push_back(answer_of(req, reply));
          iov.push_back({nullptr, sizeof(proxy_resp)});
          iov.push_back({conn.in.data() + used + sizeof req, reply});
          used += frame;
        }
        for (size_t k = 0; k < answers.size(); ++k) iov[2 * k].iov_base = &answers[k];
        if (!iov.empty()) write_all(fd, iov.data(), static_cast<int>(iov.size()));
        std::memmove(conn.in.data(), conn.in.data() + used, conn.have - used);
        conn.have -= used;
      }
    }
  };
  for (size_t t = 1; t < loops.size(); ++t) std::thread(serve, loops[t]).detach();
  serve(loops[0]);
  ::_exit(0);
}

// A thread per connection, each serving it with `serve`.
inline pid_t start_thread_server(const std::string& path, void (*serve)(int)) {
  const int listener = listen_unix(path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!zel::testing::end_with_starter(parent)) ::_exit(0);
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) ::_exit(0);
      std::thread(serve, fd).detach();
    }
  }
  ::close(listener);
  return pid;
}

// A thread per connection that blocks on its reads: the plain server for
// one frame at a time and for many connections at once.
inline pid_t start_raw_server(const std::string& path) { return start_thread_server(path, raw_serve); }

// The batching server of the strongest pair: a thread per connection that
// reads without blocking while frames come.
inline pid_t start_batching_server(const std::string& path) { return start_thread_server(path, batch_serve); }

// The streaming echo of large frames: a thread per connection.
inline pid_t start_streaming_server(const std::string& path) { return start_thread_server(path, stream_serve); }

inline int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("raw connect failed");
  return fd;
}

// The header of echo `id`: `size` bytes out, `reply` of them back.
inline proxy_req echo_request(uint64_t id, uint64_t size, uint64_t reply) {
  proxy_req req;
  std::memset(&req, 0, sizeof req);
  req.vermagic = vermagic;
  req.req_id = id;
  req.req_type = PROXY_REQ_UTILS_ECHO;
  req.req_ret_type = static_cast<uint8_t>(PROXY_REQ_RET_RESP);
  req.echo_tag = 0xff;
  req.payload_size = size;
  req.ep_id = reply;
  return req;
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
    run(count, depth, size, size, rtt_us);
  }
  // As above with `reply` bytes back (at most `size`).
  void run(size_t count, size_t depth, size_t size, size_t reply, std::vector<double>* rtt_us) {
    using Clock = std::chrono::steady_clock;
    in_.assign(size, 'r');
    // An answer's header and payload in one buffer, read by one loop.
    out_.resize(sizeof(proxy_resp) + reply);
    std::deque<Clock::time_point> sent;
    uint64_t id = 1;
    size_t received = 0;
    auto send_one = [&] {
      proxy_req req = echo_request(id++, size, reply);
      iovec iov[2] = {{&req, sizeof req}, {in_.data(), size}};
      sent.push_back(Clock::now());
      if (!write_all(fd_, iov, size == 0 ? 1 : 2)) throw std::runtime_error("raw write failed");
    };
    // Large frames go one at a time: the peer answers only whole frames.
    const size_t window = size > (1u << 20) ? 1 : depth;
    while (sent.size() < window && id <= count) send_one();
    while (received < count) {
      proxy_resp resp;
      if (!read_all(fd_, out_.data(), out_.size())) throw std::runtime_error("raw read failed");
      std::memcpy(&resp, out_.data(), sizeof resp);
      if (resp.payload_size != reply) throw std::runtime_error("raw read failed");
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

// A raw client that batches: every request it may send built into one
// buffer and written in one call, every read taking what the socket holds
// (see read_available) and settling each answer in it.
// `count` echoes of `size` bytes out and `reply` back with `depth` in flight;
// frames of up to 64 KiB. With the batching server, the strongest raw pair.
class BatchingRawClient {
 public:
  explicit BatchingRawClient(const std::string& path) : fd_(connect_unix(path)) {}
  ~BatchingRawClient() { ::close(fd_); }
  BatchingRawClient(const BatchingRawClient&) = delete;
  BatchingRawClient& operator=(const BatchingRawClient&) = delete;

  void run(size_t count, size_t depth, size_t size, size_t reply) {
    payload_.assign(size, 'b');
    std::vector<char> in(256 * 1024);
    out_.reserve(depth * (sizeof(proxy_req) + size));
    size_t have = 0, sent = 0, received = 0, flying = 0;
    const size_t frame = sizeof(proxy_resp) + reply;
    auto send_batch = [&](size_t n) {
      out_.clear();
      for (size_t i = 0; i < n; ++i) {
        const proxy_req req = echo_request(++sent, size, reply);
        const size_t at = out_.size();
        out_.resize(at + sizeof req + size);
        std::memcpy(out_.data() + at, &req, sizeof req);
        if (size > 0) std::memcpy(out_.data() + at + sizeof req, payload_.data(), size);
      }
      flying += n;
      if (!write_all(fd_, out_.data(), out_.size())) throw std::runtime_error("raw write failed");
    };
    send_batch(std::min(depth, count));
    while (received < count) {
      const ssize_t n = read_available(fd_, in.data() + have, in.size() - have);
      if (n <= 0) throw std::runtime_error("raw read failed");
      have += static_cast<size_t>(n);
      const size_t whole = have / frame;
      received += whole;
      flying -= whole;
      std::memmove(in.data(), in.data() + whole * frame, have - whole * frame);
      have -= whole * frame;
      send_batch(std::min(depth - flying, count - sent));
    }
  }

 private:
  int fd_;
  std::vector<char> payload_, out_;
};

// The streaming server's client: one frame at a time, its header and
// payload written by one thread while this one reads the echo as it comes.
class StreamingRawClient {
 public:
  explicit StreamingRawClient(const std::string& path) : fd_(connect_unix(path)) {}
  ~StreamingRawClient() { ::close(fd_); }
  StreamingRawClient(const StreamingRawClient&) = delete;
  StreamingRawClient& operator=(const StreamingRawClient&) = delete;

  // `count` echoes of `size` bytes each way, one after the other.
  void run(size_t count, size_t size) {
    in_.assign(size, 's');
    out_.resize(size);
    for (size_t i = 0; i < count; ++i) {
      proxy_req req = echo_request(i + 1, size, size);
      bool written = false;
      std::thread writer([&] {
        iovec iov[2] = {{&req, sizeof req}, {in_.data(), size}};
        written = write_all(fd_, iov, size == 0 ? 1 : 2);
      });
      proxy_resp resp;
      const bool read = read_all(fd_, &resp, sizeof resp) && resp.payload_size == size &&
                        read_all(fd_, out_.data(), size);
      if (!read) ::shutdown(fd_, SHUT_RDWR);  // the writer does not wait on a peer that is gone
      writer.join();
      if (!read || !written) throw std::runtime_error("raw streaming echo failed");
    }
  }

 private:
  int fd_;
  std::vector<char> in_, out_;
};

}  // namespace raw_echo
