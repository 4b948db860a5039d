// tensorgate_emulated on its Unix socket, attacked from other processes: an
// unprivileged user (a child that dropped to "nobody") and hostile clients.
// Each test shows that the daemon lives, keeps its own descriptors to itself
// and goes on serving everyone else.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TextCount.hpp"
#include "DaemonProcess.hpp"
#include "ModelFileIo.hpp"
#include "NobodyChild.hpp"
#include "RawProxyClient.hpp"
#include "ResidentMemory.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "common/zt_status_code.h"
#include "protocol/infer_stats.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
using namespace std::chrono_literals;
using tgtest::make_request;
using tgtest::RawClient;

constexpr uint32_t kCrc = 0x4057A001;

std::vector<uint8_t> model_bytes(uint32_t crc) {
  auto m = mf::emulated_model({4096, 1000, 7, 100}, crc);
  // Large enough that the sections span many pages of the file.
  m.sections[mf::kWeightsBin] = std::vector<uint8_t>(1 << 20, 0x5a);
  return mf::build_zel2_model(m);
}

std::vector<uint8_t> path_payload(const std::string& path) {
  std::vector<uint8_t> bytes(path.begin(), path.end());
  bytes.push_back(0);
  return bytes;
}

using zel::testing::count_of;

// The status of one load, or -1 without an answer.
int64_t load(RawClient& c, uint64_t id, uint16_t code, uint64_t mask, const std::vector<uint8_t>& payload) {
  auto req = make_request(id, code, payload.size());
  req.ep_id = mask;
  if (!c.send_request(req, payload)) return -1;
  const auto r = c.read_response(120s);
  if (!r || r->header.resp_id != id) return -1;
  return r->header.status;
}

// One inference of the model `crc` on chip 0, its answer left to the caller.
bool send_infer(RawClient& c, uint64_t id, uint32_t crc, const std::vector<uint8_t>& in) {
  auto req = make_request(id, PROXY_REQ_INFER, in.size());
  req.ep_id = 0x1;
  req.args.model.model_id = crc;
  return c.send_request(req, in);
}

class HostilePeerDaemonTest : public ::testing::Test {
 protected:
  void start(int chips, const std::string& knobs = {}, const std::string& extra = {},
             std::chrono::seconds within = 30s) {
    // World-accessible, so that a peer that dropped to another user connects.
    fs::permissions(dir.path(), fs::perms(0755));
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon->mock_client = false;
    daemon->extra_proxy_config = extra;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    if (!knobs.empty()) {
      std::ofstream(dir.path() / "knobs.yaml") << knobs;
      daemon->extra_args.push_back("--knob-file");
      daemon->extra_args.push_back((dir.path() / "knobs.yaml").string());
    }
    ASSERT_TRUE(daemon->start(within)) << daemon->log();
    fs::permissions(daemon->socket_path(), fs::perms(0777));
  }

  RawClient client() {
    auto c = RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  bool echo(RawClient& c, uint64_t req_id, std::chrono::milliseconds timeout = 20s) {
    const auto bytes = tgtest::pattern(256, static_cast<uint8_t>(req_id));
    if (!c.send_request(make_request(req_id, PROXY_REQ_UTILS_ECHO, bytes.size()), bytes)) return false;
    auto r = c.read_response(timeout);
    return r && r->header.resp_id == req_id && r->header.status == 0 && r->payload == bytes;
  }

  // A directory and a model file that belong to "nobody".
  fs::path nobodys_model(uint32_t crc) {
    passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const fs::path own = dir.path() / "nobody";
    fs::create_directories(own);
    const fs::path file = own / ("model-" + std::to_string(crc) + ".ztm");
    mf::write_model_file(file, model_bytes(crc));
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(::chown(own.c_str(), uid, gid), 0);
    EXPECT_EQ(::chown(file.c_str(), uid, gid), 0);
    return file;
  }

  // The same, made a sparse file of `size` bytes: the model, then a hole.
  fs::path nobodys_sparse_model(uint32_t crc, uint64_t size) {
    fs::path file = nobodys_model(crc);
    EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    return file;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

// Another user loads its own file by path and shrinks it afterwards: loads of
// the same model that reuse the daemon's record, with and without the
// read-back check, still place it, and the daemon lives.
TEST_F(HostilePeerDaemonTest, AShrunkPathLoadFileNeverFaultsTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(2));
  struct Case {
    const char* what;
    off_t shrink_to;
  };
  const Case cases[] = {{"truncated to nothing", 0}, {"truncated inside the sections", 8192}};
  uint32_t crc = kCrc;
  uint64_t id = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ++crc;
    const fs::path file = nobodys_model(crc);
    const std::string socket = daemon->socket_path();
    const auto named = path_payload(file.string());
    tgtest::Nobody peer = tgtest::Nobody::start([&](int ready, int release) {
      RawClient c = RawClient::connect_unix(socket);
      if (!c.connected()) return 1;
      if (load(c, 1, 65, 0x1, named) != 0) return 2;
      if (::truncate(file.c_str(), k.shrink_to) != 0) return 3;
      tgtest::signal_ready(ready);
      // Held open: the model stays loaded for this client.
      tgtest::wait_release(release);
      return 0;
    });
    ASSERT_TRUE(peer.wait_ready()) << daemon->log();
    // The same model onto the second chip, written from the daemon's record.
    RawClient root = client();
    EXPECT_EQ(load(root, ++id, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes(crc)), 0) << daemon->log();
    EXPECT_TRUE(echo(root, ++id));
    EXPECT_FALSE(daemon->exited()) << daemon->log();
    EXPECT_EQ(peer.finish(), 0);
  }
  EXPECT_EQ(count_of(daemon->log(), "model load via hif succeeded"), 4u) << daemon->log();
  EXPECT_EQ(daemon->stop(), 0);
}

// Host memory that clients make the daemon hold, bounded by small budgets.
constexpr uint64_t kClientBudget = 12u << 20;
constexpr uint64_t kAllClientsBudget = 64u << 20;
const std::string kBudgets = "  payload_budget_per_connection: " + std::to_string(kClientBudget) +
                             "\n  payload_budget_total: " + std::to_string(kAllClientsBudget) + "\n";
// What the daemon's resident memory may grow by besides the budgets.
constexpr long kSlackKib = 32 * 1024;

// Another user loads files by path that a copy would make the daemon hold
// whole: one past any model, one past the client's budget (both sparse, so
// they cost no disk), and a model that fits. Nothing is read before the
// size is checked, and what is read is charged to the budgets.
TEST_F(HostilePeerDaemonTest, PathLoadsAreCheckedAndChargedBeforeTheyAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kBudgets));
  struct Row {
    const char* what;
    uint64_t sparse_size;  // 0: a real model file
    int64_t status;
  };
  const Row rows[] = {
      {"6 GiB, past any model", uint64_t{6} << 30, ZT_MODEL_INVALID_MODEL_FILE},
      {"1 GiB, past the client's budget", uint64_t{1} << 30, ZT_HOST_OUT_OF_MEMORY},
      {"a model within the budget", 0, ZT_SUCCESS},
  };
  const std::string socket = daemon->socket_path();
  uint32_t crc = kCrc + 0x200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = nobodys_model(++crc);
    if (row.sparse_size != 0) {
      ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(row.sparse_size)), 0);
    }
    const long before = zel::testing::rss_kib(daemon->pid());
    const auto named = path_payload(file.string());
    tgtest::Nobody peer = tgtest::Nobody::start([&](int, int) {
      RawClient c = RawClient::connect_unix(socket);
      if (!c.connected()) return 1;
      return load(c, 1, 65, 0x1, named) == row.status ? 0 : 2;
    });
    EXPECT_EQ(peer.finish(), 0) << daemon->log();
    const long after = zel::testing::rss_kib(daemon->pid());
    std::printf("%s: resident before %ld KiB, after %ld KiB\n", row.what, before, after);
    EXPECT_LT(after - before, static_cast<long>(kClientBudget / 1024) + kSlackKib);
  }
  RawClient c = client();
  EXPECT_TRUE(echo(c, 1));
  EXPECT_EQ(daemon->stop(), 0);
}

// A model whose output is large, inferred by clients that send many
// requests and never read the answers: the answers waiting for them count
// against their budgets, so they are refused (400) instead of growing the
// daemon, and another client's inferences are answered meanwhile.
TEST_F(HostilePeerDaemonTest, UnreadLargeOutputsAreBoundedByTheBudgets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const zel::testing::NoQuarantine no_quarantine;
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kBudgets));
  const mf::EmulatorProgram program{4096, 4u << 20, 7, 100};
  const uint32_t crc = kCrc + 0x300;
  const auto bytes = mf::build_zel2_model(mf::emulated_model(program, crc));
  const std::vector<uint8_t> in(program.input_length, 0x3c);
  const auto infer = [&](RawClient& c, uint64_t id) { return send_infer(c, id, crc, in); };
  const std::string socket = daemon->socket_path();
  RawClient other = client();
  ASSERT_EQ(load(other, 1, PROXY_REQ_MODEL_LOAD, 0x1, bytes), 0) << daemon->log();
  const long before = zel::testing::rss_kib(daemon->pid());

  constexpr int kReaders = 3;
  constexpr int kSent = 16;
  std::vector<tgtest::Nobody> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(tgtest::Nobody::start([&](int ready, int release) {
      RawClient c = RawClient::connect_unix(socket);
      if (!c.connected() || load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, bytes) != 0) return 100;
      for (int i = 0; i < kSent; ++i)
        if (!infer(c, 10 + i)) return 101;
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      // Every request is answered: with its outputs, or refused.
      int answered = 0;
      for (int i = 0; i < kSent; ++i) {
        const auto a = c.read_response(120s);
        if (!a || (a->header.status != 0 && a->header.status != ZT_HOST_OUT_OF_MEMORY)) break;
        ++answered;
      }
      return answered == kSent ? 0 : 102;
    }));
  }
  for (auto& reader : readers) ASSERT_TRUE(reader.wait_ready()) << daemon->log();
  // All of them have been sent; those that fit are answered, others refused.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (daemon->log().find("do not fit the payload budgets") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(daemon->log().find("do not fit the payload budgets"), std::string::npos) << daemon->log();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(infer(other, 100 + i));
    const auto a = other.read_response(120s);
    ASSERT_TRUE(a) << daemon->log();
    EXPECT_EQ(a->header.status, 0u);
    EXPECT_EQ(a->payload.size(), program.output_length + sizeof(infer_stats));
  }
  const long after = zel::testing::rss_kib(daemon->pid());
  std::printf("resident before %ld KiB, with unread answers %ld KiB\n", before, after);
  EXPECT_LT(after - before, static_cast<long>(kAllClientsBudget / 1024) + kSlackKib);
  // Last first: each reader holds the release ends of those forked before it.
  for (auto it = readers.rbegin(); it != readers.rend(); ++it) EXPECT_EQ(it->finish(), 0) << daemon->log();
  EXPECT_EQ(daemon->stop(), 0);
}

// Descriptors the daemon holds.
long daemon_fds(pid_t pid) { return static_cast<long>(zel::testing::descriptors_of(pid)); }

// A valid model followed by zeros up to `size` bytes.
std::vector<uint8_t> padded_model(uint32_t crc, size_t size) {
  auto bytes = model_bytes(crc);
  if (bytes.size() < size) bytes.resize(size, 0);
  return bytes;
}

// Small budgets: a share of a quarter of the total for each peer.
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kShare = 24 * kMiB;
constexpr uint64_t kShareTotal = 96 * kMiB;
const std::string kShares = "  payload_budget_per_connection: " + std::to_string(kShare) +
                            "\n  payload_budget_total: " + std::to_string(kShareTotal) +
                            "\n  payload_budget_per_peer: " + std::to_string(kShare) + "\n";

struct Figures {
  long rss_kib = 0;
  long fds = 0;
};

Figures figures_of(pid_t pid) { return {zel::testing::rss_kib(pid), daemon_fds(pid)}; }

void print_row(const char* when, const Figures& f) {
  std::printf("| %-38s | %9ld KiB | %3ld fds |\n", when, f.rss_kib, f.fds);
}

// One user ("nobody") holds host memory by every road at once, on many
// connections: loads from bytes of models padded with zeros, loads by path
// of sparse files, and inferences whose large answers it never reads. It
// holds its share at most: root's loads, inferences and a large echo go on
// succeeding, and once it has gone the daemon's memory and descriptors are
// back where they were and its share is whole again.
TEST_F(HostilePeerDaemonTest, OnePeersHoldingsRefuseNoOtherPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const zel::testing::NoQuarantine no_quarantine;
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kShares));
  const mf::EmulatorProgram program{4096, 4u << 20, 7, 100};
  const uint32_t big_output = kCrc + 0x400;
  const auto big_output_bytes = mf::build_zel2_model(mf::emulated_model(program, big_output));
  const std::vector<uint8_t> in(program.input_length, 0x3c);
  const auto infer = [&](RawClient& c, uint64_t id) { return send_infer(c, id, big_output, in); };
  RawClient root = client();
  ASSERT_EQ(load(root, 1, PROXY_REQ_MODEL_LOAD, 0x1, big_output_bytes), 0) << daemon->log();
  // Settled: the first answers have made the daemon's pools (the payload
  // pool keeps a large frame's vector for the next).
  ASSERT_TRUE(infer(root, 2));
  ASSERT_TRUE(root.read_response(60s));
  const auto large = tgtest::pattern(16 * kMiB, 9);
  ASSERT_TRUE(root.send_request(make_request(3, PROXY_REQ_UTILS_ECHO, large.size()), large));
  ASSERT_TRUE(root.read_response(60s));
  const Figures before = figures_of(daemon->pid());

  // The sparse files, each past the share left once the others are held:
  // charged whole while read, only their sections once loaded.
  std::vector<fs::path> sparse;
  for (uint32_t i = 0; i < 2; ++i) sparse.push_back(nobodys_sparse_model(kCrc + 0x410 + i, 16 * kMiB));
  const std::string socket = daemon->socket_path();
  std::printf("| %-38s | %13s | %7s |\n", "one user's holdings beside root", "resident", "fds");
  print_row("before", before);
  // Three times: the allocator keeps some of what the first rounds freed
  // (it comes and goes), but the last round adds no more than root's two
  // new models keep.
  std::vector<Figures> left;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tgtest::Nobody holder = tgtest::Nobody::start([&](int ready, int release) {
      std::vector<RawClient> held;
      // Distinct models of 16 MiB each, a valid model and zeros.
      for (uint32_t i = 0; i < 4; ++i) {
        held.push_back(RawClient::connect_unix(socket));
        if (load(held.back(), 1, PROXY_REQ_MODEL_LOAD, 0x1, padded_model(kCrc + 0x420 + i, 16 * kMiB)) != 0)
          return 10 + static_cast<int>(i);
      }
      for (size_t i = 0; i < sparse.size(); ++i) {
        held.push_back(RawClient::connect_unix(socket));
        if (load(held.back(), 1, 65, 0x1, path_payload(sparse[i].string())) != 0) return 20 + static_cast<int>(i);
      }
      // Answers never read, on three connections.
      constexpr int kSent = 12;
      std::vector<RawClient> unread;
      for (int c = 0; c < 3; ++c) {
        unread.push_back(RawClient::connect_unix(socket));
        if (load(unread.back(), 1, PROXY_REQ_MODEL_LOAD, 0x1, big_output_bytes) != 0) return 30 + c;
        for (int i = 0; i < kSent; ++i)
          if (!infer(unread.back(), 10 + i)) return 40 + c;
      }
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      for (auto& c : unread) {
        for (int i = 0; i < kSent; ++i) {
          const auto a = c.read_response(120s);
          if (!a || (a->header.status != 0 && a->header.status != ZT_HOST_OUT_OF_MEMORY)) return 50;
        }
      }
      return 0;
    });
    ASSERT_TRUE(holder.wait_ready()) << daemon->log();
    // Every unread inference has been taken in: answered or refused.
    const size_t refusals = count_of(daemon->log(), "do not fit the payload budgets");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (count_of(daemon->log(), "do not fit the payload budgets") == refusals &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    const Figures during = figures_of(daemon->pid());
    print_row(round == 0 ? "during (the user holds its share)" : "during, again", during);
    // Its share at most, besides what the first round left.
    EXPECT_LT(during.rss_kib - (left.empty() ? before : left.back()).rss_kib,
              static_cast<long>(kShare / 1024) + kSlackKib);

    // Root: a load from bytes, a load by path, inferences and a large echo.
    EXPECT_EQ(load(root, 10, PROXY_REQ_MODEL_LOAD, 0x1, padded_model(kCrc + 0x430 + round, 8 * kMiB)), 0)
        << daemon->log();
    const fs::path roots_file = dir.path() / ("root-model-" + std::to_string(round) + ".ztm");
    mf::write_model_file(roots_file, model_bytes(kCrc + 0x432 + round));
    EXPECT_EQ(load(root, 11, 65, 0x1, path_payload(roots_file.string())), 0) << daemon->log();
    for (uint64_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(infer(root, 20 + i));
      const auto a = root.read_response(120s);
      ASSERT_TRUE(a) << daemon->log();
      EXPECT_EQ(a->header.status, 0u) << daemon->log();
      EXPECT_EQ(a->payload.size(), program.output_length + sizeof(infer_stats));
    }
    ASSERT_TRUE(root.send_request(make_request(30, PROXY_REQ_UTILS_ECHO, large.size()), large));
    const auto echoed = root.read_response(60s);
    ASSERT_TRUE(echoed) << "root's large echo was not answered\n" << daemon->log();
    EXPECT_EQ(echoed->payload, large);

    EXPECT_EQ(holder.finish(), 0) << "exit 10..: a load of the holder failed\n" << daemon->log();
    // Its models are unloaded as its connections end.
    Figures after = figures_of(daemon->pid());
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         after.fds > before.fds && std::chrono::steady_clock::now() < until; after = figures_of(daemon->pid()))
      std::this_thread::sleep_for(50ms);
    print_row(round == 0 ? "after the user left" : "after it left again", after);
    EXPECT_EQ(after.fds, before.fds);
    left.push_back(after);
  }
  ASSERT_EQ(left.size(), 3u);
  EXPECT_LT(left[0].rss_kib - before.rss_kib, static_cast<long>(kShare / 1024) + kSlackKib);
  EXPECT_LT(left[2].rss_kib - left[1].rss_kib, 8 * 1024L);

  // The user's whole share is free again: a load of nearly all of it, once
  // the departed connections' last answers (slow when the chip's looks are
  // slowed) have ended.
  tgtest::Nobody again = tgtest::Nobody::start([&](int, int) {
    const auto model = padded_model(kCrc + 0x440, kShare - kMiB);
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      RawClient c = RawClient::connect_unix(socket);
      if (load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, model) == 0) return 0;
    }
    return 1;
  });
  EXPECT_EQ(again.finish(), 0) << daemon->log();
  EXPECT_FALSE(daemon->exited());
  EXPECT_EQ(daemon->stop(), 0);
}

int64_t unload(RawClient& c, uint64_t id, uint32_t crc) {
  auto req = make_request(id, PROXY_REQ_MODEL_REMOVE);
  req.ep_id = 0x1;
  req.args.model.model_id = crc;
  if (!c.send_request(req)) return -1;
  const auto r = c.read_response(120s);
  return r && r->header.resp_id == id ? r->header.status : -1;
}

// A model of 20 MiB, from bytes (a valid model and zeros) or by path (a
// sparse file), costs its whole size only while it is read: loaded, it
// keeps its sections, charged to its peer until it is unloaded. Three such
// loads fit one share of 24 MiB; a fourth of 23 MiB does not until the three
// are unloaded.
TEST_F(HostilePeerDaemonTest, LoadedModelsKeepTheirSectionsChargedUntilUnloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kShares));
  const std::string socket = daemon->socket_path();
  const fs::path last = nobodys_sparse_model(kCrc + 0x4ff, kShare - kMiB);
  struct Row {
    const char* what;
    bool by_path;
  };
  const Row rows[] = {{"from bytes", false}, {"by path, sparse", true}};
  uint32_t crc = kCrc + 0x500;
  std::printf("| %-16s | %13s | %13s | %13s |\n", "loads of 20 MiB", "before", "3 loaded", "unloaded");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint32_t> crcs;
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
      crcs.push_back(++crc);
      if (row.by_path) files.push_back(nobodys_sparse_model(crc, 20 * kMiB));
    }
    const pid_t pid = daemon->pid();
    tgtest::Nobody peer = tgtest::Nobody::start([&](int ready, int release) {
      RawClient c = RawClient::connect_unix(socket);
      if (!c.connected()) return 1;
      for (size_t i = 0; i < crcs.size(); ++i) {
        const int64_t s = row.by_path ? load(c, 10 + i, 65, 0x1, path_payload(files[i].string()))
                                      : load(c, 10 + i, PROXY_REQ_MODEL_LOAD, 0x1, padded_model(crcs[i], 20 * kMiB));
        if (s != 0) return 10 + static_cast<int>(i);
      }
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      // Refused while the three keep their sections, loaded once they are gone.
      if (load(c, 20, 65, 0x1, path_payload(last.string())) != ZT_HOST_OUT_OF_MEMORY) return 20;
      for (size_t i = 0; i < crcs.size(); ++i)
        if (unload(c, 30 + i, crcs[i]) != 0) return 30 + static_cast<int>(i);
      if (load(c, 40, 65, 0x1, path_payload(last.string())) != 0) return 40;
      if (unload(c, 41, kCrc + 0x4ff) != 0) return 41;
      return 0;
    });
    const long before = zel::testing::rss_kib(pid);
    ASSERT_TRUE(peer.wait_ready()) << daemon->log();
    const long loaded = zel::testing::rss_kib(pid);
    EXPECT_EQ(peer.finish(), 0) << "exit 20: refused the fourth load; 40: the share was not given back\n"
                                << daemon->log();
    const long unloaded = zel::testing::rss_kib(pid);
    std::printf("| %-16s | %9ld KiB | %9ld KiB | %9ld KiB |\n", row.what, before, loaded, unloaded);
    // Three models' sections, not three whole models.
    EXPECT_LT(loaded - before, 3 * 2048L + kSlackKib);
  }
  EXPECT_NE(daemon->log().find("the model keeps"), std::string::npos);
  EXPECT_EQ(daemon->stop(), 0);
}

// A model whose weights section holds `weights` bytes: loaded, it keeps
// about that much on the host.
std::vector<uint8_t> heavy_model(uint32_t crc, size_t weights) {
  auto m = mf::emulated_model({4096, 1000, 7, 100}, crc);
  m.sections[mf::kWeightsBin] = std::vector<uint8_t>(weights, 0x5b);
  return mf::build_zel2_model(m);
}

constexpr uid_t kOtherUid = 65533;

// Two users load the same model; the first leaves while the second holds
// it. Each holder pays for the model's 14 MiB while it holds it: the one
// that left has its whole share back at once, and the one that stays
// cannot hold another 14 MiB beside it (that would be 28 MiB through a
// 24 MiB share).
TEST_F(HostilePeerDaemonTest, ASharedModelIsChargedToEachOfItsHoldersWhileTheyHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kShares));
  const std::string socket = daemon->socket_path();
  const auto shared = heavy_model(kCrc + 0x700, 14 * kMiB);
  const auto holds = [&](uint32_t crc, size_t weights) {
    return [&socket, crc, weights](int ready, int release) {
      RawClient c = RawClient::connect_unix(socket);
      const int64_t s = load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, heavy_model(crc, weights));
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      return s == 0 ? 0 : 1;
    };
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tgtest::Nobody first = tgtest::Nobody::start(
        [&](int ready, int release) {
          RawClient c = RawClient::connect_unix(socket);
          if (load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, shared) != 0) return 1;
          tgtest::signal_ready(ready);
          tgtest::wait_release(release);
          return 0;
        },
        kOtherUid);
    ASSERT_TRUE(first.wait_ready()) << daemon->log();
    const fs::path more = nobodys_sparse_model(kCrc + 0x710 + round, 14 * kMiB);
    tgtest::Nobody second = tgtest::Nobody::start([&](int ready, int release) {
      RawClient c = RawClient::connect_unix(socket);
      if (load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, shared) != 0) return 1;
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      // Its share holds the shared model: a file of 14 MiB more does not fit.
      if (load(c, 2, 65, 0x1, path_payload(more.string())) != ZT_HOST_OUT_OF_MEMORY) return 2;
      // Unloaded, its share is free for it.
      if (unload(c, 3, kCrc + 0x700) != 0) return 3;
      if (load(c, 4, 65, 0x1, path_payload(more.string())) != 0) return 4;
      return unload(c, 5, kCrc + 0x710 + round) == 0 ? 0 : 5;
    });
    ASSERT_TRUE(second.wait_ready()) << daemon->log();
    // It leaves (killed: the second child holds its end of the release pipe too).
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(first.finish(), 200 + SIGKILL);
    // The first user left: its whole share is back while the second holds the model.
    tgtest::Nobody back = tgtest::Nobody::start(holds(kCrc + 0x720 + round, 20 * kMiB), kOtherUid);
    EXPECT_TRUE(back.wait_ready());
    EXPECT_EQ(back.finish(), 0) << "the departed user's share was not given back\n" << daemon->log();
    EXPECT_EQ(second.finish(), 0) << "exit 2: the holder held past its share\n" << daemon->log();
  }
  EXPECT_FALSE(daemon->exited());
  EXPECT_EQ(daemon->stop(), 0);
}

// The peers' pool fits what one user holds as its uid and as the local
// host, and another user's, with room for a third user's share: with the
// share left to its default (a fifth of the total), three holders of 23 MiB
// each leave a fourth its 23 MiB, and root is served beside them.
TEST_F(HostilePeerDaemonTest, TwoUsersOverUnixAndTcpLeaveAThirdItsShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uint64_t kTotal = 5 * kShare;
  ASSERT_NO_FATAL_FAILURE(start(1, {},
                                "  payload_budget_per_connection: " + std::to_string(kShare) +
                                    "\n  payload_budget_total: " + std::to_string(kTotal) + "\n"));
  const std::string socket = daemon->socket_path();
  const uint16_t port = daemon->tcp_port();
  ASSERT_NE(port, 0);
  const size_t held = kShare - kMiB;
  const auto holder = [&](uint32_t crc, bool tcp) {
    return [&socket, port, crc, tcp, held](int ready, int release) {
      RawClient c = tcp ? RawClient::connect_tcp(port) : RawClient::connect_unix(socket);
      const int64_t s = load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, heavy_model(crc, held - 64 * 1024));
      tgtest::signal_ready(ready);
      tgtest::wait_release(release);
      return s == 0 ? 0 : 1;
    };
  };
  tgtest::Nobody unix_side = tgtest::Nobody::start(holder(kCrc + 0x800, false));
  ASSERT_TRUE(unix_side.wait_ready());
  tgtest::Nobody tcp_side = tgtest::Nobody::start(holder(kCrc + 0x801, true));
  ASSERT_TRUE(tcp_side.wait_ready());
  tgtest::Nobody other = tgtest::Nobody::start(holder(kCrc + 0x802, false), kOtherUid);
  ASSERT_TRUE(other.wait_ready());
  tgtest::Nobody third = tgtest::Nobody::start(holder(kCrc + 0x803, false), kOtherUid - 1);
  ASSERT_TRUE(third.wait_ready());
  EXPECT_EQ(third.finish(), 0) << "a third user was refused its share\n" << daemon->log();
  RawClient root = client();
  EXPECT_EQ(load(root, 1, PROXY_REQ_MODEL_LOAD, 0x1, heavy_model(kCrc + 0x804, held)), 0) << daemon->log();
  EXPECT_TRUE(echo(root, 2));
  // Newest first: each child holds the release pipes of those before it.
  EXPECT_EQ(other.finish(), 0) << daemon->log();
  EXPECT_EQ(tcp_side.finish(), 0) << daemon->log();
  EXPECT_EQ(unix_side.finish(), 0) << daemon->log();
  EXPECT_EQ(daemon->stop(), 0);
}

// Four threads of one user, 200 rounds, on every road that ends a charge:
// loads answered then left by a disconnect, inferences whose answers are
// left unread by a disconnect, loads by path unloaded, and frames cut off
// half-way. Root's echoes and inferences beside them are answered
// throughout; the user's share is whole again after, and a stop while it
// holds models and unread answers is clean.
TEST_F(HostilePeerDaemonTest, ChargesEndOnEveryRoadUnderManyRounds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(1, {}, kShares));
  const mf::EmulatorProgram program{4096, 1u << 20, 7, 100};
  const uint32_t output_model = kCrc + 0x600;
  const auto output_bytes = mf::build_zel2_model(mf::emulated_model(program, output_model));
  const std::vector<uint8_t> in(program.input_length, 0x3c);
  const auto infer = [&](RawClient& c, uint64_t id) { return send_infer(c, id, output_model, in); };
  RawClient root = client();
  ASSERT_EQ(load(root, 1, PROXY_REQ_MODEL_LOAD, 0x1, output_bytes), 0) << daemon->log();
  const long fds_before = daemon_fds(daemon->pid());
  std::vector<fs::path> files;
  for (uint32_t t = 0; t < 4; ++t) files.push_back(nobodys_sparse_model(kCrc + 0x610 + t, 4 * kMiB));
  const std::string socket = daemon->socket_path();
  tgtest::Nobody rounds = tgtest::Nobody::start([&](int done, int) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const auto model = padded_model(kCrc + 0x620 + t, 4 * kMiB);
        const auto cut = tgtest::pattern(8 * kMiB);
        for (int r = 0; r < 50; ++r) {
          RawClient c = RawClient::connect_unix(socket);
          if (!c.connected()) {
            ++bad;
            continue;
          }
          int64_t s = 0;
          switch ((r + static_cast<int>(t)) % 4) {
            case 0:  // answered, then the disconnect unloads it
              s = load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, model);
              break;
            case 1:  // answers left unread
              s = load(c, 1, PROXY_REQ_MODEL_LOAD, 0x1, output_bytes);
              for (int i = 0; s == 0 && i < 8; ++i) (void)infer(c, 10 + i);
              break;
            case 2:  // by path, unloaded
              s = load(c, 1, 65, 0x1, path_payload(files[t].string()));
              if (s == 0) s = unload(c, 2, kCrc + 0x610 + t);
              break;
            default:  // a frame cut off half-way
              (void)c.send_request(make_request(1, PROXY_REQ_UTILS_ECHO, cut.size()));
              (void)c.send_all(cut.data(), cut.size() / 2);
              break;
          }
          // A refusal is an answer too: the share is shared by four threads.
          if (s != 0 && s != ZT_HOST_OUT_OF_MEMORY) ++bad;
        }
      });
    }
    for (auto& th : threads) th.join();
    tgtest::signal_ready(done);
    return bad.load() == 0 ? 0 : 1;
  });
  // Readable once the rounds are done (or the child ended).
  const auto rounds_done = [&] {
    pollfd p{rounds.ready_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  };
  int root_failures = 0;
  uint64_t id = 100;
  const auto echo_bytes = tgtest::pattern(4 * kMiB, 3);
  while (!rounds_done()) {
    if (!root.send_request(make_request(++id, PROXY_REQ_UTILS_ECHO, echo_bytes.size()), echo_bytes)) break;
    const auto e = root.read_response(60s);
    if (!e || e->payload != echo_bytes) ++root_failures;
    if (!infer(root, ++id)) break;
    const auto a = root.read_response(60s);
    if (!a || a->header.status != 0) ++root_failures;
  }
  EXPECT_EQ(rounds.finish(), 0) << daemon->log();
  EXPECT_EQ(root_failures, 0) << daemon->log();
  long fds_after = daemon_fds(daemon->pid());
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       fds_after > fds_before && std::chrono::steady_clock::now() < until; fds_after = daemon_fds(daemon->pid()))
    std::this_thread::sleep_for(50ms);
  std::printf("descriptors before %ld, after 200 rounds %ld\n", fds_before, fds_after);
  EXPECT_EQ(fds_after, fds_before);

  // The whole share again, then a stop while the user holds a model and
  // unread answers.
  const fs::path whole = nobodys_sparse_model(kCrc + 0x630, kShare - kMiB);
  tgtest::Nobody holder = tgtest::Nobody::start([&](int ready, int release) {
    // Once the departed connections' last answers (slow when the chip's
    // looks are slowed) have ended.
    RawClient c = RawClient::connect_unix(socket);
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         load(c, 1, 65, 0x1, path_payload(whole.string())) != 0; c = RawClient::connect_unix(socket)) {
      if (std::chrono::steady_clock::now() >= until) return 1;
      std::this_thread::sleep_for(100ms);
    }
    if (unload(c, 2, kCrc + 0x630) != 0) return 2;
    if (load(c, 3, PROXY_REQ_MODEL_LOAD, 0x1, output_bytes) != 0) return 3;
    for (int i = 0; i < 8; ++i) (void)infer(c, 10 + i);
    tgtest::signal_ready(ready);
    tgtest::wait_release(release);
    return 0;
  });
  ASSERT_TRUE(holder.wait_ready()) << "exit 1: the share was not whole again\n" << daemon->log();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log();
  EXPECT_EQ(holder.finish(), 0);
}

// Paths through /proc name the daemon's own descriptors (the opener runs in
// the daemon), here a buffer that root registered holding a model. Another
// user gets the answer of a file it cannot read, for every descriptor.
TEST_F(HostilePeerDaemonTest, ProcPathsNeverOpenTheDaemonsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start(1));
  // Root's registered buffer: a whole model file in a memfd.
  const auto bytes = model_bytes(kCrc);
  const int memfd = ::memfd_create("root-model", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  const uint64_t size = (bytes.size() + 4095) / 4096 * 4096;
  ASSERT_EQ(::ftruncate(memfd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(memfd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  RawClient root = client();
  proxy_req reg = make_request(1, PROXY_REQ_CLIENT_REGSHM, 16, 1);
  reg.ep_id = size;
  ASSERT_TRUE(root.send_request(reg));
  ASSERT_TRUE(root.send_record({memfd}, 0, size));
  const auto registered = root.read_response(20s);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->header.status, 0u);

  const fs::path secret = dir.path() / "root-only.ztm";
  mf::write_model_file(secret, bytes);
  fs::permissions(secret, fs::perms(0600));

  const std::string socket = daemon->socket_path();
  const std::string pid = std::to_string(daemon->pid());
  struct Row {
    std::string what;
    std::string prefix;  // followed by each descriptor number
  };
  const std::vector<Row> rows = {{"/proc/self/fd", "/proc/self/fd/"},
                                 {"/proc/<daemon pid>/fd", "/proc/" + pid + "/fd/"},
                                 {"/proc/thread-self/fd", "/proc/thread-self/fd/"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every descriptor number the daemon may hold: none is opened.
    tgtest::Nobody peer = tgtest::Nobody::start([&](int, int) {
      RawClient c = RawClient::connect_unix(socket);
      if (!c.connected()) return 1;
      const int64_t unreadable = load(c, 1, 65, 0x1, path_payload(secret.string()));
      if (unreadable != ZT_OPERATION_NOT_PERMITTED) return 2;
      int refused = 0;
      for (int fd = 0; fd < 128; ++fd) {
        const int64_t s = load(c, 10 + fd, 65, 0x1, path_payload(row.prefix + std::to_string(fd)));
        if (s == ZT_OPERATION_NOT_PERMITTED) {
          ++refused;
        } else if (s != ZT_RESOURCE_NOT_FOUND) {
          return 10 + fd;  // opened (or unanswered)
        }
      }
      return refused > 0 ? 0 : 3;
    });
    EXPECT_EQ(peer.finish(), 0) << "exit 10 + n: descriptor n was opened\n" << daemon->log();
  }
  EXPECT_TRUE(echo(root, 2));
  EXPECT_EQ(count_of(daemon->log(), "model load via hif succeeded"), 0u);
  ::close(memfd);
  EXPECT_EQ(daemon->stop(), 0);
}

// Things planted in the firmware log folders before the daemon starts in
// that working directory: a FIFO where a log file goes, a link where
// another goes, a link where a chip's folder goes. The daemon neither blocks
// on the FIFO nor writes or changes the mode of anything through a link,
// and it serves and stops as usual.
TEST_F(HostilePeerDaemonTest, PlantedLinksAndFifosInTheLogFoldersAreRefused) {
  const fs::path logs = dir.path() / "fw_log";
  fs::create_directories(logs / "Device_0");
  const fs::path victim_file = dir.path() / "victim.txt";
  const fs::path victim_dir = dir.path() / "victim_dir";
  std::ofstream(victim_file) << "untouched";
  fs::create_directory(victim_dir);
  fs::permissions(victim_file, fs::perms(0600));
  fs::permissions(victim_dir, fs::perms(0700));
  ASSERT_EQ(::mkfifo((logs / "Device_0" / "mcp0_log.txt").c_str(), 0666), 0);
  fs::create_symlink(victim_file, logs / "Device_0" / "nnp1_log.txt");
  fs::create_directory_symlink(victim_dir, logs / "Device_1");

  ASSERT_NO_FATAL_FAILURE(start(2, {}, "  fw_live_logging:\n    live_logging: true\n    proc_list: [mcp0, nnp1]\n"));
  RawClient c = client();
  EXPECT_TRUE(echo(c, 1));
  EXPECT_EQ(daemon->stop(), 0) << "the daemon did not stop by itself\n" << daemon->log();
  const std::string log = daemon->log();
  EXPECT_NE(log.find("for writing!  ./fw_log/Device_0/mcp0_log.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("for writing!  ./fw_log/Device_0/nnp1_log.txt"), std::string::npos);
  EXPECT_NE(log.find("cannot create the firmware log directory ./fw_log/Device_1/"), std::string::npos);

  std::ifstream in(victim_file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(fs::status(victim_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(victim_dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_empty(victim_dir));
  EXPECT_TRUE(fs::is_fifo(logs / "Device_0" / "mcp0_log.txt"));
}

// Chips whose firmware takes no request keep the daemon from serving for
// one bring-up bound at most, however many they are: they come up beside
// each other, each given up with a warning that names the chip and the step,
// and the socket serves without them.
class StuckChipTest : public HostilePeerDaemonTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StuckChipTest, StartUpWithTwoStuckChipsServesWithinOneBound) {
  // The bound is the request time-out, at least 30 s. Two chips one after
  // the other would take 60 s; the start is given less than that.
  ASSERT_NO_FATAL_FAILURE(start(2, GetParam(), "  hif_push_timeout_us: 30000000\n", 55s));
  RawClient c = client();
  EXPECT_TRUE(echo(c, 1));
  const std::string log = daemon->log();
  for (const char* chip : {"Device_0", "Device_1"})
    EXPECT_NE(log.find(std::string(chip) + " bring-up did not finish in time, stuck at step:"), std::string::npos)
        << log;
  EXPECT_NE(log.find("[W:"), std::string::npos);
  EXPECT_EQ(daemon->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Knobs, StuckChipTest, ::testing::Values("fifo_full: true\n", "firmware_running: false\n"),
                         [](const auto& info) { return info.index == 0 ? "FullRequestFifo" : "FirmwareNotRunning"; });

// Chip 0's firmware never answers an unload. While one client's unload
// waits for it (and after that client has gone), another client's load and
// statistics on the other chip are answered: they are not queued behind it.
// Each row waits out the silent chip's unload bound once.
class SilentChipTest : public HostilePeerDaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentChipTest, AnUnloadWaitingOnOneChipHoldsUpNoOtherChip) {
  ASSERT_NO_FATAL_FAILURE(start(2, "answers:\n  - {type: 257, action: drop, chip: 0}\n"));
  struct Row {
    bool owner_leaves;
  };
  const Row rows[] = {{GetParam()}};
  uint32_t crc = kCrc + 0x100;
  uint64_t id = 1000;
  for (const auto& row : rows) {
    RawClient owner = client();
    ASSERT_EQ(load(owner, ++id, PROXY_REQ_MODEL_LOAD, 0x3, model_bytes(++crc)), 0) << daemon->log();
    auto unload = make_request(++id, PROXY_REQ_MODEL_REMOVE);
    unload.ep_id = 0x3;
    unload.args.model.model_id = crc;
    ASSERT_TRUE(owner.send_request(unload));
    const uint64_t unload_id = id;
    if (row.owner_leaves) {
      // Its disconnect unload then waits on the silent chip too.
      ASSERT_TRUE(owner.stays_silent(0ms));
      owner.close();
    }

    // Another model on each chip at once, from one connection per chip (the
    // requests of one connection take effect in order): the answer from the
    // healthy chip comes while the unload still waits.
    const uint32_t other_crc = ++crc;
    RawClient others[2] = {client(), client()};
    const uint64_t masks[2] = {0x1, 0x2};
    for (int i = 0; i < 2; ++i) {
      const auto bytes = model_bytes(other_crc + static_cast<uint32_t>(masks[i]) * 0x1000);
      auto req = make_request(++id, PROXY_REQ_MODEL_LOAD, bytes.size());
      req.ep_id = masks[i];
      ASSERT_TRUE(others[i].send_request(req, bytes));
    }
    int healthy_index = -1;
    for (const auto deadline = std::chrono::steady_clock::now() + 120s;
         healthy_index < 0 && std::chrono::steady_clock::now() < deadline;)
      for (int i = 0; i < 2 && healthy_index < 0; ++i)
        if (!others[i].stays_silent(10ms)) healthy_index = i;
    ASSERT_GE(healthy_index, 0) << daemon->log();
    RawClient& other = others[healthy_index];
    RawClient& waiting = others[1 - healthy_index];
    const auto first = other.read_response(10s);
    ASSERT_TRUE(first) << daemon->log();
    EXPECT_EQ(first->header.status, 0u);
    const uint64_t healthy = masks[healthy_index];
    if (!row.owner_leaves) {
      EXPECT_TRUE(owner.stays_silent(0ms)) << "the unload was answered first";
    }

    auto stats = make_request(++id, PROXY_REQ_EP_STATS);
    stats.ep_id = healthy;
    ASSERT_TRUE(other.send_request(stats));
    const auto answered = other.read_response(120s);
    ASSERT_TRUE(answered) << daemon->log();
    EXPECT_EQ(answered->header.resp_id, id);
    EXPECT_EQ(answered->header.status, 0u);
    if (!row.owner_leaves) {
      EXPECT_TRUE(owner.stays_silent(0ms)) << "the unload was answered before the statistics";
      // The unload itself ends within its own bound.
      const auto done = owner.read_response(180s);
      ASSERT_TRUE(done) << daemon->log();
      EXPECT_EQ(done->header.resp_id, unload_id);
    }
    // The load on the silent chip is answered once the unload there gave up.
    const auto late = waiting.read_response(180s);
    ASSERT_TRUE(late) << daemon->log();
  }
  EXPECT_FALSE(daemon->exited());
  EXPECT_EQ(daemon->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Owner, SilentChipTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disconnects" : "Waits"; });

}  // namespace
