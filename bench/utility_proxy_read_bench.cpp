// A utility's register read through tensorgate_emulated (the proxy backend
// over the daemon's Unix socket, one debug-access request per read) beside a
// read straight from an emulated backend, in the same run. The daemon binary:
// the first argument, $TENSORGATE_EMULATED_BINARY, or the build tree's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "EmulatedZelIO.hpp"
#include "RatioBenchMain.hpp"
#include "Zel2Chip.hpp"
#include "io/ClientLibZelIO.hpp"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kStrapRegister = 0x10006070;

fs::path daemon_binary;

// The daemon (stopped here, or by its reaper when the bench ends otherwise)
// and its folder, which lies in the bench's scratch folder.
struct Daemon {
  Daemon() : dir("utility_proxy_read") {
    process = std::make_unique<tgtest::DaemonProcess>(daemon_binary, dir.path, "ERROR");
    process->mock_client = false;
    process->extra_args = {"--chips", "1"};
    if (!process->start()) throw std::runtime_error("tensorgate_emulated did not start: " + process->log());
    io = std::make_shared<tvx::wox::zeldevice::ClientLibZelIO>("ClientLibZelIO0",
                                                               "named_pipe:" + process->socket_path());
    if (io->init() != ZT_SUCCESS) throw std::runtime_error("the proxy backend did not come up");
  }
  ~Daemon() {
    io.reset();
    process->stop();
  }
  // Declared first: removed last, after the daemon stopped.
  emulated_daemon_bench::BenchDir dir;
  std::unique_ptr<tgtest::DaemonProcess> process;
  std::shared_ptr<tvx::wox::zeldevice::ClientLibZelIO> io;
};

void BM_DirectEmulatedRead(benchmark::State& state) {
  auto chip = std::make_shared<tvx::wox::emulator::Zel2Chip>();
  chip->set_logging(false);
  auto io = tvx::wox::emulator::EmulatedZelIO::create(chip);
  for (auto _ : state) {
    uint32_t value = 0;
    if (io->reg_read(kStrapRegister, value, {}) != ZT_SUCCESS) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DirectEmulatedRead)->UseRealTime();

// Made on first use, destroyed at the end of main before its folder goes.
std::unique_ptr<Daemon> the_daemon;

void BM_ReadThroughTheDaemon(benchmark::State& state) {
  if (!the_daemon) the_daemon = std::make_unique<Daemon>();
  Daemon& daemon = *the_daemon;
  for (auto _ : state) {
    uint32_t value = 0;
    if (daemon.io->reg_read(kStrapRegister, value, {}) != ZT_SUCCESS) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadThroughTheDaemon)->UseRealTime()->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        time_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto direct = time_.find("BM_DirectEmulatedRead/real_time");
    const auto daemon = time_.find("BM_ReadThroughTheDaemon/real_time");
    if (direct == time_.end() || daemon == time_.end() || direct->second <= 0) return;
    // The daemon's figure is in microseconds, the direct one in nanoseconds.
    const double daemon_ns = daemon->second * 1000.0;
    std::printf(
        "\nregister read (same run)\n"
        "  direct emulated backend %.1f ns, through tensorgate_emulated %.1f us, ratio %.0fx\n",
        direct->second, daemon->second, daemon_ns / direct->second);
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  // What the bench and its daemon make in the temporary folder (the daemon's
  // folder, the emulated chips' sysfs trees) goes into one of the bench's
  // own, removed however the bench ends.
  emulated_daemon_bench::BenchDir scratch("utility_proxy_read");
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  daemon_binary = emulated_daemon_bench::take_daemon(argc, argv);
  const int status = run_benchmarks_then_ratios<RatioReporter>(argc, argv);
  the_daemon.reset();
  return status;
}
