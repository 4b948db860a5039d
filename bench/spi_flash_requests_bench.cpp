// 1 MiB written and read back through the flash requests on the runner, over
// the PCIe backend (register window, no DMA, as the flash tool runs it) and
// the USB backend, against the emulated chip's flash; beside the same 1 MiB
// moved with bare Zel2Device buffer transfers in the same run. The ratios
// are printed at the end.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "Zel2Device.hpp"
#include "chip/SlpXspi.hpp"
#include "requests/SpiZelRequests.hpp"
#include "runner/DeviceRunner.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::runner::DeviceRunner;
using tvx::wox::runner::SpiZelReadRequest;
using tvx::wox::runner::SpiZelWritePartialRequest;
using tvx::wox::zeldevice::IZelIO;
using tvx::wox::zeldevice::zel2device::Zel2Device;

constexpr uint32_t SLOT_OFFSET = 0x10000;
constexpr uint32_t WORDS = 0x40000;  // 1 MiB

const std::vector<uint32_t>& image() {
  static const std::vector<uint32_t> words = [] {
    std::vector<uint32_t> w(WORDS);
    for (uint32_t i = 0; i < WORDS; ++i) w[i] = i * 2654435761u;
    return w;
  }();
  return words;
}

// One chip behind one backend, its flash window mapped and in direct mode.
struct Setup {
  explicit Setup(bool usb) {
    if (usb) {
      usb_ = std::make_unique<EmulatedUsbSetup>();
      io = usb_->make_backend();
      chip = usb_->chip;
    } else {
      PcieBackendOptions options;
      options.dma = false;
      pcie_ = std::make_unique<EmulatedPcieDevice>(tvx::wox::testing_support::FakePciFunction{}, options);
      io = pcie_->backend;
      chip = pcie_->chip;
    }
    ok = io->init() == ZT_SUCCESS && slp_xspi_get_boot_status(&io) == 0;
    slp_xspi_remap(&io);
    chip->set_logging(false);
    device = std::make_shared<Zel2Device>(io);
  }
  std::unique_ptr<EmulatedUsbSetup> usb_;
  std::unique_ptr<EmulatedPcieDevice> pcie_;
  std::shared_ptr<IZelIO> io;
  std::shared_ptr<Zel2Chip> chip;
  std::shared_ptr<Zel2Device> device;
  bool ok = false;
};

void bare(benchmark::State& state) {
  Setup s(state.range(0) != 0);
  if (!s.ok) return state.SkipWithError("backend did not come up");
  std::vector<uint32_t> back(WORDS);
  const uint32_t address = SLP_XSPI_FLASH_BASE + SLOT_OFFSET;
  for (auto _ : state) {
    s.device->buf_write(address, reinterpret_cast<const uint8_t*>(image().data()), WORDS * 4, {});
    s.device->buf_read(address, reinterpret_cast<uint8_t*>(back.data()), WORDS * 4, {});
    benchmark::DoNotOptimize(back.data());
  }
  if (back != image()) state.SkipWithError("read back differs");
}

void requests(benchmark::State& state) {
  Setup s(state.range(0) != 0);
  if (!s.ok) return state.SkipWithError("backend did not come up");
  auto runner = std::make_shared<DeviceRunner>("runner", 5);
  runner->init();
  runner->run();
  bool verified = true;
  for (auto _ : state) {
    // Written again over itself: programming the same bits leaves them as they are.
    auto write = SpiZelWritePartialRequest::create(1, s.device, SLOT_OFFSET, image(), 0);
    runner->submit(1, write);
    runner->wait_for_queue_completion(1);
    auto read = SpiZelReadRequest::create(2, s.device, SLOT_OFFSET, WORDS * 4);
    runner->submit(1, read);
    runner->wait_for_queue_completion(1);
    verified &= write->get_response().get_status() == 0 && read->get_data() == image();
  }
  runner->stop();
  if (!verified) state.SkipWithError("a request did not verify");
}

void BM_BareTransfers(benchmark::State& state) { bare(state); }
void BM_FlashRequests(benchmark::State& state) { requests(state); }
// Argument: 0 PCIe, 1 USB.
BENCHMARK(BM_BareTransfers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashRequests)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\n1 MiB written, verified and read back through the requests, against bare buffer transfers\n");
    for (const auto& [arg, name] : {std::pair{"0", "PCIe"}, std::pair{"1", "USB"}}) {
      const auto raw = ms_.find(std::string("BM_BareTransfers/") + arg + "/real_time");
      const auto req = ms_.find(std::string("BM_FlashRequests/") + arg + "/real_time");
      if (raw == ms_.end() || req == ms_.end() || raw->second <= 0) continue;
      // The requests read the region twice (read-back and the read request): about 1.5x by bytes moved.
      std::printf("  %s: requests %.2f ms, bare %.2f ms, %.2fx\n", name, req->second, raw->second,
                  req->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
