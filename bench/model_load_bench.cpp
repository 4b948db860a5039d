// One model's placement on an emulated chip behind the real PCIe backend: the
// load sub-flow on the device's own task (sections written, optionally read
// back, buffer sets, context, MODEL_LOAD), with the model given as a payload
// and as a mapped file, beside the backend's raw write (and read-back) of the
// same bytes in the same run. A mapped model's sections are written straight
// from the mapping: nothing of them is copied on the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "FirmwareFrame.hpp"
#include "ModelFileIo.hpp"
#include "ModelFirmware.hpp"
#include "RatioBenchMain.hpp"
#include "Zel2ModelFile.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/ModelUnload.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model/Zel2ModelParser.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace {

using namespace tvx::wox;
namespace mf = zel::testing::model_files;

constexpr uint64_t kWeights = 128ull << 20;
constexpr uint32_t kCrc = 0xBE7C0001;

struct Rig {
  Rig() {
    logger::LoggerFactory::get_instance()->set_global_level("warn");
    firmware.install(frame);
    device = std::make_shared<proxy::device_manager::Device>("Device_0", 0, emulated.io, false, false, 0);
    conf_mgmnt::proxy::Proxy config;
    config.vpu_boot_en = false;  // no VPU image in this rig
    device->set_configuration(config);
    device->init();
    device->run();
    auto m = mf::emulated_model({4096, 1000, 1, 1}, kCrc);
    m.sections[mf::kWeightsBin] = std::vector<uint8_t>(kWeights);
    auto& w = *m.sections[mf::kWeightsBin];
    for (size_t i = 0; i < w.size(); i += 4096) w[i] = static_cast<uint8_t>(i >> 12);
    bytes = std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(m));
    file = std::filesystem::temp_directory_path() / "model_load_bench.ztm";
    mf::write_model_file(file, *bytes);
    raw = std::vector<uint8_t>(bytes->size(), 0x5A);
  }
  ~Rig() { std::filesystem::remove(file); }

  emulator::EmulatedPcieDevice emulated;
  emulator::ModelFirmware firmware{*emulated.chip};
  emulator::FirmwareFrame frame{emulated.chip};
  std::shared_ptr<proxy::device_manager::Device> device;
  std::shared_ptr<std::vector<uint8_t>> bytes;
  std::filesystem::path file;
  std::vector<uint8_t> raw;
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

std::shared_ptr<proxy::model::IModel> parse(bool by_path) {
  proxy::model::Zel2ModelParser parser("Zel2ModelParser");
  auto& r = rig();
  if (!by_path) return *parser.parse_model(r.bytes);
  auto mapped = utils::MemoryMappedFile::map_at(r.file, -1, utils::MemoryMappedFile::READ,
                                                utils::MemoryMappedFile::SHARED, 0);
  return *parser.parse_mapped_model(mapped);
}

uint64_t section_bytes(const std::shared_ptr<proxy::model::IModel>& model) {
  uint64_t n = 0;
  for (const auto& bin : *model->get_model_bins()) n += bin->get_bin_meta()->size;
  return n;
}

// What an unload gives back, so that every iteration places the model anew.
void unplace(const std::shared_ptr<proxy::model::IModel>& model) {
  auto& d = *rig().device;
  rig().emulated.chip->clear_log();  // the access log must not grow without bound
  const auto binding = d.get_model_device_bind_by_id(kCrc);
  if (!binding) return;
  proxy::flows::send_model_unload(d, model, (*binding)->get_cp_idx());
  d.remove_from_model_device_bind_map(kCrc);
  const auto manager = d.get_tensor_manager();
  manager->deallocate_ios_buffers(model);
  for (const auto& t : *(*binding)->get_bin_tensors()) manager->deallocate_tensor(t);
  d.free_cp_idx((*binding)->get_cp_idx());
}

void BM_Load(benchmark::State& state) {
  const bool by_path = state.range(0) != 0;
  proxy::flows::ModelLoadSettings settings;
  settings.check_model_integrity = state.range(1) != 0;
  auto& r = rig();
  const auto model = parse(by_path);
  uint64_t id = 1;
  for (auto _ : state) {
    auto sub = std::make_shared<proxy::flows::ModelLoadSubFlow>("ModelLoadSubFlow_" + std::to_string(id), nullptr,
                                                                nullptr, nullptr, nullptr, id, r.device, model,
                                                                nullptr, settings);
    ++id;
    sub->init();
    sub->run();
    if (sub->wait_for_result().status != 0) state.SkipWithError("load failed");
    state.PauseTiming();
    unplace(model);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * section_bytes(model)));
  state.SetLabel(std::string(by_path ? "path" : "payload") + (settings.check_model_integrity ? "+check" : ""));
}
BENCHMARK(BM_Load)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The backend alone: the same number of bytes written, and read back.
void BM_Raw(benchmark::State& state) {
  const bool read_back = state.range(0) != 0;
  auto& r = rig();
  const uint64_t n = section_bytes(parse(false));
  std::vector<uint8_t> back(n);
  for (auto _ : state) {
    if (r.emulated.io->buf_write(0x100000000ull, r.raw.data(), n, nullptr) != 0) state.SkipWithError("write failed");
    if (read_back && r.emulated.io->buf_read(0x100000000ull, back.data(), n, nullptr) != 0)
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(read_back ? "write+read" : "write");
}
BENCHMARK(BM_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations != 0) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto at = [&](const std::string& name) {
      const auto it = ms_.find(name);
      return it == ms_.end() ? 0.0 : it->second;
    };
    const double write = at("BM_Raw/0/real_time");
    const double both = at("BM_Raw/1/real_time");
    std::printf("\nmodel load over the raw transfer of the same bytes (ms, same run; goal 1.25 or less)\n");
    std::printf("  %-16s %10s %10s %8s\n", "load", "load ms", "raw ms", "ratio");
    const struct {
      const char* label;
      const char* name;
      double raw;
    } rows[] = {{"payload", "BM_Load/0/0/real_time", write},
                {"path", "BM_Load/1/0/real_time", write},
                {"payload+check", "BM_Load/0/1/real_time", both},
                {"path+check", "BM_Load/1/1/real_time", both}};
    for (const auto& row : rows) {
      const double load = at(row.name);
      if (load <= 0 || row.raw <= 0) continue;
      std::printf("  %-16s %10.2f %10.2f %8.3f\n", row.label, load, row.raw, load / row.raw);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
