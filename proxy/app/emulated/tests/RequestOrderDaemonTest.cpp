// The requests of one connection through tensorgate_emulated, written back to
// back as raw frames: the model requests take effect in the order they were
// sent and are answered in that order; and an inference that waits at the
// inference barrier (host asleep) holds neither its connection's loop nor the
// clients served beside it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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
  void start(const std::string& extra_config = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "1"};
    daemon->extra_proxy_config = extra_config;
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  tgtest::RawClient raw() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  // Writes the request of `step` for the model `crc`; its request id.
  uint64_t send(tgtest::RawClient& c, Step step, uint32_t crc, uint8_t seed = 1) {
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
    req.ep_id = 0x1;
    EXPECT_TRUE(c.send_request(req, payload));
    return req_id;
  }

  size_t unloads() { return count_of(daemon->log(), "firmware: MODEL_UNLOAD"); }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  uint64_t id = 0;
};

TEST_F(RequestOrderDaemonTest, PipelinedModelRequestsTakeEffectAndAreAnsweredInOrder) {
  start();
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
  start("  dm_dbus_system_path: \"" + bus.socket_path() + "\"\n");
  // The daemon holds its delay lock and listens for the signal.
  zel::testing::BusClient observer(bus.socket_path());
  ASSERT_TRUE(eventually([&] {
    const auto calls = login.inhibit_calls();
    return login.locks_held() == 1 && !calls.empty() && observer.match_rules(calls.front().sender) > 0;
  })) << daemon->log();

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

  auto echo = [&](tgtest::RawClient& c, uint64_t tag) {
    proxy_req req = tgtest::make_request(++id, PROXY_REQ_UTILS_ECHO);
    req.ep_id = tag;
    EXPECT_TRUE(c.send_request(req));
    const auto r = c.read_response(30s);
    return r && r->header.resp_id == req.req_id && r->header.args.echo.msg == tag;
  };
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

}  // namespace
