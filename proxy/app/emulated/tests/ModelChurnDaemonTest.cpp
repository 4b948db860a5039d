// Clients of tensorgate_emulated that leave in the middle of their model
// loads, reloads of one model behind another connection's clean-up, and a
// stop right after a client left: nothing stays placed for nobody, every load
// that answers 0 gives a model that infers its own program, and the stop is
// quiet.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "ModelFileIo.hpp"
#include "RawProxyClient.hpp"
#include "ResidentMemory.hpp"
#include "TempDir.hpp"
#include "TextCount.hpp"

namespace {

using namespace emulated_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zel::testing::count_of;
using zel::testing::descriptors_of;

// A program of its own per model: a model answered with another's program
// (a context slot the daemon and the chip see differently) shows in the outputs.
mf::EmulatorProgram program_of(uint32_t crc) { return {kProgram.input_length, kProgram.output_length, crc, 100}; }

std::vector<uint8_t> model_bytes(uint32_t crc, size_t weights = 0) {
  auto m = mf::emulated_model(program_of(crc), crc);
  if (weights != 0) {
    std::vector<uint8_t> w(weights);
    for (size_t i = 0; i < w.size(); i += 4096) w[i] = static_cast<uint8_t>(i >> 12);
    m.sections[mf::kWeightsBin] = std::move(w);
  }
  return mf::build_zel2_model(m);
}

std::vector<uint8_t> path_payload(const fs::path& file) {
  const std::string text = file.string();
  std::vector<uint8_t> named(text.begin(), text.end());
  named.push_back(0);
  return named;
}

// The error lines of a daemon log that the model loads and unloads wrote
// (their flows and what they ask the chip).
std::vector<std::string> model_flow_errors(const std::string& log) {
  static const std::regex flows(R"(\]\[(ModelLoad\w*|ModelUnload\w*|ClientDisconnectModelUnloadFlow|BaseFlow)\])");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if ((line.rfind("[E:", 0) == 0 || line.rfind("[C:", 0) == 0) && std::regex_search(line, flows))
      out.push_back(line);
  return out;
}

// Busy processes beside the daemon for as long as the guard lives.
class CpuContention {
 public:
  explicit CpuContention(unsigned count) {
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (!zel::testing::end_with_starter(parent)) ::_exit(0);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuContention() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuContention(const CpuContention&) = delete;
  CpuContention& operator=(const CpuContention&) = delete;

 private:
  std::vector<pid_t> pids_;
};

unsigned contention_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

struct Inference {
  uint32_t status = 0xffffffff;
  std::vector<uint8_t> outputs;
};

class ModelChurnDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Large blocks mapped and unmapped on their own, whatever was freed
    // before: a model's host copy given back shows in the daemon's RSS.
    ::setenv("MALLOC_MMAP_THRESHOLD_", "131072", 1);
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory would wait in the sanitizer's quarantine and read as growth.
    const char* options = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=0").c_str(), 1);
#endif
  }

  void start(int chips, const std::string& knobs = {}, const std::string& level = "DEBUG") {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), level);
    daemon->mock_client = false;
    daemon->extra_args = emulated_args(dir.path(), chips, knobs);
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  tgtest::RawClient raw() { return tgtest::RawClient::connect_unix(daemon->socket_path()); }

  proxy_req load_request(uint16_t code, uint64_t mask, size_t payload_size) {
    auto req = tgtest::make_request(++id, code, payload_size);
    req.ep_id = mask;
    return req;
  }

  // The load's status, 0xffffffff when no answer came.
  uint32_t load(tgtest::RawClient& c, uint16_t code, uint64_t mask, const std::vector<uint8_t>& payload) {
    if (!c.send_request(load_request(code, mask, payload.size()), payload)) return 0xffffffff;
    const auto r = c.read_response(120s);
    return r ? r->header.status : 0xffffffff;
  }

  Inference infer(tgtest::RawClient& c, uint32_t crc, const std::vector<uint8_t>& in, uint64_t mask) {
    auto req = tgtest::make_request(++id, PROXY_REQ_INFER, in.size());
    req.ep_id = mask;
    req.args.model.model_id = crc;
    Inference out;
    if (!c.send_request(req, in)) return out;
    const auto r = c.read_response(60s);
    if (!r) return out;
    out.status = r->header.status;
    if (out.status == 0 && r->payload.size() >= kProgram.output_length)
      out.outputs.assign(r->payload.begin(), r->payload.begin() + kProgram.output_length);
    return out;
  }

  // Whether `crc` infers its own program's outputs on every chip of `mask`;
  // what went wrong is kept in `last_failure`.
  bool infers_own_program(tgtest::RawClient& c, uint32_t crc, uint64_t mask) {
    const auto in = input(static_cast<uint8_t>(crc));
    const auto want = mf::emulator_reference_output(program_of(crc), in.data(), in.size());
    for (uint64_t chip = 1; chip <= mask; chip <<= 1) {
      if ((mask & chip) == 0) continue;
      const auto got = infer(c, crc, in, chip);
      if (got.status == 0 && got.outputs == want) continue;
      last_failure = "model " + std::to_string(crc) + " on chip mask " + std::to_string(chip) + ": status " +
                     std::to_string(got.status) + (got.status == 0 ? ", another program's outputs" : "");
      return false;
    }
    return true;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  std::atomic<uint64_t> id{0};
  std::string last_failure;
};

// ---- clients that leave during their loads ----

TEST_F(ModelChurnDaemonTest, ClientsLeavingAtRandomPointsOfLoadsLeaveNothingBehind) {
  // The firmware takes a while to accept a model, so that clients leave
  // while their sections are written, while the chip is asked, and after.
  ASSERT_NO_FATAL_FAILURE(start(1, "answers:\n  - {type: 256, action: delay, delay_us: 5000}\n"));
  constexpr uint32_t kByPath = 0x0C4A0001;
  constexpr uint32_t kByBytes = 0x0C4A0002;
  constexpr size_t kWeights = size_t{6} << 20;
  const fs::path file = dir.path() / "churn.ztm";
  mf::write_model_file(file, model_bytes(kByPath, kWeights));
  const auto by_path = path_payload(file);
  const auto by_bytes = model_bytes(kByBytes, kWeights);

  Client observer(daemon->socket_path(), 1, 0, false);
  ASSERT_EQ(observer.status, ZT_SUCCESS);
  const pid_t pid = daemon->pid();
  {
    auto c = raw();
    ASSERT_EQ(load(c, 65, 0x1, by_path), 0u) << daemon->log();
    ASSERT_EQ(load(c, PROXY_REQ_MODEL_LOAD, 0x1, by_bytes), 0u) << daemon->log();
  }
  ASSERT_TRUE(eventually([&] { return count_of(daemon->log(), "removed entry from device manager model map") >= 2; }))
      << daemon->log();
  std::this_thread::sleep_for(200ms);
  const auto memory = dram_occupancy(observer);
  const size_t descriptors = descriptors_of(pid);

  // Each round's clients leave before their request is read whole, during
  // the load, or after its answer. Two halves: the first warms up what is
  // kept for reuse (the transport's pool of a few large request buffers,
  // the allocator's arenas), the second must not grow the daemon.
  constexpr int kRounds = 200;
  constexpr int kClientsPerRound = 3;
  std::mt19937 random(0x85A4);
  int answered = 0;
  const auto churn = [&](int rounds) {
    const CpuContention busy(contention_count());
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::thread> clients;
      std::atomic<int> round_answers{0};
      for (int k = 0; k < kClientsPerRound; ++k) {
        const int wait_ms = static_cast<int>(random() % 40);
        const bool path = random() % 2 == 0;
        clients.emplace_back([&, wait_ms, path] {
          auto c = raw();
          const auto& payload = path ? by_path : by_bytes;
          const uint16_t code = path ? uint16_t{65} : uint16_t{PROXY_REQ_MODEL_LOAD};
          if (!c.send_request(load_request(code, 0x1, payload.size()), payload)) return;
          if (wait_ms >= 35) {
            if (c.read_response(60s)) ++round_answers;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
          }
        });
      }
      for (auto& t : clients) t.join();
      answered += round_answers.load();
    }
  };
  // Everything the departed clients held is given back: device memory and descriptors.
  const auto given_back = [&] {
    const bool back = eventually([&] { return dram_occupancy(observer) == memory && descriptors_of(pid) == descriptors; });
    EXPECT_TRUE(back) << "device memory " << dram_occupancy(observer)[0] << " (was " << memory[0]
                      << "), descriptors " << descriptors_of(pid) << " (were " << descriptors << "); " << answered
                      << " loads were answered before their clients left";
    return back;
  };
  churn(kRounds / 2);
  ASSERT_TRUE(given_back());
  // Four frames of the model in flight at once fill the transport's pool.
  {
    std::vector<tgtest::RawClient> four;
    for (int k = 0; k < 4; ++k) {
      four.push_back(raw());
      ASSERT_TRUE(four.back().send_request(load_request(PROXY_REQ_MODEL_LOAD, 0x1, by_bytes.size()), by_bytes));
    }
    for (auto& f : four) ASSERT_TRUE(f.read_response(60s));
  }
  ASSERT_TRUE(given_back());
  // A half may grow by less than one model's host copy. What the allocator
  // still takes on a busy machine (an arena for a thread it had not seen)
  // comes once; a copy kept by departed clients comes back every half, so
  // up to three halves are played and one of them must stay under it.
  const long copy_kib = static_cast<long>(by_bytes.size() / 1024);
  std::string growths;
  bool stayed = false;
  for (int half = 0; half < 3 && !stayed; ++half) {
    const long before = zel::testing::rss_kib(pid);
    churn(kRounds / 2);
    ASSERT_TRUE(given_back());
    const long after = zel::testing::rss_kib(pid);
    growths += " " + std::to_string(before) + " -> " + std::to_string(after) + " kB;";
    stayed = after < before + copy_kib;
  }
  EXPECT_TRUE(stayed) << "every half grew the daemon by a model's host copy (" << copy_kib << " kB) or more:" << growths;
  // The same files load again and answer with their own programs.
  auto c = raw();
  ASSERT_EQ(load(c, 65, 0x1, by_path), 0u) << daemon->log();
  ASSERT_EQ(load(c, PROXY_REQ_MODEL_LOAD, 0x1, by_bytes), 0u);
  EXPECT_TRUE(infers_own_program(c, kByPath, 0x1));
  EXPECT_TRUE(infers_own_program(c, kByBytes, 0x1));
  EXPECT_EQ(daemon->stop(), 0);
}

// ---- a reload behind another connection's clean-up ----

TEST_F(ModelChurnDaemonTest, AReloadBehindAnotherConnectionsCleanUpAlwaysInfers) {
  struct Row {
    const char* what;
    int chips;
    uint64_t mask;
  };
  const Row rows[] = {{"one chip", 1, 0x1}, {"two chips", 2, 0x3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(start(row.chips));
    Client observer(daemon->socket_path(), row.chips, 0, false);
    ASSERT_EQ(observer.status, ZT_SUCCESS);
    const auto memory = dram_occupancy(observer);
    constexpr uint32_t kCrc = 0x0C4A0100;
    const auto bytes = model_bytes(kCrc);
    // With every look slowed a load takes tens of looks: fewer rounds keep
    // the run inside its time-out.
    const int rounds = std::getenv("ZEL_EMULATED_KNOB_FILE") != nullptr ? 40 : 200;
    int zero = 0;
    int failed_inference = 0;
    std::mt19937 random(0x86A4);
    {
      const CpuContention busy(contention_count());
      // Each round the first connection loads the model and leaves, after its
      // answer or while its load is still under way; the second loads the
      // same model at once, behind the first one's clean-up, and infers.
      for (int round = 0; round < rounds; ++round) {
        {
          auto first = raw();
          if (random() % 2 == 0) {
            ASSERT_EQ(load(first, PROXY_REQ_MODEL_LOAD, row.mask, bytes), 0u) << daemon->log();
          } else {
            ASSERT_TRUE(first.send_request(load_request(PROXY_REQ_MODEL_LOAD, row.mask, bytes.size()), bytes));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
          }
        }
        auto second = raw();
        const uint32_t status = load(second, PROXY_REQ_MODEL_LOAD, row.mask, bytes);
        if (status == 0) {
          ++zero;
          if (!infers_own_program(second, kCrc, row.mask)) ++failed_inference;
        }
      }
    }
    EXPECT_EQ(failed_inference, 0) << zero << " loads answered 0; " << last_failure;
    EXPECT_EQ(zero, rounds);
    // Once every client has left, the chips hold nothing and every context
    // slot is free on both sides: distinct models fill them all and each
    // answers with its own program.
    EXPECT_TRUE(eventually([&] { return dram_occupancy(observer) == memory; })) << daemon->log();
    auto c = raw();
    constexpr int kSlots = 128;
    int loaded = 0;
    for (int n = 0; n < kSlots; ++n) {
      const uint32_t crc = 0x0C4A1000 + static_cast<uint32_t>(n);
      if (load(c, PROXY_REQ_MODEL_LOAD, row.mask, model_bytes(crc)) != 0) break;
      if (!infers_own_program(c, crc, row.mask)) break;
      ++loaded;
    }
    EXPECT_EQ(loaded, kSlots) << last_failure;
    const std::string log = daemon->log();
    EXPECT_EQ(count_of(log, "firmware did not drop the model"), 0u);
    EXPECT_EQ(count_of(log, "model load via hif failed"), 0u);
    EXPECT_EQ(daemon->stop(), 0);
    if (HasFailure()) return;
  }
}

// ---- a firmware that keeps the models it is asked to drop ----

TEST_F(ModelChurnDaemonTest, APlacementTheFirmwareKeptForNobodyIsTakenOverWholeByTheNextLoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
  // Every unload is refused: an aborted load's placement and a departed
  // client's model stay on the chip, held by no client.
  ASSERT_NO_FATAL_FAILURE(start(1, "answers:\n  - {type: 256, action: delay, delay_us: 20000}\n"
                                   "  - {type: 257, action: negative_status, value: 7}\n",
                                "INFO"));
  // The other user reaches the socket.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(daemon->socket_path(), fs::perms::all);
  constexpr uint32_t kCrc = 0x0C4A0200;
  constexpr uint32_t kBeside = 0x0C4A0201;
  const auto bytes = model_bytes(kCrc);
  // Root's own model beside the churn keeps inferring throughout.
  auto root = raw();
  ASSERT_EQ(load(root, PROXY_REQ_MODEL_LOAD, 0x1, model_bytes(kBeside)), 0u) << daemon->log();
  constexpr int kRounds = 60;
  int zero = 0;
  int failed_inference = 0;
  int beside_failed = 0;
  std::mt19937 random(0x86E1);
  for (int round = 0; round < kRounds; ++round) {
    const auto wait_us = random() % 15000;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0 || !zel::testing::end_with_starter(parent))
        ::_exit(99);
      auto c = raw();
      if (!c.send_request(load_request(PROXY_REQ_MODEL_LOAD, 0x1, bytes.size()), bytes)) ::_exit(98);
      ::usleep(static_cast<useconds_t>(wait_us));
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int child = 0;
    ASSERT_EQ(::waitpid(pid, &child, 0), pid);
    ASSERT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0);
    // Root loads the model behind the departed client's clean-up, on the
    // connection it keeps, and infers.
    if (load(root, PROXY_REQ_MODEL_LOAD, 0x1, bytes) == 0) {
      ++zero;
      if (!infers_own_program(root, kCrc, 0x1)) ++failed_inference;
    }
    if (!infers_own_program(root, kBeside, 0x1)) ++beside_failed;
  }
  EXPECT_EQ(failed_inference, 0) << zero << " loads answered 0; " << last_failure;
  EXPECT_EQ(zero, kRounds);
  EXPECT_EQ(beside_failed, 0) << last_failure;
  // The kept model and root's hold one slot each; the daemon and the chip
  // agree on every other: distinct models fill them, each with its program.
  auto c = raw();
  constexpr int kSlots = 128;
  int loaded = 0;
  for (int n = 0; n < kSlots; ++n) {
    const uint32_t crc = 0x0C4A2000 + static_cast<uint32_t>(n);
    if (load(c, PROXY_REQ_MODEL_LOAD, 0x1, model_bytes(crc)) != 0) break;
    if (!infers_own_program(c, crc, 0x1)) {
      ADD_FAILURE() << last_failure;
      break;
    }
    ++loaded;
  }
  EXPECT_EQ(loaded, kSlots - 2);
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "ios buffers are not created"), 0u);
  std::cout << "loads answered 0: " << zero << ", failed loads kept by the firmware: "
            << count_of(log, "firmware did not drop the model of a failed load")
            << ", refused unloads: " << count_of(log, "firmware did not drop the model,")
            << ", taken over: " << count_of(log, "this load takes it over") << std::endl;
  EXPECT_EQ(daemon->stop(), 0);
}

// ---- a stop right after a client left ----

TEST_F(ModelChurnDaemonTest, AStopRightAfterAClientLeftLogsNoError) {
  constexpr int kRounds = 12;
  size_t aborted_unloads = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Inferences answer late, so that the departed client's unload waits
    // for them when the stop comes.
    ASSERT_NO_FATAL_FAILURE(start(1, "answers:\n  - {type: 258, action: delay, delay_us: 20000}\n", "INFO"));
    {
      auto c = raw();
      constexpr uint32_t kCrc = 0x0C4A0200;
      ASSERT_EQ(load(c, PROXY_REQ_MODEL_LOAD, 0x1, model_bytes(kCrc)), 0u) << daemon->log();
      const auto in = input(1);
      for (int k = 0; k < 1 + round % 4; ++k) {
        auto req = tgtest::make_request(++id, PROXY_REQ_INFER, in.size());
        req.ep_id = 0x1;
        req.args.model.model_id = kCrc;
        ASSERT_TRUE(c.send_request(req, in));
      }
    }
    // A different moment of the clean-up in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 6)));
    ASSERT_EQ(::kill(daemon->pid(), SIGINT), 0);
    EXPECT_EQ(daemon->wait_exit(60s), 0);
    const std::string log = daemon->log();
    const auto errors = model_flow_errors(log);
    EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front();
    aborted_unloads += count_of(log, "aborted with the device's work");
    daemon.reset();
    if (HasFailure()) return;
  }
  // How often the stop came while the departed client's unload was under way.
  RecordProperty("unloads_aborted_by_the_stop", static_cast<int>(aborted_unloads));
}

}  // namespace
