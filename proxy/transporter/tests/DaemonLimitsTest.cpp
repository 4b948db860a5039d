// The real tensorgate with the normal client, attacked over plain sockets by
// clients that try to make it hold too much: announced payloads that never
// come, sparse and shrinking shared memory, thousands of registrations, an
// accept flood, a client that never reads its answers, idle partial frames
// and a flood of bad requests. Each test lowers the bound it proves through
// the configuration, and checks that the daemon lives and serves others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "NobodyChild.hpp"
#include "RawProxyClient.hpp"
#include "ResidentMemory.hpp"
#include "TempDir.hpp"

namespace {

// An IPv4 address of this host other than loopback; empty when it has none.
std::string own_non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (const ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tgtest::make_request;
using tgtest::RawClient;

constexpr uint32_t kShmRefused = 250;
constexpr uint16_t kUnknownCode = 4000;

using zel::testing::rss_kib;

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

int make_memfd(uint64_t size) {
  const int fd = ::memfd_create("limits", MFD_CLOEXEC);
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one registration of `size` bytes of `fd`.
bool send_registration(RawClient& c, uint64_t req_id, int fd, uint64_t size) {
  proxy_req req = make_request(req_id, PROXY_REQ_CLIENT_REGSHM, 16, 1);
  req.ep_id = size;
  return c.send_request(req) && c.send_record({fd}, 0, size);
}

// The status of a registration, or -1 without an answer.
int64_t register_fd(RawClient& c, uint64_t req_id, int fd, uint64_t size, uint32_t* buf_id = nullptr) {
  if (!send_registration(c, req_id, fd, size)) return -1;
  auto r = c.read_response(20s);
  if (!r) return -1;
  if (buf_id != nullptr) *buf_id = r->header.args.shm.buf_id;
  return r->header.status;
}

int64_t unregister(RawClient& c, uint64_t req_id, uint32_t buf_id) {
  proxy_req req = make_request(req_id, PROXY_REQ_CLIENT_UNREGSHM);
  req.ep_id = buf_id;
  if (!c.send_request(req)) return -1;
  auto r = c.read_response(20s);
  return r ? static_cast<int64_t>(r->header.status) : -1;
}

bool echo(RawClient& c, uint64_t req_id, size_t size, std::chrono::milliseconds timeout = 20s) {
  const auto bytes = tgtest::pattern(size, static_cast<uint8_t>(req_id));
  if (!c.send_request(make_request(req_id, PROXY_REQ_UTILS_ECHO, size), bytes)) return false;
  auto r = c.read_response(timeout);
  return r && r->header.resp_id == req_id && r->header.status == 0 && r->payload == bytes;
}

using tgtest::Nobody;
using tgtest::signal_ready;
using tgtest::wait_release;

class DaemonLimitsTest : public ::testing::Test {
 protected:
  // Starts the normal daemon with the given lines added to its proxy section.
  void start(const std::string& extra = "") {
    // World-accessible, so that a peer that dropped to another user connects.
    fs::permissions(dir.path(), fs::perms(0755));
    daemon.mock_client = false;
    daemon.extra_proxy_config = extra;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    fs::permissions(daemon.socket_path(), fs::perms(0777));
  }

  RawClient unix_client() { return RawClient::connect_unix(daemon.socket_path()); }

  void expect_serving() {
    RawClient c = unix_client();
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(echo(c, 77, 4096)) << daemon.log();
    EXPECT_FALSE(daemon.exited());
  }

  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon{TENSORGATE_BINARY, dir.path()};
};

// Three connections announce 2 GiB payloads, send 1 MiB of each and go
// silent: the daemon holds what arrived, not what was announced.
TEST_F(DaemonLimitsTest, AnnouncedPayloadsCostOnlyWhatArrives) {
  start();
  const long before = rss_kib(daemon.pid());
  std::vector<RawClient> silent;
  const auto first_mib = tgtest::pattern(1 << 20);
  for (int i = 0; i < 3; ++i) {
    silent.push_back(RawClient::connect_tcp(daemon.tcp_port()));
    ASSERT_TRUE(silent.back().connected());
    ASSERT_TRUE(silent.back().send_request(make_request(10 + i, PROXY_REQ_UTILS_ECHO, uint64_t{1} << 31), first_mib));
  }
  expect_serving();
  const long after = rss_kib(daemon.pid());
  std::printf("resident before %ld KiB, after %ld KiB\n", before, after);
  EXPECT_LT(after - before, 64 * 1024);
  for (auto& c : silent) EXPECT_TRUE(c.stays_silent(0ms));
}

// The payload budgets: a frame above the one of a connection ends that
// connection at its header; bytes that would pass the total end the
// connection whose bytes they are, and the others go on.
TEST_F(DaemonLimitsTest, PayloadBudgetsEndOnlyTheOffendingConnection) {
  start("  payload_budget_per_connection: 2097152\n  payload_budget_total: 3145728\n");
  RawClient too_big = unix_client();
  ASSERT_TRUE(too_big.send_request(make_request(1, PROXY_REQ_UTILS_ECHO, (2 << 20) + 1)));
  EXPECT_TRUE(too_big.wait_closed(20s));

  const auto payload = tgtest::pattern(2 << 20);
  const size_t part = (3 << 20) / 2;
  RawClient first = unix_client();
  ASSERT_TRUE(first.send_request(make_request(2, PROXY_REQ_UTILS_ECHO, payload.size())));
  ASSERT_TRUE(first.send_all(payload.data(), part));
  expect_serving();
  RawClient second = unix_client();
  ASSERT_TRUE(second.send_request(make_request(3, PROXY_REQ_UTILS_ECHO, payload.size())));
  // The daemon may close before it read everything.
  (void)second.send_all(payload.data(), part);
  EXPECT_TRUE(second.wait_closed(20s));

  ASSERT_TRUE(first.send_all(payload.data() + part, payload.size() - part));
  auto r = first.read_response(20s);
  ASSERT_TRUE(r) << daemon.log();
  EXPECT_EQ(r->payload, payload);
  expect_serving();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("above the limit of 2097152"), std::string::npos) << log;
  EXPECT_NE(log.find("would pass their budget of 3145728"), std::string::npos) << log;
  EXPECT_NE(log.find("peer uid="), std::string::npos) << log;
}

// An unprivileged client registers a 2 GiB memfd that it only truncated.
TEST_F(DaemonLimitsTest, ASparseRegistrationCostsNoMemory) {
  start();
  const long before = rss_kib(daemon.pid());
  const std::string path = daemon.socket_path();
  Nobody child = Nobody::start([&](int ready, int release) {
    RawClient c = RawClient::connect_unix(path);
    const int fd = make_memfd(uint64_t{2} << 30);
    if (!c.connected() || fd < 0) return 1;
    if (register_fd(c, 1, fd, uint64_t{2} << 30) != 0) return 2;
    signal_ready(ready);
    wait_release(release);
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  const long after = rss_kib(daemon.pid());
  EXPECT_EQ(child.finish(), 0);
  std::printf("resident before %ld KiB, after %ld KiB\n", before, after);
  EXPECT_LT(after - before, 32 * 1024);
  expect_serving();
}

// A client shrinks its memfd before, during and after registration: the
// daemon never faults; a registration of a region the file does not hold
// answers 250.
TEST_F(DaemonLimitsTest, AShrinkingMemfdNeverKillsTheDaemon) {
  start();
  const std::string path = daemon.socket_path();
  constexpr uint64_t kSize = 1 << 20;
  Nobody child = Nobody::start([&](int, int) {
    RawClient c = RawClient::connect_unix(path);
    if (!c.connected()) return 1;
    // Before: the file no longer holds the region.
    const int before = make_memfd(kSize);
    if (::ftruncate(before, 0) != 0 || register_fd(c, 1, before, kSize) != kShmRefused) return 2;

    // During: the file shrinks and grows again while registrations run.
    const int during = make_memfd(kSize);
    std::atomic<bool> stop{false};
    std::thread shrinker([&] {
      while (!stop.load()) {
        (void)::ftruncate(during, 4096);
        (void)::ftruncate(during, kSize);
      }
    });
    int result = 0;
    for (uint64_t i = 0; i < 200 && result == 0; ++i) {
      uint32_t id = 0;
      const int64_t status = register_fd(c, 100 + i, during, kSize, &id);
      if (status == 0) {
        if (unregister(c, 1000 + i, id) != 0) result = 3;
      } else if (status != kShmRefused) {
        result = 4;
      }
    }
    stop = true;
    shrinker.join();
    if (result != 0) return result;

    // After: registered, then shrunk to nothing, then released.
    const int after = make_memfd(kSize);
    uint32_t id = 0;
    if (register_fd(c, 2, after, kSize, &id) != 0) return 5;
    if (::ftruncate(after, 0) != 0) return 6;
    if (!echo(c, 3, 64)) return 7;
    if (unregister(c, 4, id) != 0) return 8;
    return 0;
  });
  EXPECT_EQ(child.finish(), 0) << daemon.log();
  expect_serving();
}

// 600 unprivileged connections each try 128 one-page registrations; the
// total is lowered to 1000: exactly that many are held, the rest answer
// 250, the daemon serves on, and a slot frees when its client goes.
TEST_F(DaemonLimitsTest, RegistrationsAreBoundedPerClientAndInTotal) {
  // Every connection is the one peer's: its share is lifted for this test.
  start("  shm_buffers_total: 1000\n  max_connections_per_peer: 1024\n");
  const std::string path = daemon.socket_path();
  Nobody child = Nobody::start([&](int ready, int release) {
    const int fd = make_memfd(4096);
    if (fd < 0) return 1;
    std::vector<RawClient> clients;
    uint64_t held = 0;
    for (int i = 0; i < 600; ++i) {
      clients.push_back(RawClient::connect_unix(path));
      RawClient& c = clients.back();
      if (!c.connected()) return 2;
      for (uint64_t k = 0; k < 128; ++k)
        if (!send_registration(c, k, fd, 4096)) return 3;
      uint64_t here = 0;
      for (uint64_t k = 0; k < 128; ++k) {
        auto r = c.read_response(60s);
        if (!r) return 4;
        if (r->header.status == 0)
          ++here;
        else if (r->header.status != kShmRefused)
          return 5;
      }
      if (here > 128) return 6;
      held += here;
    }
    if (held != 1000) return 7;
    signal_ready(ready);
    wait_release(release);
    return 0;
  });
  ASSERT_TRUE(child.wait_ready()) << daemon.log();
  expect_serving();
  EXPECT_EQ(child.finish(), 0) << daemon.log();

  // Once the clients are gone their slots come back.
  const int fd = make_memfd(4096);
  RawClient c = unix_client();
  int64_t status = -1;
  for (int attempt = 0; attempt < 400 && status != 0; ++attempt) {
    status = register_fd(c, 1, fd, 4096);
    if (status != 0) std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  EXPECT_EQ(status, 0) << daemon.log();
  EXPECT_NE(daemon.log().find("reached the limit of 1000 buffers of all clients"), std::string::npos);
}

// An unprivileged flood of connections beside an established client: past
// the limit connections are closed at once, the daemon's descriptors stay
// bounded, and the established client is answered.
TEST_F(DaemonLimitsTest, AnAcceptFloodIsBoundedAndOthersAreServed) {
  // No places kept for root: the whole limit is what the flood meets.
  start("  max_connections: 50\n  privileged_connection_reserve: 0\n");
  RawClient established = unix_client();
  ASSERT_TRUE(echo(established, 1, 4096));
  const size_t base = open_descriptors(daemon.pid());
  const std::string path = daemon.socket_path();
  Nobody child = Nobody::start([&](int ready, int release) {
    std::vector<RawClient> flood;
    for (int i = 0; i < 400; ++i) flood.push_back(RawClient::connect_unix(path));
    // Wait until the daemon has closed all it will not serve.
    const auto deadline = tgtest::Clock::now() + 60s;
    size_t closed = 0;
    std::vector<bool> seen(flood.size(), false);
    while (closed < 400 - 49 && tgtest::Clock::now() < deadline) {
      for (size_t i = 0; i < flood.size(); ++i) {
        if (seen[i] || !flood[i].connected()) continue;
        pollfd p{flood[i].fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          char byte;
          if (::recv(flood[i].fd(), &byte, 1, MSG_DONTWAIT) <= 0) {
            seen[i] = true;
            ++closed;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    if (closed < 400 - 49) return 1;
    signal_ready(ready);
    wait_release(release);
    return 0;
  });
  ASSERT_TRUE(child.wait_ready()) << daemon.log();
  EXPECT_TRUE(echo(established, 2, 4096));
  EXPECT_LE(open_descriptors(daemon.pid()), base + 50);
  EXPECT_EQ(child.finish(), 0);
  // Freed places are served again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    RawClient c = unix_client();
    if (c.connected() && echo(c, 3, 64, 2s)) break;
    std::this_thread::sleep_for(50ms);
  }
  expect_serving();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("connection limit of 50 reached"), std::string::npos) << log;
  EXPECT_NE(log.find("peer uid=65534"), std::string::npos);
}

// While another user's processes flood the socket with connections that
// they close again at once, an established client's echoes are answered
// between the accepts: the loop takes a bounded number per pass.
TEST_F(DaemonLimitsTest, AnAcceptFloodDoesNotStallEstablishedClients) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start("  max_connections: 50\n");
  RawClient established = unix_client();
  ASSERT_TRUE(echo(established, 1, 4096));
  const std::string path = daemon.socket_path();
  // The flood goes on until released (and ends by itself after 60 s).
  Nobody child = Nobody::start([&](int ready, int release) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 6; ++t)
      flooders.emplace_back([&] {
        const auto deadline = tgtest::Clock::now() + 60s;
        while (!stop.load() && tgtest::Clock::now() < deadline) RawClient::connect_unix(path).close();
      });
    std::this_thread::sleep_for(200ms);  // the flood is under way
    signal_ready(ready);
    wait_release(release);
    stop.store(true);
    for (auto& f : flooders) f.join();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready()) << daemon.log();
  std::chrono::milliseconds worst{0};
  for (uint64_t i = 0; i < 20; ++i) {
    const auto sent = tgtest::Clock::now();
    ASSERT_TRUE(echo(established, 10 + i, 4096, 60s));
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(tgtest::Clock::now() - sent));
  }
  EXPECT_EQ(child.finish(), 0);
  std::printf("worst echo during the flood: %lld ms\n", static_cast<long long>(worst.count()));
  // A generous bound: without it, each echo waits for the flood to end.
  EXPECT_LT(worst, 10s);
  expect_serving();
}

// One peer holding idle connections takes no more than its share, and the
// places kept for root stay free: root's clients are served throughout.
// Every address of this host is one peer: a user may bind any of them.
TEST_F(DaemonLimitsTest, OnePeerCannotTakeEveryConnection) {
  start("  max_connections: 40\n  max_connections_per_peer: 20\n  privileged_connection_reserve: 8\n");
  const std::string path = daemon.socket_path();
  const uint16_t port = daemon.tcp_port();
  // How many of 40 connections of the peer are served.
  auto served_of = [](std::vector<RawClient>& held) {
    int served = 0;
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].connected() && echo(held[i], 500 + i, 16, 20s)) ++served;
    return served;
  };
  struct Row {
    const char* what;
    bool other_user;  // on the Unix socket as nobody; else TCP
    bool many_sources;  // each TCP connection from another 127.0.0.0/8 address
    bool own_address;   // every other one from the host's own address instead
  };
  const Row rows[] = {{"another user on the Unix socket", true, false, false},
                      {"one TCP address", false, false, false},
                      {"one user binding many loopback addresses", false, true, false},
                      {"one user binding loopback and the host's own address", false, true, true}};
  const std::string own = own_non_loopback_address();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.other_user && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s needs root\n", row.what);
      continue;
    }
    if (row.own_address && own.empty()) {
      std::printf("[ SKIPPED  ] %s: the host has no IPv4 address besides loopback\n", row.what);
      continue;
    }
    Nobody holder;
    std::vector<RawClient> tcp_held;
    if (row.other_user) {
      holder = Nobody::start([&](int ready, int release) {
        std::vector<RawClient> held;
        for (int i = 0; i < 40; ++i) held.push_back(RawClient::connect_unix(path));
        const int served = served_of(held);
        if (served != 20) return 10 + served;
        signal_ready(ready);
        wait_release(release);
        return 0;
      });
      ASSERT_TRUE(holder.wait_ready()) << daemon.log();
    } else {
      // The previous row's connections end on the daemon's loops a little
      // after their peer has gone; until then they still count against the
      // total, so fewer than 20 may be served: try again, never more than 20.
      int served = 0;
      bool again = false;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      do {
        tcp_held.clear();
        if (std::exchange(again, true)) std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 40; ++i) {
          const std::string from = row.own_address && i % 2 == 1 ? own : "127.0.1." + std::to_string(i + 1);
          tcp_held.push_back(RawClient::connect_tcp(port, "127.0.0.1", row.many_sources ? from.c_str() : nullptr));
        }
        served = served_of(tcp_held);
        ASSERT_LE(served, 20);
      } while (served < 20 && std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(served, 20);
    }
    // Root's clients on the Unix socket: every one is served.
    std::vector<RawClient> root;
    for (uint64_t i = 0; i < 5; ++i) {
      root.push_back(unix_client());
      ASSERT_TRUE(root.back().connected());
      EXPECT_TRUE(echo(root.back(), 900 + i, 64)) << daemon.log();
    }
    if (row.other_user) {
      EXPECT_EQ(holder.finish(), 0) << "exit 10 + n: n of its connections were served";
    } else if (::geteuid() == 0) {
      // TCP holds its share only: another user still gets in on the Unix socket.
      Nobody other = Nobody::start([&](int, int) {
        RawClient c = RawClient::connect_unix(path);
        return c.connected() && echo(c, 950, 64, 20s) ? 0 : 1;
      });
      EXPECT_EQ(other.finish(), 0) << daemon.log();
    }
  }
  expect_serving();
  EXPECT_NE(daemon.log().find("per-peer connection limit of 20 reached"), std::string::npos) << daemon.log();
}

// A client sends up to 2,048 echoes of 1 MiB and never reads: the daemon
// stops reading it once 4 MiB of answers wait, instead of queueing them all.
TEST_F(DaemonLimitsTest, AClientThatNeverReadsIsNotRead) {
  start("  answer_queue_bytes_per_connection: 4194304\n");
  const long before = rss_kib(daemon.pid());
  RawClient greedy = unix_client();
  ASSERT_TRUE(greedy.connected());
  const auto payload = tgtest::pattern(1 << 20);
  std::vector<uint8_t> frame(sizeof(proxy_req) + payload.size());
  int sent = 0;
  for (; sent < 2048; ++sent) {
    const proxy_req req = make_request(sent + 1, PROXY_REQ_UTILS_ECHO, payload.size());
    std::memcpy(frame.data(), &req, sizeof(req));
    std::memcpy(frame.data() + sizeof(req), payload.data(), payload.size());
    size_t at = 0;
    while (at < frame.size()) {
      const ssize_t n = ::send(greedy.fd(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      // No room for a while: the daemon has stopped reading.
      pollfd p{greedy.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
    }
    if (at < frame.size()) break;
  }
  std::printf("sent %d of 2048 before the daemon stopped reading\n", sent);
  EXPECT_LT(sent, 2048);
  expect_serving();
  const long after = rss_kib(daemon.pid());
  std::printf("resident before %ld KiB, after %ld KiB\n", before, after);
  EXPECT_LT(after - before, 96 * 1024);
  EXPECT_NE(daemon.log().find("its requests wait until it reads"), std::string::npos);
  // The answers that were queued are whole and in order.
  for (int i = 1; i <= 4; ++i) {
    auto r = greedy.read_response(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.resp_id, static_cast<uint64_t>(i));
    EXPECT_EQ(r->payload, payload);
  }
}

// Partial frames left idle past the time-out end their connection; a
// connection idle between frames is not touched.
TEST_F(DaemonLimitsTest, IdlePartialFramesTimeOut) {
  start("  partial_frame_timeout_ms: 300\n");
  RawClient idle = unix_client();
  ASSERT_TRUE(echo(idle, 1, 64));
  struct Case {
    const char* what;
    size_t header_bytes;
    size_t payload_bytes;
  };
  const Case cases[] = {
      {"part of a header", 10, 0},
      {"a header announcing 1 MiB and 100 bytes of it", sizeof(proxy_req), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient stalled = RawClient::connect_tcp(daemon.tcp_port());
    const proxy_req req = make_request(2, PROXY_REQ_UTILS_ECHO, 1 << 20);
    ASSERT_TRUE(stalled.send_all(&req, c.header_bytes));
    const auto bytes = tgtest::pattern(c.payload_bytes);
    if (!bytes.empty()) {
      ASSERT_TRUE(stalled.send_all(bytes.data(), bytes.size()));
    }
    EXPECT_TRUE(stalled.wait_closed(30s)) << daemon.log();
  }
  EXPECT_TRUE(echo(idle, 3, 64));
  EXPECT_NE(daemon.log().find("made no progress"), std::string::npos);
}

// Four clients flood the daemon with unknown request codes beside a client
// whose echoes are timed: the lines about them are rate-limited and the
// number held back is reported.
TEST_F(DaemonLimitsTest, BadRequestFloodsAreLoggedAtALimitedRate) {
  start("  log_lines_per_connection_per_second: 5\n");
  constexpr int kFlooders = 4;
  constexpr int kEach = 5000;
  const auto start_time = tgtest::Clock::now();
  std::atomic<int> flooders_done{0};
  std::vector<std::thread> flooders;
  std::atomic<int> failures{0};
  for (int f = 0; f < kFlooders; ++f)
    flooders.emplace_back([&, f] {
      RawClient c = unix_client();
      std::vector<uint8_t> burst;
      for (int i = 0; i < kEach; ++i) {
        const proxy_req req = make_request(i, kUnknownCode);
        const auto* p = reinterpret_cast<const uint8_t*>(&req);
        burst.insert(burst.end(), p, p + sizeof(req));
      }
      // Every request is handled before the echo that follows them.
      if (!c.send_all(burst.data(), burst.size()) || !echo(c, 900000 + f, 64, 60s)) ++failures;
      ++flooders_done;
    });
  RawClient timed = unix_client();
  std::vector<double> micros;
  for (uint64_t i = 0; flooders_done.load() < kFlooders || i < 50; ++i) {
    const auto t0 = tgtest::Clock::now();
    ASSERT_TRUE(echo(timed, 100 + i, 256));
    micros.push_back(std::chrono::duration<double, std::micro>(tgtest::Clock::now() - t0).count());
  }
  for (auto& t : flooders) t.join();
  const double seconds = std::chrono::duration<double>(tgtest::Clock::now() - start_time).count();
  EXPECT_EQ(failures.load(), 0);
  std::sort(micros.begin(), micros.end());
  std::printf("echo p50 %.1f us over %zu echoes beside %d x %d unknown requests in %.2f s\n",
              micros[micros.size() / 2], micros.size(), kFlooders, kEach, seconds);

  expect_serving();
  // The count held back is logged with the next line or when the client goes.
  std::string log;
  for (int attempt = 0; attempt < 200; ++attempt) {
    log = daemon.log();
    if (log.find("lines about this client were suppressed") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  const size_t lines = count_of(log, "is not implemented");
  std::printf("%zu lines about %d unknown requests\n", lines, kFlooders * kEach);
  EXPECT_LE(lines, static_cast<size_t>(kFlooders * 5 * (seconds + 2)));
  EXPECT_NE(log.find("lines about this client were suppressed"), std::string::npos) << log;
}

}  // namespace
