/*
 * Runs the publishing service against a local UDP listener and compares the datagrams with the
 * expected statsd lines. Most tests build their own service, call set_up and publish directly and
 * so need no task or timing; one goes through run to cover the loop, and one checks the path where
 * no settings exist. Collectors are registered on the local service by hand, because the hook
 * leads to the process's instance instead.
 */
#include "stats/StatsDPublishService.hpp"

#include <netdb.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "UdpListener.hpp"

namespace {

using tvx::wox::conf_mgmnt::MetricsConfiguration;
using tvx::wox::common::stats::MetricCollector;
using tvx::wox::common::stats::StatsDPublishService;
using zel::testing::UdpListener;

MetricsConfiguration settings_for(const UdpListener& server) {
  // The prefix keeps the configuration's default, which the expected lines below spell out.
  MetricsConfiguration m;
  m.hostname = "127.0.0.1";
  m.port = server.port();
  return m;
}

std::string host_name() {
  char host[100] = {};
  ::gethostname(host, sizeof(host) - 1);
  return host;
}

std::vector<std::string> receive(UdpListener& server, size_t n) {
  std::vector<std::string> lines;
  // A datagram that did not come is stored as "(nothing)", so the list has n entries, indexing
  // stays valid and the comparison shows what was missing.
  for (size_t i = 0; i < n; ++i) lines.push_back(server.receive().value_or("(nothing)"));
  return lines;
}

TEST(StatsDPublishServiceTest, OneRoundSendsTenGaugesPerCollectorInOrder) {
  UdpListener server;
  StatsDPublishService service;
  service.set_up(settings_for(server));
  const std::string run_id = service.get_run_id();
  // Twelve digits of local time, then the random seed number.
  ASSERT_TRUE(std::regex_match(run_id, std::regex("[0-9]{12}_seed[0-9]+"))) << run_id;

  auto fds = std::make_shared<MetricCollector>("fds_open", std::vector<std::string>{});
  auto user = std::make_shared<MetricCollector>("user_time", std::vector<std::string>{"pid", "7", "pname", "t"});
  // These samples give latest 6, count 3, mean 12 / 3 = 4, minimum 2 and maximum 6.
  for (float v : {2.0f, 4.0f, 6.0f}) fds->record_sample(v);
  user->record_sample(0.1f);
  ASSERT_TRUE(service.register_collector(fds));
  ASSERT_TRUE(service.register_collector(user));

  service.publish(false);
  const auto lines = receive(server, 20);
  // Two collectors with ten gauges each make 20 datagrams; a further one would be a duplicate or a
  // stray gauge.
  EXPECT_FALSE(server.poll().has_value());

  const std::string tags = "|g|#run_id," + run_id + ",host," + host_name();
  const std::string p = "telvix-wox-prefix.";
  EXPECT_EQ(lines[0], p + "fds_open_latest:6.0000" + tags);
  EXPECT_EQ(lines[1], p + "fds_open_count:3" + tags);
  EXPECT_EQ(lines[2], p + "fds_open_mean:4.0000" + tags);
  EXPECT_EQ(lines[4], p + "fds_open_min:2.0000" + tags);
  EXPECT_EQ(lines[5], p + "fds_open_max:6.0000" + tags);
  const char* order[] = {"latest", "count", "mean", "median", "min", "max", "p90", "p95", "p99", "p99_9"};
  for (size_t i = 0; i < 10; ++i) {
    const std::regex fds_line(p + "fds_open_" + order[i] + ":[0-9.]+\\|g\\|#run_id,.*");
    EXPECT_TRUE(std::regex_match(lines[i], fds_line)) << lines[i];
    const std::string user_tags = tags + ",pid,7,pname,t";
    // The tags contain '|', which means alternation in a regex, and may contain dots; both get a
    // backslash so that they match literally.
    const std::regex user_line(p + "user_time_" + order[i] + ":[0-9.]+" + std::regex_replace(user_tags, std::regex("[|.]"), "\\$&"));
    EXPECT_TRUE(std::regex_match(lines[10 + i], user_line)) << lines[10 + i];
  }
  EXPECT_EQ(lines[10], p + "user_time_latest:0.1000" + tags + ",pid,7,pname,t");
  EXPECT_EQ(lines[11], p + "user_time_count:1" + tags + ",pid,7,pname,t");
}

TEST(StatsDPublishServiceTest, ADestroyedCollectorIsSkipped) {
  UdpListener server;
  StatsDPublishService service;
  service.set_up(settings_for(server));
  auto gone = std::make_shared<MetricCollector>("gone", std::vector<std::string>{});
  auto kept = std::make_shared<MetricCollector>("kept", std::vector<std::string>{});
  service.register_collector(gone);
  service.register_collector(kept);
  // Drops the last owner, so the service's weak pointer can no longer be locked.
  gone.reset();
  service.publish(false);
  // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
  for (const auto& line : receive(server, 10)) EXPECT_EQ(line.rfind("telvix-wox-prefix.kept_", 0), 0u) << line;
  EXPECT_FALSE(server.poll().has_value());
}

TEST(StatsDPublishServiceTest, WithoutAClientARoundSendsNothingButStillPrints) {
  zel::testing::LogCapture log;
  StatsDPublishService service;
  auto c = std::make_shared<MetricCollector>("lonely", std::vector<std::string>{});
  service.register_collector(c);
  // set_up was not called, so there is no client; the snapshots are still collected for the log
  // table.
  service.publish(true);
  EXPECT_TRUE(log.contains("snapshots:\n")) << log.text();
  EXPECT_TRUE(log.contains("lonely")) << log.text();
}

TEST(StatsDPublishServiceTest, AnUnresolvableHostSendsAndLogsNothing) {
  UdpListener server;
  StatsDPublishService service;
  // Must come before set_up, which copies the resolver and builds the client with it.
  service.set_resolver([](const std::string&, in_addr&) { return EAI_NONAME; });
  auto m = settings_for(server);
  m.hostname = "statsd.invalid";
  auto c = std::make_shared<MetricCollector>("m", std::vector<std::string>{});
  service.register_collector(c);
  // The capture starts after register_collector, which logs a line of its own and would spoil the
  // check for an empty log.
  zel::testing::LogCapture log;
  service.set_up(m);
  service.publish(false);
  EXPECT_FALSE(server.poll().has_value());
  EXPECT_EQ(log.text(), "");
}

TEST(StatsDPublishServiceTest, CollectorsRegisterWithTheProcessServiceThroughTheHook) {
  auto c = std::make_shared<MetricCollector>("hooked", std::vector<std::string>{});
  // The hook passes on the result of register_collector, so true means that the process's service
  // took the collector.
  EXPECT_TRUE(c->enable_statsd_flush());
}

TEST(StatsDPublishServiceTest, TheTaskPublishesUntilStopped) {
  UdpListener server;
  StatsDPublishService service;
  service.set_metrics_source([&] { return std::make_shared<const MetricsConfiguration>(settings_for(server)); });
  auto c = std::make_shared<MetricCollector>("ticks", std::vector<std::string>{});
  c->record_sample(1.0f);
  // Registered before run, so the first round already contains it and the first datagram is its
  // latest value.
  service.register_collector(c);
  service.run();
  service.run();  // a second start does nothing
  EXPECT_TRUE(service.is_started());
  const std::string first = server.receive().value_or("(nothing)");
  // The run id is read only after a datagram has arrived, when set_up has certainly stored it.
  EXPECT_EQ(first, "telvix-wox-prefix.ticks_latest:1.0000|g|#run_id," + service.get_run_id() + ",host," + host_name());
  service.stop();
}

TEST(StatsDPublishServiceTest, WithoutAMetricsSectionTheTaskStopsAtOnce) {
  StatsDPublishService service;
  service.set_metrics_source([] { return nullptr; });
  service.run();
  service.stop();  // returns: the body has ended by itself
  // stop has waited for the task, so this read cannot race with it; the id is empty because set_up
  // was not reached.
  EXPECT_EQ(service.get_run_id(), "");
}

}  // namespace
