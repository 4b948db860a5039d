// One model's placement on an emulated chip behind the real PCIe backend: the
// load sub-flow on the device's own task (sections written, optionally read
// back, buffer sets, context, MODEL_LOAD), with the model given as a payload
// and as a mapped file, beside the backend's raw transfer of the same bytes.
// A mapped model's sections are written straight from the mapping. The
// daemon's own road for a load by path reads the file into its memory first
// (the peer may shrink a mapped file under it): the "read in" rows, and the
// read itself on the last line.
//
// The raw phase does what the load must do with the sections and nothing
// else: the same bytes from the same host memory to the same device
// addresses in the same write pieces, and with the check on, read back in the
// same read pieces into one reused buffer and compared. Raw and load phases
// alternate (raw, load, raw, load ... raw), each ratio is the load over the
// mean of the raw phases just before and just after it, and every row prints
// min / median / max of the ratios beside the median times: the ratio is the
// host's own overhead on the load path.
//
//   model_load_bench [repetitions] [MiB of weights]   (default: 9, 128)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "FirmwareFrame.hpp"
#include "ModelFileIo.hpp"
#include "ModelFirmware.hpp"
#include "Zel2ModelFile.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/SectionPieces.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/ModelUnload.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model/Zel2ModelParser.hpp"
#include "tensor_manager/ITensor.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace {

using namespace tvx::wox;
namespace mf = zel::testing::model_files;
namespace dm = proxy::device_manager;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCrc = 0xBE7C0001;

struct Rig {
  explicit Rig(uint64_t weights) {
    logger::LoggerFactory::get_instance()->set_global_level("warn");
    firmware.install(frame);
    device = std::make_shared<dm::Device>("Device_0", 0, emulated.io, false, false, 0);
    conf_mgmnt::proxy::Proxy config;
    config.vpu_boot_en = false;  // no VPU image in this rig
    device->set_configuration(config);
    device->init();
    device->run();
    auto m = mf::emulated_model({4096, 1000, 1, 1}, kCrc);
    m.sections[mf::kWeightsBin] = std::vector<uint8_t>(weights);
    auto& w = *m.sections[mf::kWeightsBin];
    for (size_t i = 0; i < w.size(); i += 4096) w[i] = static_cast<uint8_t>(i >> 12);
    bytes = std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(m));
    file = std::filesystem::temp_directory_path() / ("model_load_bench_" + std::to_string(::getpid()) + ".ztm");
    mf::write_model_file(file, *bytes);
  }
  ~Rig() { std::filesystem::remove(file); }

  emulator::EmulatedPcieDevice emulated;
  emulator::ModelFirmware firmware{*emulated.chip};
  emulator::FirmwareFrame frame{emulated.chip};
  std::shared_ptr<dm::Device> device;
  std::shared_ptr<std::vector<uint8_t>> bytes;
  std::filesystem::path file;
};

std::shared_ptr<proxy::model::IModel> parse(Rig& r, bool by_path) {
  proxy::model::Zel2ModelParser parser("Zel2ModelParser");
  if (!by_path) return *parser.parse_model(r.bytes);
  auto mapped = utils::MemoryMappedFile::map_at(r.file, -1, utils::MemoryMappedFile::READ,
                                                utils::MemoryMappedFile::SHARED, 0);
  return *parser.parse_mapped_model(mapped);
}

// As the daemon reads a file that a load by path names: once, through the
// descriptor, into memory of its own. The time of that read, in `read_ms`.
std::shared_ptr<proxy::model::IModel> parse_copied(Rig& r, double& read_ms) {
  proxy::model::Zel2ModelParser parser("Zel2ModelParser");
  const int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the model file");
  const auto start = std::chrono::steady_clock::now();
  auto copy = utils::MemoryMappedFile::copy_from_fd(fd, static_cast<int64_t>(std::filesystem::file_size(r.file)));
  read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!copy) throw std::runtime_error("cannot read the model file");
  return *parser.parse_mapped_model(copy);
}

// One section as the load moves it: host bytes and the device address of its tensor.
struct Section {
  const uint8_t* data;
  uint64_t size;
  uint64_t addr;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What an unload gives back, so that every load places the model anew.
void unplace(Rig& r, const std::shared_ptr<proxy::model::IModel>& model) {
  auto& d = *r.device;
  r.emulated.chip->clear_log();  // the access log must not grow without bound
  const auto binding = d.get_model_device_bind_by_id(kCrc);
  if (!binding) return;
  proxy::flows::send_model_unload(d, model, (*binding)->get_cp_idx());
  d.remove_from_model_device_bind_map(kCrc);
  const auto manager = d.get_tensor_manager();
  manager->deallocate_ios_buffers(model);
  for (const auto& t : *(*binding)->get_bin_tensors()) manager->deallocate_tensor(t);
  d.free_cp_idx((*binding)->get_cp_idx());
}

// One load through the sub-flow on the device's task; the sections it placed
// when `placed` is given.
double load_once(Rig& r, const std::shared_ptr<proxy::model::IModel>& model, bool check, uint64_t id,
                 std::vector<Section>* placed = nullptr) {
  proxy::flows::ModelLoadSettings settings;
  settings.check_model_integrity = check;
  auto sub = std::make_shared<proxy::flows::ModelLoadSubFlow>("ModelLoadSubFlow_" + std::to_string(id), nullptr,
                                                              nullptr, nullptr, nullptr, id, r.device, model, nullptr,
                                                              settings);
  const auto start = Clock::now();
  sub->init();
  sub->run();
  const auto status = sub->wait_for_result().status;
  const double ms = ms_since(start);
  if (status != 0) throw std::runtime_error("load failed: status " + std::to_string(status));
  if (placed != nullptr) {
    placed->clear();
    const auto binding = r.device->get_model_device_bind_by_id(kCrc);
    const auto& tensors = *(*binding)->get_bin_tensors();
    const auto bins = model->get_model_bins();
    for (size_t n = 0; n < bins->size(); ++n) {
      const auto meta = (*bins)[n]->get_bin_meta();
      if (meta->size != 0) placed->push_back({meta->data, meta->size, tensors[n]->get_address()});
    }
  }
  unplace(r, model);
  return ms;
}

// The backend alone doing the load's work on the sections.
double raw_once(Rig& r, const std::vector<Section>& sections, bool check, std::vector<uint8_t>& back) {
  auto& io = *r.emulated.io;
  const auto start = Clock::now();
  for (const auto& s : sections) {
    for (uint64_t at = 0; at < s.size; at += dm::kSectionWritePiece) {
      const uint64_t n = std::min(dm::kSectionWritePiece, s.size - at);
      if (io.buf_write(s.addr + at, s.data + at, n, nullptr) != 0) throw std::runtime_error("raw write failed");
    }
  }
  if (check) {
    for (const auto& s : sections) {
      for (uint64_t at = 0; at < s.size; at += dm::kReadBackPiece) {
        const uint64_t n = std::min(dm::kReadBackPiece, s.size - at);
        if (io.buf_read(s.addr + at, back.data(), n, nullptr) != 0) throw std::runtime_error("raw read failed");
        if (std::memcmp(back.data(), s.data + at, n) != 0) throw std::runtime_error("raw read-back differs");
      }
    }
  }
  return ms_since(start);
}

struct Row {
  const char* label;
  bool by_path;
  bool check;
  std::shared_ptr<proxy::model::IModel> model;
  std::vector<Section> sections;
  std::vector<double> raw, load, ratio;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const uint64_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 128;
  try {
    const std::string load_before = loadavg();
    Rig r(mib << 20);
    std::vector<Row> rows;
    rows.push_back({"payload", false, false, parse(r, false), {}, {}, {}, {}});
    rows.push_back({"path", true, false, parse(r, true), {}, {}, {}, {}});
    rows.push_back({"payload+check", false, true, rows[0].model, {}, {}, {}, {}});
    rows.push_back({"path+check", true, true, rows[1].model, {}, {}, {}, {}});
    double read_ms = 0;
    rows.push_back({"path read in", true, false, parse_copied(r, read_ms), {}, {}, {}, {}});
    rows.push_back({"path read in+chk", true, true, rows.back().model, {}, {}, {}, {}});
    std::vector<uint8_t> back(dm::kReadBackPiece);
    uint64_t id = 1;
    uint64_t total = 0;
    // Warm-up: device pages, mapped pages and the raw buffer touched once.
    for (auto& row : rows) {
      load_once(r, row.model, row.check, id++, &row.sections);
      raw_once(r, row.sections, row.check, back);
    }
    for (const auto& s : rows[0].sections) total += s.size;
    for (int rep = 0; rep <= reps; ++rep) {
      for (auto& row : rows) {
        row.raw.push_back(raw_once(r, row.sections, row.check, back));
        if (rep == reps) continue;  // the closing raw phase
        row.load.push_back(load_once(r, row.model, row.check, id++));
      }
    }
    // Each load against the mean of the raw phases just before and just after it.
    for (auto& row : rows) {
      for (size_t i = 0; i < row.load.size(); ++i) row.ratio.push_back(2 * row.load[i] / (row.raw[i] + row.raw[i + 1]));
    }
    std::printf("model load over the raw transfer of the same sections (%.1f MiB in %zu sections, %d repetitions,\n"
                "raw and load alternating; write piece %llu KiB, read-back piece %llu KiB; goal: ratio 1.25 or less)\n"
                "load average before %s, after %s\n\n",
                static_cast<double>(total) / (1 << 20), rows[0].sections.size(), reps,
                static_cast<unsigned long long>(dm::kSectionWritePiece >> 10),
                static_cast<unsigned long long>(dm::kReadBackPiece >> 10), load_before.c_str(), loadavg().c_str());
    std::printf("%-16s %12s %12s %8s %8s %8s\n", "load", "raw ms", "load ms", "min", "median", "max");
    for (const auto& row : rows) {
      const auto [lo, hi] = std::minmax_element(row.ratio.begin(), row.ratio.end());
      std::printf("%-16s %12.2f %12.2f %8.3f %8.3f %8.3f\n", row.label, median(row.raw), median(row.load), *lo,
                  median(row.ratio), *hi);
    }
    // The daemon's road for a load by path reads the file in first.
    const double raw_ms = median(rows[4].raw);
    std::printf("\nreading the file in: %.2f ms; (read + load) / raw: %.3f\n", read_ms,
                raw_ms > 0 ? (read_ms + median(rows[4].load)) / raw_ms : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_load_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
