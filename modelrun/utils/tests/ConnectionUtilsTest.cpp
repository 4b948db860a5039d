/*
 * Checks opening and closing of proxy sessions from two sides. The daemon tests run against a real
 * process and show that each transport works and that connections share one area. The others use a
 * scripted proxy that counts requests and answers registrations with a chosen status, which makes
 * refusals repeatable and shows what was never sent. Captured error output ties each outcome to
 * its log line. The area belongs to the process-wide memory manager, so it outlives single tests.
 */
#include "utils/connection_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "DaemonProcess.hpp"
#include "FakeProxy.hpp"
#include "FrameTestSupport.hpp"
#include "TempDir.hpp"
#include "utils/MemoryManager.hpp"

namespace {

namespace cu = tvx::wox::modelrun::connection_utils;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::utils::MemoryManager;
using zel::testing::FakeProxy;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The address goes into both path fields and the type decides which one is read, so one helper
// serves "unix" and "named_pipe"; tcp uses only the port, on the loopback address. A shared-memory
// file is set for every type, so a transport that registers nothing does so by its own rule and
// not for lack of a file.
ModelrunParameters params(const std::string& type, const std::string& address, uint64_t port = 0) {
  ModelrunParameters p;
  p.connection.type = type;
  p.connection.sock_file = address;
  p.connection.named_pipe_path = address;
  p.connection.ip = "127.0.0.1";
  p.connection.port = port;
  p.connection.shm_mem_file_path = frame_test::area_path();
  // Counted in MiB, which is why the tests expect a registered size of 4 << 20, or 4194304 bytes.
  p.connection.shm_mem_size = 4;
  return p;
}

// Sessions handed to the statistics side.
struct Sink {
  cu::SessionSink fn() {
    // The function keeps a pointer to this sink, so the sink must outlive every call of it.
    return [this](zt_session* s) { sessions.push_back(s); };
  }
  std::vector<zt_session*> sessions;
};

// One daemon serves all tests of the suite, so each test has to close its sessions and leave the
// daemon usable for the next.
class DaemonConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zel::testing::TempDir();
    daemon_ = new tgtest::DaemonProcess(TENSORGATE_BINARY, dir_->path());
    daemon_->mock_client = false;
    started_ = daemon_->start();
  }
  static void TearDownTestSuite() {
    // The daemon goes before the directory whose path it was given.
    delete daemon_;
    delete dir_;
  }
  // A failed start is reported here, with the daemon's log, in every test of the suite; a fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(started_) << daemon_->log(); }

  static zel::testing::TempDir* dir_;
  static tgtest::DaemonProcess* daemon_;
  static bool started_;
};
zel::testing::TempDir* DaemonConnectionTest::dir_ = nullptr;
tgtest::DaemonProcess* DaemonConnectionTest::daemon_ = nullptr;
bool DaemonConnectionTest::started_ = false;

TEST_F(DaemonConnectionTest, EveryTransportOpensASessionAndOnlyUnixRegisters) {
  const struct {
    const char* type;
    bool registers;
  } cases[] = {{"tcp", false}, {"unix", true}, {"named_pipe", false}};
  for (const auto& c : cases) {
    Sink sink;
    zt_session* session = nullptr;
    zt_shm_descriptor* shm = nullptr;
    ::testing::internal::CaptureStderr();
    // The same socket path is passed for "unix" and "named_pipe"; what differs is the call that
    // opens it and the registration.
    const auto p = params(c.type, daemon_->socket_path(), daemon_->tcp_port());
    ASSERT_EQ(cu::connect_to_proxy(p, &session, &shm, true, sink.fn()), ZT_SUCCESS) << c.type;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(session, nullptr) << c.type;
    // Comparing the whole vector checks both that the session was handed over exactly once and
    // that it is the one the caller received.
    EXPECT_EQ(sink.sessions, std::vector<zt_session*>{session}) << c.type;
    EXPECT_EQ(shm != nullptr, c.registers) << c.type;
    if (c.registers) {
      EXPECT_EQ(shm->fd, MemoryManager::get_instance()->get_fd());
      EXPECT_EQ(shm->size, 4 << 20);
      // The logger puts a space between its arguments, hence "file= " here although the logged
      // text ends in "file=".
      EXPECT_THAT(err, HasSubstr("shm registration successful: file= " + frame_test::area_path()));
    }
    EXPECT_EQ(cu::disconnect_from_proxy(session, shm), ZT_SUCCESS) << c.type << daemon_->log();
  }
}

TEST_F(DaemonConnectionTest, SecondConnectionRegistersTheSameArea) {
  zt_session *first = nullptr, *second = nullptr;
  zt_shm_descriptor *shm1 = nullptr, *shm2 = nullptr;
  const auto p = params("unix", daemon_->socket_path());
  ASSERT_EQ(cu::connect_to_proxy(p, &first, &shm1, true), ZT_SUCCESS);
  auto other = p;
  // Another path and twice the size show that the second request's own settings are ignored: the
  // size stays 4194304 instead of 8388608, and no second file appears.
  other.connection.shm_mem_file_path = frame_test::unique_shm_path("second");
  other.connection.shm_mem_size = 8;
  ASSERT_EQ(cu::connect_to_proxy(other, &second, &shm2, true), ZT_SUCCESS);
  ASSERT_NE(shm1, nullptr);
  ASSERT_NE(shm2, nullptr);
  EXPECT_EQ(shm1->fd, shm2->fd);
  EXPECT_EQ(shm2->size, 4 << 20);
  EXPECT_FALSE(std::filesystem::exists(other.connection.shm_mem_file_path));
  // Each connection has its own descriptor and session over the common area, so each one is taken
  // down separately.
  EXPECT_EQ(cu::disconnect_from_proxy(second, shm2), ZT_SUCCESS);
  EXPECT_EQ(cu::disconnect_from_proxy(first, shm1), ZT_SUCCESS);
}

// Answers the version check, and the registrations with the given statuses.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(FakeProxy::Transport transport)
      : proxy_(transport == FakeProxy::Transport::Unix ? FakeProxy::listen_unix(dir_ / "proxy.sock")
                                                       : FakeProxy::listen_tcp()) {
    // The handler uses this object's members for every frame that arrives, so they must stay alive
    // as long as the proxy does.
    proxy_->set_handler([this](zel::testing::FakeConnection& connection, zel::testing::FakeFrame& frame) {
      const uint16_t type = frame.header.req_type;
      uint32_t status = ZT_SUCCESS;
      {
        // Guards the counters shared by the handler and count(); the block ends before the
        // response is sent, so the lock is not held during that.
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[type];
        // Read when the request arrives, so a test may change the status after construction as
        // long as it does so before connecting.
        if (type == PROXY_REQ_CLIENT_REGSHM) status = register_status;
        if (type == PROXY_REQ_CLIENT_UNREGSHM) status = unregister_status;
      }
      proxy_resp response = FakeProxy::response_for(frame.header, status, 0);
      // A recognizable id that a test later finds in the descriptor, proving that it was taken
      // from the response.
      if (type == PROXY_REQ_CLIENT_REGSHM) response.args.shm.buf_id = 3;
      connection.send_response(response);
    });
  }
  size_t count(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A type that never arrived is inserted with 0 by operator[], so asking about it is valid and
    // gives 0.
    return counts_[type];
  }
  std::string address() const { return proxy_->address(); }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(address().substr(address().rfind(':') + 1))); }

  std::atomic<uint32_t> register_status{ZT_SUCCESS};
  std::atomic<uint32_t> unregister_status{ZT_SUCCESS};

 private:
  // Declared before proxy_ because members are built in this order and the Unix socket is placed
  // in this directory; destruction runs backwards, so the proxy goes first, while the mutex and
  // counters its handler uses still exist.
  zel::testing::TempDir dir_;
  std::mutex mutex_;
  std::map<uint16_t, size_t> counts_;
  std::unique_ptr<FakeProxy> proxy_;
};

// Each case lacks just one condition for a registration: the Unix transport in the first two, the
// file name in the third, the caller's request in the last.
TEST(ConnectionUtilsTest, NothingIsRegisteredUnlessAsked) {
  ScriptedProxy unix_proxy(FakeProxy::Transport::Unix);
  ScriptedProxy tcp_proxy(FakeProxy::Transport::Tcp);
  auto no_file = params("unix", unix_proxy.address());
  no_file.connection.shm_mem_file_path.clear();
  const struct {
    const char* what;
    ModelrunParameters p;
    bool register_shm;
  } cases[] = {
      {"named pipe", params("named_pipe", unix_proxy.address()), true},
      {"tcp", params("tcp", "", tcp_proxy.port()), true},
      {"no file", no_file, true},
      {"not asked", params("unix", unix_proxy.address()), false},
  };
  for (const auto& c : cases) {
    zt_session* session = nullptr;
    zt_shm_descriptor* shm = nullptr;
    Sink sink;
    ASSERT_EQ(cu::connect_to_proxy(c.p, &session, &shm, c.register_shm, sink.fn()), ZT_SUCCESS) << c.what;
    EXPECT_EQ(shm, nullptr) << c.what;
    EXPECT_EQ(sink.sessions.size(), 1u) << c.what;
    // A null descriptor: the session is only closed.
    EXPECT_EQ(cu::disconnect_from_proxy(session, shm), ZT_SUCCESS) << c.what;
  }
  // The counts come from the proxy's side, so they show that no request was sent at all, which a
  // null descriptor alone would not prove.
  EXPECT_EQ(unix_proxy.count(PROXY_REQ_CLIENT_REGSHM), 0u);
  EXPECT_EQ(tcp_proxy.count(PROXY_REQ_CLIENT_REGSHM), 0u);
  EXPECT_EQ(unix_proxy.count(PROXY_REQ_CLIENT_UNREGSHM), 0u);
}

TEST(ConnectionUtilsTest, RefusedRegistrationKeepsTheSessionButHandsItToNobody) {
  ScriptedProxy proxy(FakeProxy::Transport::Unix);
  proxy.register_status = ZT_SHMBUF_NOT_PERMITTED;
  zt_session* session = nullptr;
  zt_shm_descriptor* shm = nullptr;
  Sink sink;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cu::connect_to_proxy(params("unix", proxy.address()), &session, &shm, true, sink.fn()),
            ZT_SHMBUF_NOT_PERMITTED);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("shm registration unsuccessful: file= " + frame_test::area_path()));
  // The session was opened before the registration was refused, so the caller still receives it
  // and closes it directly, with no descriptor to unregister.
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(shm, nullptr);
  EXPECT_TRUE(sink.sessions.empty());
  EXPECT_EQ(zt_session_close(session), ZT_SUCCESS);
}

TEST(ConnectionUtilsTest, FailedUnregistrationLeavesTheSessionOpen) {
  ScriptedProxy proxy(FakeProxy::Transport::Unix);
  proxy.unregister_status = ZT_INFER_INVALID_SHM_BUFFERS;
  zt_session* session = nullptr;
  zt_shm_descriptor* shm = nullptr;
  ASSERT_EQ(cu::connect_to_proxy(params("unix", proxy.address()), &session, &shm, true), ZT_SUCCESS);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(shm->buf_id, 3u);
  ::testing::internal::CaptureStderr();
  // The proxy's own status comes back unchanged instead of being replaced by a general failure.
  EXPECT_EQ(cu::disconnect_from_proxy(session, shm), ZT_INFER_INVALID_SHM_BUFFERS);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("failed to unregister shmfd descriptor"));
  EXPECT_EQ(zt_session_close(session), ZT_SUCCESS) << "still open";
}

TEST(ConnectionUtilsTest, UnknownTransportsOpenNothing) {
  // "Unix" and "TCP" differ from valid names only in case, which shows that the match is exact;
  // the empty string is refused the same way.
  for (const char* type : {"Unix", "TCP", "pipe", ""}) {
    zt_session* session = nullptr;
    Sink sink;
    ::testing::internal::CaptureStderr();
    // No descriptor pointer is needed, since the call returns before it reaches the registration.
    EXPECT_EQ(cu::connect_to_proxy(params(type, "/nowhere"), &session, nullptr, true, sink.fn()), ZT_FAILURE_UNKOWN);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("mentioned connection type is incorrect: type= " + std::string(type)));
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(sink.sessions.empty());
  }
}

TEST(ConnectionUtilsTest, NoProxyIsAConnectionFailure) {
  zel::testing::TempDir dir;
  zt_session* session = nullptr;
  Sink sink;
  ::testing::internal::CaptureStderr();
  // The directory is new and nothing listens in it, so the connection must fail. The test asks
  // only for some status other than success, because the exact one is up to the client library.
  const zt_status_code status =
      cu::connect_to_proxy(params("unix", (dir / "none.sock").string()), &session, nullptr, true, sink.fn());
  EXPECT_NE(status, ZT_SUCCESS);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("connection to proxy failed: status= "));
  EXPECT_TRUE(sink.sessions.empty());
}

}  // namespace
