// JTAG-to-AXI commands over the emulated auxiliary-board bridge: a register
// read, a register write and an 8-word burst through the chain and the MPSSE
// driver, each beside a raw path in the same run that writes the same bytes
// (the same pieces) and reads the same answers straight through the bridge
// interface. Also the burst sent as one command sequence. Prints USB writes,
// reads and bytes per command, register operations per second and the time
// ratios against the raw paths.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "FtdiJtag.hpp"
#include "J2aBridgeTap.hpp"
#include "MpsseJtagDriver.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"

namespace {

namespace aux = tvx::wox::aux;
namespace emu = tvx::wox::emulator;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t POSITION = 1;
constexpr uint32_t ADDRESS = 0x00400010;
// Eight words go through the four data lanes exactly twice in BM_BurstSequence.
const uint32_t WORDS[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The order matters: values 0, 1 and 2 are the benchmark arguments and also index the names in
// print_ratios.
enum class Op { read, write, burst };

// Member order carries the wiring: driver keeps a pointer to ftdi and chain refers to driver, so
// each must be built after the one it uses and destroyed before it.
struct Board {
  emu::ScopedVirtualClock clock;
  emu::Zel2Chip chip;
  emu::EmulatedFtdi ftdi;
  aux::MpsseJtagDriver driver{&ftdi};
  aux::JtagChain chain{driver};
  emu::EmulatedFtdi::Interface* b = nullptr;

  Board() {
    const size_t quad = ftdi.add_bridge(emu::BridgeKind::ft4232h, "Quad RS232-HS");
    // The tap sits on the interface after the first one of the bridge. The pointer b is taken from
    // the same index, so its counts are those of the JTAG traffic.
    ftdi.add_tap(quad + 1, std::make_unique<emu::J2aBridgeTap>(chip));
    chip.set_logging(false);
    chain.set_num_taps(1);
    // The 7 and 32 match the bit lengths that BM_BurstSequence shifts for instruction and data.
    // The chain is described before setup and open, and the registers are cleared only once it is
    // open.
    chain.set_tap_info(0, 7, 32);
    chain.enable_tap(0);
    chain.setup(POSITION);
    chain.open(POSITION);
    chain.j2a_clear_regs(POSITION);
    b = &ftdi.interface(quad + 1);
  }

  // Runs one complete command and returns whether it succeeded. A read takes two calls, the
  // command and then the fetch of its data; the value itself is dropped, since only the traffic
  // and the time matter.
  bool run(Op op) {
    switch (op) {
      case Op::read:
        if (chain.do_j2a_cmd(POSITION, false, ADDRESS, 0) != 0) return false;
        chain.j2a_read_data(POSITION, ADDRESS);
        return true;
      case Op::write: return chain.do_j2a_cmd(POSITION, true, ADDRESS, 0x1234) == 0;
      case Op::burst: return chain.do_j2a_burst(POSITION, ADDRESS, WORDS, 8) == 0;
    }
    return false;
  }

  // Building the Board already causes traffic through open and the register clearing, so this must
  // run before a command is counted.
  void reset_counts() {
    b->clear_writes();
    b->read_calls = 0;
    b->read_bytes = 0;
  }
};

// Divides the recorded traffic by the number of commands since reset_counts. The callers here
// count a single command and pass 1.
void per_command_counters(benchmark::State& state, Board& board, uint64_t commands) {
  uint64_t bytes = 0;
  for (const Bytes& w : board.b->writes) bytes += w.size();
  state.counters["usb_writes"] = static_cast<double>(board.b->writes.size()) / static_cast<double>(commands);
  state.counters["usb_reads"] = static_cast<double>(board.b->read_calls) / static_cast<double>(commands);
  state.counters["bytes_out"] = static_cast<double>(bytes) / static_cast<double>(commands);
  state.counters["bytes_in"] = static_cast<double>(board.b->read_bytes) / static_cast<double>(commands);
}

void BM_Command(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  Board board;
  board.reset_counts();
  // An untimed first run supplies the traffic counters, which therefore describe exactly one
  // command.
  if (!board.run(op)) {
    state.SkipWithError("command failed");
    return;
  }
  per_command_counters(state, board, 1);
  for (auto _ : state) {
    // The interface records each write; without this the record would grow with every iteration.
    board.b->clear_writes();
    if (!board.run(op)) {
      state.SkipWithError("command failed");
      return;
    }
  }
  // kIsRate makes the library divide the count by the elapsed time.
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same pieces written and the same answers read, without the driver.
void BM_Raw(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  Board board;
  board.reset_counts();
  if (!board.run(op)) {
    state.SkipWithError("command failed");
    return;
  }
  // Has to be a copy, since the loop below clears the record it came from.
  const std::vector<Bytes> pieces = board.b->writes;
  const uint64_t answers = board.b->read_bytes;
  per_command_counters(state, board, 1);
  // Sized from the recorded answers with 16 bytes to spare; the check before the read skips an
  // answer that would run past the end.
  Bytes in(answers + 16);
  for (auto _ : state) {
    board.b->clear_writes();
    uint64_t got = 0;
    for (const Bytes& piece : pieces) {
      uint32_t done = 0;
      board.ftdi.write(board.b, piece.data(), static_cast<uint32_t>(piece.size()), &done);
      // Only what is already queued after a piece is fetched, so the number of reads can differ
      // from the driver's.
      uint32_t waiting = 0;
      board.ftdi.get_queue_status(board.b, &waiting);
      if (waiting > 0 && got + waiting <= in.size()) {
        board.ftdi.read(board.b, in.data() + got, waiting, &done);
        got += done;
      }
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The burst's register writes as one sequence, closed by one status capture.
void BM_BurstSequence(benchmark::State& state) {
  Board board;
  MpsseJtagHandle h = board.chain.handle();
  // One register write is two shifts: 7 bits of instruction that select the register, then 32 bits
  // of data for it.
  auto add_write = [&](uint32_t reg, uint32_t value) {
    const uint8_t ir = static_cast<uint8_t>(reg);
    board.driver.DeviceSeqAddWrite(h, true, 7, &ir, 1, MPSSE_JTAG_RUN_TEST_IDLE);
    board.driver.DeviceSeqAddWrite(h, false, 32, reinterpret_cast<const uint8_t*>(&value), 4,
                                   MPSSE_JTAG_RUN_TEST_IDLE);
  };
  auto build = [&] {
    add_write(aux::J2A_COMMAND, aux::J2A_FRAMING);
    add_write(aux::J2A_COMMAND, 0);
    add_write(aux::J2A_ADDRESS, ADDRESS);
    add_write(aux::J2A_ADDRESS_HIGH, 0);
    // Address bits 2 and 3 pick the word's lane within 16 bytes: 0x00400010 starts in lane 0,
    // while an address ending in 4 would start in lane 1.
    uint32_t lane = (ADDRESS >> 2) & 3;
    for (uint32_t word : WORDS) {
      // The four-bit mask moves up by 4 bits per lane: lane 0 gives 0x07000F0D, lane 1 gives
      // 0x0700F00D and lane 3 gives 0x07F0000D.
      add_write(aux::J2A_COMMAND, (7u << 24) | (0xFu << (8 + 4 * lane)) | 0xD);
      // All four data registers are written for each word, with zero in the lanes not in use. With
      // the command that makes 5 register writes per word and 40 for the burst.
      for (uint32_t l = 0; l < 4; ++l) add_write(aux::J2A_WRITE_DATA + l, l == lane ? word : 0);
      lane = (lane + 1) & 3;
    }
    add_write(aux::J2A_CAPTURE_SELECT, aux::J2A_RESPONSE_STATUS);
    const uint8_t ir = aux::J2A_RESPONSE_STATUS;
    const uint32_t zero = 0;
    board.driver.DeviceSeqAddWrite(h, true, 7, &ir, 1, MPSSE_JTAG_RUN_TEST_IDLE);
    // The only step of the sequence that asks for data back; its 32 bits fill the 4 bytes of
    // status.
    board.driver.DeviceSeqAddWriteRead(h, false, 32, reinterpret_cast<const uint8_t*>(&zero), 4,
                                       MPSSE_JTAG_RUN_TEST_IDLE);
    add_write(aux::J2A_COMMAND, aux::J2A_FRAMING);
  };
  uint8_t status[4] = {};
  uint32_t bytes = 0;
  board.reset_counts();
  build();
  // The run counts as good only if the driver returns 0 and bit 0 of the first status byte is set.
  if (board.driver.SeqRun(h, status, &bytes) != 0 || (status[0] & 1) == 0) {
    state.SkipWithError("sequence failed");
    return;
  }
  per_command_counters(state, board, 1);
  for (auto _ : state) {
    board.b->clear_writes();
    // Building is inside the timed loop, so the figure includes the cost of assembling the
    // sequence as well as sending it.
    build();
    board.driver.SeqRun(h, status, &bytes);
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The argument name and UseRealTime shape the reported names, such as "BM_Command/op:0/real_time",
// which print_ratios searches for literally. Changing either here means changing it there.
BENCHMARK(BM_Command)->ArgName("op")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_Raw)->ArgName("op")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_BurstSequence)->UseRealTime();

// Collects time and counters per benchmark name as the runs are reported, then sets each command
// beside its raw replay once all are in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates such as mean or median, failed runs and runs without iterations are passed
      // over, so a ratio is made only from real measurements.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      Figures f;
      f.ns = run.GetAdjustedRealTime();
      for (const char* key : {"usb_writes", "usb_reads", "bytes_out", "bytes_in", "ops_per_s"}) {
        const auto it = run.counters.find(key);
        if (it != run.counters.end()) f.counters[key] = it->second.value;
      }
      // With repetitions the name is the same each time, so the last one reported stays.
      figures_[run.benchmark_name()] = f;
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nJTAG-to-AXI commands against the same bytes written and read raw (same run)\n");
    const char* names[] = {"read", "write", "burst of 8"};
    for (int op = 0; op < 3; ++op) {
      const auto cmd = figures_.find("BM_Command/op:" + std::to_string(op) + "/real_time");
      const auto raw = figures_.find("BM_Raw/op:" + std::to_string(op) + "/real_time");
      // A pair is printed only if both halves ran, so a filtered run simply shows fewer lines.
      if (cmd == figures_.end() || raw == figures_.end() || raw->second.ns <= 0) continue;
      const auto& c = cmd->second.counters;
      std::printf("  %-10s: %.0f USB writes, %.0f reads, %.0f bytes out, %.0f bytes in; %.0f ops/s, %.2fx raw time\n",
                  names[op], at(c, "usb_writes"), at(c, "usb_reads"), at(c, "bytes_out"), at(c, "bytes_in"),
                  at(c, "ops_per_s"), cmd->second.ns / raw->second.ns);
    }
    const auto seq = figures_.find("BM_BurstSequence/real_time");
    const auto burst = figures_.find("BM_Command/op:2/real_time");
    const auto raw = figures_.find("BM_Raw/op:2/real_time");
    // The sequence needs two partners, the burst command and its raw replay, because it is
    // compared with both.
    if (seq != figures_.end() && burst != figures_.end() && raw != figures_.end() && raw->second.ns > 0) {
      const auto& c = seq->second.counters;
      std::printf(
          "  burst as one sequence: %.0f USB writes, %.0f reads, %.0f bytes out; %.2fx the command's time, %.2fx its "
          "raw time\n",
          at(c, "usb_writes"), at(c, "usb_reads"), at(c, "bytes_out"), seq->second.ns / burst->second.ns,
          seq->second.ns / raw->second.ns);
    }
  }

 private:
  struct Figures {
    double ns = 0;
    std::map<std::string, double> counters;
  };
  // Returns 0 for a counter that was not recorded, and does so without inserting, which operator[]
  // could not do on a const map.
  static double at(const std::map<std::string, double>& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
