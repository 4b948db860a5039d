// The send and receive mechanics under load, against the scripted fake proxy
// over both transports: callers that write their own requests from many
// threads, a socket that fills because the peer stops reading, responses
// split or joined anywhere in the stream, and a connection that ends while
// requests wait behind a full socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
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
}

INSTANTIATE_TEST_SUITE_P(Transports, SendPathTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace zel::client_test
