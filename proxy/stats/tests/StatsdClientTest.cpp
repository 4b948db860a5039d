/*
 * Runs StatsdClient against a real loopback UDP socket and compares the datagrams byte for byte.
 * The tests cover how a line is put together, when the host is looked up, and what a failed lookup
 * leaves behind. The resolver passed to the constructor replaces real name resolution, so no test
 * needs a DNS server.
 */
#include "stats/StatsdClient.hpp"

#include <netdb.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "UdpListener.hpp"

namespace {

using tvx::wox::common::stats::StatsdClient;
using zel::testing::UdpListener;

// One row of the table: `integer` picks which of the two values is sent, and the other is ignored.
struct LineCase {
  const char* prefix;
  const char* name;
  bool integer;
  uint64_t int_value;
  float float_value;
  std::vector<std::string> tags;
  const char* line;
};

// One dot joins prefix and name unless the prefix already ends in one: "pre" and "pre." both give
// "pre.m", while "pre.." keeps both its dots. An empty prefix or name drops the joining dot.
// Floats carry four decimals, so 0.1f becomes 0.1000, and the largest uint64_t must arrive without
// loss.
TEST(StatsdClientTest, LinesReachTheServerInTheStatsdForm) {
  const LineCase cases[] = {
      {"telvix-wox-prefix", "fds_open_count", true, 3, 0, {"run_id", "R", "host", "H"},
       "telvix-wox-prefix.fds_open_count:3|g|#run_id,R,host,H"},
      {"", "fds_open_count", true, 3, 0, {"run_id", "R"}, "fds_open_count:3|g|#run_id,R"},
      {"pre.", "m", false, 0, 0.1f, {}, "pre.m:0.1000|g"},
      {"pre", "m", false, 0, 12.5f, {"k", "v"}, "pre.m:12.5000|g|#k,v"},
      {"pre", "", true, 0, 0, {}, "pre:0|g"},
      {"pre..", "m", true, 18446744073709551615ull, 0, {}, "pre..m:18446744073709551615|g"},
  };
  // Shared by every row; each pass reads its own datagram before the next one sends.
  UdpListener server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StatsdClient client("127.0.0.1", server.port(), c.prefix, 4);
    ASSERT_TRUE(client.ready()) << client.error_message();
    if (c.integer) {
      client.send(c.name, c.int_value, "g", c.tags);
    } else {
      client.send(c.name, c.float_value, "g", c.tags);
    }
    EXPECT_EQ(server.receive().value_or("(nothing)"), c.line);
    EXPECT_EQ(client.error_message(), "");
  }
}

TEST(StatsdClientTest, ADottedAddressIsNotResolvedAndANameIsResolvedOnce) {
  UdpListener server;
  std::vector<std::string> asked;
  auto resolver = [&](const std::string& host, in_addr& address) {
    asked.push_back(host);
    address.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  };
  StatsdClient by_address("127.0.0.1", server.port(), "p", 4, resolver);
  EXPECT_TRUE(asked.empty());
  StatsdClient by_name("statsd.example", server.port(), "p", 4, resolver);
  by_name.send("a", uint64_t{1}, "g", {});
  by_name.send("b", uint64_t{2}, "g", {});
  // Comparing the whole list proves a single lookup across construction and both sends.
  EXPECT_EQ(asked, std::vector<std::string>{"statsd.example"});
  EXPECT_EQ(server.receive().value_or(""), "p.a:1|g");
  EXPECT_EQ(server.receive().value_or(""), "p.b:2|g");
}

TEST(StatsdClientTest, AnUnresolvableHostSendsAndLogsNothing) {
  zel::testing::LogCapture log;
  UdpListener server;
  StatsdClient client("no-such-host.invalid", server.port(), "p", 4,
                      [](const std::string&, in_addr&) { return EAI_NONAME; });
  EXPECT_FALSE(client.ready());
  // rfind with position 0 is a starts-with test; the error number after the prefix is left open.
  EXPECT_EQ(client.error_message().rfind("getaddrinfo failed: err=", 0), 0u) << client.error_message();
  client.send("m", uint64_t{1}, "g", {});
  client.send("m", 1.0f, "g", {});
  // poll does not wait, so proving that nothing came does not cost the listener's 30 second
  // time-out.
  EXPECT_FALSE(server.poll().has_value());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
