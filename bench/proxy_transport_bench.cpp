// The daemon's transport through the real tensorgate with the simulated
// client, beside a raw socket baseline that speaks the same frames in the
// same run: loopback round trips (p50, p99) and intake bandwidth for 1, 16
// and 64 MiB payloads, over the Unix socket and TCP.
//
//   proxy_transport_bench [path to tensorgate]
// (default: $TENSORGATE_BINARY, else ../proxy/tensorgate beside this program)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "RawProxyClient.hpp"

namespace {

using namespace tgtest;
using Micros = std::chrono::duration<double, std::micro>;

// Reads frames and answers each loopback with its own payload, nothing else:
// the least any server of this protocol must do.
class RawServer {
 public:
  // Both sockets are listening before the acceptor threads start, so a client may connect as soon
  // as the constructor returns; until it is accepted it waits in the backlog.
  explicit RawServer(const std::string& socket_path) {
    unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(ua.sun_path, socket_path.c_str(), sizeof(ua.sun_path) - 1);
    ::bind(unix_fd_, reinterpret_cast<sockaddr*>(&ua), sizeof(ua));
    ::listen(unix_fd_, 16);
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The TCP port was left at zero, so bind picks a free one and getsockname writes it back into
    // the same struct, from which port_ is taken.
    socklen_t len = sizeof(ta);
    ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&ta), sizeof(ta));
    ::listen(tcp_fd_, 16);
    ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&ta), &len);
    port_ = ntohs(ta.sin_port);
    for (int fd : {unix_fd_, tcp_fd_}) acceptors_.emplace_back([this, fd] { accept_loop(fd); });
  }
  // The order matters: shutdown wakes the threads blocked in accept4, and the listeners are closed
  // only after those threads are joined, so no descriptor number can be reused under them.
  ~RawServer() {
    stop_ = true;
    ::shutdown(unix_fd_, SHUT_RDWR);
    ::shutdown(tcp_fd_, SHUT_RDWR);
    for (auto& t : acceptors_) t.join();
    ::close(unix_fd_);
    ::close(tcp_fd_);
    // With the acceptors gone nothing appends to servers_ any more, so no lock is needed. Each of
    // these threads runs until a read or send on its connection fails, so the clients must have
    // hung up for this to finish.
    for (auto& t : servers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop(int listener) {
    while (!stop_) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Stops small frames from being held back on TCP, which would distort the round trips. Unix
      // connections pass through here too; the option means nothing to them and the result is
      // ignored.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // Both acceptor threads append to the same vector.
      std::lock_guard<std::mutex> lock(mutex_);
      servers_.emplace_back([fd] { serve(fd); });
    }
  }
  static void serve(int fd) {
    RawClient c(fd);
    std::vector<uint8_t> payload;
    // read_exact takes a deadline; a day is as good as none for a bench, so an idle connection
    // stays open.
    const auto forever = Clock::now() + std::chrono::hours(24);
    for (;;) {
      proxy_req req;
      if (!c.read_exact(&req, sizeof(req), forever)) return;
      // The vector lives across frames, so repeated frames of one size reuse its memory instead of
      // allocating each time.
      payload.resize(req.payload_size);
      if (!payload.empty() && !c.read_exact(payload.data(), payload.size(), forever)) return;
      // Other requests are read in full and dropped unanswered, which is what intake_bandwidth
      // relies on.
      if (req.req_type != PROXY_REQ_LOOPBACK) continue;
      proxy_resp resp{};
      resp.resp_id = req.req_id;
      resp.payload_size = payload.size();
      if (!c.send_all(&resp, sizeof(resp)) || (!payload.empty() && !c.send_all(payload.data(), payload.size())))
        return;
    }
  }

  int unix_fd_ = -1, tcp_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> acceptors_;
  std::mutex mutex_;
  std::vector<std::thread> servers_;
};

struct Endpoint {
  std::string socket_path;
  uint16_t port;
  RawClient connect(bool tcp) const {
    return tcp ? RawClient::connect_tcp(port) : RawClient::connect_unix(socket_path);
  }
};

struct Latency {
  double p50 = 0, p99 = 0;
};

// All requests go one at a time over a single connection, so this is latency without queueing. A
// failed send or a missing answer gives zeros for both percentiles.
Latency loopback_round_trips(const Endpoint& e, bool tcp, int count) {
  RawClient c = e.connect(tcp);
  std::vector<double> samples;
  samples.reserve(count);
  for (int i = 0; i < count + 200; ++i) {
    const auto start = Clock::now();
    if (!c.send_request(make_request(i + 1, PROXY_REQ_LOOPBACK)) || !c.read_response(10s)) return {};
    if (i >= 200) samples.push_back(Micros(Clock::now() - start).count());  // the first ones warm up
  }
  std::sort(samples.begin(), samples.end());
  // Indexes into the sorted samples: 5000 of them give elements 2500 and 4950. The count must be
  // at least 1, or there is nothing to index.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// MiB/s taken in: frames nobody answers, then one loopback whose answer
// proves that everything before it was read.
double intake_bandwidth(const Endpoint& e, bool tcp, size_t payload_mib) {
  const size_t size = payload_mib << 20;
  // Keeps a round at 256 MiB for the sizes in use: 256 frames of 1 MiB, 16 of 16 MiB or 4 of 64
  // MiB. Larger payloads would still send 4 frames.
  const size_t frames = std::max<size_t>(4, 256 / payload_mib);
  const std::vector<uint8_t> payload(size, 0xa5);
  RawClient c = e.connect(tcp);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (size_t i = 0; i < frames; ++i)
      if (!c.send_request(make_request(i + 1, PROXY_REQ_EP_LIST, size), payload)) return 0;
    // The clock stops only after this answer, so bytes still sitting in socket buffers do not
    // count as taken in.
    if (!c.send_request(make_request(9999, PROXY_REQ_LOOPBACK)) || !c.read_response(120s)) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The best of three rounds is kept, which damps noise from other load; a failure in any round
    // discards the earlier ones and returns 0.
    best = std::max(best, static_cast<double>(frames * payload_mib) / seconds);
  }
  return best;
}

std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return argv[1];
  if (const char* env = std::getenv("TENSORGATE_BINARY")) return env;
  // Two parent steps lead from the program file to the folder above its own: /b/bench/x gives
  // /b/proxy/tensorgate. Symbolic links are resolved first.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy" / "tensorgate";
}

}  // namespace

int main(int argc, char** argv) {
  const auto binary = find_daemon(argc, argv);
  if (!std::filesystem::exists(binary)) {
    std::fprintf(stderr, "tensorgate not found at %s (give its path as the argument)\n", binary.c_str());
    return 1;
  }
  // mkdtemp replaces the XXXXXX in place, so the string must be writable and dir can be built only
  // afterwards.
  std::string dir_template = (std::filesystem::temp_directory_path() / "proxy-transport-bench-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  // Removes the folder when the bench ends without removing it.
  zel::testing::OrphanReaper dir_reaper(0, dir.string());

  int status = 0;
  {
    // The inner scope ends the daemon's lifetime before the folder it was given is removed below.
    DaemonProcess daemon(binary, dir, "WARNING");
    if (!daemon.start()) {
      std::fprintf(stderr, "tensorgate did not start:\n%s\n", daemon.log().c_str());
      status = 1;
    } else {
      // Constructed before raw_end, because its TCP port is known only once it is bound.
      RawServer raw((dir / "raw.sock").string());
      const Endpoint daemon_end{daemon.socket_path(), daemon.tcp_port()};
      const Endpoint raw_end{(dir / "raw.sock").string(), raw.port()};

      std::printf("tensorgate with the simulated client manager (no client library) against a raw socket\n"
                  "server in this process; ratio: tensorgate over raw (time: rtt, rate: intake)\n");
      std::printf("%-6s %-22s %12s %12s %8s\n", "link", "measure", "tensorgate", "raw socket", "ratio");
      // For each measure the daemon and the raw server run back to back on the same link, so both
      // see similar machine load.
      for (bool tcp : {false, true}) {
        const char* link = tcp ? "tcp" : "unix";
        const Latency d = loopback_round_trips(daemon_end, tcp, 5000);
        const Latency r = loopback_round_trips(raw_end, tcp, 5000);
        std::printf("%-6s %-22s %10.1fus %10.1fus %8.2f\n", link, "loopback rtt p50", d.p50, r.p50, d.p50 / r.p50);
        std::printf("%-6s %-22s %10.1fus %10.1fus %8.2f\n", link, "loopback rtt p99", d.p99, r.p99, d.p99 / r.p99);
        for (size_t mib : {1, 16, 64}) {
          const double db = intake_bandwidth(daemon_end, tcp, mib);
          const double rb = intake_bandwidth(raw_end, tcp, mib);
          const std::string what = "intake " + std::to_string(mib) + " MiB frames";
          // This ratio compares rates, so above 1 favours tensorgate, while in the round-trip rows
          // above 1 means it is slower. A failed raw run has rate 0 and prints 0 instead of
          // dividing by it.
          std::printf("%-6s %-22s %8.0fMiB/s %8.0fMiB/s %8.2f\n", link, what.c_str(), db, rb, rb > 0 ? db / rb : 0);
        }
      }
    }
    if (daemon.stop() != 0) std::fprintf(stderr, "tensorgate did not stop cleanly\n");
  }
  // From here the bench removes the folder itself, so the reaper is called off first.
  dir_reaper.disarm();
  std::filesystem::remove_all(dir);
  return status;
}
