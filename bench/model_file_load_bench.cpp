// zt_model_load_from_file end to end: libzelclient on the Unix socket of
// tensorgate_emulated in its own process (one emulated chip, read-back check
// off), beside the raw roads in this process with an emulated chip behind
// the real PCIe backend, as the daemon's runs: the file read in the load's
// write pieces while another thread writes each to the chip as soon as it
// is in (the strongest raw road doing the load's work: the goal is read
// against it), the device write of the same bytes alone, and for scale the
// whole read before the write.
//
// Two loads are timed: "by path" (what zt_model_load_from_file does on the
// Unix socket: the daemon opens the file as this user and reads it) and
// "bytes" (the road it took before: the file read here and its bytes sent,
// load_model_file and zt_model_load_from_blob_with_options). Phases take
// turns (each takes every place in the order over the repetitions); every
// row prints min / median / max of the ratios taken per repetition beside
// the median times. Each load is unloaded before the next, so every one
// places the model anew.
//
//   model_file_load_bench [path to tensorgate_emulated] [repetitions] [MiB of weights]
// (defaults: $TENSORGATE_EMULATED_BINARY or the build tree's, 7, 128)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "LoadBenchSetup.hpp"
#include "EmulatedPcieDevice.hpp"
#include "ModelFileIo.hpp"
#include "RatioRows.hpp"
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
  return ms_since(start);
}

// The file read into a buffer of this process that is in memory already
// (allocated and touched once, outside the timing) one write piece at a
// time by one thread while another writes each piece to the chip as soon as
// it is in: the strongest raw road doing a load by path's work. With
// `overlap` false, the whole read first and the write after (for scale).
double raw_read_and_write(tvx::wox::emulator::EmulatedPcieDevice& device, const std::string& file,
                          std::vector<uint8_t>& into, bool overlap) {
  namespace dm = tvx::wox::proxy::device_manager;
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  // What has been read, shared by the two threads for this call only.
  std::mutex mutex;
  std::condition_variable arrived;
  uint64_t in = 0;
  bool failed = false;
  bool write_failed = false;
  auto write_all = [&] {
    for (uint64_t at = 0; at < into.size(); at += dm::kSectionWritePiece) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return failed || in > at; });
        if (failed) return;
      }
      const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, into.size() - at);
      if (device.io->buf_write(kRawAddress + at, into.data() + at, n, nullptr) != 0) write_failed = true;
    }
  };
  std::thread writer;
  if (overlap) writer = std::thread(write_all);
  for (uint64_t at = 0; !failed && at < into.size();) {
    const uint64_t piece_end = std::min<uint64_t>(at + dm::kSectionWritePiece, into.size());
    while (at < piece_end) {
      const ssize_t n = ::pread(fd, into.data() + at, piece_end - at, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    std::lock_guard<std::mutex> lock(mutex);
    failed = at < piece_end;
    in = at;
    arrived.notify_one();
  }
  ::close(fd);
  if (overlap) {
    writer.join();
  } else if (!failed) {
    write_all();
  }
  if (failed) throw std::runtime_error("cannot read " + file);
  if (write_failed) throw std::runtime_error("raw write failed");
  return ms_since(start);
}

// The file mapped (the kernel asked to read it ahead, which overlaps the
// file's reading with the writes) and each write piece written to the chip
// straight from the mapping: no copy on the host, the strongest raw road
// doing a load by path's work.
double raw_mapped_write(tvx::wox::emulator::EmulatedPcieDevice& device, const std::string& file, size_t size) {
  namespace dm = tvx::wox::proxy::device_manager;
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map " + file);
  ::madvise(map, size, MADV_SEQUENTIAL | MADV_WILLNEED);
  const auto* bytes = static_cast<const uint8_t*>(map);
  bool failed = false;
  for (uint64_t at = 0; !failed && at < size; at += dm::kSectionWritePiece) {
    const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, size - at);
    failed = device.io->buf_write(kRawAddress + at, bytes + at, n, nullptr) != 0;
  }
  ::munmap(map, size);
  if (failed) throw std::runtime_error("raw write failed");
  return ms_since(start);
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
    // Its fake sysfs folder, removed by its reaper when the bench ends otherwise.
    const bench_leftovers::Dir sysfs_dir(device.sysfs.root());
    // As the daemon's chips run: no bus-access log.
    device.chip->set_logging(false);
    if (device.io->init() != 0) throw std::runtime_error("emulated device did not start");
    ClientSession client(daemon.socket_path(), 1);
    std::vector<uint8_t> read_buffer(bytes.size(), 1);
    // Warm-up: the file's pages, device memory on both sides.
    raw_once(device, bytes);
    raw_read_and_write(device, file, read_buffer, true);
    raw_mapped_write(device, file, bytes.size());
    load_by_path(client, file);
    load_by_bytes(client, file);

    ratio_rows::Table table;
    for (int rep = 0; rep < reps; ++rep) {
      double path = 0, sent = 0, device_only = 0, pipelined = 0, serial = 0, mapped = 0;
      const std::vector<std::function<void()>> phases{
          [&] { mapped = raw_mapped_write(device, file, bytes.size()); },
          [&] { path = load_by_path(client, file); },
          [&] { sent = load_by_bytes(client, file); },
          [&] { device_only = raw_once(device, bytes); },
          [&] { pipelined = raw_read_and_write(device, file, read_buffer, true); },
          [&] { serial = raw_read_and_write(device, file, read_buffer, false); }};
      // Each phase takes every place in the order in turn.
      for (size_t k = 0; k < phases.size(); ++k) phases[(static_cast<size_t>(rep) + k) % phases.size()]();
      table.add("by path over mapped file -> device write", "ms", "<= 1.25 (the goal's row)", {path, mapped});
      table.add("by path over file read || device write", "ms", "(for scale)", {path, pipelined});
      table.add("by path over the device write alone", "ms", "(the device's own)", {path, device_only});
      table.add("bytes (before) over mapped -> device write", "ms", "<= 1.25", {sent, mapped});
      table.add("bytes (before) over the device write alone", "ms", "(the device's own)", {sent, device_only});
      table.add("read || write over mapped -> device write", "ms", "(for scale)", {pipelined, mapped});
      table.add("raw read then write over read || write", "ms", "(for scale)", {serial, pipelined});
      table.add("bytes over by path", "ms", "", {sent, path});
    }
    std::printf("zt_model_load_from_file on the Unix socket (\"by path\") and the road it took before (the\n"
                "file read here, its bytes sent) over the raw roads in this process: the file mapped and each\n"
                "write piece (%llu KiB) written to an emulated chip from the mapping (the strongest raw road\n"
                "doing the load's work, which the goal is read against), the file read a piece at a time while\n"
                "another thread writes each piece as it comes, and the device write alone. %.1f MiB file, %d repetitions, phases taking turns; ratio = ours /\n"
                "raw per repetition\nload average before %s, after %s\n\n",
                static_cast<unsigned long long>(tvx::wox::proxy::device_manager::kSectionWritePiece >> 10),
                static_cast<double>(bytes.size()) / (1 << 20), reps, load_before.c_str(), loadavg().c_str());
    table.print();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_file_load_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
