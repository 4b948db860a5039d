// tensorgate_emulated ended by SIGTERM (it refuses what is queued while
// other answers still stream in) or SIGKILL while two clients keep
// inferences in flight on it: whichever way a client lets go of its
// inferences, the library writes none of their output buffers after that.
// Each buffer let go of is filled with a mark (and, under the address
// sanitizer, poisoned, so a late write is reported where it happens) and
// looked at once both clients have closed their sessions.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "ScopedTmpdir.hpp"
#include "TempDir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RELEASE_TEST_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define RELEASE_TEST_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define RELEASE_TEST_POISON(address, size) ((void)(address), (void)(size))
#define RELEASE_TEST_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

namespace fs = std::filesystem;
using namespace emulated_client;
using namespace std::chrono_literals;

constexpr int kInFlight = 16;
// Rounds of each signal and pair of roads: 200 in all.
constexpr int kRounds = 4;
constexpr uint8_t kMark = 0xA5;

// How a client lets go of the inferences it still has once one failed.
enum class Release {
  free_at_once,            // zt_infer_free without waiting
  free_after_wait,         // a wait on each (failed, or late success), then zt_infer_free
  wait_for_all_then_free,  // zt_infer_wait_for_all_completion, then zt_infer_free
  wait_for_any_then_free,  // waits on the session's list, freeing what each returns
  close_session,           // never freed: the session's close takes them
};
constexpr Release kRoads[] = {Release::free_at_once, Release::free_after_wait, Release::wait_for_all_then_free,
                              Release::wait_for_any_then_free, Release::close_session};

const char* name_of(Release road) {
  switch (road) {
    case Release::free_at_once:
      return "free at once";
    case Release::free_after_wait:
      return "free after a wait";
    case Release::wait_for_all_then_free:
      return "wait for all, then free";
    case Release::wait_for_any_then_free:
      return "wait for any, then free";
    case Release::close_session:
      return "close the session";
  }
  return "?";
}

// One inference's buffers; the output is marked once the client let go.
struct Slot {
  Slot()
      : in(input(3)),
        out(kProgram.output_length, 0),
        ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER},
        op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER} {}

  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  zt_blob ip;
  zt_blob op;
  zt_infer_request* request = nullptr;
  bool sealed = false;

  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { unseal(); }

  void seal() {
    std::fill(out.begin(), out.end(), kMark);
    RELEASE_TEST_POISON(out.data(), out.size());
    sealed = true;
  }
  void unseal() {
    if (sealed) RELEASE_TEST_UNPOISON(out.data(), out.size());
  }
  // Bytes of a sealed output that are not the mark any more.
  size_t overwritten() {
    unseal();
    size_t changed = 0;
    for (uint8_t byte : out) changed += byte != kMark ? 1 : 0;
    return changed;
  }
};

// A client of the daemon on a thread of its own: kInFlight inferences in
// flight until one fails, then the rest let go of by its road.
class Runner {
 public:
  Runner(const std::string& socket, uint32_t crc, Release road)
      : client_(std::make_unique<Client>(socket, 2, crc)), road_(road) {}

  // The daemon is gone by now (see DaemonGoneFirst): the thread ends.
  ~Runner() { join(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool ready() const { return client_->status == ZT_SUCCESS; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Answers collected before the daemon went.
  int completed() const { return completed_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Closes what is left of the client (for close_session: all of it, with
  // its inferences); every slot let go of is sealed after that.
  void close() {
    client_.reset();
    for (auto& slot : slots_)
      if (!slot->sealed) slot->seal();
  }
  size_t overwritten() {
    size_t changed = 0;
    for (auto& slot : slots_) changed += slot->overwritten();
    return changed;
  }
  size_t let_go() const { return slots_.size(); }

 private:
  bool submit(Slot& slot) {
    return zt_infer_async(client_->session, client_->group, client_->model, &slot.ip, &slot.op, 0,
                          &slot.request) == ZT_SUCCESS;
  }
  void free_and_seal(Slot& slot) {
    EXPECT_EQ(zt_infer_free(slot.request), ZT_SUCCESS);
    slot.request = nullptr;
    slot.seal();
  }

  void run() {
    std::vector<std::unique_ptr<Slot>> window;
    bool gone = false;
    while (!gone) {
      while (!gone && window.size() < static_cast<size_t>(kInFlight)) {
        auto slot = std::make_unique<Slot>();
        gone = !submit(*slot);
        if (!gone) window.push_back(std::move(slot));
      }
      if (gone || window.empty()) break;
      zt_infer_request* done = nullptr;
      zt_infer_request* front = window.front()->request;
      if (zt_infer_wait_for_completion(client_->session, &front, 1, 20000, &done) != ZT_SUCCESS) break;
      EXPECT_EQ(zt_infer_free(front), ZT_SUCCESS);
      window.erase(window.begin());
      ++completed_;
    }
    let_go_of(window);
    for (auto& slot : window) slots_.push_back(std::move(slot));
  }

  void let_go_of(std::vector<std::unique_ptr<Slot>>& window) {
    switch (road_) {
      case Release::free_at_once:
        for (auto& slot : window) free_and_seal(*slot);
        break;
      case Release::free_after_wait:
        for (auto& slot : window) {
          zt_infer_request* done = nullptr;
          zt_infer_wait_for_completion(client_->session, &slot->request, 1, 20000, &done);
          free_and_seal(*slot);
        }
        break;
      case Release::wait_for_all_then_free: {
        std::vector<zt_infer_request*> list, done(window.size());
        for (auto& slot : window) list.push_back(slot->request);
        int count = 0;
        zt_infer_wait_for_all_completion(client_->session, list.data(), static_cast<int>(list.size()), 20000,
                                         done.data(), &count);
        for (auto& slot : window) free_and_seal(*slot);
        break;
      }
      case Release::wait_for_any_then_free: {
        // Each wait returns one of the session's inferences (or none once
        // it has none left to give).
        for (size_t left = window.size(); left > 0; --left) {
          zt_infer_request* done = nullptr;
          zt_infer_wait_for_completion(client_->session, nullptr, 0, 20000, &done);
          Slot* found = nullptr;
          for (auto& slot : window)
            if (slot->request != nullptr && slot->request == done) found = slot.get();
          if (found == nullptr) break;
          free_and_seal(*found);
        }
        for (auto& slot : window)
          if (slot->request != nullptr) free_and_seal(*slot);
        break;
      }
      case Release::close_session:
        // Left to close(): the session takes them with it.
        break;
    }
  }

  std::unique_ptr<Client> client_;
  const Release road_;
  std::thread thread_;
  std::atomic<int> completed_{0};
  std::vector<std::unique_ptr<Slot>> slots_;
};

// On a round that stops early, the daemon is killed before the runners are
// joined, so that their waits end.
struct DaemonGoneFirst {
  tgtest::DaemonProcess& daemon;
  ~DaemonGoneFirst() {
    if (!daemon.exited()) ::kill(daemon.pid(), SIGKILL);
  }
};

struct Case {
  int signal;
  Release first;   // the first client's road
  Release second;  // the second client's
};

class InflightRelease : public ::testing::TestWithParam<Case> {};

TEST_P(InflightRelease, NoOutputBufferIsWrittenAfterItsInferenceWasLetGoOf) {
  const Case c = GetParam();
  zel::testing::TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // A killed daemon leaves its emulated sysfs tree in TMPDIR: here, in a
  // folder that goes with the test.
  const zel::testing::ScopedTmpdir scoped(tmp);
  size_t let_go = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path daemon_dir = dir / ("round" + std::to_string(round));
    fs::create_directories(daemon_dir);
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, daemon_dir, "WARNING");
    daemon.mock_client = false;
    daemon.extra_args = {"--chips", "2"};
    ASSERT_TRUE(daemon.start()) << daemon.log();
    Runner a(daemon.socket_path(), 0xC0DE9300, c.first);
    Runner b(daemon.socket_path(), 0xC0DE9301, c.second);
    const DaemonGoneFirst gone_first{daemon};
    ASSERT_TRUE(a.ready() && b.ready()) << daemon.log();
    a.start();
    b.start();
    // Both under way, then a different moment of the stream in each round.
    ASSERT_TRUE(eventually([&] { return a.completed() > 0 && b.completed() > 0; }, 30s)) << daemon.log();
    std::this_thread::sleep_for(std::chrono::microseconds(2500 * round + 500 * static_cast<int>(c.second)));
    ASSERT_EQ(::kill(daemon.pid(), c.signal), 0);
    a.join();
    b.join();
    a.close();
    b.close();
    EXPECT_EQ(a.overwritten(), 0u) << name_of(c.first);
    EXPECT_EQ(b.overwritten(), 0u) << name_of(c.second);
    let_go += a.let_go() + b.let_go();
    EXPECT_NE(daemon.wait_exit(60s), -1);
    if (HasFailure()) return;
  }
  // The rounds did let go of inferences in flight, not only of finished ones.
  EXPECT_GT(let_go, static_cast<size_t>(kRounds));
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (int signal : {SIGTERM, SIGKILL})
    for (Release first : kRoads)
      for (Release second : kRoads) cases.push_back({signal, first, second});
  return cases;
}

// A road's name as part of a test name.
std::string identifier(Release road) {
  std::string out;
  for (const char* p = name_of(road); *p != '\0'; ++p)
    if (*p == ' ' || (*p >= 'a' && *p <= 'z')) out += *p == ' ' ? '_' : *p;
  return out;
}

INSTANTIATE_TEST_SUITE_P(BySignalAndRoads, InflightRelease, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.signal == SIGTERM ? "SIGTERM_" : "SIGKILL_") +
                                  identifier(info.param.first) + "_beside_" + identifier(info.param.second);
                         });

}  // namespace
