// A utility through the proxy: the release test tool reads and writes a chip
// register of tensorgate_emulated over the daemon's Unix socket, and over
// TCP the daemon refuses the debug access and the tool says why, once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DaemonProcess.hpp"
#include "TempDir.hpp"
#include "UtilityTwin.hpp"

namespace {

// A plain register of the emulated chip, kept as written.
constexpr const char* kRegister = "0x10040010";

class UtilityThroughTheProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "2"};
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }
  void TearDown() override { daemon->stop(); }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

TEST_F(UtilityThroughTheProxy, ReadsAndWritesAChipRegisterOverTheUnixSocket) {
  // The daemon's chips show strap id 18; the tool finds the first by it.
  const std::string reg = kRegister;
  const auto run = utility_twin::run_probe(
      SELPROBE,
      {"--configdb", "DM.CLIENT_LIB_IO:bool:true", "DM.NAMED_PIPE:string:" + daemon->socket_path(), "--step",
       "select:18", "write:18:" + reg + ":0x5a5a1234", "read:18:" + reg, "read:18:0x10006070"},
      "");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all() << daemon->log();
  EXPECT_TRUE(run.has("connected to proxy named_pipe: =" + daemon->socket_path())) << run.all();
  EXPECT_TRUE(run.has("ep_count=2"));
  EXPECT_TRUE(run.has("probe: select 18 -> ClientLibZelIO0 index=0")) << run.all();
  EXPECT_TRUE(run.has("probe: write 0x10040010 = 0x5a5a1234 status=0")) << run.all();
  EXPECT_TRUE(run.has("probe: read 0x10040010 = 0x5a5a1234 status=0")) << run.all();
  EXPECT_TRUE(run.has("probe: read 0x10006070 = 0x12 status=0")) << run.all();
  EXPECT_FALSE(run.has("the proxy refuses debug access"));
}

// "d:0" names the proxy backend for every tool, not only for those that list
// all devices first.
TEST_F(UtilityThroughTheProxy, ToolsSelectTheProxyBackendByIndex) {
  const struct {
    const char* tool;
    const char* line;
  } cases[] = {
      {CLOCKSHAPE, "PLL"},
      {POWERSTEP, "TEST PASSED"},
      {DIEPROBE, "strap:18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto run = utility_twin::run_probe(
        c.tool, {"--configdb", "DM.CLIENT_LIB_IO:bool:true", "DM.NAMED_PIPE:string:" + daemon->socket_path(), "-e", "d:0"},
        "");
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 0) << run.all() << daemon->log();
    EXPECT_FALSE(run.has("No device found")) << run.all();
    EXPECT_TRUE(run.has(c.line)) << run.all();
    EXPECT_TRUE(run.has("connected to proxy named_pipe: =" + daemon->socket_path())) << run.all();
  }
}

TEST_F(UtilityThroughTheProxy, OverTcpTheDaemonRefusesAndTheToolSaysWhyOnce) {
  // The daemon's TCP endpoint, reached as the tool's own connection text.
  const std::string tcp = "127.0.0.1:" + std::to_string(daemon->tcp_port());
  const auto run = utility_twin::run_probe(SELPROBE, {"--step", "connect:" + tcp}, "");
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("connecting to ip_address=127.0.0.1port=" + std::to_string(daemon->tcp_port())));
  EXPECT_TRUE(run.has("probe: connect " + tcp + " status=0")) << run.all();
  EXPECT_EQ(run.count("probe: connect read = 0x0 status=204"), 2u) << run.all();
  EXPECT_EQ(run.count("the proxy refuses debug access over TCP"), 1u) << run.all();
  EXPECT_EQ(run.count("--configdb DM.CLIENT_LIB_IO:bool:true DM.NAMED_PIPE:string:<socket path>"), 1u) << run.all();
}

}  // namespace
