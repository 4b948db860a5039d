// The utilities' request runner beside bare queue hand-offs in the same run:
// the latency from submit to finalize of one request and of submit_and_wait
// (request plus barrier), and requests per second over 1 and 3 processors.
// Afterwards: how often the waits' 20 ms pause was taken, and what it adds
// to a barrier behind a finalize of about half, one and one and a half seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RatioBenchMain.hpp"
#include "concurrent/Queue.hpp"
#include "logger/Logger.hpp"
#include "requests/BaseHostRequest.hpp"
#include "runner/DeviceRunner.hpp"
#include "runner/RequestProcessor.hpp"

namespace {

using namespace std::chrono_literals;
using tvx::wox::concurrent::Queue;
using tvx::wox::runner::BaseHostRequest;
using tvx::wox::runner::DeviceRunner;
using tvx::wox::runner::RequestProcessor;
using Clock = std::chrono::steady_clock;

// Shared by the processors of every runner this program makes, which may pause on different
// threads, hence atomic. It is never reset, so a reader that wants one stretch takes the
// difference of two loads.
std::atomic<uint64_t> pauses_taken{0};

// Tells the caller through a queue that it has been finalized.
class SignallingRequest final : public BaseHostRequest {
 public:
  SignallingRequest(uint64_t id, std::shared_ptr<Queue<uint64_t>> done) : BaseHostRequest(id, nullptr), done(done) {}
  void prepare() override {}
  void execute() override {}
  // Runs on the runner's side; the push wakes a caller blocked in pop(). The measured time
  // therefore ends inside finalize, before the runner has finished its own work on this request. A
  // null queue, as in the throughput batch, means nobody is told.
  void finalize() override {
    if (done) done->push(request_id);
  }

 private:
  std::shared_ptr<Queue<uint64_t>> done;
};

// The pause hook goes in after init() and before run(), so no request can be waited for with an
// uncounted pause. The hook still sleeps the full time it is given, so counting leaves the waits
// as long as they were. The caller must stop() the returned runner.
std::shared_ptr<DeviceRunner> running(const std::string& name, int32_t count) {
  auto runner = std::make_shared<DeviceRunner>(name, count);
  runner->init();
  for (const auto& p : runner->get_processors())
    std::static_pointer_cast<RequestProcessor>(p)->set_pause([](std::chrono::milliseconds d) {
      pauses_taken.fetch_add(1);
      std::this_thread::sleep_for(d);
    });
  runner->run();
  return runner;
}

// The raw path: caller -> first thread -> second thread -> caller, through
// bare queues, as a request goes caller -> request task -> completion task.
struct RawPipeline {
  // The threads start in the body, when all three queues exist, since their loops use them at
  // once.
  RawPipeline()
      : in(Queue<uint64_t>::make("raw_in")), middle(Queue<uint64_t>::make("raw_mid")),
        out(Queue<uint64_t>::make("raw_out")) {
    first = std::thread([this] {
      while (auto v = in->pop()) middle->push(*v);
    });
    second = std::thread([this] {
      while (auto v = middle->pop()) out->push(*v);
    });
  }
  // A stopped queue ends its thread's loop through an empty pop(). Both threads must be joined
  // before the members go: they use the queues through this, and destroying a joinable std::thread
  // terminates the program. No thread here pops from out, so it needs no stop.
  ~RawPipeline() {
    in->stop();
    middle->stop();
    first.join();
    second.join();
  }
  std::shared_ptr<Queue<uint64_t>> in, middle, out;
  std::thread first, second;
};

void BM_RawQueueHandOff(benchmark::State& state) {
  RawPipeline raw;
  uint64_t n = 0;
  for (auto _ : state) {
    // One value in flight: each iteration is three hand-offs, in to middle to out to caller, with
    // both threads waiting in between.
    raw.in->push(n++);
    benchmark::DoNotOptimize(raw.out->pop());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the caller mostly sleeps while other threads work. It also puts "/real_time"
// in the reported name, which print_ratios() looks up.
BENCHMARK(BM_RawQueueHandOff)->UseRealTime();

void BM_SubmitToFinalize(benchmark::State& state) {
  auto runner = running("bench_one", 1);
  auto done = Queue<uint64_t>::make("bench_done");
  uint64_t id = 0;
  for (auto _ : state) {
    // Making the request is inside the measure here, unlike in BM_RunnerThroughput.
    runner->submit(0, std::make_shared<SignallingRequest>(++id, done));
    benchmark::DoNotOptimize(done->pop());
  }
  runner->stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitToFinalize)->UseRealTime();

void BM_SubmitAndWaitPair(benchmark::State& state) {
  auto runner = running("bench_pair", 1);
  auto done = Queue<uint64_t>::make("bench_pair_done");
  uint64_t id = 0;
  for (auto _ : state) {
    runner->submit_and_wait(0, std::make_shared<SignallingRequest>(++id, done));
    benchmark::DoNotOptimize(done->pop());
  }
  // The last pop() returns from within finalize, so the barrier behind that request may still be
  // pending; it is waited for before the stop.
  runner->wait_for_all_queues();
  runner->stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitAndWaitPair)->UseRealTime();

// Divisible by 3, so three processors or pipelines get 1000 items each.
constexpr int kBatch = 3000;

// Requests per second: a batch spread round-robin, then the wait for all.
void BM_RunnerThroughput(benchmark::State& state) {
  const auto processors = static_cast<int32_t>(state.range(0));
  auto runner = running("bench_rps", processors);
  uint64_t id = 0;
  std::vector<std::shared_ptr<SignallingRequest>> batch;
  for (auto _ : state) {
    // Requests are made outside the measure: their base's logger is the
    // request's business, not the runner's.
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(std::make_shared<SignallingRequest>(++id, nullptr));
    state.ResumeTiming();
    // Round-robin: with 3 processors, requests 0, 1, 2, 3 go to 0, 1, 2, 0. The move gives up the
    // batch's own reference.
    for (int i = 0; i < kBatch; ++i) runner->submit(static_cast<uint32_t>(i % processors), std::move(batch[i]));
    runner->wait_for_all_queues();
  }
  runner->stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RunnerThroughput)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same batch through as many bare two-stage pipelines.
void BM_RawThroughput(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<RawPipeline>> pipelines;
  // Held by pointer because a pipeline cannot move: its threads have captured its address.
  for (size_t i = 0; i < count; ++i) pipelines.push_back(std::make_unique<RawPipeline>());
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pipelines[static_cast<size_t>(i) % count]->in->push(n++);
    // Pops follow the same round-robin as the pushes, so each pipeline is asked for exactly as
    // many values as it was given; one more would block for good.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pipelines[static_cast<size_t>(i) % count]->out->pop());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawThroughput)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

class SlowFinalize final : public BaseHostRequest {
 public:
  SlowFinalize(uint64_t id, std::chrono::milliseconds length) : BaseHostRequest(id, nullptr), length(length) {}
  void prepare() override {}
  void execute() override {}
  // The stamp comes after the sleep, so it marks the end of the slow work.
  void finalize() override {
    std::this_thread::sleep_for(length);
    finished = Clock::now();
  }
  std::chrono::milliseconds length;
  Clock::time_point finished;
};

class Stamp final : public BaseHostRequest {
 public:
  explicit Stamp(uint64_t id) : BaseHostRequest(id, nullptr) {}
  void prepare() override { started = Clock::now(); }
  void execute() override {}
  void finalize() override {}
  Clock::time_point started;
};

// What the barrier adds between the end of a slow finalize and the start of
// the request behind it.
void report_barrier_pauses() {
  std::printf("\nbarrier behind a slow finalize: delay from its end to the next request's start\n");
  auto runner = running("bench_barrier", 1);
  uint64_t id = 1000;
  for (auto length : {500ms, 1005ms, 1015ms, 1500ms}) {
    // Taken per length, so each printed line counts only its own pauses.
    const uint64_t before = pauses_taken.load();
    auto slow = std::make_shared<SlowFinalize>(++id, length);
    auto next = std::make_shared<Stamp>(++id);
    runner->submit_and_wait(0, slow);
    runner->submit(0, next);
    // Both stamps are written by the runner, so they may be read only after this wait. The local
    // pointers keep the two requests alive until then.
    runner->wait_for_queue_completion(0);
    const double delay_ms = std::chrono::duration<double, std::milli>(next->started - slow->finished).count();
    std::printf("  finalize %4lld ms: %.3f ms, 20 ms pauses taken %llu\n", static_cast<long long>(length.count()),
                delay_ms, static_cast<unsigned long long>(pauses_taken.load() - before));
  }
  runner->stop();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means are left out, and a repeated benchmark keeps its last run. The
    // stored time is per iteration in the benchmark's own unit: nanoseconds by default,
    // milliseconds per batch for the throughput pair.
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) time_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nrunner over bare queues (time per item, same run)\n");
    ratio("submit to finalize", "BM_SubmitToFinalize/real_time", "BM_RawQueueHandOff/real_time");
    ratio("submit_and_wait pair", "BM_SubmitAndWaitPair/real_time", "BM_RawQueueHandOff/real_time");
    ratio("batch, 1 processor", "BM_RunnerThroughput/1/real_time", "BM_RawThroughput/1/real_time");
    ratio("batch, 3 processors", "BM_RunnerThroughput/3/real_time", "BM_RawThroughput/3/real_time");
    for (int p : {1, 3}) {
      const auto it = time_.find("BM_RunnerThroughput/" + std::to_string(p) + "/real_time");
      // Milliseconds per batch become requests per second: 6 ms gives 3000 / 0.006 = 500000.
      if (it != time_.end() && it->second > 0)
        std::printf("  requests per second, %d processor(s): %.0f\n", p, kBatch / (it->second / 1000.0));
    }
    // Printed before report_barrier_pauses() adds its own pauses. The count includes the library's
    // trial runs that settle the number of iterations.
    std::printf("  20 ms pauses taken during the runs above: %llu\n",
                static_cast<unsigned long long>(pauses_taken.load()));
    report_barrier_pauses();
  }

 private:
  // Prints nothing when either benchmark was filtered out. Above 1 the runner is slower than the
  // bare queues. The unit is chosen by name, so it must stay in step with the Unit() given at
  // registration.
  void ratio(const char* what, const std::string& measured, const std::string& raw) const {
    const auto m = time_.find(measured);
    const auto r = time_.find(raw);
    if (m == time_.end() || r == time_.end() || r->second <= 0) return;
    std::printf("  %-22s runner %.3g, raw %.3g (%s), ratio %.2fx\n", what, m->second, r->second,
                m->first.find("Throughput") != std::string::npos ? "ms per batch" : "ns", m->second / r->second);
  }
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
