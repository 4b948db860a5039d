// One chip-information report (dieprobe's request: the status registers, the
// clock tree, the identification of the flash) of an emulated chip over
// PCIe, USB, the proxy (tensorgate_emulated) and JTAG (an emulated auxiliary
// board), each beside the same register accesses issued bare through the
// register bridge on that backend in the same run: wall time per report,
// accesses per report and the ratios. The daemon binary: the first argument,
// $TENSORGATE_EMULATED_BINARY, or the build tree's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "AuxFtdiBoard.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "EmulatedFtdi.hpp"
#include "AccessReplay.hpp"
#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbChips.hpp"
#include "J2aBridgeTap.hpp"
#include "RatioBenchMain.hpp"
#include "VirtualClock.hpp"
#include "Zel2Device.hpp"
#include "chip/SlpXspi.hpp"
#include "io/ClientLibZelIO.hpp"
#include "io/PcieWalk.hpp"
#include "io/Zel2JtagIO.hpp"
#include "device/IODeviceManager.hpp"
#include "device/Zel2DeviceManager.hpp"
#include "io/ZelioBridge.hpp"
#include "requests/DieprobeRequest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx::wox;
using zeldevice::zel2device::Zel2Device;

enum Backend : int { PCIE = 0, USB = 1, PROXY = 2, JTAG = 3 };
const char* const kNames[] = {"PCIe", "USB", "proxy", "JTAG"};

fs::path daemon_binary;

// The daemon (stopped here, or by its reaper when the bench ends otherwise)
// and its folder, which lies in the bench's scratch folder.
struct Daemon {
  Daemon() : dir("dieprobe_report") {
    process = std::make_unique<tgtest::DaemonProcess>(daemon_binary, dir.path, "ERROR");
    process->mock_client = false;
    process->extra_args = {"--chips", "1"};
    if (!process->start()) throw std::runtime_error("tensorgate_emulated did not start: " + process->log());
    io = std::make_shared<zeldevice::ClientLibZelIO>("ClientLibZelIO0", "named_pipe:" + process->socket_path());
    if (io->init() != ZT_SUCCESS) throw std::runtime_error("the proxy backend did not come up");
  }
  ~Daemon() {
    io.reset();
    process->stop();
  }
  // Declared first: removed last, after the daemon stopped.
  emulated_daemon_bench::BenchDir dir;
  std::unique_ptr<tgtest::DaemonProcess> process;
  std::shared_ptr<zeldevice::ClientLibZelIO> io;
};

struct Bench {
  emulator::ScopedVirtualClock clock;
  emulator::EmulatedPcieChips pcie{1, zeldevice::io::zel2_pci_vendor_id()};
  emulator::EmulatedUsbChips usb{1};
  emulator::Zel2Chip board_chip;
  emulator::ScopedEmulatedFtdi ftdi;
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<zeldevice::IZelIO> backends[4];
  std::shared_ptr<Zel2Device> devices[4];
  // The accesses of one report, as the emulated chip logged them; over the
  // proxy the chip is the daemon's, so the PCIe report's stand in.
  std::vector<emulator::Access> traces[4];

  Bench() {
    // The utilities' own discovery: the PCIe chip, then the USB one.
    zeldevice::IODeviceManager::get_instance().set_seams({pcie.devices_root(), pcie.seams(), usb.bus()});
    const auto list = zeldevice::Zel2DeviceManager::get_instance().get_device_list();
    if (!list || list->size() != 2) throw std::runtime_error("discovery did not find both chips");
    backends[PCIE] = list->at(0)->get_io();
    backends[USB] = list->at(1)->get_io();
    const size_t quad = ftdi.ftdi().add_bridge(emulator::BridgeKind::ft4232h, "Quad RS232-HS");
    ftdi.ftdi().add_tap(quad + 1, std::make_unique<emulator::J2aBridgeTap>(board_chip));
    backends[JTAG] = std::make_shared<zeldevice::Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
    daemon = std::make_unique<Daemon>();
    backends[PROXY] = daemon->io;
    for (int b : {JTAG}) {
      if (backends[b]->init() != ZT_SUCCESS) throw std::runtime_error(std::string(kNames[b]) + " did not come up");
    }
    for (int b = 0; b < 4; ++b) {
      devices[b] = std::make_shared<Zel2Device>(backends[b]);
      // A booted chip's flash controller is up.
      std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> handle(devices[b]->new_sysapi_handle());
      slp_xspi_get_boot_status(handle.get());
    }
    for (int b : {PCIE, USB, JTAG}) {
      chip(b).clear_log();
      report(b);
      traces[b] = chip(b).log();
    }
    traces[PROXY] = traces[PCIE];
  }

  emulator::Zel2Chip& chip(int b) {
    if (b == PCIE) return *pcie.at(0).chip;
    if (b == USB) return *usb.at(0).chip;
    return board_chip;
  }
  uint32_t report(int b) {
    auto request = std::make_shared<runner::DieprobeRequest>(1, devices[b]);
    request->prepare();
    request->execute();
    request->finalize();
    return request->status;
  }
};

// Made on first use and destroyed at the end of main, while what it uses
// (the discovery's and the logger's singletons) is still there.
std::unique_ptr<Bench> the_bench;

Bench& bench() {
  if (!the_bench) the_bench = std::make_unique<Bench>();
  return *the_bench;
}

void BM_Report(benchmark::State& state) {
  Bench& b = bench();
  const int backend = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (backend != PROXY) b.chip(backend).clear_log();
    if (b.report(backend) != 0) state.SkipWithError("the report failed");
  }
  state.counters["accesses"] = static_cast<double>(b.traces[backend].size());
}
BENCHMARK(BM_Report)->DenseRange(PCIE, JTAG)->ArgName("backend")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareAccesses(benchmark::State& state) {
  Bench& b = bench();
  const int backend = static_cast<int>(state.range(0));
  std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> handle(b.devices[backend]->new_sysapi_handle());
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    if (backend != PROXY) b.chip(backend).clear_log();
    bench_replay::replay(handle.get(), b.traces[backend], buffer);
  }
  state.counters["accesses"] = static_cast<double>(b.traces[backend].size());
}
BENCHMARK(BM_BareAccesses)->DenseRange(PCIE, JTAG)->ArgName("backend")->UseRealTime()->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        time_[run.benchmark_name()] = run.GetAdjustedRealTime();
        accesses_[run.benchmark_name()] = run.counters.count("accesses") ? run.counters.at("accesses").value : 0;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\none device report over its accesses issued bare (same run)\n");
    for (int b = PCIE; b <= JTAG; ++b) {
      const std::string suffix = "/backend:" + std::to_string(b) + "/real_time";
      const auto report = time_.find("BM_Report" + suffix);
      const auto bare = time_.find("BM_BareAccesses" + suffix);
      if (report == time_.end() || bare == time_.end() || bare->second <= 0) continue;
      std::printf("  %-5s: %.0f accesses, %.1f us against %.1f us, ratio %.2fx\n", kNames[b],
                  accesses_.at("BM_Report" + suffix), report->second, bare->second, report->second / bare->second);
    }
  }

 private:
  std::map<std::string, double> time_;
  std::map<std::string, double> accesses_;
};

}  // namespace

int main(int argc, char** argv) {
  // What the bench and its daemon make in the temporary folder (the daemon's
  // folder, the emulated chips' sysfs trees) goes into one of the bench's
  // own, removed however the bench ends.
  emulated_daemon_bench::BenchDir scratch("dieprobe_report");
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  daemon_binary = emulated_daemon_bench::take_daemon(argc, argv);
  const int status = run_benchmarks_then_ratios<RatioReporter>(argc, argv);
  the_bench.reset();
  return status;
}
