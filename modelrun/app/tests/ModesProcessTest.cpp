// The built modes as users run them: modelrun as a child process in a
// private working directory, against a scripted proxy on a real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using zel::testing::FakeProxy;
using zel::testing::ScriptedProxy;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
constexpr uint32_t kUsb = ZT_ENDPOINT_HOST_INTERFACE_USB;

// The search resumes one character after each hit, so overlapping matches count separately.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A trailing newline adds no empty element, because getline ends at the last terminator: "a\nb\n"
// gives two lines. A CSV of one header and 41 rows therefore comes back as 42 elements.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ModesProcessTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test can start a child in the same directory.
  ModesProcessTest() { std::ofstream(dir_ / "config.yaml") << "modelrun:\n  log: {tag: run}\n"; }

  // Sets the answers that the expectations below are built on. The endpoint tuples reappear in the
  // row labels: {0, kPci, 1, 0} is expected as 0:[pci:001:000] and {2, kUsb, 3, 12} as
  // 2:[usb:003:012]. Changing a tuple or the 0.5 bulk time means changing the expected rows too.
  static void script(ScriptedProxy& proxy) {
    proxy.answer_versions({{PROXY, {2, 1, 0, 0}}, {FIRMWARE, {1, 12, 0, 3}}}, {{PROXY, {2, 0, 7, 0}}});
    proxy.answer_endpoints({{0, kPci, 1, 0}, {1, kPci, 2, 0}, {2, kUsb, 3, 12}});
    proxy.answer_bulk(ZT_SUCCESS, 0.5f);
  }

  static std::vector<std::string> connection_args(ScriptedProxy& proxy) {
    const std::string address = proxy.address();
    if (proxy.fake().transport() == FakeProxy::Transport::Unix) return {"connection", "-t", "unix", "-s", address};
    const auto colon = address.rfind(':');
    return {"connection", "-t", "tcp", "-i", address.substr(0, colon), "-p", address.substr(colon + 1)};
  }

  // The vector is taken by value, so putting the binary path in front leaves the caller's
  // arguments unchanged.
  zel::testing::ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), MODELRUN_BINARY);
    return zel::testing::run_child(MODELRUN_BINARY, args, dir_.path());
  }

  // Looks only at the top level of the working directory, and the extension includes its dot.
  // Directory order is unspecified, so callers assert that there is exactly one match before using
  // element 0. The paths are collected first, which lets callers delete them while looping over
  // the result.
  std::vector<fs::path> files(const std::string& extension) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().extension() == extension) found.push_back(entry.path());
    return found;
  }

  // GoogleTest builds a new fixture for each test, so tests never share this directory. Cases
  // looped inside one test do share it, and files from an earlier case stay until removed.
  zel::testing::TempDir dir_;
};

TEST_F(ModesProcessTest, ListDevicesOverEitherSocket) {
  for (const auto transport : {FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp}) {
    SCOPED_TRACE(transport == FakeProxy::Transport::Unix ? "unix" : "tcp");
    ScriptedProxy proxy(transport);
    script(proxy);
    auto args = connection_args(proxy);
    args.insert(args.end(), {"mode", "list-devices"});
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Current Version"));
    EXPECT_THAT(r.err, HasSubstr("1.12.0.3"));
    EXPECT_THAT(r.err, HasSubstr("Supported Versions"));
    EXPECT_THAT(r.err, HasSubstr("2.0.7.0"));
    // The first handle line may open the output with no newline before it, so the prefix check
    // adds that one to the matches that follow a newline: 2 + 1 = 3.
    EXPECT_EQ(count(r.out, "\n handle=") + (r.out.rfind(" handle=", 0) == 0 ? 1 : 0), 3u) << r.out;
    // Two, not three: the scripted USB endpoint is expected to have no sys path line.
    EXPECT_EQ(count(r.out, "   sys path="), 2u);
    EXPECT_THAT(r.out, HasSubstr("   iface type=2\n   bus num=3\n   device num=12\n   port num=2\n"));
  }
}

TEST_F(ModesProcessTest, IfcPerfOnOneEndpointAndOnAll) {
  struct Case {
    std::vector<std::string> mode;
    size_t rows;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{"mode", "ifc-perf", "-e", "0", "-r"}, 41, {"0:[pci:001:000]"}},
      {{"mode", "ifc-perf", "-e", "all", "-r"}, 3 * 41, {"0:[pci:001:000]", "1:[pci:002:000]", "2:[usb:003:012]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode[3]);
    // Reports of the previous case would still be here and break the checks below for exactly one
    // file of each kind.
    for (const auto& f : files(".csv")) fs::remove(f);
    for (const auto& f : files(".log")) fs::remove(f);
    ScriptedProxy proxy;
    script(proxy);
    auto args = connection_args(proxy);
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto csvs = files(".csv");
    const auto logs = files(".log");
    ASSERT_EQ(csvs.size(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(csvs[0].filename().string().rfind("ifc_perf_run_", 0), 0u);
    const auto csv = lines_of(zel::testing::read_whole_file(csvs[0]));
    // One header line precedes the rows: 42 lines for a single endpoint, 124 for all three.
    ASSERT_EQ(csv.size(), 1 + c.rows);
    // With all endpoints, the first ladder step is expected for endpoints 0, 1 and 2 in turn
    // before the next step starts, so row 1 + i carries label i. The figures fit 64 reads of 4
    // bytes at 0.5 ms each: 64 * 4 = 256 bytes, 64 * 0.5 = 32 ms, and 256 / 32 = 8 bytes per ms,
    // or 0.008 MB/s.
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(csv[1 + i], c.labels[i] + ", multiple_bulk_read_4B, 64, 0, 256, 32.000000, 0.500000, 0.008000");
    const std::string table = zel::testing::read_whole_file(logs[0]);
    for (const auto& label : c.labels) EXPECT_EQ(count(table, label), 41u) << label;
    // The saved log must also appear word for word on standard output.
    EXPECT_THAT(r.out, HasSubstr(table));
    EXPECT_THAT(r.err, HasSubstr("report saved in file= ./" + logs[0].filename().string()));
  }
}

TEST_F(ModesProcessTest, IfcPerfStopsOnABadIndexAndWritesNothingWithoutReport) {
  struct Case {
    std::vector<std::string> mode;
    int status;
    const char* message;
  };
  // The script lists indexes 0 to 2, so 3 is the first invalid one. The second case leaves out -r
  // and must succeed without leaving a report.
  const Case cases[] = {
      {{"mode", "ifc-perf", "-e", "3", "-r"}, 1, "invalid ep index= 3"},
      {{"mode", "ifc-perf", "-e", "1"}, 0, "test completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedProxy proxy;
    script(proxy);
    auto args = connection_args(proxy);
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Checked for both cases, so the run that exits with 0 must not send these two requests
    // either.
    EXPECT_EQ(proxy.count(PROXY_REQ_QUARLO_BLKREAD) + proxy.count(PROXY_REQ_QUARLO_BLKWRITE), 0u);
    EXPECT_TRUE(files(".csv").empty());
    EXPECT_TRUE(files(".log").empty());
  }
}

TEST_F(ModesProcessTest, NoDaemonGivesAClearErrorAndStatusOne) {
  for (const char* mode : {"list-devices", "ifc-perf"}) {
    SCOPED_TRACE(mode);
    // Nothing creates no.sock in this test's own directory, so the connection has no listener to
    // reach.
    const auto r = run({"connection", "-t", "unix", "-s", (dir_ / "no.sock").string(), "mode", mode});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("connection to proxy failed: status="));
  }
}

// Against the real daemon. What it lists is read through the client library
// first; the listing and the ladder must agree with that.
class DaemonModesTest : public ModesProcessTest {
 protected:
  // Called from SetUp rather than the constructor, so a derived fixture's override takes effect.
  virtual std::unique_ptr<tgtest::DaemonProcess> make_daemon() {
    auto daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_BINARY, daemon_dir_.path());
    daemon->mock_client = false;
    return daemon;
  }

  // A fatal assertion here keeps the test body from running. A failed endpoint listing is not
  // fatal: it is recorded in listed_, and each test decides what that means.
  void SetUp() override {
    daemon_ = make_daemon();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    zt_session* session = nullptr;
    ASSERT_EQ(zt_session_create_via_unix_socket(daemon_->socket_path().c_str(), &session), ZT_SUCCESS);
    zt_endpoint* list = nullptr;
    int n = 0;
    listed_ = zt_endpoint_get_list(session, &list, &n) == ZT_SUCCESS;
    // Checking listed_ in the condition keeps the list unread after a failed call and leaves both
    // counters at zero.
    for (int i = 0; listed_ && i < n; ++i) {
      ++endpoints_;
      // Only the first details entry is examined. An endpoint without details or interface data
      // still counts in endpoints_, but not in pci_.
      const auto* details = list[i].details != nullptr ? list[i].details[0] : nullptr;
      if (details != nullptr && details->iface != nullptr && details->iface->type == kPci) ++pci_;
    }
    // Whether the daemon serves block transfers on the first endpoint.
    if (endpoints_ > 0) {
      uint8_t word[4];
      float time_ms = 0;
      // A one-word probe whose status is stored, not asserted, so the ladder tests can skip when
      // block reads are not served.
      block_status_ = zt_bulk_read(session, &list[0], 0x81E00000u, sizeof word, word, 1, &time_ms);
    }
    zt_session_close(session);
  }

  std::vector<std::string> unix_args() const { return {"connection", "-t", "unix", "-s", daemon_->socket_path()}; }

  // Declared before daemon_ and so destroyed after it: the directory outlives the process object
  // that uses it. Being separate from dir_, it also keeps the daemon's own files out of what
  // files() finds.
  zel::testing::TempDir daemon_dir_;
  std::unique_ptr<tgtest::DaemonProcess> daemon_;
  bool listed_ = false;
  size_t endpoints_ = 0;
  size_t pci_ = 0;
  // Keeps this value when no endpoint is listed, since the probe is then not made.
  zt_status_code block_status_ = ZT_ENDPOINT_NOT_AVAILABLE;
};

TEST_F(DaemonModesTest, ListDevicesOverEitherSocket) {
  const std::vector<std::vector<std::string>> connections{
      {"connection", "-t", "unix", "-s", daemon_->socket_path()},
      {"connection", "-t", "tcp", "-i", "127.0.0.1", "-p", std::to_string(daemon_->tcp_port())}};
  // Each argument list is copied, because the mode is appended to it.
  for (auto args : connections) {
    SCOPED_TRACE(args[2]);
    args.insert(args.end(), {"mode", "list-devices"});
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_THAT(r.err, HasSubstr("Current Version"));
    EXPECT_THAT(r.err, HasSubstr("Supported Versions"));
    EXPECT_THAT(r.err, HasSubstr("| proxy "));
    if (!listed_) {
      // A daemon that serves no endpoint list: the frame says so.
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("failed to get list of endpoints: status="));
      EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
      // Without a list there are no counts to compare, so the remaining checks apply only to a
      // successful listing.
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, " handle="), endpoints_);
    EXPECT_EQ(count(r.out, "   sys path="), pci_);
  }
}

TEST_F(DaemonModesTest, IfcPerfLadderOnEndpointZero) {
  if (endpoints_ == 0) GTEST_SKIP() << "the daemon lists no endpoint";
  if (block_status_ != ZT_SUCCESS)
    GTEST_SKIP() << "the daemon answers block reads with status " << block_status_;
  auto args = unix_args();
  args.insert(args.end(), {"mode", "ifc-perf", "-e", "0", "-r"});
  const auto r = run(args);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto csvs = files(".csv");
  ASSERT_EQ(csvs.size(), 1u);
  const auto csv = lines_of(zel::testing::read_whole_file(csvs[0]));
  ASSERT_EQ(csv.size(), 42u);
  // A reverse search limited to position 0 is a prefix test: each row must belong to endpoint 0.
  for (size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(csv[i].rfind("0:[", 0), 0u) << csv[i];
}

// The daemon's emulated build with three emulated chips behind the real PCIe
// backend.
class EmulatedDaemonModesTest : public DaemonModesTest {
 protected:
  // Only the binary and the chip count differ. The inherited SetUp still starts the daemon, counts
  // its endpoints and probes a block read.
  std::unique_ptr<tgtest::DaemonProcess> make_daemon() override {
    auto daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, daemon_dir_.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "3"};
    return daemon;
  }
};

TEST_F(EmulatedDaemonModesTest, ListDevicesShowsTheThreeChips) {
  // Here a missing list is a failure, unlike in the base fixture's listing test, which accepts it.
  ASSERT_TRUE(listed_);
  ASSERT_EQ(endpoints_, 3u);
  auto args = unix_args();
  args.insert(args.end(), {"mode", "list-devices"});
  const auto r = run(args);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Current Version"));
  EXPECT_THAT(r.err, HasSubstr("Supported Versions"));
  EXPECT_EQ(count(r.out, " handle="), 3u);
  EXPECT_EQ(count(r.out, "   sys path="), 3u);
}

TEST_F(EmulatedDaemonModesTest, IfcPerfOnOneEndpointAndOnAll) {
  ASSERT_EQ(endpoints_, 3u);
  if (block_status_ != ZT_SUCCESS)
    GTEST_SKIP() << "the daemon answers block reads with status " << block_status_;
  struct Case {
    const char* end_point;
    size_t rows;
  };
  for (const Case& c : {Case{"0", 41}, Case{"all", 3 * 41}}) {
    SCOPED_TRACE(c.end_point);
    for (const auto& f : files(".csv")) fs::remove(f);
    auto args = unix_args();
    args.insert(args.end(), {"mode", "ifc-perf", "-e", c.end_point, "-r"});
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto csvs = files(".csv");
    ASSERT_EQ(csvs.size(), 1u);
    const auto csv = lines_of(zel::testing::read_whole_file(csvs[0]));
    ASSERT_EQ(csv.size(), 1 + c.rows);
    // Every transfer of every row completed.
    for (size_t i = 1; i < csv.size(); ++i) EXPECT_THAT(csv[i], HasSubstr(", 64, ")) << csv[i];
  }
}

TEST_F(EmulatedDaemonModesTest, IfcPerfBadIndexEndsBeforeAnyTransfer) {
  auto args = unix_args();
  // Three chips give indexes 0 to 2, so 3 is one past the end. Since -r is passed, the absence of
  // a CSV shows that the run ended before reporting.
  args.insert(args.end(), {"mode", "ifc-perf", "-e", "3", "-r"});
  const auto r = run(args);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid ep index= 3"));
  EXPECT_TRUE(files(".csv").empty());
}

}  // namespace

namespace {

// Debug transfers are refused over TCP: every one of the ladder's transfers
// fails the same way, which is one line and its count, not a line each.
TEST_F(EmulatedDaemonModesTest, IfcPerfOverTcpSaysTheRefusalOnce) {
  const std::vector<std::string> args{"connection", "-t", "tcp", "-i", "127.0.0.1", "-p",
                                      std::to_string(daemon_->tcp_port()), "mode", "ifc-perf", "-e", "0", "-r"};
  const auto r = run(args);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  // 41 rows of 64 transfers each.
  EXPECT_LT(count(r.err, "\n"), 300u) << r.err.substr(0, 4000);
  // The newline in the pattern matches only the plain message, not the one with a repeat count, so
  // each form is required exactly once. One line per transfer would come to 41 * 64 = 2624 lines,
  // far above the limit of 300.
  EXPECT_EQ(count(r.err, "response failed  204\n"), 1u) << r.err.substr(0, 4000);
  EXPECT_EQ(count(r.err, "response failed  204 (repeated "), 1u) << r.err.substr(r.err.size() - 4000);
}

}  // namespace
