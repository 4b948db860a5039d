// zt_model_load_from_file end to end: libzelclient on the Unix socket of
// tensorgate_emulated in its own process (one emulated chip, read-back check
// off), beside the raw phase: the backend alone writing the same file's bytes
// to an emulated chip in this process, in the load's write pieces.
//
// Two roads are timed: "by path" (what zt_model_load_from_file does on the
// Unix socket: the daemon opens the file as this user and reads it) and
// "bytes" (the road it took before: the file read here and its bytes sent,
// load_model_file and zt_model_load_from_blob_with_options). A third row,
// for scale only, times the raw phase after a plain read of the file into a
// warm buffer: a load has the file to read, which the raw phase has not. Phases alternate (raw, path, raw, bytes, raw ...); each load's ratio is over the
// mean of the raw phases just before and just after it; every row prints
// min / median / max of the ratios beside the median times. Each load is
// unloaded before the next, so every one places the model anew.
//
//   model_file_load_bench [path to tensorgate_emulated] [repetitions] [MiB of weights]
// (defaults: $TENSORGATE_EMULATED_BINARY or the build tree's, 7, 128)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "LoadBenchSetup.hpp"
#include "EmulatedPcieDevice.hpp"
#include "ModelFileIo.hpp"
#include "Zel2ModelFile.hpp"
#include "device_manager/SectionPieces.hpp"
#include "zelclient.h"

namespace {

using emulated_daemon_bench::check;
using emulated_daemon_bench::ClientSession;
namespace mf = zel::testing::model_files;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCrc = 0xBE7C0059;
// Device memory that the raw phase writes; the chip's DDR.
constexpr uint64_t kRawAddress = 0x80000000;


double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

// The backend writing the bytes, as the load writes a section.
double raw_once(tvx::wox::emulator::EmulatedPcieDevice& device, const std::vector<uint8_t>& bytes) {
  namespace dm = tvx::wox::proxy::device_manager;
  const auto start = Clock::now();
  for (uint64_t at = 0; at < bytes.size(); at += dm::kSectionWritePiece) {
    const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, bytes.size() - at);
    if (device.io->buf_write(kRawAddress + at, bytes.data() + at, n, nullptr) != 0)
      throw std::runtime_error("raw write failed");
  }
  const double ms = ms_since(start);
  device.chip->clear_log();  // the access log must not grow without bound
  return ms;
}

// The raw phase after reading the file into a buffer of this process that
// is in memory already (allocated and touched once, outside the timing).
double raw_read_then_write(tvx::wox::emulator::EmulatedPcieDevice& device, const std::string& file,
                           std::vector<uint8_t>& into) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  for (size_t at = 0; at < into.size();) {
    const ssize_t n = ::pread(fd, into.data() + at, into.size() - at, static_cast<off_t>(at));
    if (n <= 0) throw std::runtime_error("cannot read " + file);
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  namespace dm = tvx::wox::proxy::device_manager;
  for (uint64_t at = 0; at < into.size(); at += dm::kSectionWritePiece) {
    const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, into.size() - at);
    if (device.io->buf_write(kRawAddress + at, into.data() + at, n, nullptr) != 0)
      throw std::runtime_error("raw write failed");
  }
  const double ms = ms_since(start);
  device.chip->clear_log();
  return ms;
}

double load_by_path(ClientSession& c, const std::string& file) {
  const auto start = Clock::now();
  check(zt_model_load_from_file(c.session, c.group, file.c_str(), "bench", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &c.model),
        "load by path");
  const double ms = ms_since(start);
  check(zt_model_unload(c.model), "unload");
  c.model = nullptr;
  return ms;
}

// The road zt_model_load_from_file took before: the file read here and sent.
double load_by_bytes(ClientSession& c, const std::string& file) {
  const auto start = Clock::now();
  uint8_t* data = nullptr;
  uint64_t size = 0;
  check(load_model_file(file.c_str(), &data, &size), "read");
  zt_model_options options{};
  options.name = "bench";
  options.priority = ZT_MODEL_PRIORITY_LEVEL_MEDIUM;
  options.load_flag1 = 1;
  options.model_type = ZT_MODEL_TYPE_ZEL2_CNN;
  zt_blob blob{data, 0, size, ZT_BLOB_TYPE_RAW_POINTER};
  const zt_status_code status = zt_model_load_from_blob_with_options(c.session, c.group, &blob, &c.model, &options);
  const double ms = ms_since(start);
  if (status != ZT_SUCCESS) std::free(data);
  check(status, "load by bytes");
  check(zt_model_unload(c.model), "unload");  // frees the bytes with the record
  c.model = nullptr;
  return ms;
}

struct Row {
  const char* label;
  std::function<double(ClientSession&, const std::string&)> load;
  bool goal;  // a road the goal is for; otherwise a row for scale
  std::vector<double> raw, ms, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const uint64_t mib = argc > 3 ? std::max(1, std::atoi(argv[3])) : 128;
  try {
    const std::string load_before = loadavg();
    emulated_daemon_bench::BenchDir dir("model_file_load_bench");
    tgtest::DaemonProcess daemon(emulated_daemon_bench::find_daemon(std::min(argc, 2), argv), dir.path, "WARNING");
    load_bench::start_daemon(daemon);

    const std::vector<uint8_t> bytes = load_bench::large_model_bytes(mib, kCrc);
    const std::string file = (dir.path / "model.ztm").string();
    mf::write_model_file(file, bytes);

    tvx::wox::emulator::EmulatedPcieDevice device;
    if (device.io->init() != 0) throw std::runtime_error("emulated device did not start");
    ClientSession client(daemon.socket_path(), 1);
    std::vector<uint8_t> read_buffer(bytes.size(), 1);
    std::vector<Row> rows{
        {"by path", load_by_path, true, {}, {}, {}},
        {"bytes (before)", load_by_bytes, true, {}, {}, {}},
        {"raw read+write",
         [&](ClientSession&, const std::string& f) { return raw_read_then_write(device, f, read_buffer); }, false,
         {}, {}, {}}};
    // Warm-up: the file's pages, device memory on both sides.
    raw_once(device, bytes);
    for (auto& row : rows) row.load(client, file);

    std::vector<double> raws{raw_once(device, bytes)};
    std::vector<std::pair<size_t, double>> loads;  // row, ms; raws[i] and raws[i + 1] around load i
    for (int rep = 0; rep < reps; ++rep) {
      for (size_t r = 0; r < rows.size(); ++r) {
        loads.emplace_back(r, rows[r].load(client, file));
        raws.push_back(raw_once(device, bytes));
      }
    }
    for (size_t i = 0; i < loads.size(); ++i) {
      auto& row = rows[loads[i].first];
      const double raw = (raws[i] + raws[i + 1]) / 2;
      row.raw.push_back(raw);
      row.ms.push_back(loads[i].second);
      row.ratio.push_back(loads[i].second / raw);
    }
    std::printf("zt_model_load_from_file on the Unix socket over the raw device write of the same bytes\n"
                "(%.1f MiB file, %d repetitions, raw and loads alternating; write piece %llu KiB;\n"
                "goal: ratio 1.25 or less)\nload average before %s, after %s\n\n",
                static_cast<double>(bytes.size()) / (1 << 20), reps,
                static_cast<unsigned long long>(tvx::wox::proxy::device_manager::kSectionWritePiece >> 10),
                load_before.c_str(), loadavg().c_str());
    std::printf("%-16s %10s %10s %8s %8s %8s %6s\n", "road", "raw ms", "load ms", "min", "median", "max", "goal");
    for (const auto& row : rows) {
      const auto [lo, hi] = std::minmax_element(row.ratio.begin(), row.ratio.end());
      std::printf("%-16s %10.2f %10.2f %8.3f %8.3f %8.3f %6s\n", row.label, median(row.raw), median(row.ms), *lo,
                  median(row.ratio), *hi, row.goal ? "1.25" : "-");
    }
    std::printf("\nbytes over by path (median): %.2f\n", median(rows[1].ms) / median(rows[0].ms));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_file_load_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
