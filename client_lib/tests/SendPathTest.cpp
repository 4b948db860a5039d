// The send and receive mechanics under load, against the scripted fake proxy
// over both transports: callers that write their own requests from many
// threads, a socket that fills because the peer stops reading, responses
// split or joined anywhere in the stream, and a connection that ends while
// requests wait behind a full socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "SessionFixture.hpp"
#include "payload/ZelVectorPayload.hpp"

namespace zel::client_test {
namespace {

using tvx::wox::client_lib::transporter::ZelRawPayload;
using tvx::wox::client_lib::transporter::ZelVectorPayload;

// Holds the fake's reading thread inside its handler until released: the
// client's socket fills while it waits.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SendPathTest : public FakeProxySessionTest {
 protected:
  void TearDown() override {
    // The fake's reader must not stay held while the fixture closes it.
    if (gate) gate->open();
    FakeProxySessionTest::TearDown();
  }

  std::shared_ptr<Gate> gate;
};

TEST_P(SendPathTest, ManyThreadsOneSessionAnswersInReverseOrder) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kRounds = 20;
  constexpr uint32_t kWindow = 4;
  auto session = client->session();

  // Answers whatever has arrived, last first, and checks that every
  // thread's requests arrive in the order it sent them.
  std::atomic<bool> order_kept{true};
  std::atomic<bool> done{false};
  std::thread responder([&] {
    std::map<uint32_t, int64_t> last_index;
    while (!done.load()) {
      auto first = proxy->next_frame(50ms);
      if (!first) continue;
      std::vector<FakeFrame> batch;
      batch.push_back(std::move(*first));
      while (auto more = proxy->next_frame(5ms)) batch.push_back(std::move(*more));
      for (const auto& frame : batch) {
        const auto [thread, index] = tag_of(frame);
        auto it = last_index.try_emplace(thread, -1).first;
        if (static_cast<int64_t>(index) <= it->second) order_kept = false;
        it->second = index;
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        conn->respond(it->header, 0, it->payload.data(), it->payload.size());
    }
  });

  std::vector<std::future<int>> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (uint32_t round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Tagged>> window;
        for (uint32_t w = 0; w < kWindow; ++w) {
          window.push_back(std::make_unique<Tagged>(t, round * kWindow + w, 64 + 16 * w));
          if (session->send_request_async(window.back()->request) != ZT_SUCCESS) ++wrong;
        }
        for (auto& tagged : window) {
          if (session->wait_for_response(tagged->request, kWaitMs) != ZT_SUCCESS || tagged->out != tagged->in)
            ++wrong;
        }
      }
      return wrong;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
  done = true;
  responder.join();
  EXPECT_TRUE(order_kept.load());
  EXPECT_EQ(session->pending_request_count(), 0u);
}

TEST_P(SendPathTest, SocketThatFillsTakesRequestsFromSeveralThreadsInOrder) {
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 6;
  constexpr size_t kSize = 512 * 1024;  // 12 MiB in all: far more than the socket buffers hold
  gate = std::make_shared<Gate>();
  std::mutex seen_mutex;
  std::map<uint32_t, std::vector<uint32_t>> seen;
  auto held = gate;
  proxy->set_handler([&, held](zel::testing::FakeConnection& c, FakeFrame& frame) {
    held->wait();
    const auto [thread, index] = tag_of(frame);
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen[thread].push_back(index);
    }
    c.respond(frame.header, 0, frame.payload.data(), frame.payload.size());
  });

  auto session = client->session();
  std::vector<std::vector<std::unique_ptr<Tagged>>> sent(kThreads);
  std::vector<std::future<int>> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.push_back(std::async(std::launch::async, [&, t] {
      int refused = 0;
      for (uint32_t i = 0; i < kPerThread; ++i) {
        sent[t].push_back(std::make_unique<Tagged>(t, i, kSize));
        if (session->send_request_async(sent[t].back()->request) != ZT_SUCCESS) ++refused;
      }
      return refused;
    }));
  }
  // The peer reads nothing yet: every send still returns, leaving the rest to the loop.
  for (auto& sender : senders) {
    ASSERT_EQ(sender.wait_for(60s), std::future_status::ready) << "a send blocked on the full socket";
    EXPECT_EQ(sender.get(), 0);
  }
  gate->open();
  for (auto& per_thread : sent) {
    for (auto& tagged : per_thread) {
      EXPECT_EQ(session->wait_for_response(tagged->request, kWaitMs), ZT_SUCCESS);
      EXPECT_TRUE(tagged->out == tagged->in);
    }
  }
  std::lock_guard<std::mutex> lock(seen_mutex);
  for (uint32_t t = 0; t < kThreads; ++t) {
    std::vector<uint32_t> expected(kPerThread);
    for (uint32_t i = 0; i < kPerThread; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

TEST_P(SendPathTest, ResponsesSplitOrJoinedAnywhereInTheStream) {
  // Two answers back to back: one into a registered buffer, one without a
  // payload, then one into a fresh buffer.
  const std::vector<char> first_bytes{'r', 'e', 'g', 'i', 's', 't', 'e', 'r', 'e', 'd'};
  const std::vector<char> third_bytes{'f', 'r', 'e', 's', 'h'};
  auto session = client->session();
  for (size_t split = 1;; ++split) {
    std::vector<char> out(first_bytes.size());
    char* out_addr = out.data();
    unsigned int out_size = static_cast<unsigned int>(out.size());
    auto first = make_request(PROXY_REQ_UTILS_ECHO);
    first->set_resp_payload(std::make_shared<ZelRawPayload>(&out_addr, &out_size, 1));
    auto second = make_request(PROXY_REQ_UTILS_ECHO);
    auto third = make_request(PROXY_REQ_UTILS_ECHO);
    for (auto* r : {&first, &second, &third}) ASSERT_EQ(session->send_request_async(*r), ZT_SUCCESS);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(proxy->next_frame(kFrameWait));

    std::vector<char> stream;
    auto append = [&](const std::shared_ptr<Request>& r, const std::vector<char>& payload) {
      const proxy_resp header = FakeProxy::response_for(*r->get_header(), 0, payload.size());
      const auto* p = reinterpret_cast<const char*>(&header);
      stream.insert(stream.end(), p, p + sizeof header);
      stream.insert(stream.end(), payload.begin(), payload.end());
    };
    append(first, first_bytes);
    append(second, {});
    append(third, third_bytes);
    if (split >= stream.size()) break;

    ASSERT_TRUE(conn->send_raw(stream.data(), split));
    ASSERT_TRUE(conn->send_raw(stream.data() + split, stream.size() - split));
    ASSERT_EQ(session->wait_for_response(first, kWaitMs), ZT_SUCCESS) << "split at " << split;
    EXPECT_EQ(out, first_bytes) << "split at " << split;
    ASSERT_EQ(session->wait_for_response(second, kWaitMs), ZT_SUCCESS) << "split at " << split;
    EXPECT_FALSE(second->get_resp_payload());
    ASSERT_EQ(session->wait_for_response(third, kWaitMs), ZT_SUCCESS) << "split at " << split;
    auto fresh = std::dynamic_pointer_cast<ZelVectorPayload>(third->get_resp_payload());
    ASSERT_TRUE(fresh && fresh->get_vector());
    EXPECT_EQ(std::vector<char>(fresh->get_vector()->begin(), fresh->get_vector()->end()), third_bytes)
        << "split at " << split;
  }
}

TEST_P(SendPathTest, ConnectionLostBehindAFullSocketFailsEveryQueuedRequest) {
  constexpr uint32_t kThreads = 3;
  constexpr uint32_t kPerThread = 5;
  constexpr size_t kSize = 1024 * 1024;
  gate = std::make_shared<Gate>();
  auto held = gate;
  proxy->set_handler([held](zel::testing::FakeConnection&, FakeFrame&) { held->wait(); });

  auto session = client->session();
  std::vector<std::future<int>> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::unique_ptr<Tagged>> mine;
      for (uint32_t i = 0; i < kPerThread; ++i) {
        mine.push_back(std::make_unique<Tagged>(t, i, kSize));
        session->send_request_async(mine.back()->request);
      }
      int failed = 0;
      // Each buffer is freed as soon as its request is settled: nothing may
      // be written from it afterwards (the sanitizer build sees it if it is).
      for (auto& tagged : mine) {
        if (session->wait_for_response(tagged->request, kWaitMs) == ZT_CONNECTION_ERROR) ++failed;
        tagged.reset();
      }
      return failed;
    }));
  }
  // Wait until the socket is full and the rest waits in the client.
  ASSERT_TRUE(proxy->wait_for_connections(1, kFrameWait));
  for (int i = 0; i < 2000 && proxy->payload_bytes_received() == 0; ++i) std::this_thread::sleep_for(5ms);
  conn->close();
  int failed = 0;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    failed += worker.get();
  }
  EXPECT_EQ(failed, static_cast<int>(kThreads * kPerThread));
  EXPECT_TRUE(session->is_disconnected());
}

// A request given up before its answer: letting go of one that is out whole
// leaves the connection as it is; of one the loop thread still writes, it
// ends the connection before it returns, so the caller may free the bytes
// at once (the sanitizer build sees any later write from them).
TEST_P(SendPathTest, LettingGoOfARequestStillBeingWrittenEndsTheConnection) {
  constexpr size_t kSize = 8 * 1024 * 1024;  // far more than the socket buffers hold
  gate = std::make_shared<Gate>();
  auto held = gate;
  proxy->set_handler([held](zel::testing::FakeConnection&, FakeFrame&) { held->wait(); });
  auto session = client->session();
  auto transceiver = client->transceiver();

  Tagged small(8, 0, 64);
  ASSERT_EQ(session->send_request_async(small.request), ZT_SUCCESS);
  // The fake waits in its handler once it has read this one, and reads
  // nothing more.
  transceiver->let_go(small.request->get_id());
  EXPECT_FALSE(session->is_disconnected());

  auto large = std::make_unique<Tagged>(8, 1, kSize);
  ASSERT_EQ(session->send_request_async(large->request), ZT_SUCCESS);
  transceiver->let_go(large->request->get_id());
  large.reset();
  EXPECT_TRUE(eventually([&] { return session->is_disconnected(); }));
  gate->open();
}

// A caller that pipelines (it waits for the oldest answer, then sends the
// next) has its sends gathered while answers are still to come. Whatever it
// does next, each request reaches the peer whole and in order, and is
// answered: when it never comes back to wait, when it gives one up at once
// and frees its bytes (the sanitizer build sees any write from them), or
// when the session closes behind it.
TEST_P(SendPathTest, RequestsOfAPipeliningCallerGoOutInOrderWhateverItDoesNext) {
  constexpr uint32_t kWindow = 16;
  constexpr uint32_t kRounds = 200;
  std::mutex seen_mutex;
  std::vector<uint32_t> seen;
  proxy->set_handler([&](zel::testing::FakeConnection& c, FakeFrame& frame) {
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.push_back(tag_of(frame).second);
    }
    c.respond(frame.header, 0, frame.payload.data(), frame.payload.size());
  });
  auto session = client->session();
  auto transceiver = client->transceiver();
  uint32_t next = 0;
  std::deque<std::unique_ptr<Tagged>> flying;
  auto send_next = [&] {
    // Sizes of 64, 104 and 144 bytes in turn, by the request's own number.
    const uint32_t tag = next++;
    flying.push_back(std::make_unique<Tagged>(9, tag, 64 + tag % 3 * 40));
    return session->send_request_async(flying.back()->request) == ZT_SUCCESS;
  };
  int wrong = 0;
  auto wait_oldest = [&] {
    auto& oldest = *flying.front();
    if (session->wait_for_response(oldest.request, kWaitMs) != ZT_SUCCESS || oldest.out != oldest.in) ++wrong;
    flying.pop_front();
  };
  for (uint32_t i = 0; i < kWindow; ++i) ASSERT_TRUE(send_next());
  for (uint32_t i = 0; i < kRounds; ++i) {
    wait_oldest();
    ASSERT_TRUE(send_next());
  }
  EXPECT_EQ(wrong, 0);

  // Given up right after its send: it is not written at all, or whole.
  wait_oldest();
  ASSERT_TRUE(send_next());
  const uint32_t given_up = next - 1;
  session->forget_request(flying.back()->request);
  transceiver->let_go(flying.back()->request->get_id());
  flying.pop_back();
  EXPECT_FALSE(session->is_disconnected());

  // The last ones are never waited for: they are still sent and answered.
  wait_oldest();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_next());
  EXPECT_TRUE(eventually([&] {
    return std::all_of(flying.begin(), flying.end(), [](const auto& t) { return t->request->is_complete(); });
  }));
  for (const auto& tagged : flying) {
    EXPECT_EQ(tagged->request->get_status(), ZT_SUCCESS);
    EXPECT_TRUE(tagged->out == tagged->in);
    session->forget_request(tagged->request);
  }
  flying.clear();
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < next; ++i)
      if (i != given_up) expected.push_back(i);
    std::vector<uint32_t> got = seen;
    got.erase(std::remove(got.begin(), got.end(), given_up), got.end());
    EXPECT_EQ(got, expected);
  }

  // Closed right behind its last sends: each request settles, once.
  for (uint32_t i = 0; i < kWindow; ++i) ASSERT_TRUE(send_next());
  wait_oldest();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_next());
  client->close();
  for (const auto& tagged : flying) {
    EXPECT_TRUE(tagged->request->wait_until(Request::Clock::now() + 10s));
    if (tagged->request->received()) {
      EXPECT_TRUE(tagged->out == tagged->in);
    }
  }
  // The proxy may still be handling the last frames: it ends before the
  // list and lock its handler uses go.
  proxy.reset();
}

INSTANTIATE_TEST_SUITE_P(Transports, SendPathTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

void pin_to_first_cpu();

// A raw peer that answers each request as soon as its header is in, then
// reads the rest and checks every byte of it against the sender's pattern.
class HeaderAnsweringPeer {
 public:
  HeaderAnsweringPeer(FakeProxy::Transport transport, const zel::testing::TempDir& dir) {
    if (transport == FakeProxy::Transport::Unix) {
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      address_ = (dir / "peer.sock").string();
      std::strncpy(addr.sun_path, address_.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socket_type_ = transport == FakeProxy::Transport::Unix ? 0 : 1;
    thread_ = std::thread([this] { serve(); });
  }
  ~HeaderAnsweringPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (conn_fd_.load() >= 0) ::shutdown(conn_fd_.load(), SHUT_RDWR);
    thread_.join();
    if (conn_fd_.load() >= 0) ::close(conn_fd_.load());
    ::close(listen_fd_);
  }

  const std::string& address() const { return address_; }
  int32_t socket_type() const { return socket_type_; }
  // Payload bytes that were not the pattern: written after their request was settled.
  uint64_t stale_bytes() const { return stale_.load(); }
  uint64_t payloads_read() const { return payloads_.load(); }

  static constexpr char kPattern = 'p';

 private:
  void serve() {
    pin_to_first_cpu();
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_.store(fd);
    std::vector<char> chunk(64 * 1024);
    while (true) {
      proxy_req header{};
      if (!read_all(fd, &header, sizeof header)) return;
      const proxy_resp answer = FakeProxy::response_for(header, 0, 0);
      if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) return;
      for (uint64_t left = header.payload_size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        const ssize_t n = ::read(fd, chunk.data(), want);
        if (n <= 0) return;
        stale_ += static_cast<uint64_t>(std::count_if(chunk.begin(), chunk.begin() + n, [](char c) { return c != kPattern; }));
        left -= static_cast<uint64_t>(n);
      }
      ++payloads_;
    }
  }
  static bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::string address_;
  int32_t socket_type_ = 0;
  std::atomic<uint64_t> stale_{0};
  std::atomic<uint64_t> payloads_{0};
  std::thread thread_;
};

// The calling thread on the first CPU it may use: a peer thread pinned
// with it is woken onto the sender's CPU by the sender's first bytes, and
// may run before the sender's next step.
void pin_to_first_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// The client's end of a connection to `address`: the socket of this process
// whose peer it is.
int client_socket_to(const std::string& address, int32_t socket_type) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (socket_type == 0 && peer.ss_family == AF_UNIX) {
      if (address == reinterpret_cast<const sockaddr_un*>(&peer)->sun_path) return fd;
    } else if (socket_type == 1 && peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      if (address == "127.0.0.1:" + std::to_string(ntohs(in->sin_port))) return fd;
    }
  }
  return -1;
}

class HeaderAnsweringPeerTest : public ::testing::TestWithParam<FakeProxy::Transport> {};

// A request that goes out in part is answered before the rest: its caller
// gets the answer only once every byte of it is out, so the bytes it then
// overwrites (or frees) are never read for the stream. Sync and async
// callers, a socket buffer far smaller than a request.
TEST_P(HeaderAnsweringPeerTest, AnswerToAPartlyWrittenRequestWaitsUntilItIsOut) {
  zel::testing::TempDir dir;
  HeaderAnsweringPeer peer(GetParam(), dir);
  auto conn = std::make_shared<zt_conn>();
  conn->socket_type = static_cast<ZT_SESSION_SOCKET_TYPE>(peer.socket_type());
  conn->address = peer.address();
  zt_session* handle = nullptr;
  auto session = Client::get_instance()->create_session(conn, &handle);
  ASSERT_TRUE(session);
  const int fd = client_socket_to(peer.address(), peer.socket_type());
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  constexpr int kRounds = 6000;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> small_sent{0};
  // Another caller waits for its own small answers all along: it reads the
  // connection, and with it the large requests' answers, from another CPU.
  std::thread reader([&] {
    char bytes[64];
    std::memset(bytes, HeaderAnsweringPeer::kPattern, sizeof bytes);
    char* address = bytes;
    unsigned int size = sizeof bytes;
    while (!done.load()) {
      auto request = make_request(PROXY_REQ_UTILS_ECHO, size, std::make_shared<ZelRawPayload>(&address, &size, 1));
      Session::ReadClaim claim(session);
      if (session->send_request_async(request) != ZT_SUCCESS || session->wait_for_response(request, kWaitMs) != ZT_SUCCESS)
        ++wrong;
      ++small_sent;
    }
  });
  // The sender shares its CPU with the peer's thread, which its first bytes
  // wake and which may answer before the sender takes its next step.
  std::thread sender([&] {
    pin_to_first_cpu();
    for (int round = 0; round < kRounds; ++round) {
      // Sizes around what one write takes, so the first write ends anywhere.
      auto bytes = std::make_unique<std::vector<char>>(2048 + static_cast<size_t>(round % 7) * 3000,
                                                       HeaderAnsweringPeer::kPattern);
      char* address = bytes->data();
      auto size = static_cast<unsigned int>(bytes->size());
      auto request = make_request(PROXY_REQ_UTILS_ECHO, size, std::make_shared<ZelRawPayload>(&address, &size, 1));
      if (session->send_request_async(request) != ZT_SUCCESS || session->wait_for_response(request, kWaitMs) != ZT_SUCCESS)
        ++wrong;
      // The caller's bytes are its own again.
      std::fill(bytes->begin(), bytes->end(), 'X');
      bytes.reset();
    }
  });
  sender.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(eventually([&] { return peer.payloads_read() == kRounds + small_sent.load(); }));
  EXPECT_EQ(peer.stale_bytes(), 0u);
  session->disconnect();
  session->exit();
  session.reset();
  Client::get_instance()->destroy_session(handle);
}

INSTANTIATE_TEST_SUITE_P(Transports, HeaderAnsweringPeerTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace zel::client_test
