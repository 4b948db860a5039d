// Model loads and inferences end to end: tensorgate_emulated with emulated
// chips whose firmware loads models and computes their outputs, asked through
// libzelclient on its Unix socket.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "TempDir.hpp"
#include "TextCount.hpp"
#include "Zel2ModelFile.hpp"
#include "zelclient.h"

namespace {

using namespace emulated_client;

// What the daemon says once when it refuses a model that held a chip.
constexpr const char* kHeldLine = "past the inference time-out while later requests waited behind it";
using zel::testing::count_of;

class ModelInferenceDaemon : public ::testing::Test {
 protected:
  void start(int chips, const std::string& extra_config = {}, const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    daemon->extra_proxy_config = extra_config;
    if (!knobs.empty()) {
      std::ofstream(dir.path() / "knobs.yaml") << knobs;
      daemon->extra_args.push_back("--knob-file");
      daemon->extra_args.push_back((dir.path() / "knobs.yaml").string());
    }
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  // The slow client's inference, and `gap` later the victim's behind it on
  // the chip: both answers come late (the knobs say so), both time out.
  void slow_program_and_victim(Client& slow, Client& victim, std::chrono::milliseconds gap) {
    zt_status_code slow_status = ZT_SUCCESS;
    std::thread slow_thread([&] {
      std::vector<uint8_t> slow_out;
      slow_status = slow.infer_sync(input(3), slow_out);
    });
    std::this_thread::sleep_for(gap);
    std::vector<uint8_t> out;
    EXPECT_EQ(victim.infer_sync(input(4), out), ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
    slow_thread.join();
    EXPECT_EQ(slow_status, ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
  }

  // The daemon's log once what it wrote so far is in the file: it flushes
  // its buffered lines every second.
  std::string settled_log() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return daemon->log();
  }
  size_t held_lines() const { return count_of(settled_log(), kHeldLine); }
  size_t log_lines() const { return count_of(settled_log(), "\n"); }

  // The firmware log dumps in the daemon's working directory.
  std::vector<std::filesystem::path> firmware_log_dumps() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("fw_log_dev_id_0_flow_id_", 0) == 0) found.push_back(entry.path());
    return found;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

TEST_F(ModelInferenceDaemon, LoadsOnOneAndTwoChipsAndInfersTheReferenceOutputs) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  for (int chips : {1, 2}) {
    Client client(daemon->socket_path(), chips, 0xC0DE0100 + chips);
    ASSERT_EQ(client.status, ZT_SUCCESS) << chips << "\n" << daemon->log();
    ASSERT_NE(client.model, nullptr);
    EXPECT_EQ(client.model->num_inputs, 1);
    EXPECT_EQ(client.model->num_outputs, 1);
    // More inferences than chips, so that each chip of the group serves some.
    for (uint8_t seed = 1; seed <= 4; ++seed) {
      const auto in = input(seed);
      std::vector<uint8_t> out;
      ASSERT_EQ(client.infer_sync(in, out), ZT_SUCCESS) << chips << " " << int{seed};
      EXPECT_EQ(out, expected(in)) << chips << " " << int{seed};
    }
  }
}

TEST_F(ModelInferenceDaemon, ChipsWhoseBootFailsLeaveTheOthersToLoadAndInfer) {
  // Chip 0 boots; chip 1's boot check fails, chip 2's MCP reports error 3,
  // chip 3's VPU image reads back changed.
  ASSERT_NO_FATAL_FAILURE(start(4, {},
                                "boot:\n"
                                "  - {chip: 1, fail: boot_check}\n"
                                "  - {chip: 2, fail: mcp_error, value: 3}\n"
                                "  - {chip: 3, fail: vpu_image}\n"));
  const std::string up = daemon->log();
  for (const char* line : {"received incorrect tboot status: 0x0", "MCP send IPCU msg with ERROR: 3",
                           "error in vpu load_dat_file",
                           "partial success for device initialization, enumerated_devices: 4 initialized_devices: 1"})
    EXPECT_NE(up.find(line), std::string::npos) << line << "\n" << up;
  Client client(daemon->socket_path(), 1, 0xC0DE0200);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  EXPECT_EQ(client.count, 1);
  for (uint8_t seed = 1; seed <= 2; ++seed) {
    const auto in = input(seed);
    std::vector<uint8_t> out;
    ASSERT_EQ(client.infer_sync(in, out), ZT_SUCCESS) << int{seed};
    EXPECT_EQ(out, expected(in)) << int{seed};
  }
}

TEST_F(ModelInferenceDaemon, SyncAndAsyncInferencesOfEveryRequestCodeGetTheReferenceOutputs) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  Client client(daemon->socket_path(), 1, 0xC0DE0200);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  const struct {
    Kind kind;
    bool sync;
    const char* name;
  } cases[] = {
      {Kind::payload, true, "payload sync"},         {Kind::payload, false, "payload async"},
      {Kind::shared_memory, true, "shm sync"},       {Kind::shared_memory, false, "shm async"},
      {Kind::descriptors, true, "descriptors sync"}, {Kind::descriptors, false, "descriptors async"},
  };
  uint8_t seed = 20;
  for (const auto& c : cases) {
    const auto in = input(++seed);
    Blobs blobs(c.kind, client.session, in);
    ASSERT_TRUE(blobs.ready) << c.name;
    zt_infer_request* request = nullptr;
    if (c.sync) {
      ASSERT_EQ(zt_infer_sync(client.session, client.group, client.model, &blobs.ip, &blobs.op, 20000, 0, &request),
                ZT_SUCCESS)
          << c.name;
    } else {
      ASSERT_EQ(zt_infer_async(client.session, client.group, client.model, &blobs.ip, &blobs.op, 0, &request),
                ZT_SUCCESS)
          << c.name;
      zt_infer_request* done = nullptr;
      ASSERT_EQ(zt_infer_wait_for_completion(client.session, &request, 1, 20000, &done), ZT_SUCCESS) << c.name;
      EXPECT_EQ(done, request) << c.name;
    }
    EXPECT_EQ(blobs.outputs(), expected(in)) << c.name;
    zt_infer_free(request);
  }
}

TEST_F(ModelInferenceDaemon, AsyncInferencesInFlightTogetherEachGetTheirOwnOutputs) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  Client client(daemon->socket_path(), 1, 0xC0DE0300);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  std::vector<std::vector<uint8_t>> ins;
  std::vector<std::unique_ptr<Blobs>> blobs;
  std::vector<zt_infer_request*> requests;
  for (uint8_t seed = 0; seed < 8; ++seed) {
    ins.push_back(input(seed));
    blobs.push_back(std::make_unique<Blobs>(Kind::payload, client.session, ins.back()));
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_async(client.session, client.group, client.model, &blobs.back()->ip, &blobs.back()->op, 0,
                             &request),
              ZT_SUCCESS);
    requests.push_back(request);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    zt_infer_request* done = nullptr;
    ASSERT_EQ(zt_infer_wait_for_completion(client.session, &requests[i], 1, 20000, &done), ZT_SUCCESS) << i;
    EXPECT_EQ(blobs[i]->outputs(), expected(ins[i])) << i;
    zt_infer_free(requests[i]);
  }
}

TEST_F(ModelInferenceDaemon, TwoClientsOfOneModelEachGetTheirOwnOutputs) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  Client first(daemon->socket_path(), 1, 0xC0DE0400);
  Client second(daemon->socket_path(), 1, 0xC0DE0400);
  ASSERT_EQ(first.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(second.status, ZT_SUCCESS) << daemon->log();
  for (uint8_t seed = 0; seed < 4; ++seed) {
    const auto a = input(seed), b = input(static_cast<uint8_t>(seed + 100));
    std::vector<uint8_t> out_a, out_b;
    ASSERT_EQ(first.infer_sync(a, out_a), ZT_SUCCESS);
    ASSERT_EQ(second.infer_sync(b, out_b), ZT_SUCCESS);
    EXPECT_EQ(out_a, expected(a));
    EXPECT_EQ(out_b, expected(b));
  }
}

TEST_F(ModelInferenceDaemon, ADroppedAnswerEndsTheInferenceWhenItsTimeOutPasses) {
  // The firmware never answers the first INFER; the daemon gives up after 0.3 s.
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 300000\n",
                                "answers:\n  - type: 258\n    occurrence: 1\n    action: drop\n"));
  Client client(daemon->socket_path(), 1, 0xC0DE0500);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  std::vector<uint8_t> out;
  EXPECT_EQ(client.infer_sync(input(1), out), ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
  EXPECT_TRUE(firmware_log_dumps().empty());
}

// The third inference on the chip (the slow client's) is answered after 3 s,
// past the 0.5 s time-out, with nothing else waiting behind it. Its client
// gets the time-out; the chip is brought back and serves both clients as
// before: one late answer proves nothing against the model.
TEST_F(ModelInferenceDaemon, AProgramSlowerThanTheTimeOutLeavesTheChipToTheOthers) {
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 500000\n",
                                "answers:\n  - {type: 258, occurrence: 3, action: delay, delay_us: 3000000}\n"));
  Client other(daemon->socket_path(), 1, 0xC0DE0700);
  Client slow(daemon->socket_path(), 1, 0xC0DE0701);
  ASSERT_EQ(other.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.status, ZT_SUCCESS) << daemon->log();
  struct Step {
    const char* what;
    Client& client;
    uint8_t seed;
    zt_status_code status;
  };
  const Step steps[] = {
      {"the other client before", other, 1, ZT_SUCCESS},
      {"the slow client's first, answered", slow, 2, ZT_SUCCESS},
      {"the slow client's program past the time-out", slow, 3, ZT_ENDPOINT_NOT_REACHABLE},
      {"the other client after", other, 4, ZT_SUCCESS},
      {"the other client again", other, 5, ZT_SUCCESS},
      {"the slow model again, while its late answer is still due", slow, 6, ZT_SUCCESS},
      {"the other client while the late answer is still due", other, 7, ZT_SUCCESS},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto in = input(step.seed);
    std::vector<uint8_t> out;
    ASSERT_EQ(step.client.infer_sync(in, out), step.status) << daemon->log();
    if (step.status == ZT_SUCCESS) {
      EXPECT_EQ(out, expected(in));
    }
  }
  EXPECT_EQ(held_lines(), 0u) << daemon->log();
  EXPECT_FALSE(daemon->exited());
}

// The slow client's program (the chip's third inference) holds the chip for
// 2.5 s; the victim's inference, sent behind it, is answered after it (the
// chip's fourth). Both time out at 1 s. Only the slow model held the chip
// by itself with another request waiting: it alone is refused there, its
// holders told once; the victim's model serves on. A fresh load of the slow
// model answers 0 and gives a model that infers, for every holder.
TEST_F(ModelInferenceDaemon, AVictimQueuedBehindASlowProgramKeepsItsModel) {
  // Judges answers by their time against the bound: slowed looks move every
  // answer past it.
  if (std::getenv("ZEL_EMULATED_KNOB_FILE") != nullptr) GTEST_SKIP() << "answer times are the point: not run with slowed looks";
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 1000000\n",
                                "answers:\n  - {type: 258, occurrence: 3, action: delay, delay_us: 2500000}\n"
                                "  - {type: 258, occurrence: 4, action: delay, delay_us: 2500000}\n"));
  Client victim(daemon->socket_path(), 1, 0xC0DE0800);
  Client slow(daemon->socket_path(), 1, 0xC0DE0801);
  ASSERT_EQ(victim.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.status, ZT_SUCCESS) << daemon->log();
  std::vector<uint8_t> out;
  ASSERT_EQ(victim.infer_sync(input(1), out), ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.infer_sync(input(2), out), ZT_SUCCESS) << daemon->log();

  const auto slow_sent = std::chrono::steady_clock::now();
  // The victim's request is sent once the slow one is on the chip.
  slow_program_and_victim(slow, victim, std::chrono::milliseconds(150));

  // At once, while both late answers are still due, and after they came.
  for (uint8_t seed = 10; seed < 14; ++seed) {
    const auto in = input(seed);
    ASSERT_EQ(victim.infer_sync(in, out), ZT_SUCCESS) << int{seed} << "\n" << daemon->log();
    EXPECT_EQ(out, expected(in));
  }
  std::this_thread::sleep_until(slow_sent + std::chrono::milliseconds(2800));
  // Refused without a line per request.
  const size_t lines_before = log_lines();
  EXPECT_EQ(count_of(daemon->log(), kHeldLine), 1u) << daemon->log();
  for (uint8_t seed = 20; seed < 70; ++seed) {
    ASSERT_EQ(slow.infer_sync(input(seed), out), ZT_INFER_TIME_OUT) << int{seed} << "\n" << daemon->log();
    const auto in = input(static_cast<uint8_t>(seed + 100));
    ASSERT_EQ(victim.infer_sync(in, out), ZT_SUCCESS) << int{seed} << "\n" << daemon->log();
    EXPECT_EQ(out, expected(in));
  }
  EXPECT_LE(log_lines(), lines_before + 5) << daemon->log();

  Client fresh(daemon->socket_path(), 1, 0xC0DE0801);
  ASSERT_EQ(fresh.status, ZT_SUCCESS) << daemon->log();
  for (Client* holder : {&fresh, &slow, &victim}) {
    const auto in = input(80);
    ASSERT_EQ(holder->infer_sync(in, out), ZT_SUCCESS) << daemon->log();
    EXPECT_EQ(out, expected(in));
  }
  EXPECT_EQ(held_lines(), 1u) << daemon->log();
  EXPECT_FALSE(daemon->exited());
}

// An answer the chip never gives (the first inference) proves nothing for
// good: once the chip has answered requests made after it, the slow program
// that holds the chip with the victim's request behind it is refused as
// before, and the victim keeps its model.
TEST_F(ModelInferenceDaemon, AfterADroppedAnswerTheSlowProgramIsStillTheOneRefused) {
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 1000000\n",
                                "answers:\n  - {type: 258, occurrence: 1, action: drop}\n"
                                "  - {type: 258, occurrence: 4, action: delay, delay_us: 2500000}\n"
                                "  - {type: 258, occurrence: 5, action: delay, delay_us: 2500000}\n"));
  Client victim(daemon->socket_path(), 1, 0xC0DE0B00);
  Client slow(daemon->socket_path(), 1, 0xC0DE0B01);
  ASSERT_EQ(victim.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.status, ZT_SUCCESS) << daemon->log();
  std::vector<uint8_t> out;
  ASSERT_EQ(victim.infer_sync(input(1), out), ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
  ASSERT_EQ(victim.infer_sync(input(2), out), ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.infer_sync(input(3), out), ZT_SUCCESS) << daemon->log();

  const auto slow_sent = std::chrono::steady_clock::now();
  slow_program_and_victim(slow, victim, std::chrono::milliseconds(150));
  std::this_thread::sleep_until(slow_sent + std::chrono::milliseconds(2800));
  for (uint8_t seed = 10; seed < 14; ++seed) {
    ASSERT_EQ(slow.infer_sync(input(seed), out), ZT_INFER_TIME_OUT) << int{seed} << "\n" << daemon->log();
    const auto in = input(static_cast<uint8_t>(seed + 100));
    ASSERT_EQ(victim.infer_sync(in, out), ZT_SUCCESS) << int{seed} << "\n" << daemon->log();
    EXPECT_EQ(out, expected(in));
  }
  Client fresh(daemon->socket_path(), 1, 0xC0DE0B01);
  ASSERT_EQ(fresh.status, ZT_SUCCESS) << daemon->log();
  for (Client* holder : {&fresh, &slow}) {
    const auto in = input(80);
    ASSERT_EQ(holder->infer_sync(in, out), ZT_SUCCESS) << daemon->log();
    EXPECT_EQ(out, expected(in));
  }
  EXPECT_EQ(held_lines(), 1u) << daemon->log();
  EXPECT_FALSE(daemon->exited());
}

// Round after round the slow model holds the chip with the victim's
// request behind it, is refused, and is given back by a fresh load: the mark
// is set and cleared as often as that happens, its holders are told once a
// round, and the victim never loses its model.
TEST_F(ModelInferenceDaemon, TheRefusalOfASlowModelEndsWithEachFreshLoadRoundAfterRound) {
  constexpr int kRounds = 6;
  // Each round takes five inferences of the chip: the slow one and the
  // victim's behind it are late.
  std::string knobs = "answers:\n";
  for (int r = 0; r < kRounds; ++r)
    for (int k : {1, 2})
      knobs += "  - {type: 258, occurrence: " + std::to_string(5 * r + k) + ", action: delay, delay_us: 700000}\n";
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 300000\n", knobs));
  Client victim(daemon->socket_path(), 1, 0xC0DE0A00);
  Client slow(daemon->socket_path(), 1, 0xC0DE0A01);
  ASSERT_EQ(victim.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(slow.status, ZT_SUCCESS) << daemon->log();
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    const auto sent = std::chrono::steady_clock::now();
    slow_program_and_victim(slow, victim, std::chrono::milliseconds(30));
    std::vector<uint8_t> out;
    // Both late answers in.
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(850));
    const auto in = input(static_cast<uint8_t>(r));
    ASSERT_EQ(victim.infer_sync(in, out), ZT_SUCCESS) << daemon->log();
    EXPECT_EQ(out, expected(in));
    ASSERT_EQ(slow.infer_sync(in, out), ZT_INFER_TIME_OUT) << daemon->log();
    EXPECT_TRUE(eventually([&] { return count_of(daemon->log(), kHeldLine) == static_cast<size_t>(r + 1); },
                           std::chrono::seconds(5)))
        << daemon->log();
    Client fresh(daemon->socket_path(), 1, 0xC0DE0A01);
    ASSERT_EQ(fresh.status, ZT_SUCCESS) << daemon->log();
    for (Client* holder : {&slow, &fresh}) {
      ASSERT_EQ(holder->infer_sync(in, out), ZT_SUCCESS) << daemon->log();
      EXPECT_EQ(out, expected(in));
    }
  }
  EXPECT_FALSE(daemon->exited());
}

// Two clients infer on one model, one request after another each; one
// answer (the chip's fifth inference) comes 2 s late, while the chip goes on
// answering the other requests. Only that inference fails: the model is not
// refused, the log does not grow per request, and a fresh load of the model
// infers.
TEST_F(ModelInferenceDaemon, OneLateAnswerOnAModelTwoClientsHoldFailsThatInferenceAlone) {
  // Judges answers by their time against the bound: slowed looks move every
  // answer past it.
  if (std::getenv("ZEL_EMULATED_KNOB_FILE") != nullptr) GTEST_SKIP() << "answer times are the point: not run with slowed looks";
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 500000\n",
                                "answers:\n  - {type: 258, occurrence: 5, action: delay, delay_us: 2000000}\n"));
  Client first(daemon->socket_path(), 1, 0xC0DE0900);
  Client second(daemon->socket_path(), 1, 0xC0DE0900);
  ASSERT_EQ(first.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(second.status, ZT_SUCCESS) << daemon->log();
  constexpr int kRounds = 30;
  const auto run = [&](Client& client, uint8_t base, std::vector<zt_status_code>& statuses, int& wrong) {
    for (int i = 0; i < kRounds; ++i) {
      const auto in = input(static_cast<uint8_t>(base + i));
      std::vector<uint8_t> out;
      statuses.push_back(client.infer_sync(in, out));
      if (statuses.back() == ZT_SUCCESS && out != expected(in)) ++wrong;
    }
  };
  std::vector<zt_status_code> a, b;
  int wrong_a = 0, wrong_b = 0;
  std::thread other([&] { run(second, 100, b, wrong_b); });
  run(first, 0, a, wrong_a);
  other.join();
  EXPECT_EQ(wrong_a + wrong_b, 0);
  size_t failed = 0;
  for (const auto* statuses : {&a, &b})
    for (const zt_status_code s : *statuses) {
      if (s == ZT_SUCCESS) continue;
      ++failed;
      EXPECT_EQ(s, ZT_ENDPOINT_NOT_REACHABLE);
    }
  EXPECT_EQ(failed, 1u) << daemon->log();

  // After the late answer too, and a third client's fresh load.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Client third(daemon->socket_path(), 1, 0xC0DE0900);
  ASSERT_EQ(third.status, ZT_SUCCESS) << daemon->log();
  const size_t lines_before = log_lines();
  for (int i = 0; i < 40; ++i) {
    for (Client* holder : {&first, &second, &third}) {
      const auto in = input(static_cast<uint8_t>(i));
      std::vector<uint8_t> out;
      ASSERT_EQ(holder->infer_sync(in, out), ZT_SUCCESS) << i << "\n" << daemon->log();
      EXPECT_EQ(out, expected(in));
    }
  }
  EXPECT_LE(log_lines(), lines_before + 5) << daemon->log();
  EXPECT_EQ(count_of(daemon->log(), kHeldLine), 0u) << daemon->log();
  EXPECT_FALSE(daemon->exited());
}

TEST_F(ModelInferenceDaemon, ADroppedAnswerWithFirmwareLoggingLeavesOneFirmwareLogDump) {
  ASSERT_NO_FATAL_FAILURE(start(1, "  inf_timeout_us: 300000\n  firmware_logging_en: true\n",
                                "answers:\n  - type: 258\n    occurrence: 1\n    action: drop\n"));
  Client client(daemon->socket_path(), 1, 0xC0DE0500);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  std::vector<uint8_t> out;
  EXPECT_EQ(client.infer_sync(input(1), out), ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
  // The dump is written before the answer goes out.
  const auto dumps = firmware_log_dumps();
  ASSERT_EQ(dumps.size(), 1u) << daemon->log();
  // Every log context, L2 ring and DDR ring of the device.
  EXPECT_EQ(std::filesystem::file_size(dumps[0]), 58778496u);
}

}  // namespace
