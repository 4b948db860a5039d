// The host-interface round trip of a Device over the emulated chip in
// process: requests pushed with handles and completed by the response task,
// with 1, 8 and 64 outstanding, for polling against MSI (PCIe backend) and
// polling against the USB interrupt task (USB backend). The raw path is one
// request written and its answer read straight through the same backend,
// without the Device, in the same run. Printed at the end: push-to-completion
// p50 and p99, requests per second and the ratios to the raw round trip,
// and the CPU share of an idle device.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "FirmwareFrame.hpp"
#include "device_manager/Device.hpp"
#include "hif/HifTransfer.hpp"
#include "hif_handle/HifHandle.hpp"
#include "logger/Logger.hpp"

namespace {

using namespace tvx::wox;
using proxy::device_manager::Device;
using proxy::hif_handle::HifHandle;

// The values double as benchmark arguments, hence int64_t; each benchmark casts state.range(0)
// back to this type.
enum Backend : int64_t { kPcie = 0, kUsb = 1 };

// One chip with its firmware behind a real backend.
struct Chip {
  // Fills either pcie or usb and leaves the other null. After that chip and io are used alike, so
  // the benchmarks need not know which backend they hold.
  explicit Chip(Backend backend) {
    if (backend == kPcie) {
      pcie = std::make_shared<emulator::EmulatedPcieDevice>();
      chip = pcie->chip;
      io = pcie->io;
    } else {
      usb = std::make_shared<emulator::EmulatedUsbSetup>();
      chip = usb->chip;
      io = usb->make_backend();
    }
    frame = std::make_unique<emulator::FirmwareFrame>(chip);
  }
  std::shared_ptr<emulator::EmulatedPcieDevice> pcie;
  std::shared_ptr<emulator::EmulatedUsbSetup> usb;
  std::shared_ptr<emulator::Zel2Chip> chip;
  std::shared_ptr<zeldevice::IZelIO> io;
  // Declared last and so destroyed first, while the chip and the backend it works beside are still
  // held here.
  std::unique_ptr<emulator::FirmwareFrame> frame;
};

// Guards the result maps, which the benchmarks fill and print_ratios reads.
std::mutex figures_mutex;
std::map<std::string, std::vector<double>> latencies_us;  // per benchmark name
// Uses the same names as latencies_us; BM_DeviceRoundTrip stores both entries together.
std::map<std::string, double> requests_per_s;

// Builds the name under which a result is stored and later looked up, so both sides must go
// through it. For example, kUsb with interrupts and 8 outstanding gives "usb interrupt, 8
// outstanding".
std::string key(Backend backend, bool interrupts, int64_t outstanding) {
  return std::string(backend == kPcie ? (interrupts ? "pcie msi" : "pcie polling")
                                      : (interrupts ? "usb interrupt" : "usb polling")) +
         ", " + std::to_string(outstanding) + " outstanding";
}

void quiet() {
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
}

// One request written and its answer read on the caller's thread.
void BM_RawRoundTrip(benchmark::State& state) {
  quiet();
  const auto backend = static_cast<Backend>(state.range(0));
  Chip c(backend);
  // There is no Device here to bring the backend up, so it is initialised by hand.
  if (c.io->init() != ZT_SUCCESS) {
    state.SkipWithError("backend did not initialise");
    return;
  }
  auto handle = c.io;
  zeldevice::hif_req_t req;
  req.type = zeldevice::INFER;
  zeldevice::hif_rsp_t rsp;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each request gets a new command id; the increment lies inside the timed span.
    ++req.cmd_id;
    if (zeldevice::hif_write_req(&handle, zeldevice::MCP0_INF_QID, req, std::chrono::seconds(1)) != ZT_SUCCESS) {
      state.SkipWithError("raw round trip failed");
      break;
    }
    // The chip's answer takes its time: the read looks until it is in (bounded).
    zt_status_code read = ZT_HIF_POP_FAILED;
    // Only ZT_HIF_POP_FAILED keeps the loop looking; success or another error ends it at once. If
    // the bound runs out, the status is still ZT_HIF_POP_FAILED and the check below reports a
    // failure.
    for (int looks = 0; looks < 1000000 && read == ZT_HIF_POP_FAILED; ++looks) {
      read = zeldevice::hif_read_rsp(&handle, zeldevice::MCP0_INF_QID, rsp);
    }
    if (read != ZT_SUCCESS) {
      state.SkipWithError("raw round trip failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::lock_guard<std::mutex> lock(figures_mutex);
  const std::string name = std::string(backend == kPcie ? "pcie" : "usb") + " raw";
  // Assignment, not appending: the library may call this function several times while it settles
  // the iteration count, and the samples of the last call are the ones kept.
  latencies_us[name] = samples;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->Arg(kPcie)->Arg(kUsb)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Batches of `outstanding` requests pushed, then waited for in order.
void BM_DeviceRoundTrip(benchmark::State& state) {
  quiet();
  const auto backend = static_cast<Backend>(state.range(0));
  const bool interrupts = state.range(1) != 0;
  const int64_t outstanding = state.range(2);
  Chip c(backend);
  auto device = std::make_shared<Device>("Device_0", 0, c.io, false, interrupts, 0);
  // The mode is checked as well as the start-up: a device running in the other mode would have its
  // figures filed under the wrong name.
  if (device->init() != ZT_SUCCESS || device->run() != ZT_SUCCESS || device->uses_interrupts() != interrupts) {
    state.SkipWithError("device did not come up in the mode");
    device->exit();
    return;
  }
  std::vector<double> samples;
  std::vector<std::shared_ptr<HifHandle>> handles(static_cast<size_t>(outstanding));
  std::vector<std::chrono::steady_clock::time_point> pushed(handles.size());
  int64_t completed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < handles.size(); ++i) {
      auto req = std::make_shared<zeldevice::hif_req_t>();
      req->type = zeldevice::INFER;
      handles[i] = std::make_shared<HifHandle>(zeldevice::MCP0_INF_QID, req);
      // Taken before the push, so the cost of the push is part of the latency.
      pushed[i] = std::chrono::steady_clock::now();
      if (device->push_hif_req_async(handles[i]) != ZT_SUCCESS) state.SkipWithError("push failed");
    }
    // Waiting goes in push order. A request that completes while an earlier one is still awaited
    // gets its sample only when its turn comes, so with 8 or 64 outstanding a sample can be longer
    // than the request's own round trip.
    for (size_t i = 0; i < handles.size(); ++i) {
      if (device->wait_for_hif_resp(handles[i], 10'000'000) != ZT_SUCCESS) {
        state.SkipWithError("no answer");
        break;
      }
      samples.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - pushed[i]).count());
      ++completed;
    }
  }
  // Read before exit(), so that shutting the device down does not lower the request rate.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  device->exit();
  std::lock_guard<std::mutex> lock(figures_mutex);
  const std::string name = key(backend, interrupts, outstanding);
  latencies_us[name] = samples;
  // Throughput over the whole loop, pushes included: 32000 completed in 0.5 s give 64000 per
  // second.
  requests_per_s[name] = seconds > 0 ? completed / seconds : 0;
  state.SetItemsProcessed(completed);
}
// Two backends, two modes and three depths make 12 runs, the same combinations that print_ratios
// looks up.
BENCHMARK(BM_DeviceRoundTrip)
    ->ArgsProduct({{kPcie, kUsb}, {0, 1}, {1, 8, 64}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.5);

std::map<std::string, double> idle_core_percent;

// User plus system time of all threads in the process, so the emulated chip's threads count along
// with the device's. 1 s and 250000 us become 1.25.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A device that runs with nothing to do: the process's CPU time over a few
// seconds, as a share of one core.
void BM_Idle(benchmark::State& state) {
  quiet();
  const auto backend = static_cast<Backend>(state.range(0));
  const bool interrupts = state.range(1) != 0;
  Chip c(backend);
  auto device = std::make_shared<Device>("Device_0", 0, c.io, false, interrupts, 0);
  if (device->init() != ZT_SUCCESS || device->run() != ZT_SUCCESS) {
    state.SkipWithError("device did not come up");
    device->exit();
    return;
  }
  double share = 0;
  for (auto _ : state) {
    const double cpu = cpu_seconds();
    const auto wall = std::chrono::steady_clock::now();
    // The sleeping thread uses next to no CPU, so what is measured comes from the other threads of
    // the process.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    // 0.06 s of CPU over 3 s gives 2 percent; several busy threads together can exceed 100.
    share = 100.0 * (cpu_seconds() - cpu) / elapsed;
  }
  device->exit();
  std::lock_guard<std::mutex> lock(figures_mutex);
  idle_core_percent[std::string(backend == kPcie ? "pcie" : "usb") + (interrupts ? " interrupts" : " polling")] =
      share;
}
// One iteration is fixed because each one sleeps for 3 s; the library would otherwise choose the
// count itself.
BENCHMARK(BM_Idle)->ArgsProduct({{kPcie, kUsb}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes a copy, so sorting leaves the stored samples in their order. The index is rounded down
// without interpolation: with 100 samples, p 0.5 gives 49.5 and picks index 49, and p 0.99 gives
// 98.01 and picks index 98. An empty set yields 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Keeps no runs of its own: the figures come from the maps above, because the library's averages
// hold no percentiles.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void print_ratios() const {
    std::lock_guard<std::mutex> lock(figures_mutex);
    std::printf("\nHost-interface round trip, push to completion (us), against the raw round trip of the same run\n");
    for (Backend backend : {kPcie, kUsb}) {
      const auto raw = latencies_us.find(std::string(backend == kPcie ? "pcie" : "usb") + " raw");
      // Without a raw result there is nothing to compare with, so the backend's device rows are
      // left out too, for instance when a filter skipped the raw benchmark.
      if (raw == latencies_us.end() || raw->second.empty()) continue;
      const double raw_p50 = percentile(raw->second, 0.5);
      // Requests go one at a time here, so the rate is the inverse of the median: 20 us gives
      // 50000 per second.
      std::printf("  %s raw: p50 %.1f p99 %.1f, %.0f requests/s on one thread\n", backend == kPcie ? "pcie" : "usb",
                  raw_p50, percentile(raw->second, 0.99), raw_p50 > 0 ? 1e6 / raw_p50 : 0.0);
      for (bool interrupts : {false, true}) {
        for (int64_t outstanding : {1, 8, 64}) {
          const auto name = key(backend, interrupts, outstanding);
          const auto it = latencies_us.find(name);
          if (it == latencies_us.end() || it->second.empty()) continue;
          const double p50 = percentile(it->second, 0.5);
          // The at() lookup finds its entry because the rate is stored together with the latencies
          // under the same name.
          std::printf("  %-34s p50 %8.1f p99 %8.1f  %8.0f requests/s  p50 %.2fx raw\n", name.c_str(), p50,
                      percentile(it->second, 0.99), requests_per_s.at(name), raw_p50 > 0 ? p50 / raw_p50 : 0.0);
        }
      }
    }
    std::printf("\nAn idle device, CPU time of the whole process as a share of one core\n");
    for (const auto& [name, share] : idle_core_percent) std::printf("  %-20s %.2f%%\n", name.c_str(), share);
  }
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
