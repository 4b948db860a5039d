// The server transport in process, on a private loop, with the simulated
// client behind every connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "MockScenarios.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"
#include "client_manager/ConnectedClientManager.hpp"
#include "client_manager/MockConnectedClient.hpp"
#include "common/zt_status_code.h"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "transporter/UVIPV4Interface.hpp"
#include "transporter/UVServerTransporter.hpp"
#include "transporter/UVTransReceiver.hpp"

namespace tgtest {
namespace {

namespace conf = tvx::wox::conf_mgmnt::proxy;
using tvx::wox::proxy::client_manager::get_client_manager;
using tvx::wox::proxy::client_manager::MockConnectedClient;
using tvx::wox::proxy::transporter::UVIPV4Interface;
using tvx::wox::proxy::transporter::UVServerTransporter;
using tvx::wox::proxy::transporter::UVTransReceiver;

// Sets the kind on the manager that the server's connections share, so it stays in force until the
// next call, even across tests. Tests that serve connections therefore choose their kind
// themselves, and one switches it while its server runs.
void use_client_kind(int32_t kind) {
  auto type = std::make_shared<conf::ClientType>();
  type->cm_type = kind;
  get_client_manager()->init(type);
}

// Unix sockets come before the IPv4 addresses in the interface list. The start-up failure case
// with a good socket and a bad address relies on that order.
std::shared_ptr<conf::Transporter> config(const std::vector<std::string>& sockets,
                                          const std::vector<std::pair<std::string, uint16_t>>& addresses) {
  auto t = std::make_shared<conf::Transporter>();
  for (const auto& s : sockets) t->interfaces.push_back(std::make_shared<conf::UnixInterface>("test", s));
  for (const auto& [a, p] : addresses) t->interfaces.push_back(std::make_shared<conf::IPV4Interface>("test", a, p));
  return t;
}

// A server on its own loop and thread.
class Server {
 public:
  // Template arguments of a constructor cannot be written out, so the unused pointer parameter
  // lets the caller choose the transporter by type. Without it the default, UVServerTransporter,
  // is used.
  template <typename Transporter = UVServerTransporter>
  explicit Server(std::shared_ptr<conf::Transporter> configuration, Transporter* = nullptr) {
    EXPECT_EQ(uv_loop_init(&loop_), 0);
    server_ = std::make_shared<Transporter>("UVServerTransporter", std::move(configuration), &loop_);
  }
  ~Server() { stop(); }

  int32_t init() { return server_->init(); }

  void start() {
    ASSERT_EQ(init(), ZT_SUCCESS);
    // With port 0 in the configuration the kernel picks a free one, so the real port is read back
    // after init has bound it and before the server thread starts. With several IPv4 interfaces
    // the last one is kept.
    for (const auto& iface : server_->interfaces())
      if (auto ip = std::dynamic_pointer_cast<UVIPV4Interface>(iface)) port_ = ip->bound_port();
    // Listening begins inside run, so start can return before connections are accepted; that is
    // why first connections go through connect_when_listening. The thread writes result_, which
    // may be read only after the join.
    thread_ = std::thread([this] { result_ = server_->run(); });
    started_ = true;
  }

  uint16_t port() const { return port_; }
  UVServerTransporter& transporter() { return *server_; }

  // Ends every connection; run returns and the loop closes with no handle left.
  void stop() {
    // Tests call stop themselves and the destructor calls it again; the flag turns the second call
    // into a no-op.
    if (stopped_) return;
    stopped_ = true;
    if (started_) {
      // Called from the test's thread while run is active on the other one. The join must follow
      // before the result is checked and the loop is closed.
      server_->exit();
      thread_.join();
      EXPECT_EQ(result_, ZT_SUCCESS);
    } else {
      // Closes at once whatever init opened.
      server_->exit();
      // Runs on the calling thread. As exit came first, run has only the closing left to do and
      // then returns. This path also serves a server whose init failed.
      server_->run();
    }
    // libuv refuses to close a loop that still has open handles, so this line checks in each test
    // that the transporter has released everything.
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "handles left open";
  }

 private:
  uv_loop_t loop_{};
  std::shared_ptr<UVServerTransporter> server_;
  std::thread thread_;
  int32_t result_ = -1;
  uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

TEST(ServerTransportTest, MockClientsServeUnixAndTcpConnectionsAtTheSameTime) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {{"127.0.0.1", 0}}));
  server.start();
  ASSERT_NE(server.port(), 0);

  // Three clients per endpoint make six in all; even indexes use the Unix socket and odd ones TCP.
  constexpr int kPerEndpoint = 3;
  std::vector<std::future<void>> clients;
  for (int i = 0; i < 2 * kPerEndpoint; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      RawClient c = connect_when_listening([&] {
        return i % 2 == 0 ? RawClient::connect_unix(socket) : RawClient::connect_tcp(server.port());
      });
      ASSERT_TRUE(c.connected());
      // Each client gets its own range of request ids, 1001 to 1005 for the first and 6001 to 6005
      // for the last. A response delivered to the wrong connection would therefore carry a foreign
      // id.
      exercise_mock(c, 1000 * (i + 1));
    }));
  }
  // The clients must finish before the server stops, since stopping ends their connections.
  for (auto& f : clients) f.get();
  server.stop();
}

TEST(ServerTransportTest, ClientsAreNumberedAndLeaveTheTableWhenTheyDisconnect) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {}));
  server.start();
  auto* manager = dynamic_cast<tvx::wox::proxy::client_manager::ConnectedClientManager*>(get_client_manager());
  ASSERT_NE(manager, nullptr);
  // The manager outlives a single server, so the test compares with the count found here and does
  // not expect zero.
  const size_t before = manager->client_count();
  {
    RawClient a = connect_when_listening([&] { return RawClient::connect_unix(socket); });
    // A plain connect is enough here, because the first connection has shown that the server
    // listens.
    RawClient b = RawClient::connect_unix(socket);
    ASSERT_TRUE(a.connected() && b.connected());
    // A loopback proves each connection has its client.
    for (RawClient* c : {&a, &b}) {
      ASSERT_TRUE(c->send_request(make_request(1, PROXY_REQ_LOOPBACK)));
      ASSERT_TRUE(c->read_response());
    }
    EXPECT_EQ(manager->client_count(), before + 2);
  }
  // The server notices the closed sockets on its own threads some time after the block ends, so
  // the count is polled for up to five seconds.
  const auto deadline = Clock::now() + 5s;
  while (manager->client_count() != before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(manager->client_count(), before) << "disconnected clients stay in the table";
  server.stop();
}

TEST(ServerTransportTest, ConnectionWithoutAClientIsClosedAndTheServerGoesOn) {
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {}));
  server.start();
  // A kind the factory knows nothing of: it makes no client.
  use_client_kind(7);
  // The connect itself succeeds, since the kernel completes it before the server looks for a
  // client. The refusal shows only as the close that follows.
  RawClient refused = connect_when_listening([&] { return RawClient::connect_unix(socket); });
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.wait_closed());

  // The same server must serve again once the kind is valid, which shows that the failed
  // connection did not stop its listener.
  use_client_kind(conf::MOCK);
  RawClient served = RawClient::connect_unix(socket);
  ASSERT_TRUE(served.send_request(make_request(2, PROXY_REQ_LOOPBACK)));
  EXPECT_TRUE(served.read_response());
  server.stop();
}

// A transporter whose handles for incoming connections cannot be set up
// the first few times.
class FailingHandleTransporter : public UVServerTransporter {
 public:
  using UVServerTransporter::UVServerTransporter;
  // Atomic because the test's thread sets it while the server counts it down on its own threads.
  std::atomic<int> failures_left{0};

 protected:
  // While failures remain, this returns a libuv error before the base class is called, so the
  // handle is never initialised. Once the count is 0, calls pass straight through to the base
  // class.
  int init_stream(uv_loop_t* loop, tvx::wox::proxy::transporter::StreamHandle& handle) override {
    if (failures_left.load() > 0) {
      --failures_left;
      return UV_ENOMEM;
    }
    return UVServerTransporter::init_stream(loop, handle);
  }
};

TEST(ServerTransportTest, AConnectionWhoseHandleCannotBeSetUpIsClosedAndTheListenerGoesOn) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {{"127.0.0.1", 0}}), static_cast<FailingHandleTransporter*>(nullptr));
  // The server holds its transporter as the base type, so the counter has to be reached through
  // the derived class.
  auto& failing = dynamic_cast<FailingHandleTransporter&>(server.transporter());
  server.start();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    auto connect = [&] { return tcp ? RawClient::connect_tcp(server.port()) : RawClient::connect_unix(socket); };
    // The count is set anew for each transport. Three connections, each awaited until closed, use
    // it up from 3 to 0, so the next one gets a working handle.
    failing.failures_left = 3;
    for (int i = 0; i < 3; ++i) {
      RawClient refused = connect_when_listening(connect);
      ASSERT_TRUE(refused.connected());
      EXPECT_TRUE(refused.wait_closed());
    }
    RawClient served = connect();
    ASSERT_TRUE(served.connected());
    ASSERT_TRUE(served.send_request(make_request(1, PROXY_REQ_LOOPBACK)));
    EXPECT_TRUE(served.read_response());
  }
  server.stop();
}

TEST(ServerTransportTest, MalformedFrameClosesOnlyItsConnection) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {{"127.0.0.1", 0}}));
  server.start();
  RawClient good = connect_when_listening([&] { return RawClient::connect_tcp(server.port()); });
  RawClient bad = RawClient::connect_tcp(server.port());
  // The header announces one descriptor, which a TCP connection cannot carry.
  ASSERT_TRUE(bad.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 1)));
  EXPECT_TRUE(bad.wait_closed());
  // Sent only after the other connection was closed, so the answer proves that this one outlived
  // it.
  ASSERT_TRUE(good.send_request(make_request(2, PROXY_REQ_LOOPBACK)));
  EXPECT_TRUE(good.read_response());
  server.stop();
}

TEST(ServerTransportTest, StaleSocketIsReplacedButNoOtherFile) {
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  {
    // A socket left behind: bound, then its owner went away.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. The path stays
    // occupied although nobody listens there.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  use_client_kind(conf::MOCK);
  {
    Server server(config({socket}, {}));
    server.start();
    RawClient c = connect_when_listening([&] { return RawClient::connect_unix(socket); });
    ASSERT_TRUE(c.send_request(make_request(3, PROXY_REQ_LOOPBACK)));
    EXPECT_TRUE(c.read_response());
  }

  const std::string regular = (dir / "not-a-socket").string();
  std::ofstream(regular) << "keep me";
  const std::string link = (dir / "link").string();
  // The link points at the path the server has just used, yet a link in place of the socket must
  // be turned down like the regular file.
  ASSERT_EQ(::symlink(socket.c_str(), link.c_str()), 0);
  for (const std::string& path : {regular, link}) {
    SCOPED_TRACE(path);
    Server server(config({path}, {}));
    EXPECT_EQ(server.init(), ZT_CONNECTION_ERROR);
  }
  // Failing to start is not enough: the content is read back to show that the file was neither
  // replaced nor emptied.
  std::ifstream kept(regular);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST(ServerTransportTest, InterfacesThatCannotBeBoundFailStartUp) {
  zel::testing::TempDir dir;
  // A port that is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is still 0 here, so the kernel assigns one; getsockname then reports it in network
  // byte order. The socket stays open and listening until the cases are done, which keeps the port
  // taken.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t busy = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::shared_ptr<conf::Transporter> configuration;
  };
  // Each configuration must fail in init, before run is called. The long path fails because its
  // 120-character file name alone exceeds the 108 bytes that Linux has for a socket address path.
  // The case with two interfaces fails after something was already opened.
  const std::vector<Case> cases = {
      {"host name instead of an address", config({}, {{"localhost", 0}})},
      {"incomplete address", config({}, {{"127.0.0", 0}})},
      {"address out of range", config({}, {{"256.1.1.1", 0}})},
      {"empty address", config({}, {{"", 0}})},
      {"port in use", config({}, {{"127.0.0.1", busy}})},
      {"address not on this host", config({}, {{"192.0.2.1", 0}})},
      {"socket path too long", config({(dir / std::string(120, 'x')).string()}, {})},
      {"socket directory missing", config({(dir / "missing" / "proxy.sock").string()}, {})},
      {"second interface fails after the first bound", config({(dir / "ok.sock").string()}, {{"bad", 0}})},
      {"no interface at all", config({}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destructor runs at the end of each round and expects the loop to close, so a failed init
    // may not leave handles behind, even those of an interface that was bound.
    Server server(c.configuration);
    EXPECT_EQ(server.init(), ZT_CONNECTION_ERROR);
  }
  ::close(taken);
}

// The names of this process's threads that serve connections of their own.
size_t connection_loop_threads() {
  // Linux lists the threads of a process under this directory, with each name in the comm file.
  // The count covers the whole process, so it is exact only while no other server is running.
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    // rfind with position 0 tests for the prefix only: a thread named uv_loop_1 adds one, a name
    // with the prefix further in adds none. An unreadable file leaves the name empty and adds
    // none.
    n += name.rfind("uv_loop_", 0) == 0 ? 1 : 0;
  }
  return n;
}

TEST(ServerTransportTest, ConnectionsOnEveryLoopKeepTheirOrderAndEndWithTheServer) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {{"127.0.0.1", 0}}));
  server.start();
  const size_t loops = UVServerTransporter::loop_count();
  ASSERT_GE(loops, 1u);
  ASSERT_LE(loops, UVServerTransporter::kMaxLoops);

  // More connections than loops, so that every loop serves several; each
  // pipelines loopbacks of many sizes (one read over several turns of its
  // loop) while the others do the same, and reads them back in its own order.
  const size_t count = 2 * loops + 1;
  // Filled completely before the worker threads start, as they hold references into it and growth
  // would move the elements.
  std::vector<RawClient> clients;
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(connect_when_listening(
        [&] { return i % 2 == 0 ? RawClient::connect_unix(socket) : RawClient::connect_tcp(server.port()); }));
    ASSERT_TRUE(clients.back().connected());
  }
  constexpr uint64_t kRequests = 200;
  auto size_of = [](uint64_t id) -> size_t {
    // Request 100 is larger than two read turns, so it needs at least a third. The others vary
    // below 3000 bytes: request 1 has 37, request 81 has 2997 and request 82 wraps to 34.
    return id == 100 ? 2 * UVTransReceiver::kReadTurnBytes + 333 : (id * 37) % 3000;
  };
  std::vector<std::future<void>> runs;
  for (size_t i = 0; i < count; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      RawClient& c = clients[i];
      // The content depends on connection and request, so a payload mixed up between them is
      // noticed: connection 1 starts request 5 with byte 36, connection 2 with 67.
      auto seed = [&](uint64_t id) { return static_cast<uint8_t>(i * 31 + id); };
      // Sending has its own thread because the answers come back meanwhile. If all requests were
      // written before the first read, full socket buffers could stall both sides. One thread only
      // writes to the socket, the other only reads.
      std::thread sender([&] {
        for (uint64_t id = 1; id <= kRequests; ++id)
          if (!c.send_request(make_request(id, PROXY_REQ_LOOPBACK, size_of(id)), pattern(size_of(id), seed(id))))
            return;
      });
      for (uint64_t id = 1; id <= kRequests; ++id) {
        auto r = c.read_response(30s);
        if (!r) {
          ADD_FAILURE() << "connection " << i << " got no answer to request " << id;
          break;
        }
        // Ids must come back as 1, 2, 3 and so on, though small requests follow the large one
        // directly.
        EXPECT_EQ(r->header.resp_id, id) << "connection " << i;
        if (r->payload != pattern(size_of(id), seed(id))) ADD_FAILURE() << "connection " << i << " request " << id;
      }
      // Needed on the way out of the early break as well, since destroying a thread that was not
      // joined ends the process.
      sender.join();
    }));
  }
  // The connections stay open after the workers finish, so the loops are still running when their
  // threads are counted.
  for (auto& r : runs) r.get();
  // The accepting loop serves connections itself; every other one has a thread.
  EXPECT_EQ(connection_loop_threads(), loops - 1);

  server.stop();
  // The clients have not closed anything themselves, so an end of stream here comes from the
  // server's stop. The thread count after it shows that the extra loops ended too.
  for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(connection_loop_threads(), 0u);
}

TEST(ServerTransportTest, BoundSocketRefusesConnectionsUntilRunListens) {
  use_client_kind(conf::MOCK);
  zel::testing::TempDir dir;
  const std::string socket = (dir / "proxy.sock").string();
  Server server(config({socket}, {}));
  ASSERT_EQ(server.init(), ZT_SUCCESS);
  // After init the socket file exists, but nothing listens on it, so the kernel refuses the
  // connection.
  EXPECT_FALSE(RawClient::connect_unix(socket).connected());
  // The server was never started, so this takes the branch that runs the loop on the test's own
  // thread to close the bound socket.
  server.stop();
}

}  // namespace
}  // namespace tgtest
