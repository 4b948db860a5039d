// One statsd publishing round with 10, 100 and 1000 collectors, against the
// raw path measured in the same run: the same lines sent with plain sendto.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stats/StatsDPublishService.hpp"

namespace {

using namespace tvx::wox::common::stats;

// Each iteration times one publish call and then a loop of plain sendto calls, both aimed at one
// loopback UDP socket that is emptied before the next round. Collectors are filled and registered
// once, ahead of the loop. Only the publish time is reported as the iteration time; the raw time
// enters through the ratio counter.
void BM_PublishRound(benchmark::State& state) {
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // The port was left at zero, so bind picks a free one; getsockname then writes it into a, which
  // both the service and the raw path use.
  socklen_t len = sizeof(a);
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);

  StatsDPublishService service;
  tvx::wox::conf_mgmnt::MetricsConfiguration m;
  m.hostname = "127.0.0.1";
  m.port = ntohs(a.sin_port);
  service.set_up(m);
  std::vector<std::shared_ptr<MetricCollector>> collectors;
  for (int64_t i = 0; i < state.range(0); ++i) {
    collectors.push_back(std::make_shared<MetricCollector>("metric_" + std::to_string(i),
                                                           std::vector<std::string>{"pid", "1", "pname", "x"}));
    for (int s = 0; s < 100; ++s) collectors.back()->record_sample(static_cast<float>(s));
    service.register_collector(collectors.back());
  }
  // The raw path: the same number of lines of the same length through one socket.
  const std::string line = "telvix-wox-prefix.metric_0_p99_9:99.0000|g|#run_id,261219000000_seed1,host,h,pid,1,pname,x";
  const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Ten lines per collector, so 10 collectors give 100 lines and 1000 give 10000.
  const int64_t lines = 10 * state.range(0);

  double publish_s = 0, raw_s = 0;
  char drain[2048];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    service.publish(false);
    auto t1 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < lines; ++i) {
      ::sendto(raw, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    auto t2 = std::chrono::steady_clock::now();
    publish_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Reads without blocking until nothing is left, so the next round does not start with a filled
    // receive queue. It runs after t2 and counts towards neither time.
    while (::recv(sink, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
  }
  // Compares totals over all iterations: 3 ms of publishing against 2 ms of raw sending gives 1.5.
  state.counters["ratio_vs_raw_sendto"] = raw_s > 0 ? publish_s / raw_s : 0;
  state.counters["lines"] = static_cast<double>(lines);
  ::close(raw);
  ::close(sink);
}
BENCHMARK(BM_PublishRound)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
