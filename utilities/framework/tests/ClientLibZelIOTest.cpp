// The proxy backend against the scripted proxy on a real socket: connection
// forms, register requests to the first endpoint, the refused buffer moves,
// init's failures and the one-time hint for a refused debug access.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "UtilityTwin.hpp"
#include "io/ClientLibZelIO.hpp"

namespace {

using tvx::wox::zeldevice::ClientLibZelIO;
using zel::testing::EndpointSpec;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using zel::testing::ScriptedProxy;

// A failing session logs errors; the process's limit must not end the test.
const bool limits_lifted = [] {
  // Runs while the namespace-scope constant is initialised, before main starts the first test, so
  // no test has to lift the limits itself.
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
  return true;
}();

// Register reads answer 0x1000 + the address's low byte; writes succeed.
void answer_registers(ScriptedProxy& proxy, uint32_t read_status = ZT_SUCCESS) {
  // The status is captured by value because the proxy calls this handler long after
  // answer_registers has returned; a reference to the parameter would dangle by then.
  proxy.answer(PROXY_REQ_QUARLO_REGREAD, [read_status](FakeConnection& connection, const FakeFrame& frame) {
    proxy_resp response = FakeProxy::response_for(frame.header, read_status, 0);
    // For address 0x10006070 the low byte is 0x70 and the value 0x1070. It is filled in even when
    // read_status is a failure, so a caller that then gets 0 shows that the client dropped the
    // value.
    response.args.read.value = 0x1000 + static_cast<uint32_t>(frame.header.args.debug.addr & 0xFF);
    connection.send_response(response);
  });
  proxy.answer_with(PROXY_REQ_QUARLO_REGWRITE, ZT_SUCCESS);
}

// Uses devices 2 and 5 rather than 0, so that a request addressed by list position instead of by
// device number would show in the endpoint id.
TEST(ClientLibZelIO, RegisterRequestsAddressTheFirstEndpoint) {
  ScriptedProxy proxy;
  proxy.answer_endpoints({EndpointSpec{2}, EndpointSpec{5}});
  answer_registers(proxy);
  auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", "named_pipe:" + proxy.address());
  // The connection is made by the constructor, so its status and the endpoint count can be checked
  // before init. The device info, in contrast, stays empty until init has succeeded.
  ASSERT_EQ(io->get_open_status(), ZT_SUCCESS);
  EXPECT_EQ(io->get_endpoint_count(), 2);
  EXPECT_EQ(io->get_instance_name(), "ClientLibZelIO0");

  EXPECT_FALSE(io->get_device_info());
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  const auto info = io->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interface_type, tvx::wox::zeldevice::INTERFACE_TYPE_PCIE);
  EXPECT_EQ(info->bus, 0);
  EXPECT_EQ(info->device, 0);
  EXPECT_EQ(info->function, 0);

  uint32_t value = 0;
  EXPECT_EQ(io->reg_read(0x10006070, value, {}), ZT_SUCCESS);
  EXPECT_EQ(value, 0x1070u);
  // This form returns the value itself and has no status to report; the one above returns a status
  // and fills a reference. Both must send a request, hence the two read frames expected below.
  EXPECT_EQ(io->reg_read(0x10006084, {}), 0x1084u);
  EXPECT_EQ(io->reg_write(0x10006088, 0xABCD, {}), ZT_SUCCESS);

  const auto reads = proxy.frames(PROXY_REQ_QUARLO_REGREAD);
  // ASSERT rather than EXPECT, because reads[0] is indexed further down.
  ASSERT_EQ(reads.size(), 2u);
  const auto writes = proxy.frames(PROXY_REQ_QUARLO_REGWRITE);
  ASSERT_EQ(writes.size(), 1u);
  // The first endpoint of the list is device 2.
  for (const auto& f : reads) EXPECT_EQ(f.header.ep_id, uint64_t{1} << 2);
  EXPECT_EQ(reads[0].header.args.debug.addr, 0x10006070u);
  // The endpoint id is a mask with one bit per device: device 2 gives 1 << 2 = 4, and device 5
  // would give 32.
  EXPECT_EQ(writes[0].header.ep_id, uint64_t{1} << 2);
  EXPECT_EQ(writes[0].header.args.debug.addr, 0x10006088u);
  EXPECT_EQ(writes[0].header.args.debug.value, 0xABCDu);

  // The life-cycle operations succeed without a request.
  EXPECT_EQ(io->initialize_hw(), ZT_SUCCESS);
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(io->init_read_strap_id_from_dev(), ZT_SUCCESS);
  EXPECT_EQ(io->run(), ZT_SUCCESS);
  EXPECT_EQ(io->exit(), ZT_SUCCESS);
}

// The proxy is scripted to accept bulk transfers, so ZT_INVALID_OPERATION can only come from the
// client. The zero request count at the end confirms that nothing was sent.
TEST(ClientLibZelIO, BuffersMoveNothingAndSaySo) {
  ScriptedProxy proxy;
  proxy.answer_endpoints({EndpointSpec{0}});
  proxy.answer_bulk(ZT_SUCCESS, 1.0f, 0x11);
  auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", proxy.address());
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  uint8_t bytes[64];
  std::memset(bytes, 0xA5, sizeof bytes);
  EXPECT_EQ(io->buf_read(0x80000000, bytes, sizeof bytes, {}), ZT_INVALID_OPERATION);
  EXPECT_EQ(io->buf_write(0x80000000, bytes, sizeof bytes, {}), ZT_INVALID_OPERATION);
  // The buffer was filled with 0xA5 beforehand, so any byte stored by the refused read would show.
  // ASSERT stops at the first changed byte instead of reporting up to 64.
  for (uint8_t b : bytes) ASSERT_EQ(b, 0xA5);
  EXPECT_EQ(proxy.count(PROXY_REQ_QUARLO_BLKREAD) + proxy.count(PROXY_REQ_QUARLO_BLKWRITE), 0u);
}

// Two different ways to fail: a proxy that answers but lists no endpoint, and a path where no
// connection can be made. In both the object can still be built and called, and its accesses fail
// instead of crashing.
TEST(ClientLibZelIO, InitFailsWithoutEndpointsOrWithoutAProxy) {
  {
    ScriptedProxy proxy;
    proxy.answer_endpoints({});
    auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", "named_pipe:" + proxy.address());
    EXPECT_EQ(io->get_endpoint_count(), 0);
    EXPECT_NE(io->init(), ZT_SUCCESS);
    EXPECT_FALSE(io->get_device_info());
    uint32_t value = 7;
    EXPECT_NE(io->reg_read(0x10006070, value, {}), ZT_SUCCESS);
    // Without a status to return, this form reports a failure as 0, which a caller cannot tell
    // from a register that holds 0.
    EXPECT_EQ(io->reg_read(0x10006070, {}), 0u);
  }
  {
    // A socket path nobody listens on.
    zel::testing::TempDir dir;
    const std::string path = (dir.path() / "none.sock").string();
    auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", "named_pipe:" + path);
    // A failed connection is kept as a status and does not throw. Only connection text that cannot
    // be parsed throws, as ConnectionForms shows.
    EXPECT_NE(io->get_open_status(), ZT_SUCCESS);
    EXPECT_NE(io->init(), ZT_SUCCESS);
    uint32_t value = 7;
    EXPECT_NE(io->reg_read(0x10006070, value, {}), ZT_SUCCESS);
    EXPECT_EQ(io->reg_read(0x10006070, {}), 0u);
    EXPECT_NE(io->reg_write(0x10006070, 1, {}), ZT_SUCCESS);
  }
}

TEST(ClientLibZelIO, ConnectionForms) {
  // A Unix socket path without ":" and the named-pipe form reach the same proxy.
  ScriptedProxy proxy;
  proxy.answer_endpoints({EndpointSpec{0}});
  for (const std::string& text : {proxy.address(), "named_pipe:" + proxy.address()}) {
    SCOPED_TRACE(text);
    auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", text);
    EXPECT_EQ(io->get_open_status(), ZT_SUCCESS);
    // The text comes back exactly as it was passed in, with the "named_pipe:" prefix where there
    // was one.
    EXPECT_EQ(io->get_connection(), text);
  }
  // Each of the two objects opens a connection of its own; the lower bound leaves room for a
  // client that opens more than one.
  EXPECT_GE(proxy.fake().connection_count(), 2u);

  // host:port over TCP, to a scripted proxy on a port of its own.
  ScriptedProxy tcp(FakeProxy::Transport::Tcp);
  tcp.answer_endpoints({EndpointSpec{1}});
  auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", tcp.address());
  EXPECT_EQ(io->get_open_status(), ZT_SUCCESS);
  EXPECT_EQ(io->get_endpoint_count(), 1);

  // A port that is not a number throws the conversion's error, naming the text.
  try {
    ClientLibZelIO bad("ClientLibZelIO0", "localhost:abc");
    // Reached only if the constructor did not throw. FAIL returns from the test, so the overflow
    // check below is then skipped.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("localhost:abc"), std::string::npos) << e.what();
  }
  // All digits, but too large for the conversion, hence a different exception type. Neither type
  // derives from the other, so a handler for invalid_argument would not catch this one.
  EXPECT_THROW(ClientLibZelIO("ClientLibZelIO0", "localhost:99999999999"), std::out_of_range);
}

// Checks the statuses only; how often the hint is logged is counted in the next test, where a
// separate process gives a log of its own.
TEST(ClientLibZelIO, ARefusedDebugAccessIsExplainedOnce) {
  ScriptedProxy proxy;
  proxy.answer_endpoints({EndpointSpec{0}});
  answer_registers(proxy, ZT_OPERATION_NOT_PERMITTED);
  // Replaces the success answer that answer_registers has just set for writes, so it has to come
  // after that call.
  proxy.answer_with(PROXY_REQ_QUARLO_REGWRITE, ZT_OPERATION_NOT_PERMITTED);
  auto io = std::make_shared<ClientLibZelIO>("ClientLibZelIO0", proxy.address());
  // Init succeeds although register access is refused, so a refusal first shows on the first read
  // or write.
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(io->reg_read(0x10006070, value, {}), ZT_OPERATION_NOT_PERMITTED);
  EXPECT_EQ(io->reg_write(0x10006070, 1, {}), ZT_OPERATION_NOT_PERMITTED);
  // The refused response still carries 0x1070; getting 0 shows that the value is ignored when the
  // status is a failure.
  EXPECT_EQ(io->reg_read(0x10006070, {}), 0u);
}

// The release probe on the proxy: its log is the process's output. A refused
// read gives the value 0, so the strap register reads as physical id 0.
TEST(ClientLibZelIO, TheReleaseToolSaysOnceWhyTheProxyRefuses) {
  ScriptedProxy proxy;
  proxy.answer_endpoints({EndpointSpec{0}});
  answer_registers(proxy, ZT_OPERATION_NOT_PERMITTED);
  const auto run =
      utility_twin::run_probe(SELPROBE,
                              {"--configdb", "DM.CLIENT_LIB_IO:bool:true", "DM.NAMED_PIPE:string:" + proxy.address(),
                               "--step", "select:0", "read:0:0x10006070", "read:0:0x10006070"},
                              "");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("probe: select 0 -> ClientLibZelIO0 index=0")) << run.all();
  EXPECT_EQ(run.count("probe: read 0x10006070 = 0x0 status=204"), 2u) << run.all();
  // At least three reads are refused in this process, the strap read behind select:0 and the two
  // read steps, yet the explanation appears once. The two result lines counted above show that the
  // later refusals still reach the caller.
  EXPECT_EQ(run.count("the proxy refuses debug access"), 1u) << run.all();
  EXPECT_EQ(run.count("serves debug access to root and its own user only"), 1u) << run.all();
}

// The backend's init fails without endpoints, so it is left out of the list and select:0 has
// nothing to match. The tool treats this as an empty result and ends with 0.
TEST(ClientLibZelIO, AToolOnAProxyWithoutEndpointsFindsNoDevice) {
  ScriptedProxy proxy;
  proxy.answer_endpoints({});
  const auto run =
      utility_twin::run_probe(SELPROBE,
                              {"--configdb", "DM.CLIENT_LIB_IO:bool:true", "DM.NAMED_PIPE:string:" + proxy.address(),
                               "--step", "select:0", "list:init"},
                              "");
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("lists no endpoint")) << run.all();
  EXPECT_TRUE(run.has("probe: select 0 -> none"));
  EXPECT_TRUE(run.has("probe: list init same=0 count=0:"));
}

TEST(ClientLibZelIO, APortThatIsNoNumberEndsTheToolWith255) {
  const auto run = utility_twin::run_probe(SELPROBE, {"--step", "connect:localhost:abc"}, "");
  // An exception that escaped main would abort the process with a signal. A normal exit with 255
  // therefore shows that the tool caught it and turned it into the error line checked below.
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 255);
  EXPECT_EQ(run.count("localhost:abc"), 2u) << run.all();  // the banner's command line, and the one line
  EXPECT_TRUE(run.result.has_err("stopped by an exception: the port of the proxy connection \"localhost:abc\""))
      << run.all();
}

}  // namespace
