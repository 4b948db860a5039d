// Debug memory access of several clients at once on one emulated chip:
// tensorgate_emulated asked through libzelclient on its Unix socket, by
// client processes of their own and by connections beside inferences.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "TempDir.hpp"
#include "zelclient.h"

namespace {

namespace fs = std::filesystem;
using namespace emulated_client;

constexpr int kRounds = 200;

// What one client saw of its own words.
struct Tally {
  int rounds = 0;  // write-and-read-back rounds answered
  int wrong = 0;   // of them, read back another value than written
  int failed = 0;  // a write or a read not answered with success
  uint32_t first_wrong = 0;
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
  return out << "rounds=" << t.rounds << " wrong=" << t.wrong << " failed=" << t.failed << " first_wrong=0x"
             << std::hex << t.first_wrong << std::dec;
}

// The words of client `tag`: its tag in the top byte, so that a word read
// back from another client's address names that client.
uint32_t word_of(uint32_t tag, int round) { return (tag << 24) | static_cast<uint32_t>(round); }

// A block of `size` bytes of client `tag` in round `round`, as its words.
std::vector<uint8_t> block_of(uint32_t tag, int round, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t at = 0; at < size; at += 4) {
    const uint32_t word = word_of(tag, round) ^ (at << 8);
    std::memcpy(bytes.data() + at, &word, std::min<uint32_t>(4, size - at));
  }
  return bytes;
}

// `rounds` times on `endpoint`: write this client's next word (size 0) or
// block of `size` bytes at `address`, read it back.
Tally write_and_read_back(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t size, uint32_t tag,
                          int rounds) {
  Tally t;
  for (int i = 0; i < rounds; ++i) {
    bool answered = false;
    uint32_t first_back = 0;
    bool same = false;
    if (size == 0) {
      const uint32_t word = word_of(tag, i);
      answered = zt_mem_write(session, endpoint, address, word) == ZT_SUCCESS &&
                 zt_mem_read(session, endpoint, address, &first_back) == ZT_SUCCESS;
      same = first_back == word;
    } else {
      auto out = block_of(tag, i, size);
      std::vector<uint8_t> back(size);
      void* source = out.data();
      answered = zt_bulk_write(session, endpoint, address, size, &source, 0, nullptr) == ZT_SUCCESS &&
                 zt_bulk_read(session, endpoint, address, size, back.data(), 0, nullptr) == ZT_SUCCESS;
      same = back == out;
      if (!same) {
        // The first word that differs.
        size_t at = 0;
        while (at < size && back[at] == out[at]) ++at;
        at -= at % 4;
        std::memcpy(&first_back, back.data() + at, std::min<size_t>(4, size - at));
      }
    }
    if (!answered) {
      ++t.failed;
      continue;
    }
    ++t.rounds;
    if (!same && t.wrong++ == 0) t.first_wrong = first_back;
  }
  return t;
}

bool wait_for_file(const fs::path& path, std::chrono::seconds bound) {
  return eventually([&] { return fs::exists(path); }, bound);
}

// One debug client: a session of its own, ready once it has its endpoint,
// its rounds once `go` exists.
Tally debug_client(const std::string& socket, uint32_t address, uint32_t size, uint32_t tag, int rounds,
                   const fs::path& ready, const fs::path& go) {
  Tally t;
  zt_session* session = nullptr;
  zt_endpoint* list = nullptr;
  int count = 0;
  if (zt_session_create_via_unix_socket(socket.c_str(), &session) != ZT_SUCCESS) {
    t.failed = rounds;
    return t;
  }
  if (zt_endpoint_get_list(session, &list, &count) != ZT_SUCCESS || count < 1) {
    t.failed = rounds;
  } else {
    std::ofstream(ready) << "ready\n";
    if (wait_for_file(go, std::chrono::seconds(60)))
      t = write_and_read_back(session, &list[0], address, size, tag, rounds);
    else
      t.failed = rounds;
  }
  zt_session_close(session);
  return t;
}

// The client process: this test binary again, running only this test.
TEST(DebugAccessClientProcess, DISABLED_Rounds) {
  const char* socket = std::getenv("TG_SOCKET");
  const char* address = std::getenv("TG_ADDRESS");
  const char* tag = std::getenv("TG_TAG");
  const char* size = std::getenv("TG_SIZE");
  const char* dir = std::getenv("TG_DIR");
  ASSERT_TRUE(socket != nullptr && address != nullptr && size != nullptr && tag != nullptr && dir != nullptr);
  const auto number = [](const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); };
  const Tally t = debug_client(socket, number(address), number(size), number(tag), kRounds,
                               fs::path(dir) / (std::string("ready.") + tag), fs::path(dir) / "go");
  std::cout << "tally " << t.rounds << " " << t.wrong << " " << t.failed << " " << t.first_wrong << "\n";
}

Tally tally_of(const zel::testing::ChildResult& child) {
  Tally t;
  const auto at = child.out.find("tally ");
  if (at == std::string::npos) return t;
  std::istringstream(child.out.substr(at + 6)) >> t.rounds >> t.wrong >> t.failed >> t.first_wrong;
  return t;
}

class DebugAccessDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "1"};
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

// Addresses far above what the daemon places for models and inferences. A
// 16 MiB boundary is a window edge for every window of up to 16 MiB. Blocks
// take the DMA road for their aligned body and the window for the rest.
struct Placement {
  const char* name;
  std::vector<uint32_t> addresses;  // one client each
  uint32_t size = 0;                // 0: one word
};
const Placement kPlacements[] = {
    {"2 KiB apart in one window", {0xC0000000, 0xC0000800}},
    {"four words of one 4 KiB page", {0xC0010000, 0xC0010004, 0xC0010800, 0xC0010FFC}},
    {"in windows 16 MiB apart", {0xC0000400, 0xC1000400}},
    {"on both sides of a window edge", {0xC1FFFFFC, 0xC2000000}},
    {"unaligned, 4 bytes apart", {0xC0020001, 0xC0020005}},
    {"in the on-chip memory and in external memory", {0x12000800, 0xC0030000}},
    {"2 KiB blocks side by side", {0xC0040000, 0xC0040800}, 0x800},
    {"unaligned 4 KiB blocks in windows 16 MiB apart", {0xC0050010, 0xC1050010}, 0x1000},
    {"a block across a window edge beside one after it", {0xC2FFF800, 0xC3000800}, 0x1000},
    {"short blocks through the window only", {0xC0060003, 0xC0060083}, 0x80},
};

// Every client moves the chip's one memory window to its own address; a move
// of one client between another's move and its copy would hand that client
// the first one's bytes.
TEST_F(DebugAccessDaemon, ClientProcessesAtOnceEachReadBackOnlyWhatTheyWrote) {
  for (const auto& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    const fs::path gate = dir.path() / ("gate-" + std::to_string(&placement - kPlacements));
    fs::create_directories(gate);
    const size_t n = placement.addresses.size();
    std::vector<zel::testing::ChildResult> children(n);
    std::vector<std::thread> runs;
    for (size_t c = 0; c < n; ++c) {
      const std::vector<std::string> env{"TG_SOCKET=" + daemon->socket_path(),
                                         "TG_ADDRESS=" + std::to_string(placement.addresses[c]),
                                         "TG_SIZE=" + std::to_string(placement.size),
                                         "TG_TAG=" + std::to_string(c + 1), "TG_DIR=" + gate.string()};
      runs.emplace_back([&, c, env] {
        children[c] = zel::testing::run_child(
            "/proc/self/exe",
            {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DebugAccessClientProcess.DISABLED_Rounds"},
            dir.path(), env);
      });
    }
    // All clients start their rounds together.
    const bool all_ready = eventually([&] {
      for (size_t c = 0; c < n; ++c)
        if (!fs::exists(gate / ("ready." + std::to_string(c + 1)))) return false;
      return true;
    });
    std::ofstream(gate / "go") << "go\n";
    for (auto& r : runs) r.join();
    EXPECT_TRUE(all_ready);
    for (size_t c = 0; c < n; ++c) {
      const Tally t = tally_of(children[c]);
      EXPECT_TRUE(children[c].exited && children[c].status == 0) << children[c].out << children[c].err;
      EXPECT_EQ(t.rounds, kRounds) << "client " << c + 1 << ": " << t;
      EXPECT_EQ(t.wrong, 0) << "client " << c + 1 << " at 0x" << std::hex << placement.addresses[c] << std::dec
                            << ": " << t;
    }
  }
}

TEST_F(DebugAccessDaemon, ConnectionsAtOnceBesideInferences) {
  Client inferring(daemon->socket_path(), 1, 0x0DEB0001);
  ASSERT_EQ(inferring.status, ZT_SUCCESS) << daemon->log();

  const uint32_t addresses[] = {0xC0000000, 0xC0000800, 0xC1000000};
  const fs::path gate = dir.path() / "gate";
  fs::create_directories(gate);
  std::vector<Tally> tallies(std::size(addresses));
  std::vector<std::thread> clients;
  for (size_t c = 0; c < std::size(addresses); ++c) {
    clients.emplace_back([&, c] {
      tallies[c] = debug_client(daemon->socket_path(), addresses[c], 0, static_cast<uint32_t>(c + 1), kRounds,
                                gate / ("ready." + std::to_string(c)), gate / "go");
    });
  }
  ASSERT_TRUE(eventually([&] {
    for (size_t c = 0; c < std::size(addresses); ++c)
      if (!fs::exists(gate / ("ready." + std::to_string(c)))) return false;
    return true;
  })) << "a debug client has no session";

  // Inferences, each with other inputs, until the debug clients are done.
  std::atomic<bool> done{false};
  int inferences = 0, refused = 0, wrong = 0;
  std::thread infer([&] {
    for (uint8_t seed = 0; !done || inferences < 10; ++seed) {
      const auto in = input(seed);
      std::vector<uint8_t> out;
      const zt_status_code s = inferring.infer_sync(in, out);
      ++inferences;
      if (s != ZT_SUCCESS) {
        ++refused;
      } else if (out != expected(in)) {
        ++wrong;
      }
    }
  });
  std::ofstream(gate / "go") << "go\n";
  for (auto& c : clients) c.join();
  done = true;
  infer.join();

  for (size_t c = 0; c < std::size(addresses); ++c) {
    EXPECT_EQ(tallies[c].rounds, kRounds) << "client " << c + 1 << ": " << tallies[c];
    EXPECT_EQ(tallies[c].wrong, 0) << "client " << c + 1 << ": " << tallies[c];
  }
  EXPECT_EQ(refused, 0) << "of " << inferences << " inferences";
  EXPECT_EQ(wrong, 0) << "of " << inferences << " inferences";
}

}  // namespace
