// Block reads and writes through the debug-access flows (the connected
// client's dispatch, the device manager's model-flow task, the flow's device
// access and its answer) against the same emulated chip's backend called
// directly, 4 KiB to 16 MiB; and an endpoint statistics request. The socket
// is not in the road: the answer is taken where the transport would write it.
// MB/s and the ratio per size are printed at the end.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectedClientDoubles.hpp"
#include "EmulatedDevice.hpp"
#include "RatioBenchMain.hpp"
#include "device_manager/DeviceManager.hpp"
#include "flows/FlowFactory.hpp"
#include "flows/ServiceFlowRows.hpp"
#include "logger/Logger.hpp"

namespace {

using namespace tvx::wox;
namespace dm = proxy::device_manager;

// Each flow measurement sends one request through the client and blocks until its answer arrives,
// while the direct measurements call the same backend with no request around it. All benchmarks
// share one lazily built Road, which owns the emulated device, the manager, the client and the
// sink. Road::ask hands the request to on_request, and AnswerSink::send wakes it with the status.
// Only one request may be outstanding at a time, because the sink keeps just the latest answer.
// RatioReporter gathers the rates by benchmark name while the runs are reported and pairs them
// when the ratios are printed.
constexpr uint64_t kAddress = 0x90000000;

// A device whose memory access goes straight to the emulated backend.
class ChipDevice : public zel::testing::StubDevice {
 public:
  explicit ChipDevice(std::shared_ptr<zeldevice::IZelIO> io) : StubDevice(0), io_(std::move(io)) {}
  zt_status_code buf_read(uint64_t addr, uint8_t* destination, uint64_t size) override {
    return io_->buf_read(addr, destination, size, {});
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* source, uint64_t size) override {
    return io_->buf_write(addr, source, size, {});
  }
  ZelIOPtr get_zel_io() override { return io_; }

 private:
  std::shared_ptr<zeldevice::IZelIO> io_;
};

// Hands each answer to the waiting request.
class AnswerSink : public cctest::FakeTransReceiver {
 public:
  // Status and size are stored under the same lock as the count, so a waiter that sees the new
  // count also sees the answer it belongs to. A null payload is recorded as 0 bytes.
  int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) override {
    std::lock_guard<std::mutex> lock(m);
    last_status = header->status;
    last_bytes = payload ? payload->size() : 0;
    ++answers;
    cv.notify_all();
    return 0;
  }
  // The wait tests the count rather than relying on the notification, so an answer that arrived
  // before the wait began is not lost. There is no timeout: the call returns only once enough
  // answers have come.
  void wait_for(uint64_t count) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return answers >= count; });
  }
  std::mutex m;
  std::condition_variable cv;
  // Counts up for the life of the sink and is not reset between benchmarks, so callers wait for a
  // value relative to the one they read before sending.
  uint64_t answers = 0;
  uint32_t last_status = 0;
  uint64_t last_bytes = 0;
};

struct Road {
  // The manager is initialised, given its device and started before the client is built on it, and
  // the sink is attached before the client is initialised.
  Road() {
    // The manager logs an error when it discovers nothing; that is expected here.
    logger::LoggerFactory::get_instance()->set_max_error_count(-1);
    manager->init(dm::DeviceManagerConfig{});
    manager->enumerate_device(std::make_shared<ChipDevice>(device.backend));
    manager->run();
    client = std::make_shared<cctest::ConnectedClient>("ConnectedClient_1", 1, manager, &factory, &clients);
    sink = std::make_shared<AnswerSink>();
    client->set_transreceiver(sink);
    client->init();
  }

  // Sends one request and waits for its answer; false when it failed.
  bool ask(uint16_t code, uint32_t size, const std::shared_ptr<std::vector<uint8_t>>& bytes) {
    auto req = cctest::request(++id, code);
    req->ep_id = 1;
    req->args.debug.addr = kAddress;
    req->args.debug.size = size;
    req->payload_size = bytes ? bytes->size() : 0;
    auto payload = std::make_shared<cctest::FakePayload>();
    payload->bytes = bytes;
    // Must be read before on_request, since the answer may already be counted when that call
    // returns. With 4 answers so far, the wait is for the 5th.
    const uint64_t before = sink->answers;
    client->on_request(req, payload);
    sink->wait_for(before + 1);
    return sink->last_status == 0;
  }

  // Declared first and so destroyed last, after the manager and client that reach the chip through
  // its backend.
  emulator::EmulatedDevice device;
  std::shared_ptr<dm::DeviceManager> manager = std::make_shared<dm::DeviceManager>("DeviceManager");
  // The lambda captures this and reads the manager when it is called, so the Road must stay at one
  // address; the static in road() sees to that.
  proxy::flows::FlowFactory factory{"FlowFactory", proxy::flows::service_flow_makers([this] { return manager; })};
  cctest::FakeClientManager clients;
  // Built from the addresses of factory and clients, so it is declared after them and this
  // reference is dropped before they are destroyed.
  std::shared_ptr<cctest::ConnectedClient> client;
  std::shared_ptr<AnswerSink> sink;
  uint64_t id = 0;
};

// Built on the first call. Each benchmark calls it ahead of its timing loop, so the set-up cost
// stays out of the figures.
Road& road() {
  static Road r;
  return r;
}

void BM_DirectBlockRead(benchmark::State& state) {
  auto& r = road();
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    r.device.backend->buf_read(kAddress, buffer.data(), buffer.size(), {});
    benchmark::DoNotOptimize(buffer.data());
    // Clears the log on every pass so that entries do not carry over into the next one. The flow
    // benchmarks do the same inside their loops, which puts the cost on both sides of the ratio.
    r.device.chip->clear_log();
  }
  // This call creates the bytes_per_second counter that RatioReporter looks up. For example, 1000
  // iterations of 4096 bytes count as 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_FlowBlockRead(benchmark::State& state) {
  auto& r = road();
  for (auto _ : state) {
    if (!r.ask(PROXY_REQ_QUARLO_BLKREAD, static_cast<uint32_t>(state.range(0)), nullptr)) {
      // SkipWithError does not leave the loop by itself, hence the break after it.
      state.SkipWithError("block read failed");
      break;
    }
    r.device.chip->clear_log();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DirectBlockWrite(benchmark::State& state) {
  auto& r = road();
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    r.device.backend->buf_write(kAddress, buffer.data(), buffer.size(), {});
    r.device.chip->clear_log();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_FlowBlockWrite(benchmark::State& state) {
  auto& r = road();
  // The request payload is made once, as a client would hand over its buffer.
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // Every iteration passes the same shared vector; ask wraps the pointer in a new payload object
    // without copying the bytes.
    if (!r.ask(PROXY_REQ_QUARLO_BLKWRITE, static_cast<uint32_t>(state.range(0)), bytes)) {
      state.SkipWithError("block write failed");
      break;
    }
    r.device.chip->clear_log();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Sets no byte count, so it has no bytes_per_second counter and takes no part in the ratios.
void BM_StatisticsRequest(benchmark::State& state) {
  auto& r = road();
  for (auto _ : state) {
    if (!r.ask(PROXY_REQ_EP_STATS, 0, nullptr)) {
      state.SkipWithError("statistics request failed");
      break;
    }
    r.device.chip->clear_log();
  }
}

// Runs at 4096, 65536, 1048576 and 16777216 bytes. UseRealTime counts time spent waiting for an
// answer, and it adds the /real_time suffix that print_ratios searches for.
BENCHMARK(BM_DirectBlockRead)->RangeMultiplier(16)->Range(4 << 10, 16 << 20)->UseRealTime();
BENCHMARK(BM_FlowBlockRead)->RangeMultiplier(16)->Range(4 << 10, 16 << 20)->UseRealTime();
BENCHMARK(BM_DirectBlockWrite)->RangeMultiplier(16)->Range(4 << 10, 16 << 20)->UseRealTime();
BENCHMARK(BM_FlowBlockWrite)->RangeMultiplier(16)->Range(4 << 10, 16 << 20)->UseRealTime();
BENCHMARK(BM_StatisticsRequest)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaves out aggregate rows such as mean and deviation. If a name is reported more than
      // once, the last figure stays.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nflow road over direct backend call (MB/s, same run)\n");
    for (const char* kind : {"Read", "Write"}) {
      // Must step through the same sizes as the registrations above; a size found in only one of
      // the two places gets no ratio line.
      for (int64_t size = 4 << 10; size <= (16 << 20); size *= 16) {
        // Rebuilds the registered name, for example BM_DirectBlockRead/4096/real_time.
        const std::string suffix = "/" + std::to_string(size) + "/real_time";
        const auto direct = rates_.find(std::string("BM_DirectBlock") + kind + suffix);
        const auto flow = rates_.find(std::string("BM_FlowBlock") + kind + suffix);
        // A pair is missing when a filter left out either side; the test on the direct rate
        // prevents a division by zero.
        if (direct == rates_.end() || flow == rates_.end() || direct->second <= 0) continue;
        std::printf("  block %-5s %8lld bytes: direct %9.1f MB/s, flow %9.1f MB/s, flow/direct %.3f\n", kind,
                    static_cast<long long>(size), direct->second / 1e6, flow->second / 1e6,
                    flow->second / direct->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
