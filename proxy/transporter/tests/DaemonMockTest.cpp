// The real tensorgate with cm_type MOCK, driven over plain sockets on its
// Unix socket and on 127.0.0.1 at the same time.
#include <fcntl.h>

#include <future>
#include <iostream>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "MockScenarios.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"

namespace tgtest {
namespace {

// dir_ must stay declared before daemon_: the daemon's initializer uses dir_.path(), and members
// are destroyed in reverse order, so the directory outlives the process that works in it.
class DaemonMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs and prints the log.
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.log();
  }

  RawClient unix_client() { return RawClient::connect_unix(daemon_.socket_path()); }
  RawClient tcp_client() { return RawClient::connect_tcp(daemon_.tcp_port()); }

  zel::testing::TempDir dir_;
  DaemonProcess daemon_{TENSORGATE_BINARY, dir_.path()};
};

TEST_F(DaemonMockTest, AnswersOnBothEndpointsForSeveralClientsAtOnce) {
  std::vector<std::future<void>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      RawClient c = i % 2 == 0 ? unix_client() : tcp_client();
      // ASSERT leaves only this lambda, so one failed client does not stop the others.
      ASSERT_TRUE(c.connected());
      exercise_mock(c, 1000 * (i + 1));
    }));
  }
  for (auto& f : clients) f.get();
}

TEST_F(DaemonMockTest, MalformedFrameEndsOnlyItsConnection) {
  RawClient good = unix_client();
  RawClient bad_tcp = tcp_client();
  RawClient bad_unix = unix_client();
  // Both frames break the framing rules: a descriptor announced over TCP, and a 4-byte record, too
  // short for its two 8-byte words.
  ASSERT_TRUE(bad_tcp.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 1)));
  ASSERT_TRUE(bad_unix.send_request(make_request(2, PROXY_REQ_CLIENT_REGSHM, 4, 1)));
  EXPECT_TRUE(bad_tcp.wait_closed());
  EXPECT_TRUE(bad_unix.wait_closed());
  // This connection was opened before the bad ones and is used after they closed, so it shows that
  // their end left it alone.
  exercise_mock(good, 5000);
}

TEST_F(DaemonMockTest, DescriptorRequestIsServedAndTheDescriptorReleased) {
  RawClient c = unix_client();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(c.send_request(make_request(7, PROXY_REQ_CLIENT_REGSHM, 16, 1)));
  ASSERT_TRUE(c.send_record({fds[1]}, 0, 4096));
  ::close(fds[1]);
  // The simulated client answers nothing here but must not keep the descriptor.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // While a write end is open anywhere, the non-blocking read gives -1; once the last one is
  // closed it gives 0. The test closed its own copy, so 0 means the daemon let go too.
  const auto deadline = Clock::now() + 5s;
  char byte;
  ssize_t n = -1;
  while ((n = ::read(fds[0], &byte, 1)) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(n, 0) << "the daemon still holds the passed descriptor";
  ::close(fds[0]);
  exercise_mock(c, 7000);
}

TEST_F(DaemonMockTest, SigintStopsTheDaemonAndRemovesItsPidFile) {
  RawClient c = unix_client();
  ASSERT_TRUE(c.send_request(make_request(1, PROXY_REQ_LOOPBACK)));
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(std::filesystem::exists(daemon_.pid_file()));
  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(daemon_.pid_file()));
}

}  // namespace
}  // namespace tgtest
