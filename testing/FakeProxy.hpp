#pragma once
// A scripted stand-in for the proxy daemon, for client tests. It listens on a
// real Unix-domain socket or on a real TCP port of 127.0.0.1 (chosen by the
// system), reads whole request frames (header, payload, descriptor messages
// with their passed descriptors) and either queues them for the test to
// answer, in any order, or answers them on its reading thread through a
// handler. Plain POSIX sockets and threads only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/proxy_proto.hpp"

namespace zel::testing {

// One request frame as the proxy read it.
struct FakeFrame {
  FakeFrame() = default;
  ~FakeFrame();
  FakeFrame(FakeFrame&& other) noexcept;
  FakeFrame& operator=(FakeFrame&& other) noexcept;
  FakeFrame(const FakeFrame&) = delete;
  FakeFrame& operator=(const FakeFrame&) = delete;

  // The offset and size of descriptor message i.
  uint64_t fd_offset(size_t i) const;
  uint64_t fd_size(size_t i) const;

  size_t connection = 0;  // index of the connection it came on
  proxy_req header{};
  // The bytes after the header: the payload, or the descriptor messages back to back.
  std::vector<uint8_t> payload;
  // Passed descriptors in order, owned by the frame (closed with it).
  std::vector<int> fds;
  // How many bytes the read that delivered each descriptor returned.
  std::vector<size_t> fd_read_sizes;
};

class FakeConnection {
 public:
  FakeConnection(int fd, size_t index);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // Header and payload in one gathered write.
  bool send_response(const proxy_resp& header, const void* payload = nullptr, size_t size = 0);
  // The same, with descriptors passed alongside (Unix-domain sockets only);
  // they stay the caller's to close.
  bool send_response_with_fds(const proxy_resp& header, const void* payload, size_t size, const std::vector<int>& fds);
  // A response to the request: its id, type and echo tag, the status and the payload.
  bool respond(const proxy_req& request, uint32_t status, const void* payload = nullptr, size_t size = 0);
  // Any bytes at all, for frames split across writes or malformed ones.
  bool send_raw(const void* data, size_t size);
  // Drops the connection as a proxy that goes away would.
  void close();

  size_t index() const { return index_; }
  // True once the client closed its end (the reader saw the end of the stream).
  bool closed_by_peer() const { return peer_closed_.load(); }
  bool wait_closed_by_peer(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  friend class FakeProxy;
  void mark_peer_closed();

  int fd_;
  size_t index_;
  std::mutex write_mutex_;
  std::atomic<bool> peer_closed_{false};
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::thread reader_;
};

class FakeProxy {
 public:
  enum class Transport { Unix, Tcp };
  // Runs on the connection's reading thread; may answer through the connection.
  using Handler = std::function<void(FakeConnection&, FakeFrame&)>;

  static std::unique_ptr<FakeProxy> listen_unix(const std::filesystem::path& path);
  // Port 0: one the system picks.
  static std::unique_ptr<FakeProxy> listen_tcp(uint16_t port = 0);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  Transport transport() const { return transport_; }
  // The socket path, or "127.0.0.1:<port>".
  std::string address() const;
  // 0 for a Unix-domain socket, 1 for TCP, as the client's connection record counts them.
  int32_t socket_type() const { return transport_ == Transport::Unix ? 0 : 1; }

  // With a handler set, frames are answered on the reading thread; without
  // one they are queued for next_frame.
  void set_handler(Handler handler);
  std::optional<FakeFrame> next_frame(std::chrono::milliseconds timeout);
  size_t queued_frames();

  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout);
  size_t connection_count();
  std::shared_ptr<FakeConnection> connection(size_t index);
  void close_connections();

  // Payload bytes read from all connections so far (descriptor messages included).
  uint64_t payload_bytes_received() const { return payload_bytes_.load(); }

  static proxy_resp response_for(const proxy_req& request, uint32_t status, uint64_t payload_size);
  // Answers every request with status 0 and its own payload.
  static Handler echo_handler();

  // Largest payload the fake reads; a bigger one ends the connection.
  static constexpr uint64_t kMaxPayload = uint64_t{1} << 30;

 private:
  FakeProxy(Transport transport, int listen_fd, std::filesystem::path path, uint16_t port);
  void accept_loop();
  void read_loop(std::shared_ptr<FakeConnection> connection);
  bool read_frame(FakeConnection& connection, FakeFrame& frame);

  Transport transport_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path path_;
  uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> payload_bytes_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  std::deque<FakeFrame> frames_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  std::thread acceptor_;
};

}  // namespace zel::testing
