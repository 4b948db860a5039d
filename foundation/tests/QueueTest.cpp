/*
 * Exercises the concurrent Queue from one thread and from several: order, progress counting, timed
 * waits, peeking, stopping and waiting for emptiness. Each test makes its own queue, so no queue
 * state passes between them. Several tests start a waiter with std::async, sleep briefly so that
 * it is likely to be blocked, then push or stop and check the answer, in some cases also how long
 * it took.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/Queue.hpp"

using namespace std::chrono_literals;
using tvx::wox::concurrent::Queue;

namespace {

using Clock = std::chrono::steady_clock;

// The flag starts as true so that the check proves get_progress wrote false into it; every
// progress reading made through here repeats that check.
uint64_t progress_of(const Queue<int>& queue) {
  bool flag = true;
  const uint64_t value = queue.get_progress(flag);
  EXPECT_FALSE(flag);
  return value;
}

TEST(QueueTest, MakeNamesTheQueueAndItsCollector) {
  auto queue = Queue<int>::make("rqst_Q");
  EXPECT_EQ(queue->get_name(), "queue_rqst_Q");
  EXPECT_EQ(queue->get_pid(), -1);
  EXPECT_TRUE(queue->is_done());
  EXPECT_FALSE(queue->debug_justify());
  ASSERT_NE(queue->get_collector(), nullptr);
  EXPECT_EQ(queue->get_collector()->get_name(), "queue_rqst_Q");
  std::vector<std::string> tags;
  queue->get_collector()->get_tags(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "queue", "name", "queue_rqst_Q"}));
}

TEST(QueueTest, ItemsComeOutInPushOrderAndEveryOperationCounts) {
  auto queue = Queue<int>::make("order");
  for (int i = 1; i <= 4; ++i) queue->push(i);
  EXPECT_EQ(queue->size(), 4u);
  EXPECT_EQ(queue->tpop(), 1);
  EXPECT_EQ(queue->try_pop(), 2);
  EXPECT_EQ(queue->tpop(), 3);
  EXPECT_EQ(queue->try_pop(), 4);
  // Four pushes and four pops make 8, so tpop and try_pop are counted alike.
  EXPECT_EQ(progress_of(*queue), 8u);
  EXPECT_EQ(queue->try_pop(), std::nullopt);  // empty, still counted
  EXPECT_EQ(progress_of(*queue), 9u);
}

TEST(QueueTest, TimedPopOnAnEmptyQueueReturnsEmptyAfterAboutOneSecond) {
  auto queue = Queue<int>::make("idle");
  const auto start = Clock::now();
  EXPECT_EQ(queue->tpop(), std::nullopt);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1s);
  // The upper limit leaves 1.5 s for a slow scheduler. The timed-out pop still counts as one
  // operation.
  EXPECT_LT(waited, 2500ms);
  EXPECT_EQ(progress_of(*queue), 1u);
}

TEST(QueueTest, PushFromAnotherThreadWakesTheTimedPop) {
  auto queue = Queue<int>::make("wake");
  auto popped = std::async(std::launch::async, [&] {
    // The clock starts inside the waiting thread, so the measured time includes the 50 ms sleep
    // below. A pop that slept through the push and ran to its one-second timeout would break the
    // 500 ms limit.
    const auto start = Clock::now();
    auto item = queue->tpop();
    return std::make_pair(item, Clock::now() - start);
  });
  std::this_thread::sleep_for(50ms);
  queue->push(7);
  const auto [item, waited] = popped.get();
  EXPECT_EQ(item, 7);
  EXPECT_LT(waited, 500ms);
}

TEST(QueueTest, StopWakesWaitersAndEndsEveryWait) {
  auto queue = Queue<int>::make("stopped");
  auto timed = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    auto item = queue->tpop();
    return std::make_pair(item, Clock::now() - start);
  });
  // pop has no time limit of its own, so only an item or stop can end this wait; nothing is pushed
  // until both waiters have returned.
  auto unbounded = std::async(std::launch::async, [&] { return queue->pop(); });
  std::this_thread::sleep_for(50ms);
  queue->stop();
  const auto [item, waited] = timed.get();
  EXPECT_EQ(item, std::nullopt);
  EXPECT_LT(waited, 500ms);
  ASSERT_EQ(unbounded.wait_for(500ms), std::future_status::ready);
  EXPECT_EQ(unbounded.get(), std::nullopt);

  // Stopped: timed pops give nothing at once and do not count, even with items
  // queued; push and try_pop keep working.
  queue->push(1);
  queue->push(2);
  // Read after the two pushes, which still count on a stopped queue, so that the later comparison
  // covers only tpop and tpeek.
  const uint64_t before = progress_of(*queue);
  const auto start = Clock::now();
  EXPECT_EQ(queue->tpop(), std::nullopt);
  EXPECT_EQ(queue->tpeek(1s), std::nullopt);
  EXPECT_LT(Clock::now() - start, 900ms);  // well short of the 1 s wait
  EXPECT_EQ(progress_of(*queue), before);
  EXPECT_EQ(queue->try_pop(), 1);
  EXPECT_EQ(queue->size(), 1u);
}

TEST(QueueTest, PeekWaitsForAnItemAndLeavesItQueued) {
  auto queue = Queue<std::string>::make("peek");
  // The first peek runs out on an empty queue; the second gets two seconds, ample for the push
  // that follows.
  EXPECT_EQ(queue->tpeek(20ms), std::nullopt);
  auto peeked = std::async(std::launch::async, [&] { return queue->tpeek(2s); });
  std::this_thread::sleep_for(20ms);
  queue->push("front");
  EXPECT_EQ(peeked.get(), "front");
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->pop(), "front");
}

TEST(QueueTest, HandOffBetweenTwoThreadsKeepsEveryItemInOrder) {
  // unique_ptr cannot be copied, so this also proves that items are moved in and out.
  auto queue = Queue<std::unique_ptr<int>>::make("handoff");
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue->push(std::make_unique<int>(i));
  });
  int expected = 0;
  while (expected < kItems) {
    auto item = queue->tpop();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(**item, expected);
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(queue->empty());
}

TEST(QueueTest, WaitEmptyEndsWhenTheLastItemIsTakenOrTheQueueStops) {
  auto queue = Queue<int>::make("wait_empty");
  // An empty queue answers true even with a zero timeout.
  EXPECT_TRUE(queue->wait_empty(0ms));
  queue->push(1);
  queue->push(2);
  EXPECT_FALSE(queue->wait_empty(10ms));

  // A consumer on another thread: the wait ends with its last removal (the
  // long timeout is only a hang guard).
  auto waited = std::async(std::launch::async, [&] { return queue->wait_empty(60s); });
  // One removal is timed and the other immediate, so the wait has to notice the last item leaving
  // by try_pop as well as by tpop.
  std::thread consumer([&] {
    queue->tpop();
    queue->try_pop();
  });
  EXPECT_TRUE(waited.get());
  consumer.join();

  // Stopped with an item queued: the wait answers false without waiting it out.
  queue->push(3);
  auto stopped = std::async(std::launch::async, [&] { return queue->wait_empty(60s); });
  // The stop may come before or after the other thread begins to wait; the answer is false either
  // way, and item 3 stays queued.
  queue->stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(queue->size(), 1u);
}

}  // namespace
