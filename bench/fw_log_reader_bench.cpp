// The firmware log reader on the emulated ring: decoded lines per second
// against the raw path measured in the same run (the same 64-byte reads of
// the backend, nothing decoded or written), and the processor time that an
// idle reader spends polling per second of wall time.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "EmulatedZelIO.hpp"
#include "FwLogWriter.hpp"
#include "Leftovers.hpp"
#include "fw_log/FwLogReadRequest.hpp"

namespace {

namespace emu = tvx::wox::emulator;
namespace fs = std::filesystem;
using tvx::wox::runner::FwLogReadRequest;

// The writer's ring and the raw loop both start at this address, so the reader and its baseline go
// over the same memory.
constexpr uint32_t kRing = emu::FwLogWriter::kDdrBase;
// Message k is read at offset 64 * k, so one raw pass covers 16384 * 64 bytes, which is 1 MiB.
constexpr uint32_t kMessages = 16384;

// The reader is given relative paths, so this moves the whole process into a prepared directory
// and moves it back on destruction. Benchmarks declare it first, which makes it the last local to
// go, after the reader and the writer.
struct Workdir {
  Workdir() {
    fs::create_directories(path / "log_info");
    fs::create_directories(path / "fw_log");
    std::ofstream(path / "log_info" / "GIT_COMMIT") << "commit abc\n";
    std::ofstream lines(path / "log_info" / "mcp0_lines.txt");
    // The leading 1a and 1 correspond to file_index and line_index of the message that
    // BM_ReaderDrain writes, as the commit abc above does to its git_commit.
    lines << "1a 1 [{}|{:x}|{}|{}] n={} a={} f={:.2f} z={}\n";
    previous = fs::current_path();
    fs::current_path(path);
  }
  ~Workdir() { fs::current_path(previous); }
  bench_leftovers::BenchDir dir{"fw_log_bench"};
  // A reference into dir, so dir has to be declared before it.
  const fs::path& path = dir.path;
  fs::path previous;
};

// The clock counts the calling thread alone, so both readings of an interval must be taken on the
// thread being measured.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ReaderDrain(benchmark::State& state) {
  Workdir dir;
  auto chip = std::make_shared<emu::EmulatedChip>();
  auto io = emu::EmulatedZelIO::create(chip);
  emu::FwLogWriter writer(*chip, 0, true, kRing, kMessages);
  emu::FwLogMessage m;
  m.file_index = 0x1a;
  m.line_index = 1;
  m.git_commit = 0xabc;
  // The ring is filled once, outside the timing; each iteration drains the same messages with a
  // new reader.
  for (uint32_t k = 0; k < kMessages; ++k) {
    m.values[0] = k;
    writer.write(m);
  }
  double reader_s = 0, raw_s = 0;
  uint8_t buf[64];
  for (auto _ : state) {
    FwLogReadRequest reader(io, 0, "./log_info", true, "");
    auto t0 = std::chrono::steady_clock::now();
    reader.execute([&] { return reader.consumed() < kMessages; });  // the drain only
    auto t1 = std::chrono::steady_clock::now();
    for (uint32_t k = 0; k < kMessages; ++k) io->buf_read(kRing + 64ull * k, buf, 64, nullptr);
    auto t2 = std::chrono::steady_clock::now();
    reader_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    // Manual time reports the drain alone; building the reader, the raw pass and the clean-up stay
    // out of it.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    chip->clear_log();
    fs::remove(dir.path / "fw_log" / "mcp0_log_ddr.txt");
  }
  // Already a rate, so it is a plain counter: 5 iterations of 16384 messages are 81920 lines, and
  // 0.5 s of reading would give 163840 per second.
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()) / reader_s);
  // Above 1 means that the reader takes longer than the bare reads.
  state.counters["ratio_vs_raw_reads"] = raw_s > 0 ? reader_s / raw_s : 0;
}
BENCHMARK(BM_ReaderDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The writer is set up but writes no message, so the reader finds nothing to decode until the
// deadline ends it.
void BM_ReaderIdleCpu(benchmark::State& state) {
  Workdir dir;
  auto chip = std::make_shared<emu::EmulatedChip>();
  auto io = emu::EmulatedZelIO::create(chip);
  emu::FwLogWriter writer(*chip, 0, true, kRing, kMessages);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    FwLogReadRequest reader(io, 0, "./log_info", true, "");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    double c0 = 0, c1 = 0;
    auto w0 = std::chrono::steady_clock::now();
    // The reader gets a thread of its own so that thread_cpu_s sees its work only. The join below
    // must come before c0 and c1 are used.
    std::thread t([&] {
      c0 = thread_cpu_s();
      reader.execute([&] {
        chip->clear_log();  // the chip's access log would grow with every poll
        return std::chrono::steady_clock::now() < until;
      });
      c1 = thread_cpu_s();
    });
    t.join();
    cpu += c1 - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["idle_cpu_fraction"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_ReaderIdleCpu)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
