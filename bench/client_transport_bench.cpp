// The client transport against the in-process fake proxy (not the daemon;
// request_road_bench measures the whole road), beside a raw Unix-socket
// client of the same fake in the same run: small-request round trips (p50,
// p99) and payload throughput (1, 16 and 64 MiB each way). Both clients talk
// to the same echoing peer, so the ratios show what the transport adds
// (sender task, loop thread, framing) over plain blocking socket calls.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeProxy.hpp"
#include "IovecCursor.hpp"
#include "TempDir.hpp"
#include "client/Client.hpp"
#include "payload/ZelRawPayload.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tvx::wox::client_lib::Client;
using tvx::wox::client_lib::Request;
using tvx::wox::client_lib::Session;
using tvx::wox::client_lib::transporter::make_request_header;
using tvx::wox::client_lib::transporter::ZelRawPayload;
using zel::testing::FakeProxy;

// A blocking Unix-socket client that frames requests by hand.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
      throw std::runtime_error("raw connect failed");
  }
  ~RawClient() { ::close(fd_); }

  // One echo exchange; the response payload lands in out.
  void round_trip(uint64_t id, const std::vector<char>& in, std::vector<char>& out) {
    auto header = make_request_header(id, PROXY_REQ_UTILS_ECHO, in.size());
    iovec iov[2] = {{header.get(), sizeof(proxy_req)}, {const_cast<char*>(in.data()), in.size()}};
    write_all(iov, in.empty() ? 1 : 2);
    proxy_resp resp;
    read_all(&resp, sizeof resp);
    // out must already have the size of the expected response, as the benchmarks make it equal to
    // in; a mismatch is refused before any payload byte is read into it.
    if (resp.payload_size != out.size()) throw std::runtime_error("unexpected response size");
    read_all(out.data(), out.size());
  }

 private:
  void write_all(iovec* iov, int count) {
    while (count > 0) {
      // writev may take only part of the data. advance_iovec then steps past what went out and
      // brings count down, which ends the loop at zero.
      ssize_t n = ::writev(fd_, iov, count);
      if (n < 0) throw std::runtime_error("raw write failed");
      iov = zel::testing::advance_iovec(iov, count, static_cast<size_t>(n));
    }
  }
  void read_all(void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::read(fd_, static_cast<char*>(data) + done, size - done);
      // Zero means the peer closed; it counts as a failure, since done would otherwise never reach
      // size.
      if (n <= 0) throw std::runtime_error("raw read failed");
      done += static_cast<size_t>(n);
    }
  }

  int fd_;
};

// One fake proxy, one client session and one raw client for the whole run.
struct Rig {
  // proxy is built from dir, which works because dir is declared first; for the same reason the
  // folder outlives the proxy.
  Rig() : proxy(FakeProxy::listen_unix(dir / "bench.sock")) {
    proxy->set_handler(FakeProxy::echo_handler());
    auto conn = std::make_shared<zt_conn>();
    conn->address = proxy->address();
    // Fills in handle as well, which ~Rig needs for destroy_session.
    session = Client::get_instance()->create_session(conn, &handle);
    if (!session) throw std::runtime_error("no session");
    raw = std::make_unique<RawClient>(proxy->address());
  }
  ~Rig() {
    // The clients go before the proxy: member destructors run after this body, so the peer is
    // still there while the session disconnects.
    raw.reset();
    session->disconnect();
    session->exit();
    Client::get_instance()->destroy_session(handle);
  }

  // One echo exchange through the session; the response payload lands in out.
  void round_trip(std::vector<char>& in, std::vector<char>& out) {
    // ZelRawPayload takes arrays of pointers and sizes; here each is a single local, passed by
    // address with a count of 1. The locals stay alive until the wait has returned.
    char* in_ptr = in.data();
    unsigned int in_size = static_cast<unsigned int>(in.size());
    char* out_ptr = out.data();
    unsigned int out_size = static_cast<unsigned int>(out.size());
    // The one id goes into both the header and the Request, so that they name the same exchange.
    const uint64_t id = Client::get_instance()->get_next_request_id();
    auto request = std::make_shared<Request>(id, make_request_header(id, PROXY_REQ_UTILS_ECHO, in.size()),
                                             in.empty() ? nullptr : std::make_shared<ZelRawPayload>(&in_ptr, &in_size, 1));
    // Set before sending, because the response may arrive before this thread reaches
    // wait_for_response and needs its destination by then.
    if (!out.empty()) request->set_resp_payload(std::make_shared<ZelRawPayload>(&out_ptr, &out_size, 1));
    session->send_request_async(request);
    if (session->wait_for_response(request, 60000) != ZT_SUCCESS) throw std::runtime_error("round trip failed");
  }

  zel::testing::TempDir dir;
  std::unique_ptr<FakeProxy> proxy;
  zt_session* handle = nullptr;
  std::shared_ptr<Session> session;
  std::unique_ptr<RawClient> raw;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double q) {
  // v is a copy, so sorting leaves the caller's samples untouched. The index is q times the count,
  // rounded down: 0.99 of 200 samples gives v[198]. The min matters for q = 1, which would point
  // one past the end. The 0 for no samples is what summarise_round_trips tests for.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Results of the last run of each benchmark, printed after all of them.
std::map<std::string, std::string>& summary() {
  // Ordered by key, and so is the printout: the prefixes put the round trips ahead of the
  // throughput lines.
  static std::map<std::string, std::string> lines;
  return lines;
}

// Latencies of the last run of each round-trip benchmark, in microseconds.
std::vector<double>& transport_round_trips() {
  static std::vector<double> samples;
  return samples;
}
std::vector<double>& raw_round_trips() {
  static std::vector<double> samples;
  return samples;
}

void report_round_trip(benchmark::State& state, std::vector<double>& samples) {
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

// Back-to-back exchanges of a 64-byte request and a 64-byte response.
void BM_TransportRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  std::vector<char> in(64, 'q'), out(64);
  auto& samples = transport_round_trips();
  // Google Benchmark may call this function several times while it looks for an iteration count;
  // clearing keeps the short trial runs out of the percentiles.
  samples.clear();
  for (auto _ : state) {
    auto t0 = Clock::now();
    r.round_trip(in, out);
    samples.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  report_round_trip(state, samples);
}
// Real time, because this thread waits while others do part of the work; its CPU time alone would
// make the transport look too fast.
BENCHMARK(BM_TransportRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_RawRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  std::vector<char> in(64, 'q'), out(64);
  auto& samples = raw_round_trips();
  samples.clear();
  // Ids start at 1 << 48 here and at twice that in the throughput benchmark, so the two share the
  // raw connection without repeating an id.
  uint64_t id = uint64_t{1} << 48;
  for (auto _ : state) {
    auto t0 = Clock::now();
    r.raw->round_trip(id++, in, out);
    samples.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  report_round_trip(state, samples);
}
BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void summarise_round_trips() {
  const double tp50 = percentile(transport_round_trips(), 0.50), tp99 = percentile(transport_round_trips(), 0.99);
  const double rp50 = percentile(raw_round_trips(), 0.50), rp99 = percentile(raw_round_trips(), 0.99);
  // Without raw samples the percentiles are 0; the line is then left out, not computed with a
  // division by zero.
  if (rp50 <= 0 || rp99 <= 0) return;
  char line[256];
  std::snprintf(line, sizeof line,
                "round trip 64 B, in-process fake proxy: transport p50 %.1f us p99 %.1f us | raw p50 %.1f us "
                "p99 %.1f us | transport over raw p50 %.2fx p99 %.2fx (target <= 2x)",
                tp50, tp99, rp50, rp99, tp50 / rp50, tp99 / rp99);
  summary()["a_round_trip"] = line;
}

void BM_PayloadThroughput(benchmark::State& state) {
  Rig& r = rig();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<char> in(size, 'p'), out(size), raw_out(size);
  Clock::duration transport_time{}, raw_time{};
  uint64_t raw_id = uint64_t{2} << 48;
  for (auto _ : state) {
    // Both clients take a turn in each iteration, so a change in the machine's load falls on both,
    // while each sum holds only its own exchanges.
    auto t0 = Clock::now();
    r.round_trip(in, out);
    auto t1 = Clock::now();
    r.raw->round_trip(raw_id++, in, raw_out);
    auto t2 = Clock::now();
    transport_time += t1 - t0;
    raw_time += t2 - t1;
  }
  // Each exchange moves the payload there and back.
  const double mib = 2.0 * static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  // Ten iterations of 16 MiB move 2 * 10 * 16 = 320 MiB; if the transport's exchanges took 0.2 s
  // together, that is 1600 MiB/s.
  const double transport_rate = mib / seconds(transport_time);
  const double raw_rate = mib / seconds(raw_time);
  state.counters["transport_MiBps"] = transport_rate;
  state.counters["raw_MiBps"] = raw_rate;
  state.counters["ratio"] = transport_rate / raw_rate;
  char line[256];
  std::snprintf(line, sizeof line,
                "throughput %3lld MiB, in-process fake proxy: transport %.0f MiB/s | raw %.0f MiB/s | "
                "transport over raw %.0f%% (target >= 70%%)",
                static_cast<long long>(state.range(0)), transport_rate, raw_rate, 100.0 * transport_rate / raw_rate);
  // Keys sort as text, and adding 1000 keeps them in numeric order: 1001, 1016, 1064. Without it a
  // size of 8 would come after 16.
  summary()["b_throughput_" + std::to_string(1000 + state.range(0))] = line;
}
BENCHMARK(BM_PayloadThroughput)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so whatever is left is a mistyped or
  // unknown argument and the run stops.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  summarise_round_trips();
  std::printf("\n");
  for (const auto& [key, line] : summary()) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
