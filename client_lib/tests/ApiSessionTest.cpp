// Sessions through the exported functions: creation with the version check,
// closing (also after the connection ended), the proxy's exit, the version
// lists and the library's own version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ApiFixture.hpp"
#include "client/Client.hpp"
#include "logger/Logger.hpp"

namespace zel::api_test {
namespace {

using tvx::wox::client_lib::Client;

// Runs the exported session, version and log-level functions against a fake proxy and checks both
// the returned codes and the frames the proxy received. Answers that concern creation have to be
// scripted before the session opens, because creation already sends a version validation. Output
// pointers often start at the invalid address 0x1, so that a written null can be told from an
// untouched pointer. The test that loses its connection polls the Client singleton until the
// handle is gone before it goes on. This parameterised suite repeats its test for the Unix and TCP
// transports.
class ApiSessionTransportTest : public ::testing::TestWithParam<FakeProxy::Transport> {};

TEST_P(ApiSessionTransportTest, CreatesAValidatedSessionAndClosesIt) {
  ApiProxy proxy(GetParam());
  // Proxy and session have to use the same transport, so both take the test parameter.
  ApiSession session(proxy, GetParam());
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  ASSERT_NE(session.get(), nullptr);
  EXPECT_EQ(std::string(session.get()->address), proxy.address());
  EXPECT_EQ(session.get()->socket_type,
            GetParam() == FakeProxy::Transport::Unix ? ZT_SESSION_SOCKET_TYPE_UNIX : ZT_SESSION_SOCKET_TYPE_TCPIPv4);

  // The validation carries the version word 131841 in little-endian order.
  auto validations = proxy.frames(PROXY_REQ_CLIENT_VERSION_VALIDATE);
  // Fatal on failure, because the lines below index the first frame. A count of one also shows
  // that creation validates exactly once.
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(field(validations[0].header.payload_size), 4u);
  // 131841 is 2 * 65536 + 3 * 256 + 1, so the bytes from lowest to highest are 1, 3, 2 and 0.
  EXPECT_EQ(validations[0].payload, (std::vector<uint8_t>{1, 3, 2, 0}));
  EXPECT_EQ(field(validations[0].header.req_ret_type), 2);
  EXPECT_EQ(field(validations[0].header.echo_tag), 0xff);

  // An explicit validation sends a further version request, so it comes after the frames of the
  // creation have been collected and counted.
  EXPECT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  EXPECT_EQ(session.close(), ZT_SUCCESS);
  auto connection = proxy.fake().connection(0);
  ASSERT_TRUE(connection);
  // Looks from the proxy's side of the connection: the status of the close alone would not show
  // that the socket was really shut.
  EXPECT_TRUE(connection->wait_closed_by_peer(10s));
}

// The generator supplies readable suffixes, so the tests end in /Unix and /Tcp instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Transports, ApiSessionTransportTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return info.param == FakeProxy::Transport::Unix ? "Unix" : "Tcp"; });

TEST(ApiSessionTest, NamedPipeAndOptionsVariantsOpenUnixSessions) {
  ApiProxy proxy;
  zt_session* pipe = nullptr;
  // The named-pipe call is given the proxy's Unix socket address and connects to it just as the
  // Unix call does.
  ASSERT_EQ(zt_session_create_via_named_pipe(proxy.address().c_str(), &pipe), ZT_SUCCESS);
  uint32_t options = 7;
  zt_session* with_options = nullptr;
  // Opened while the pipe session is still open, so two handles exist side by side and each has to
  // validate and close on its own.
  ASSERT_EQ(zt_session_create_via_unix_socket_with_options(proxy.address().c_str(), &with_options, &options),
            ZT_SUCCESS);
  EXPECT_EQ(zt_validate_session(pipe), ZT_SUCCESS);
  EXPECT_EQ(zt_validate_session(with_options), ZT_SUCCESS);
  EXPECT_EQ(zt_session_close(pipe), ZT_SUCCESS);
  EXPECT_EQ(zt_session_close(with_options), ZT_SUCCESS);
}

TEST(ApiSessionTest, RefusedClientVersionFailsTheCreationAndLeavesNoHandle) {
  // Both refusals end in the same ZT_SESSION_INVALID_HANDLE: a version mismatch reported by the
  // proxy does not reach the caller under its own code.
  for (uint32_t refusal : {uint32_t{ZT_CLIENT_VERSION_MISMATCH}, uint32_t{ZT_SESSION_INVALID_HANDLE}}) {
    SCOPED_TRACE(refusal);
    // A new proxy for each refusal keeps connection(0) below the connection of this pass.
    ApiProxy proxy;
    proxy.answer_status(PROXY_REQ_CLIENT_VERSION_VALIDATE, refusal);
    auto* out = reinterpret_cast<zt_session*>(0x1);
    EXPECT_EQ(zt_session_create_via_unix_socket(proxy.address().c_str(), &out), ZT_SESSION_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
    auto connection = proxy.fake().connection(0);
    ASSERT_TRUE(connection);
    // The socket was already connected when the refusal arrived. The caller gets no handle to
    // close, so the library has to end the connection itself.
    EXPECT_TRUE(connection->wait_closed_by_peer(10s));
  }
}

TEST(ApiSessionTest, FailedConnectLeavesTheOutPointerNull) {
  zel::testing::TempDir dir;
  auto* out = reinterpret_cast<zt_session*>(0x1);
  // Nothing listens on this path, so the connection fails before any version check can be sent.
  EXPECT_EQ(zt_session_create_via_unix_socket((dir / "nobody.sock").c_str(), &out), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(out, nullptr);
}

TEST(ApiSessionTest, RefusesNullArgumentsWithoutTouchingTheOutPointer) {
  auto* out = reinterpret_cast<zt_session*>(0x1);
  EXPECT_EQ(zt_session_create_via_unix_socket(nullptr, &out), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_unix_socket("/x", nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_named_pipe(nullptr, &out), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_unix_socket_with_options(nullptr, &out, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_tcp_ipv4_socket(nullptr, 5000, &out), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_tcp_ipv4_socket("127.0.0.1", 5000, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_session_create_via_tcp_ipv4_socket_with_options(nullptr, 1, &out, nullptr), ZT_INVALID_HOST_PTR);
  // Still the starting value: null arguments are refused before the out pointer is written,
  // whereas a failed connection sets it to null.
  EXPECT_EQ(out, reinterpret_cast<zt_session*>(0x1));
  EXPECT_EQ(zt_session_close(nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_validate_session(nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_kill_proxy(nullptr), ZT_INVALID_HOST_PTR);
  // A handle that is not null but did not come from the library gets a different code from a null
  // one, so callers can tell the two mistakes apart.
  zt_session foreign{};
  EXPECT_EQ(zt_validate_session(&foreign), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zt_kill_proxy(&foreign), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zt_session_close(&foreign), ZT_SESSION_INVALID_HANDLE);
}

TEST(ApiSessionTest, ClosesAHandleOnceAfterItsConnectionEnded) {
  ApiProxy proxy;
  zt_session* handle = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(proxy.address().c_str(), &handle), ZT_SUCCESS);
  proxy.fake().close_connections();
  // The library notices the dropped connection in its own time, so the test polls until the lookup
  // comes back empty. Without the wait, the validation below could still find the session.
  ASSERT_TRUE(eventually([&] { return !Client::get_instance()->get_session_obj(handle); }));
  EXPECT_EQ(zt_validate_session(handle), ZT_SESSION_INVALID_HANDLE);
  // Freed here (the leak checker would see it otherwise) and never twice.
  EXPECT_EQ(zt_session_close(handle), ZT_SESSION_INVALID_HANDLE);
  // The handle is only a value to look up by now. The library must not read through it, since the
  // memory behind it is gone.
  EXPECT_EQ(zt_session_close(handle), ZT_SESSION_INVALID_HANDLE);
}

TEST(ApiSessionTest, SecondCloseOfAClosedHandleIsRefused) {
  ApiProxy proxy;
  zt_session* handle = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(proxy.address().c_str(), &handle), ZT_SUCCESS);
  EXPECT_EQ(zt_session_close(handle), ZT_SUCCESS);
  // The first close succeeded because the connection was alive; after a lost connection, as in the
  // test above, even the first close reports ZT_SESSION_INVALID_HANDLE.
  EXPECT_EQ(zt_session_close(handle), ZT_SESSION_INVALID_HANDLE);
}

TEST(ApiSessionTest, KillProxySendsTheRequestAndReturnsWithoutAnAnswer) {
  ApiProxy proxy;
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zt_kill_proxy(session.get()), ZT_SUCCESS);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The call takes at least 10 ms even though it awaits no reply. The upper bound catches a
  // version that would sit waiting for an answer the proxy was not told to give.
  EXPECT_GE(elapsed, 10ms);
  EXPECT_LT(elapsed, 5s);
  // Since the call returns without an answer, the request may not have been recorded yet. The wait
  // has to precede the indexing of the first frame.
  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_KILL_PROXY, 1));
  EXPECT_EQ(field(proxy.frames(PROXY_REQ_KILL_PROXY)[0].header.payload_size), 0u);
}

// Builds the payload of a version answer: one count byte, then the packed entries. The count is
// independent of the number of entries so that tests can make them disagree; -1 becomes the byte
// 255.
std::vector<uint8_t> version_list(int8_t count, const std::vector<zt_product_version>& entries) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(count)};
  auto packed = bytes_of(entries);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
  return bytes;
}

TEST(ApiSessionTest, VersionListsAreCopiedOut) {
  const std::vector<zt_product_version> entries{
      {PROXY, {2, 1, 0, 0}}, {FIRMWARE, {1, 9, 3, 1}}, {static_cast<ZT_PRODUCT_TYPE>(-1), {0, 0, 0, 0}}};
  ApiProxy proxy;
  proxy.answer_with(PROXY_REQ_SUPPORTED_VERSIONS, ZT_SUCCESS, version_list(3, entries));
  proxy.answer_with(PROXY_REQ_CURRENT_VERSIONS, ZT_SUCCESS, version_list(1, {entries[1]}));
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);

  void* details = nullptr;
  int8_t count = 0;
  ASSERT_EQ(zt_retrieve_version_details(session.get(), &details, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 3);
  // Three entries of 8 bytes each make 24, so this compares the whole array, without the count
  // byte that precedes it in the payload.
  EXPECT_EQ(std::memcmp(details, entries.data(), 24), 0);
  // A product number of -1 comes through unchanged; such an entry is neither dropped nor refused.
  EXPECT_EQ(static_cast<zt_product_version*>(details)[2].product, -1);
  // The same pointer variable receives the next list, so the first array has to be freed before it
  // is overwritten.
  EXPECT_EQ(zt_free_version_details(details), ZT_SUCCESS);

  ASSERT_EQ(zt_exchange_current_version_details(session.get(), &details, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(static_cast<zt_product_version*>(details)[0].version.minor, 9);
  EXPECT_EQ(zt_free_version_details(details), ZT_SUCCESS);
  auto exchanges = proxy.frames(PROXY_REQ_CURRENT_VERSIONS);
  ASSERT_EQ(exchanges.size(), 1u);
  // The exchange tells the proxy the client's own version, with the same four bytes as the
  // validation at creation. The plain retrieval checked below sends no payload.
  EXPECT_EQ(exchanges[0].payload, (std::vector<uint8_t>{1, 3, 2, 0}));
  EXPECT_EQ(field(proxy.frames(PROXY_REQ_SUPPORTED_VERSIONS)[0].header.payload_size), 0u);
}

TEST(ApiSessionTest, MalformedVersionListsAreRefusedWithoutWritingTheOutputs) {
  const zt_product_version entry{PROXY, {2, 1, 0, 0}};
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  // The first payload lacks even the count byte. The second counts three entries but carries two:
  // 1 + 2 * 8 = 17 bytes where 1 + 3 * 8 = 25 are needed.
  const Case cases[] = {
      {"empty", {}},
      {"fewer entries than counted", version_list(3, {entry, entry})},
      {"negative count", version_list(-1, {entry})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProxy proxy;
    proxy.answer_with(PROXY_REQ_SUPPORTED_VERSIONS, ZT_SUCCESS, c.payload);
    ApiSession session(proxy);
    ASSERT_EQ(session.status(), ZT_SUCCESS);
    void* details = reinterpret_cast<void*>(0x1);
    // None of the payloads counts 42 entries, so finding it afterwards shows that the answer is
    // checked before either output is written.
    int8_t count = 42;
    EXPECT_EQ(zt_retrieve_version_details(session.get(), &details, &count), ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE);
    EXPECT_EQ(details, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(count, 42);
  }
}

TEST(ApiSessionTest, VersionListFailuresAndArguments) {
  ApiProxy proxy;
  proxy.answer_status(PROXY_REQ_SUPPORTED_VERSIONS, ZT_INTERNAL_ERROR);
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  void* details = nullptr;
  int8_t count = 5;
  // The proxy's failure code is handed on unchanged, and count keeps the 5 it started with.
  EXPECT_EQ(zt_retrieve_version_details(session.get(), &details, &count), ZT_INTERNAL_ERROR);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(details, nullptr);

  // An empty list is still a freeable array.
  proxy.answer_with(PROXY_REQ_CURRENT_VERSIONS, ZT_SUCCESS, {0});
  ASSERT_EQ(zt_exchange_current_version_details(session.get(), &details, &count), ZT_SUCCESS);
  EXPECT_EQ(count, 0);
  // Success here implies that details is not null, since freeing null is refused at the end of
  // this test.
  EXPECT_EQ(zt_free_version_details(details), ZT_SUCCESS);

  EXPECT_EQ(zt_retrieve_version_details(nullptr, &details, &count), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_retrieve_version_details(session.get(), &details, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_exchange_current_version_details(session.get(), nullptr, &count), ZT_INVALID_HOST_PTR);
  zt_session foreign{};
  EXPECT_EQ(zt_retrieve_version_details(&foreign, &details, &count), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zt_free_version_details(nullptr), ZT_INVALID_HOST_PTR);
}

TEST(ApiSessionTest, ClientLibraryVersionReadsAsOneThreeTwoZero) {
  uint32_t word = 0;
  ASSERT_EQ(zt_get_client_lib_version(&word), ZT_SUCCESS);
  EXPECT_EQ(word, 131841u);
  zt_version version;
  // Laid over the struct on a little-endian machine, the lowest byte of the word, 131841 % 256 =
  // 1, lands in major, followed by 3, 2 and 0.
  std::memcpy(&version, &word, sizeof version);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 3);
  EXPECT_EQ(version.patch, 2);
  EXPECT_EQ(version.patch_minor, 0);
  EXPECT_EQ(zt_get_client_lib_version(nullptr), ZT_INVALID_HOST_PTR);
}

TEST(ApiSessionTest, LogLevelsMapToTheirNamesAndUnknownOnesToInfo) {
  auto logger = tvx::wox::logger::LoggerFactory::make("ApiSessionTest");
  // The index is the level number, from 0 for trace to 6 for off. Index 7 lies beyond the known
  // levels and falls back to info.
  const spdlog::level::level_enum expected[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                spdlog::level::warn,  spdlog::level::err,   spdlog::level::critical,
                                                spdlog::level::off,   spdlog::level::info};
  // The level outlives this test, so it is remembered here and put back at the end. The checks in
  // the loop are non-fatal, which lets a mismatch still reach that restoring line.
  const auto before = logger->get_log_level();
  for (unsigned level = 0; level < std::size(expected); ++level) {
    EXPECT_EQ(zt_client_set_log_level(level), ZT_SUCCESS);
    EXPECT_EQ(logger->get_log_level(), expected[level]) << level;
  }
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(before);
}

// Addresses that could never be connected to fail at once with their own
// codes, and nothing is handed out.
TEST(ApiSessionTest, AddressesThatCanNeverConnectFailWithTheirOwnCodes) {
  // 5 + 120 + 5 = 130 characters, more than the 108 bytes that a Unix socket address holds on
  // Linux.
  const std::string long_path = "/tmp/" + std::string(120, 'p') + ".sock";
  // The port cases rely on a parameter wider than 16 bits: cut to 16 bits, 65536 would become 0
  // and -1 would become 65535, and neither could be recognised as out of range.
  const struct {
    const char* name;
    std::function<zt_status_code(zt_session**)> create;
    zt_status_code expected;
  } cases[] = {
      {"path longer than a socket address holds",
       [&](zt_session** out) { return zt_session_create_via_unix_socket(long_path.c_str(), out); },
       ZT_SESSION_UNIX_SOCKET_FILE_TOO_LONG},
      {"named pipe path too long",
       [&](zt_session** out) { return zt_session_create_via_named_pipe(long_path.c_str(), out); },
       ZT_SESSION_UNIX_SOCKET_FILE_TOO_LONG},
      {"address out of range",
       [](zt_session** out) { return zt_session_create_via_tcp_ipv4_socket("300.1.1.1", 5000, out); },
       ZT_SESSION_INVALID_TCP_IPV4_ADDR},
      {"not an address", [](zt_session** out) { return zt_session_create_via_tcp_ipv4_socket("proxy", 5000, out); },
       ZT_SESSION_INVALID_TCP_IPV4_ADDR},
      {"empty address", [](zt_session** out) { return zt_session_create_via_tcp_ipv4_socket("", 5000, out); },
       ZT_SESSION_INVALID_TCP_IPV4_ADDR},
      {"port above 65535",
       [](zt_session** out) { return zt_session_create_via_tcp_ipv4_socket("127.0.0.1", 65536, out); },
       ZT_SESSION_INVALID_TCP_IPV4_PORT},
      {"negative port", [](zt_session** out) { return zt_session_create_via_tcp_ipv4_socket("127.0.0.1", -1, out); },
       ZT_SESSION_INVALID_TCP_IPV4_PORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt_session* out = reinterpret_cast<zt_session*>(0x1);
    EXPECT_EQ(c.create(&out), c.expected);
    // Unlike a null argument, a refused address still overwrites the out pointer with null.
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace zel::api_test
