// The client singleton: connecting and giving up, the session registry and
// request ids.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SessionFixture.hpp"
#include "transporter/UVTransporter.hpp"

// Drives the process-wide client: creating sessions that fail or succeed, finding a session by its
// C handle, handing out ids, and starting and stopping a transporter's loop thread. The tests
// share one Client instance, and with it the id counters, so ids are compared with each other and
// not with fixed numbers. Sessions that succeed talk to a FakeProxy, which must exist before the
// session is created. The two functions with C linkage supply the size and the offset that the
// last test compares with what C++ computes for zt_session.
extern "C" size_t zel_c_sizeof_zt_session(void);
extern "C" size_t zel_c_offsetof_socket_type(void);

namespace zel::client_test {
namespace {

using tvx::wox::client_lib::transporter::Protocol;

TEST(ClientTest, GivesUpConnectingAfterAboutFiveSeconds) {
  zel::testing::TempDir dir;
  auto conn = std::make_shared<zt_conn>();
  conn->socket_type = ZT_SESSION_SOCKET_TYPE_UNIX;
  conn->address = (dir / "nobody-listens.sock").string();
  // A non-null marker that is only compared, so the check below can tell a handle left untouched
  // from one that was set to null.
  zt_session* handle = reinterpret_cast<zt_session*>(0x1);
  const auto start = std::chrono::steady_clock::now();
  auto session = Client::get_instance()->create_session(conn, &handle);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(session);
  EXPECT_EQ(handle, reinterpret_cast<zt_session*>(0x1));
  // The lower bound shows that the call keeps going for seconds although nobody listens; the upper
  // one is wide so that a slow machine does not fail the test.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 30s);
}

TEST(ClientTest, RefusesAnUnknownProtocolTypeAtOnce) {
  auto transporter = Client::get_instance()->get_transporter();
  ASSERT_TRUE(transporter);
  auto protocol = std::make_shared<Protocol>();
  protocol->conn_str = "/nonexistent.sock";
  protocol->type = 2;
  EXPECT_FALSE(transporter->connect(protocol).has_value());
  // Disconnecting after a refused connect still succeeds, so cleanup needs no special case.
  EXPECT_EQ(transporter->disconnect(), ZT_SUCCESS);
}

TEST(ClientTest, RegistersSessionsAndHandsOutRisingIds) {
  zel::testing::TempDir dir;
  auto unix_proxy = make_proxy(FakeProxy::Transport::Unix, dir);
  auto tcp_proxy = make_proxy(FakeProxy::Transport::Tcp, dir);
  ClientSession first(*unix_proxy);
  ClientSession second(*tcp_proxy);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());

  const uint64_t n = first.session()->get_session_id();
  // This holds only while no other session is created between the two; n itself depends on the
  // tests that ran before.
  EXPECT_EQ(second.session()->get_session_id(), n + 1);
  EXPECT_EQ(first.session()->get_name(), "client_session_" + std::to_string(n));
  EXPECT_EQ(first.transceiver()->get_name(), "uv_client_transporter_transceiver");
  EXPECT_EQ(std::string(second.handle()->address), tcp_proxy->address());
  EXPECT_EQ(second.handle()->socket_type, ZT_SESSION_SOCKET_TYPE_TCPIPv4);
  EXPECT_EQ(Client::get_instance()->get_session_obj(first.handle()), first.session());
  EXPECT_EQ(Client::get_instance()->get_session_obj(second.handle()), second.session());

  const uint64_t a = Client::get_instance()->get_next_request_id();
  const uint64_t b = Client::get_instance()->get_next_request_id();
  EXPECT_EQ(b, a + 1);

  EXPECT_FALSE(Client::get_instance()->get_session_obj(nullptr));
  // A zeroed handle that create_session never gave out: its address is in no registry entry, so
  // the lookup returns nothing.
  zt_session foreign{};
  EXPECT_FALSE(Client::get_instance()->get_session_obj(&foreign));
  EXPECT_EQ(Client::get_instance()->destroy_session(nullptr), ZT_SESSION_INVALID_HANDLE);

  // After its session left the registry a handle is rejected but still freeable.
  first.close();
  // Closing the first session must leave the entry of the second in place.
  EXPECT_EQ(Client::get_instance()->get_session_obj(second.handle()), second.session());
}

TEST(ClientTest, FreesAHandleThatIsStillRegistered) {
  zel::testing::TempDir dir;
  auto proxy = make_proxy(FakeProxy::Transport::Unix, dir);
  auto conn = std::make_shared<zt_conn>();
  // The socket type stays at the default of zt_conn, which has to reach the Unix proxy for the
  // session below to be created.
  conn->address = proxy->address();
  zt_session* handle = nullptr;
  auto session = Client::get_instance()->create_session(conn, &handle);
  ASSERT_TRUE(session);
  EXPECT_EQ(Client::get_instance()->destroy_session(handle), ZT_SUCCESS);
  // The table no longer holds the freed handle: a second free is refused.
  EXPECT_EQ(Client::get_instance()->destroy_session(handle), ZT_SESSION_INVALID_HANDLE);
  // Freeing the handle does not end the session object, which this shared pointer still holds, so
  // the test disconnects it and then exits it.
  session->disconnect();
  session->exit();
}

TEST(ClientTest, TransporterLoopThreadStopsOnExit) {
  // The process transporter keeps running the loop, so the stopped one's
  // handles still get closed.
  ASSERT_TRUE(Client::get_instance()->get_transporter());
  auto transporter = std::make_shared<tvx::wox::client_lib::transporter::UVTransporter>("second_transporter");
  ASSERT_EQ(transporter->init(), ZT_SUCCESS);
  ASSERT_EQ(transporter->run(), ZT_SUCCESS);
  // Waits until the loop has really turned a few times; otherwise the standstill checked below
  // would prove nothing.
  EXPECT_TRUE(eventually([&] { return transporter->get_iterations() > 3; }));
  EXPECT_EQ(transporter->exit(), ZT_SUCCESS);
  // Read only after exit has returned: a loop still running would move the counter during the
  // sleep.
  const uint64_t stopped_at = transporter->get_iterations();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transporter->get_iterations(), stopped_at);
  EXPECT_EQ(transporter->exit(), ZT_SUCCESS);
}

TEST(ClientTest, PublicHeaderHasTheSameLayoutInC) {
  EXPECT_EQ(zel_c_sizeof_zt_session(), sizeof(zt_session));
  EXPECT_EQ(zel_c_offsetof_socket_type(), offsetof(zt_session, socket_type));
  // Pins the size itself, since the two comparisons above would still pass if both languages
  // changed together.
  EXPECT_EQ(sizeof(zt_session), 24u);
}

}  // namespace
}  // namespace zel::client_test
