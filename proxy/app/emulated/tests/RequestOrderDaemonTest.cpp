// The requests of one connection through tensorgate_emulated, written back to
// back as raw frames: the model requests take effect in the order they were
// sent and are answered in that order; an inference that waits at the
// inference barrier (host asleep) holds neither its connection's loop nor the
// clients served beside it; and a host sleep that comes while inferences
// are being started leaves every one of them answered after the wake-up.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "FakeLoginManager.hpp"
#include "ModelFileIo.hpp"
#include "PrivateBus.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"
#include "TextCount.hpp"

namespace {

using namespace emulated_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zel::testing::count_of;

enum class Step { load, path_load, unload, infer };

// How the daemon answers an inference of a model it does not hold (the flow
// fails in its init and is finished as aborted).
constexpr uint32_t kNoSuchModel = ZT_FLOW_ABORTED;

struct Sent {
  Step step;
  uint32_t status;  // expected in the answer
};

class RequestOrderDaemonTest : public ::testing::Test {
 protected:
  void start(const std::string& extra_config = {}, const std::string& log_level = "DEBUG", int chips = 1) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), log_level);
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    daemon->extra_proxy_config = extra_config;
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  // The daemon following the host's sleep on a private bus: started once it
  // holds its delay lock and listens for the signal.
  void start_on_bus(zel::testing::PrivateBus& bus, zel::testing::FakeLoginManager& login,
                    const std::string& extra_config = {}, const std::string& log_level = "DEBUG") {
    ASSERT_NO_FATAL_FAILURE(start("  dm_dbus_system_path: \"" + bus.socket_path() + "\"\n" + extra_config, log_level));
    zel::testing::BusClient observer(bus.socket_path());
    ASSERT_TRUE(eventually([&] {
      const auto calls = login.inhibit_calls();
      return login.locks_held() == 1 && !calls.empty() && observer.match_rules(calls.front().sender) > 0;
    })) << daemon->log();
  }

  tgtest::RawClient raw() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  // Writes the request of `step` for the model `crc`; its request id.
  uint64_t send(tgtest::RawClient& c, Step step, uint32_t crc, uint8_t seed = 1, uint64_t devices = 0x1) {
    const uint64_t req_id = ++id;
    std::vector<uint8_t> payload;
    proxy_req req = tgtest::make_request(req_id, PROXY_REQ_MODEL_LOAD);
    switch (step) {
      case Step::load:
        payload = mf::build_zel2_model(mf::emulated_model(kProgram, crc));
        break;
      case Step::path_load: {
        const fs::path file = dir.path() / ("model-" + std::to_string(crc) + ".ztm");
        mf::write_model_file(file, mf::build_zel2_model(mf::emulated_model(kProgram, crc)));
        const std::string name = file.string();
        payload.assign(name.begin(), name.end());
        payload.push_back(0);
        req.req_type = 65;
        break;
      }
      case Step::unload:
        req.req_type = PROXY_REQ_MODEL_REMOVE;
        req.args.model.model_id = crc;
        break;
      case Step::infer:
        payload = input(seed);
        req.req_type = PROXY_REQ_INFER;
        req.args.model.model_id = crc;
        break;
    }
    req.payload_size = payload.size();
    req.ep_id = devices;
    EXPECT_TRUE(c.send_request(req, payload));
    return req_id;
  }

  // One echo round trip on `c`.
  bool echo(tgtest::RawClient& c, uint64_t tag) {
    proxy_req req = tgtest::make_request(++id, PROXY_REQ_UTILS_ECHO);
    req.ep_id = tag;
    EXPECT_TRUE(c.send_request(req));
    const auto r = c.read_response(30s);
    return r && r->header.resp_id == req.req_id && r->header.args.echo.msg == tag;
  }

  size_t unloads() { return count_of(daemon->log(), "firmware: MODEL_UNLOAD"); }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  std::atomic<uint64_t> id{0};
};

TEST_F(RequestOrderDaemonTest, PipelinedModelRequestsTakeEffectAndAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Pipeline {
    const char* name;
    std::vector<Sent> sent;
    // The state the order implies: the status of an inference sent afterwards.
    uint32_t infer_after;
    size_t unloads;  // that the firmware saw
  };
  const std::vector<Pipeline> pipelines{
      {"load, unload", {{Step::load, ZT_SUCCESS}, {Step::unload, ZT_SUCCESS}}, kNoSuchModel, 1},
      {"load by path, unload", {{Step::path_load, ZT_SUCCESS}, {Step::unload, ZT_SUCCESS}}, kNoSuchModel,
       1},
      {"load, infer, unload, infer",
       {{Step::load, ZT_SUCCESS}, {Step::infer, ZT_SUCCESS}, {Step::unload, ZT_SUCCESS},
        {Step::infer, kNoSuchModel}},
       kNoSuchModel,
       1},
      {"unload before its load", {{Step::unload, ZT_MODEL_INVALID_HANDLE}, {Step::load, ZT_SUCCESS}}, ZT_SUCCESS, 0},
      {"load, unload, load again",
       {{Step::load, ZT_SUCCESS}, {Step::unload, ZT_SUCCESS}, {Step::load, ZT_SUCCESS}},
       ZT_SUCCESS,
       1},
  };
  uint32_t crc = 0x0DE20000;
  for (const auto& p : pipelines) {
    SCOPED_TRACE(p.name);
    ++crc;
    auto c = raw();
    const size_t unloads_before = unloads();
    std::vector<uint64_t> ids;
    std::vector<uint8_t> seeds;
    for (size_t i = 0; i < p.sent.size(); ++i) {
      seeds.push_back(static_cast<uint8_t>(i + 3));
      ids.push_back(send(c, p.sent[i].step, crc, seeds.back()));
    }
    for (size_t i = 0; i < p.sent.size(); ++i) {
      SCOPED_TRACE(i);
      const auto r = c.read_response(120s);
      ASSERT_TRUE(r) << daemon->log();
      EXPECT_EQ(r->header.resp_id, ids[i]);
      EXPECT_EQ(r->header.status, p.sent[i].status);
      if (p.sent[i].step == Step::infer && p.sent[i].status == ZT_SUCCESS) {
        const auto want = expected(input(seeds[i]));
        ASSERT_GE(r->payload.size(), want.size());
        EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.begin() + static_cast<long>(want.size())), want);
      }
    }
    const uint64_t after = send(c, Step::infer, crc);
    const auto r = c.read_response(120s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.resp_id, after);
    EXPECT_EQ(r->header.status, p.infer_after);
    EXPECT_EQ(unloads() - unloads_before, p.unloads);
    // What is still loaded leaves with the connection.
    if (p.infer_after == ZT_SUCCESS) {
      send(c, Step::unload, crc);
      const auto unloaded = c.read_response(120s);
      ASSERT_TRUE(unloaded);
      EXPECT_EQ(unloaded->header.status, ZT_SUCCESS);
    }
  }
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(RequestOrderDaemonTest, AnInferenceAtTheBarrierHoldsNoLoop) {
  zel::testing::PrivateBus bus(dir.path());
  zel::testing::FakeLoginManager login(bus.socket_path());
  ASSERT_NO_FATAL_FAILURE(start_on_bus(bus, login));

  const uint32_t crc = 0x0DE21000;
  auto waiting = raw();
  send(waiting, Step::load, crc);
  const auto loaded = waiting.read_response(120s);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->header.status, ZT_SUCCESS) << daemon->log();
  // More connections than the daemon has loops: some share the waiting one's.
  std::vector<tgtest::RawClient> others;
  for (size_t i = 0; i < 8; ++i) others.push_back(raw());

  // The host goes to sleep: the daemon lets go of its lock once inferences
  // wait at the barrier.
  login.emit_prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return login.locks_held() == 0; })) << daemon->log();
  const uint64_t held = send(waiting, Step::infer, crc, 9);

  // The waiting connection itself and every other one keep their round trips.
  EXPECT_TRUE(echo(waiting, 0xec0));
  for (size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(echo(others[i], 0xec1 + i)) << i;

  // Awake again: the inference goes on and is answered.
  login.emit_prepare_for_sleep(false);
  const auto r = waiting.read_response(120s);
  ASSERT_TRUE(r) << daemon->log();
  EXPECT_EQ(r->header.resp_id, held);
  EXPECT_EQ(r->header.status, ZT_SUCCESS);
  const auto want = expected(input(9));
  ASSERT_GE(r->payload.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(daemon->stop(), 0);
}

// Connections keep inferences streaming in, started in place on the loops,
// while the host goes to sleep and wakes again, round after round: raising
// the barrier meets those starts, and the daemon must neither hang in its
// sleep preparation nor leave an inference unanswered.
TEST_F(RequestOrderDaemonTest, HostSleepWhileInferencesStartInPlaceLeavesEveryOneAnswered) {
  zel::testing::PrivateBus bus(dir.path());
  zel::testing::FakeLoginManager login(bus.socket_path());
  ASSERT_NO_FATAL_FAILURE(start_on_bus(bus, login, "  ddr_train_on_s3_exit: false\n", "INFO"));

  const uint32_t crc = 0x0DE22000;
  constexpr size_t kConnections = 8;
  constexpr size_t kInFlight = 8;
  constexpr uint8_t kSeeds = 32;
  std::vector<std::vector<uint8_t>> outputs;
  for (uint8_t seed = 0; seed < kSeeds; ++seed) outputs.push_back(expected(input(seed)));
  std::vector<tgtest::RawClient> connections;
  for (size_t i = 0; i < kConnections; ++i) {
    connections.push_back(raw());
    send(connections.back(), Step::load, crc);
    const auto loaded = connections.back().read_response(120s);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->header.status, ZT_SUCCESS) << daemon->log();
  }

  struct Tally {
    uint64_t sent = 0, answered = 0, wrong = 0;
    bool lost = false;
    std::map<uint32_t, uint64_t> statuses;
  };
  std::vector<Tally> tallies(kConnections);
  std::atomic<bool> stop{false};
  auto stream = [&](tgtest::RawClient& c, Tally& t) {
    std::map<uint64_t, uint8_t> pending;
    while (!stop.load() || !pending.empty()) {
      while (!stop.load() && pending.size() < kInFlight) {
        const auto seed = static_cast<uint8_t>(t.sent++ % kSeeds);
        pending[send(c, Step::infer, crc, seed)] = seed;
      }
      const auto r = c.read_response(30s);
      if (!r) {
        t.lost = true;
        return;
      }
      const auto it = pending.find(r->header.resp_id);
      if (it == pending.end()) {
        ++t.wrong;
        continue;
      }
      ++t.answered;
      ++t.statuses[r->header.status];
      const auto& want = outputs[it->second];
      if (r->header.status == ZT_SUCCESS &&
          (r->payload.size() < want.size() || !std::equal(want.begin(), want.end(), r->payload.begin())))
        ++t.wrong;
      pending.erase(it);
    }
  };
  std::vector<std::thread> streams;
  for (size_t i = 0; i < kConnections; ++i) streams.emplace_back(stream, std::ref(connections[i]), std::ref(tallies[i]));

  constexpr int kRounds = 200;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    // Asleep and awake again at once: the sleep preparation raises the
    // barrier while inferences are being started, the resume queues the
    // recovery that lifts it, and takes a new delay lock.
    const size_t locks = login.locks_handed_out();
    login.emit_prepare_for_sleep(true);
    login.emit_prepare_for_sleep(false);
    if (!eventually([&] { return login.locks_handed_out() > locks && login.locks_held() == 1; }, 30s)) {
      ADD_FAILURE() << "round " << rounds << ": the daemon never came back from its sleep preparation";
      break;
    }
  }
  stop.store(true);
  for (auto& t : streams) t.join();

  std::map<uint32_t, uint64_t> statuses;
  for (size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(tallies[i].lost) << "an inference was never answered";
    EXPECT_EQ(tallies[i].wrong, 0u);
    EXPECT_EQ(tallies[i].answered, tallies[i].sent);
    for (const auto& [status, count] : tallies[i].statuses) statuses[status] += count;
  }
  std::string seen;
  for (const auto& [status, count] : statuses) seen += " " + std::to_string(status) + ":" + std::to_string(count);
  std::cout << "rounds " << rounds << ", answers by status" << seen << std::endl;
  EXPECT_GT(statuses[ZT_SUCCESS], 0u);

  // Awake for good: every connection infers again, and a new one is served.
  for (size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    const uint64_t after = send(connections[i], Step::infer, crc, 5);
    const auto r = connections[i].read_response(60s);
    ASSERT_TRUE(r) << "no answer after the wake-up";
    EXPECT_EQ(r->header.resp_id, after);
    EXPECT_EQ(r->header.status, ZT_SUCCESS);
  }
  auto fresh = raw();
  EXPECT_TRUE(echo(fresh, 0xec0));
  EXPECT_EQ(daemon->stop(), 0);
}

// Connections that send an inference while the host sleeps and leave at
// once, wave after wave: each inference waits at the barrier on a thread of
// its own; its client's departure ends the wait and the thread, rather than
// the wake-up. Awake again, the client that stayed is served.
TEST_F(RequestOrderDaemonTest, DepartedClientsInferencesAtTheBarrierLetTheirThreadsGo) {
  zel::testing::PrivateBus bus(dir.path());
  zel::testing::FakeLoginManager login(bus.socket_path());
  ASSERT_NO_FATAL_FAILURE(start_on_bus(bus, login, {}, "INFO"));
  const auto threads = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };

  const uint32_t crc = 0x0DE23000;
  auto keeper = raw();
  send(keeper, Step::load, crc);
  const auto loaded = keeper.read_response(120s);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->header.status, ZT_SUCCESS) << daemon->log();
  ASSERT_TRUE(echo(keeper, 0xec0));
  const size_t baseline = threads();

  login.emit_prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return login.locks_held() == 0; })) << daemon->log();
  constexpr int kWaves = 4;
  constexpr int kPerWave = 64;
  // Room for the daemon's own clean-up threads of the moment.
  constexpr size_t kSlack = 8;
  size_t highest = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    {
      std::vector<tgtest::RawClient> wave_connections;
      for (int n = 0; n < kPerWave; ++n) {
        wave_connections.push_back(raw());
        send(wave_connections.back(), Step::infer, crc, static_cast<uint8_t>(n));
      }
      // They leave once their inferences wait at the barrier.
      eventually([&] { return threads() >= baseline + kPerWave; }, 10s);
      highest = std::max(highest, threads());
    }
    const bool back = eventually([&] { return threads() <= baseline + kSlack; }, 30s);
    EXPECT_TRUE(back) << "wave " << wave << ": " << threads() << " threads, " << baseline << " before the sleep";
    if (!back) break;
  }

  login.emit_prepare_for_sleep(false);
  const uint64_t after = send(keeper, Step::infer, crc, 5);
  const auto r = keeper.read_response(60s);
  ASSERT_TRUE(r) << daemon->log();
  EXPECT_EQ(r->header.resp_id, after);
  EXPECT_EQ(r->header.status, ZT_SUCCESS);
  auto fresh = raw();
  EXPECT_TRUE(echo(fresh, 0xec1));
  std::cout << "threads " << baseline << " before the sleep, " << highest << " at most with a wave waiting" << std::endl;
  EXPECT_EQ(daemon->stop(), 0);
}

// Pipelines of loads, inferences and unloads written back to back on one
// connection, in random orders over two chips: each request has the effect
// its place in the order gives it (an inference sent before an unload is
// served, one after it refused), and a model request's answer comes after
// the answers to every request sent before it and before those of every
// request sent after it. Inferences between two model requests may be
// answered in any order among themselves. Beside it a second client streams
// inferences on a model both hold, and none of them is refused.
TEST_F(RequestOrderDaemonTest, RandomPipelinesOfModelRequestsAndInferencesOnOneConnection) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INFO", 2));
  constexpr uint64_t kBoth = 0x3;
  const uint32_t own = 0x0DE23001;
  const uint32_t shared = 0x0DE23002;

  // The second client holds the shared model throughout and streams on it.
  auto other = raw();
  send(other, Step::load, shared, 1, kBoth);
  const auto other_loaded = other.read_response(120s);
  ASSERT_TRUE(other_loaded);
  ASSERT_EQ(other_loaded->header.status, ZT_SUCCESS) << daemon->log();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> other_ok{0}, other_failed{0};
  std::thread beside([&] {
    const auto want = expected(input(2));
    while (!stop.load()) {
      const uint64_t sent = send(other, Step::infer, shared, 2, kBoth);
      const auto r = other.read_response(60s);
      const bool ok = r && r->header.resp_id == sent && r->header.status == ZT_SUCCESS && r->payload.size() >= want.size() &&
                      std::equal(want.begin(), want.end(), r->payload.begin());
      (ok ? other_ok : other_failed).fetch_add(1);
      if (!r) return;
    }
  });

  struct Sent {
    Step step;
    uint32_t crc;
    uint8_t seed;
    uint32_t status;
    bool model_request;
  };
  // Plays one pipeline; false once it failed.
  auto play = [&](const std::vector<Sent>& sent) {
    auto c = raw();
    std::map<uint64_t, size_t> index;
    for (size_t i = 0; i < sent.size(); ++i) index[send(c, sent[i].step, sent[i].crc, sent[i].seed, kBoth)] = i;
    std::vector<size_t> arrival(sent.size(), 0);
    for (size_t n = 0; n < sent.size(); ++n) {
      const auto r = c.read_response(120s);
      if (!r) {
        ADD_FAILURE() << "answer " << n << " of " << sent.size() << " never came";
        return false;
      }
      const auto it = index.find(r->header.resp_id);
      if (it == index.end()) {
        ADD_FAILURE() << "answer to a request never sent: " << r->header.resp_id;
        return false;
      }
      const size_t i = it->second;
      arrival[i] = n;
      EXPECT_EQ(r->header.status, sent[i].status) << "request " << i;
      if (sent[i].step == Step::infer && sent[i].status == ZT_SUCCESS) {
        const auto want = expected(input(sent[i].seed));
        EXPECT_TRUE(r->payload.size() >= want.size() && std::equal(want.begin(), want.end(), r->payload.begin()))
            << "request " << i;
      }
    }
    for (size_t k = 0; k < sent.size(); ++k) {
      if (!sent[k].model_request) continue;
      for (size_t j = 0; j < sent.size(); ++j) {
        if (j == k) continue;
        EXPECT_EQ(arrival[j] < arrival[k], j < k) << "request " << j << " against model request " << k;
      }
    }
    // What the pipeline left loaded leaves with the connection: nothing to do.
    return !::testing::Test::HasFailure();
  };

  // The effect each request has in its place: loads of a model not held,
  // unloads of one held or not, inferences with or without it. Each starts
  // with a load, so that most of it has something to do.
  auto pipeline = [&](std::mt19937& random, size_t length) {
    std::map<uint32_t, bool> held{{own, false}, {shared, false}};
    std::vector<Sent> sent;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t crc = random() % 2 == 0 ? own : shared;
      const auto seed = static_cast<uint8_t>(random() % 64);
      const unsigned roll = i == 0 ? 0 : random() % 6;
      if (roll == 0 && !held[crc]) {
        sent.push_back({Step::load, crc, seed, ZT_SUCCESS, true});
        held[crc] = true;
      } else if (roll == 1) {
        sent.push_back({Step::unload, crc, seed, held[crc] ? ZT_SUCCESS : ZT_MODEL_INVALID_HANDLE, true});
        held[crc] = false;
      } else {
        sent.push_back({Step::infer, crc, seed, held[crc] ? ZT_SUCCESS : kNoSuchModel, false});
      }
    }
    return sent;
  };

  std::mt19937 random(0x86a5);
  // With every look slowed a model request takes tens of looks: fewer
  // pipelines keep the run inside its time-out.
  const int pipelines = std::getenv("ZEL_EMULATED_KNOB_FILE") != nullptr ? 20 : 200;
  int played = 0;
  for (; played < pipelines; ++played) {
    SCOPED_TRACE("pipeline " + std::to_string(played));
    if (!play(pipeline(random, 10 + random() % 8))) break;
  }

  // A long run of inferences ends with the unload sent behind them.
  if (!HasFailure()) {
    SCOPED_TRACE("load, 300 inferences, unload");
    std::vector<Sent> sent{{Step::load, own, 1, ZT_SUCCESS, true}};
    for (int i = 0; i < 300; ++i) sent.push_back({Step::infer, own, static_cast<uint8_t>(i % 64), ZT_SUCCESS, false});
    sent.push_back({Step::unload, own, 1, ZT_SUCCESS, true});
    sent.push_back({Step::infer, own, 1, kNoSuchModel, false});
    play(sent);
  }
  stop.store(true);
  beside.join();
  std::cout << "pipelines " << played << ", beside them " << other_ok.load() << " inferences served, "
            << other_failed.load() << " failed" << std::endl;
  EXPECT_GT(other_ok.load(), 0u);
  EXPECT_EQ(other_failed.load(), 0u);
  EXPECT_EQ(daemon->stop(), 0);
}

// A daemon that cannot start a connection's ordered thread (its user's
// process limit reached) refuses the requests that need one with 400 at
// once instead of serving them on the loop; what needs no thread of its own
// is served as before, beside it and on other connections, and once threads
// can be had again the same requests succeed.
TEST_F(RequestOrderDaemonTest, NoThreadForTheOrderedRoadRefusesItsRequests) {
  // The daemon runs as the unprivileged user: the limit binds only there.
  std::filesystem::permissions(dir.path(), fs::perms::all);
  const fs::path wrapper_dir = dir.path() / "bin";
  fs::create_directories(wrapper_dir);
  const fs::path wrapper = wrapper_dir / "tensorgate_emulated";
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " << TENSORGATE_EMULATED_BINARY
                         << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  daemon = std::make_unique<tgtest::DaemonProcess>(wrapper, dir.path(), "INFO");
  daemon->mock_client = false;
  daemon->extra_args = {"--chips", "1"};
  ASSERT_TRUE(daemon->start()) << daemon->log();

  const uint32_t crc = 0x0DE24000;
  auto c = raw();
  auto beside = raw();
  send(c, Step::load, crc);
  const auto loaded = c.read_response(120s);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->header.status, ZT_SUCCESS) << daemon->log();

  // Only a process of the daemon's own user may change its limits here.
  auto limit_threads = [&](bool none) {
    const pid_t target = daemon->pid();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      passwd* nobody = ::getpwnam("nobody");
      rlimit limit{};
      if (::setgid(nobody != nullptr ? nobody->pw_gid : 65534) != 0 ||
          ::setuid(nobody != nullptr ? nobody->pw_uid : 65534) != 0 || !zel::testing::end_with_starter(parent) ||
          ::prlimit(target, RLIMIT_NPROC, nullptr, &limit) != 0)
        ::_exit(1);
      limit.rlim_cur = none ? 0 : limit.rlim_max;
      ::_exit(::prlimit(target, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 2);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(limit_threads(true));
  struct Case {
    const char* name;
    Step step;
    uint32_t crc;
    uint32_t status;
  };
  const std::vector<Case> cases{
      {"unload", Step::unload, crc, ZT_HOST_OUT_OF_MEMORY},
      {"load", Step::load, crc + 1, ZT_HOST_OUT_OF_MEMORY},
      // Started in place: the model is still there.
      {"inference", Step::infer, crc, ZT_SUCCESS},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t sent = send(c, k.step, k.crc, 4);
    const auto r = c.read_response(30s);
    ASSERT_TRUE(r) << daemon->log();
    EXPECT_EQ(r->header.resp_id, sent);
    EXPECT_EQ(r->header.status, k.status);
    // Another connection keeps its round trips meanwhile.
    EXPECT_TRUE(echo(beside, 0xec5));
  }
  ASSERT_TRUE(limit_threads(false));
  EXPECT_EQ(count_of(daemon->log(), "cannot start the ordered request thread"), 2u);

  // Threads again: the unload goes through, and the inference behind it is refused.
  send(c, Step::unload, crc);
  const auto unloaded = c.read_response(120s);
  ASSERT_TRUE(unloaded);
  EXPECT_EQ(unloaded->header.status, ZT_SUCCESS);
  send(c, Step::infer, crc);
  const auto refused = c.read_response(120s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.status, kNoSuchModel);
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
