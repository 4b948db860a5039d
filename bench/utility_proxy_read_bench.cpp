// A utility's register read through tensorgate_emulated (the proxy backend
// over the daemon's Unix socket, one debug-access request per read) beside a
// read straight from an emulated backend, in the same run. The daemon binary:
// the first argument, $TENSORGATE_EMULATED_BINARY, or the build tree's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

struct Daemon {
  Daemon() {
    char pattern[] = "/tmp/utility_proxy_read_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    process = std::make_unique<tgtest::DaemonProcess>(daemon_binary, dir, "ERROR");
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
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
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

void BM_ReadThroughTheDaemon(benchmark::State& state) {
  static Daemon daemon;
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
  daemon_binary = emulated_daemon_bench::take_daemon(argc, argv);
  return run_benchmarks_then_ratios<RatioReporter>(argc, argv);
}
