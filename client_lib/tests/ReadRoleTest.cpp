// The read role against the scripted fake proxy over both transports: a
// waiting caller reads the socket itself while nobody else does, hands every
// answer it reads to its own waiter, passes the role on when it leaves (with
// its answer, on a time-out, or when the connection ends), and the loop
// thread reads whenever no caller does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "SessionFixture.hpp"

namespace zel::client_test {
namespace {

using ReadRoleTest = FakeProxySessionTest;

// One stream of the answers to the frames, last frame first, each echoing
// its request's payload.
std::vector<char> answers_last_first(const std::vector<FakeFrame>& frames) {
  std::vector<char> stream;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const proxy_resp header = FakeProxy::response_for(it->header, 0, it->payload.size());
    const auto* p = reinterpret_cast<const char*>(&header);
    stream.insert(stream.end(), p, p + sizeof header);
    stream.insert(stream.end(), it->payload.begin(), it->payload.end());
  }
  return stream;
}

TEST_P(ReadRoleTest, ManyWaitersEachGetTheirOwnAnswerWhoeverReadsIt) {
  constexpr uint32_t kThreads = 6;
  constexpr uint32_t kRounds = 30;
  auto session = client->session();
  auto transceiver = client->transceiver();
  const uint64_t caller_reads_before = transceiver->caller_read_count();

  // Every round holds the requests until each thread has one in flight, so
  // that all of them wait at once, then answers them out of order: in even
  // rounds all in one write (one reader takes every answer, for the others
  // too), in odd rounds one write each, last first.
  std::thread responder([&] {
    for (uint32_t round = 0; round < kRounds; ++round) {
      std::vector<FakeFrame> batch;
      while (batch.size() < kThreads) {
        auto frame = proxy->next_frame(kFrameWait);
        if (!frame) return;
        batch.push_back(std::move(*frame));
      }
      if (round % 2 == 0) {
        const auto stream = answers_last_first(batch);
        conn->send_raw(stream.data(), stream.size());
      } else {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
          conn->respond(it->header, 0, it->payload.data(), it->payload.size());
      }
    }
  });

  std::vector<std::future<int>> waiters;
  for (uint32_t t = 0; t < kThreads; ++t) {
    waiters.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (uint32_t round = 0; round < kRounds; ++round) {
        Tagged tagged(t, round, 32 + 8 * t);
        if (session->send_request_async(tagged.request) != ZT_SUCCESS) ++wrong;
        if (session->wait_for_response(tagged.request, kWaitMs) != ZT_SUCCESS || tagged.out != tagged.in) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), 0);
  responder.join();
  EXPECT_EQ(session->pending_request_count(), 0u);
  EXPECT_GT(transceiver->caller_read_count(), caller_reads_before);
}

TEST_P(ReadRoleTest, AWaiterThatTimesOutWhileReadingPassesTheRoleOn) {
  auto session = client->session();
  auto transceiver = client->transceiver();
  // The first waiter reads: nobody else waits.
  auto unanswered = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(session->send_request_async(unanswered), ZT_SUCCESS);
  auto first_wait = std::async(std::launch::async, [&] { return session->wait_for_response(unanswered, 300); });
  ASSERT_TRUE(eventually([&] { return transceiver->read_by_caller(); }));

  // A second waiter follows it.
  Tagged second(1, 1, 4096);
  ASSERT_EQ(session->send_request_async(second.request), ZT_SUCCESS);
  auto second_wait = std::async(std::launch::async, [&] { return session->wait_for_response(second.request, kWaitMs); });
  auto first_frame = proxy->next_frame(kFrameWait);
  auto second_frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(first_frame && second_frame);

  // Half of the second answer comes while the first waiter reads; the rest
  // only after it gave up, for whoever reads next.
  const proxy_resp header = FakeProxy::response_for(second_frame->header, 0, second_frame->payload.size());
  std::vector<char> answer(reinterpret_cast<const char*>(&header), reinterpret_cast<const char*>(&header) + sizeof header);
  answer.insert(answer.end(), second_frame->payload.begin(), second_frame->payload.end());
  const size_t half = sizeof header + 1000;
  ASSERT_TRUE(conn->send_raw(answer.data(), half));
  EXPECT_EQ(first_wait.get(), ZT_REQUEST_TIMEDOUT);
  ASSERT_TRUE(conn->send_raw(answer.data() + half, answer.size() - half));
  EXPECT_EQ(second_wait.get(), ZT_SUCCESS);
  EXPECT_TRUE(second.out == second.in);

  // The late answer to the first finds nobody and the stream stays in step.
  ASSERT_TRUE(conn->respond(first_frame->header, 0));
  Tagged third(1, 3, 64);
  ASSERT_EQ(session->send_request_async(third.request), ZT_SUCCESS);
  auto third_frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(third_frame);
  ASSERT_TRUE(conn->respond(third_frame->header, 0, third_frame->payload.data(), third_frame->payload.size()));
  EXPECT_EQ(session->wait_for_response(third.request, kWaitMs), ZT_SUCCESS);
  EXPECT_TRUE(third.out == third.in);
}

TEST_P(ReadRoleTest, WaitersThatGiveUpAtAnyMomentLoseNoAnswerOfTheOthers) {
  constexpr uint32_t kThreads = 6;
  constexpr uint32_t kRounds = 150;
  auto session = client->session();

  // Answers each request after a short pause, so that readers give up
  // before, during and after their answers arrive.
  std::atomic<bool> done{false};
  std::thread responder([&] {
    uint32_t n = 0;
    while (!done.load()) {
      auto frame = proxy->next_frame(20ms);
      if (!frame) continue;
      if (++n % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * (n % 7)));
      conn->respond(frame->header, 0, frame->payload.data(), frame->payload.size());
    }
  });

  std::vector<std::future<int>> waiters;
  for (uint32_t t = 0; t < kThreads; ++t) {
    waiters.push_back(std::async(std::launch::async, [&, t] {
      constexpr uint32_t kTimeouts[] = {1, 2, 5, kWaitMs};
      int wrong = 0;
      // Kept to the end: a frame already begun still lands in its buffer.
      std::vector<std::unique_ptr<Tagged>> sent;
      for (uint32_t round = 0; round < kRounds; ++round) {
        sent.push_back(std::make_unique<Tagged>(t, round, 64 + 512 * (round % 5)));
        Tagged& tagged = *sent.back();
        if (session->send_request_async(tagged.request) != ZT_SUCCESS) ++wrong;
        const zt_status_code status = session->wait_for_response(tagged.request, kTimeouts[(t + round) % 4]);
        // A waiter may give up; one that has its answer has its own.
        if (status == ZT_SUCCESS ? tagged.out != tagged.in : status != ZT_REQUEST_TIMEDOUT) ++wrong;
      }
      // Still in step: a last answer comes whole to everyone.
      Tagged last(t, kRounds, 256);
      if (session->send_request_async(last.request) != ZT_SUCCESS ||
          session->wait_for_response(last.request, kWaitMs) != ZT_SUCCESS || last.out != last.in)
        ++wrong;
      return wrong;
    }));
  }
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
  }
  done = true;
  responder.join();
}

TEST_P(ReadRoleTest, TheConnectionLostWhileACallerReadsFailsEveryRequestOnce) {
  constexpr uint32_t kWaiters = 4;
  constexpr uint32_t kUnwaited = 3;
  constexpr size_t kSize = 256 * 1024;
  auto session = client->session();
  auto transceiver = client->transceiver();
  const uint64_t completions_before = Request::completion_count();

  std::vector<std::unique_ptr<Tagged>> unwaited;
  for (uint32_t i = 0; i < kUnwaited; ++i) {
    unwaited.push_back(std::make_unique<Tagged>(100, i, 64));
    ASSERT_EQ(session->send_request_async(unwaited.back()->request), ZT_SUCCESS);
  }
  std::vector<std::future<zt_status_code>> waiters;
  for (uint32_t t = 0; t < kWaiters; ++t) {
    waiters.push_back(std::async(std::launch::async, [&, t] {
      auto tagged = std::make_unique<Tagged>(t, 0, kSize);
      if (session->send_request_async(tagged->request) != ZT_SUCCESS) return ZT_INVALID_VALUE;
      const zt_status_code status = session->wait_for_response(tagged->request, kWaitMs);
      // Freed at once: nothing may be read into it afterwards (the sanitizer
      // build sees it if it is).
      tagged.reset();
      return status;
    }));
  }
  std::vector<FakeFrame> frames;
  for (uint32_t i = 0; i < kWaiters + kUnwaited; ++i) {
    auto frame = proxy->next_frame(kFrameWait);
    ASSERT_TRUE(frame);
    frames.push_back(std::move(*frame));
  }
  ASSERT_TRUE(eventually([&] { return transceiver->read_by_caller(); }));
  // A waiter's answer begins, straight into its buffer, and the proxy goes
  // away in the middle of it.
  const FakeFrame& cut = frames.back();
  const proxy_resp header = FakeProxy::response_for(cut.header, 0, cut.payload.size());
  ASSERT_TRUE(conn->send_raw(&header, sizeof header));
  ASSERT_TRUE(conn->send_raw(cut.payload.data(), cut.payload.size() / 2));
  conn->close();

  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ZT_CONNECTION_ERROR);
  }
  for (auto& tagged : unwaited) EXPECT_EQ(session->wait_for_response(tagged->request, kWaitMs), ZT_CONNECTION_ERROR);
  EXPECT_TRUE(session->is_disconnected());
  // A completion is counted just after its waiter may already have woken.
  EXPECT_TRUE(eventually([&] { return Request::completion_count() - completions_before >= kWaiters + kUnwaited; }));
  EXPECT_EQ(Request::completion_count() - completions_before, kWaiters + kUnwaited);
  EXPECT_EQ(session->pending_request_count(), 0u);
}

TEST_P(ReadRoleTest, SendersThatGiveUpWhileTheProxyGoesAwayAndTheSessionClosesAllReturn) {
  constexpr uint32_t kThreads = 6;
  constexpr uint32_t kRounds = 400;
  constexpr uint32_t kAnswered = 300;
  auto session = client->session();

  // Answers after short pauses, then goes away in the middle of the traffic.
  std::atomic<bool> gone{false};
  std::thread responder([&] {
    uint32_t n = 0;
    while (n < kAnswered) {
      auto frame = proxy->next_frame(20ms);
      if (!frame) continue;
      if (++n % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 5)));
      conn->respond(frame->header, 0, frame->payload.data(), frame->payload.size());
    }
    conn->close();
    gone = true;
  });

  std::vector<std::future<int>> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.push_back(std::async(std::launch::async, [session, t] {
      constexpr uint32_t kTimeouts[] = {1, 2, 5, kWaitMs};
      int wrong = 0;
      // Kept to the end: a frame already begun still lands in its buffer.
      std::vector<std::unique_ptr<Tagged>> sent;
      for (uint32_t round = 0; round < kRounds; ++round) {
        sent.push_back(std::make_unique<Tagged>(t, round, 64 + 256 * (round % 3)));
        Tagged& tagged = *sent.back();
        session->send_request_async(tagged.request);
        const zt_status_code status = session->wait_for_response(tagged.request, kTimeouts[(t + round) % 4]);
        if (status == ZT_CONNECTION_ERROR) break;
        // An answer is the sender's own; anything else is a time-out.
        if (status == ZT_SUCCESS ? tagged.out != tagged.in : status != ZT_REQUEST_TIMEDOUT) ++wrong;
      }
      return wrong;
    }));
  }
  // The session is closed as the proxy goes, while the senders go on.
  ASSERT_TRUE(eventually([&] { return gone.load(); }, 60s));
  client->close();
  // Every waiter returns at once (well before its longest time-out).
  for (auto& sender : senders) {
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0);
  }
  responder.join();
  EXPECT_TRUE(session->is_disconnected());
  EXPECT_EQ(session->pending_request_count(), 0u);
  // Refused at once now.
  Tagged late(kThreads, 0, 64);
  EXPECT_EQ(session->send_request_async(late.request), ZT_CONNECTION_ERROR);
  EXPECT_EQ(session->wait_for_response(late.request, kWaitMs), ZT_CONNECTION_ERROR);
}

TEST_P(ReadRoleTest, AsynchronousRequestsAndSyncWaitsShareOneConnection) {
  constexpr uint32_t kCount = 200;
  constexpr uint32_t kWindow = 8;
  proxy->set_handler(FakeProxy::echo_handler());
  auto session = client->session();
  auto transceiver = client->transceiver();

  // Collects completions as a wait for any of several does: reading the
  // connection itself while nobody else does, or never.
  auto collect = [&](std::vector<std::unique_ptr<Tagged>>& flight, bool reads) {
    int wrong = 0;
    const auto deadline = Request::Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      const uint64_t seen = Request::completion_count();
      const bool all = std::all_of(flight.begin(), flight.end(), [](auto& t) { return t->request->is_complete(); });
      if (all) break;
      const bool moved = reads ? session->await_any(seen, deadline) : Request::wait_for_completion_after(seen, deadline);
      if (!moved && Request::Clock::now() >= deadline) return static_cast<int>(flight.size());
    }
    for (auto& tagged : flight) {
      if (tagged->request->get_status() != ZT_SUCCESS || tagged->out != tagged->in) ++wrong;
      session->forget_request(tagged->request);
    }
    flight.clear();
    return wrong;
  };

  auto async_side = std::async(std::launch::async, [&] {
    int wrong = 0;
    std::vector<std::unique_ptr<Tagged>> flight;
    for (uint32_t i = 0; i < kCount; ++i) {
      flight.push_back(std::make_unique<Tagged>(1, i, 128));
      if (session->send_request_async(flight.back()->request) != ZT_SUCCESS) ++wrong;
      if (flight.size() == kWindow) wrong += collect(flight, true);
    }
    return wrong + collect(flight, true);
  });
  auto sync_side = std::async(std::launch::async, [&] {
    int wrong = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
      Tagged tagged(2, i, 96);
      if (session->send_request_async(tagged.request) != ZT_SUCCESS) ++wrong;
      if (session->wait_for_response(tagged.request, kWaitMs) != ZT_SUCCESS || tagged.out != tagged.in) ++wrong;
    }
    return wrong;
  });
  EXPECT_EQ(async_side.get(), 0);
  EXPECT_EQ(sync_side.get(), 0);

  // With no caller reading the loop thread does.
  const uint64_t loop_reads_before = transceiver->loop_read_count();
  std::vector<std::unique_ptr<Tagged>> flight;
  for (uint32_t i = 0; i < kWindow; ++i) {
    flight.push_back(std::make_unique<Tagged>(3, i, 64));
    ASSERT_EQ(session->send_request_async(flight.back()->request), ZT_SUCCESS);
  }
  EXPECT_EQ(collect(flight, false), 0);
  EXPECT_GT(transceiver->loop_read_count(), loop_reads_before);
  EXPECT_EQ(session->pending_request_count(), 0u);
}

// A caller that claims the role before it sends reads its own answer: the
// loop thread is never woken for it, however many rounds go by, and the
// answers still come right.
TEST_P(ReadRoleTest, SyncCallersThatClaimTheRoleLeaveTheLoopThreadAsleep) {
  constexpr uint32_t kRounds = 300;
  proxy->set_handler(FakeProxy::echo_handler());
  auto session = client->session();
  auto transceiver = client->transceiver();
  const uint64_t loop_reads_before = transceiver->loop_read_count();
  int wrong = 0;
  for (uint32_t i = 0; i < kRounds; ++i) {
    Tagged tagged(4, i, 64 + i);
    Session::ReadClaim claim(session);
    if (session->send_request_async(tagged.request) != ZT_SUCCESS) ++wrong;
    if (session->wait_for_response(tagged.request, kWaitMs) != ZT_SUCCESS || tagged.out != tagged.in) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(transceiver->loop_read_count(), loop_reads_before);
  EXPECT_FALSE(transceiver->read_by_caller());

  // A claim given up without a wait hands the role back: the loop thread
  // then reads an answer nobody waits for.
  { Session::ReadClaim unused(session); }
  Tagged unwaited(5, 0, 64);
  ASSERT_EQ(session->send_request_async(unwaited.request), ZT_SUCCESS);
  ASSERT_TRUE(eventually([&] { return unwaited.request->is_complete(); }));
  EXPECT_EQ(unwaited.out, unwaited.in);
  EXPECT_GT(transceiver->loop_read_count(), loop_reads_before);
  session->forget_request(unwaited.request);
}

// A thread that has just waited keeps the answers to what it sends next for
// itself for a moment; one it then never waits for is still read, by the
// loop thread once that moment is over.
TEST_P(ReadRoleTest, AnAnswerTheLastWaiterDoesNotWaitForIsStillRead) {
  proxy->set_handler(FakeProxy::echo_handler());
  auto session = client->session();
  auto transceiver = client->transceiver();
  Tagged first(7, 0, 64);
  ASSERT_EQ(session->send_request_async(first.request), ZT_SUCCESS);
  ASSERT_EQ(session->wait_for_response(first.request, kWaitMs), ZT_SUCCESS);
  const uint64_t loop_reads_before = transceiver->loop_read_count();
  Tagged unwaited(7, 1, 64);
  ASSERT_EQ(session->send_request_async(unwaited.request), ZT_SUCCESS);
  ASSERT_TRUE(eventually([&] { return unwaited.request->is_complete(); }));
  EXPECT_EQ(unwaited.out, unwaited.in);
  EXPECT_GT(transceiver->loop_read_count(), loop_reads_before);
  session->forget_request(unwaited.request);
}

// With nothing in flight the loop thread watches only for the end of the
// connection, and still notices it.
TEST_P(ReadRoleTest, AnIdleConnectionsEndIsNoticedWithoutARequest) {
  proxy->set_handler(FakeProxy::echo_handler());
  auto session = client->session();
  Tagged tagged(6, 0, 64);
  {
    Session::ReadClaim claim(session);
    ASSERT_EQ(session->send_request_async(tagged.request), ZT_SUCCESS);
    ASSERT_EQ(session->wait_for_response(tagged.request, kWaitMs), ZT_SUCCESS);
  }
  EXPECT_FALSE(session->is_disconnected());
  conn->close();
  EXPECT_TRUE(eventually([&] { return session->is_disconnected(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadRoleTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace zel::client_test
