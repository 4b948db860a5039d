// CNN inferences end to end: libzelclient against tensorgate_emulated in its
// own process (responses read on the chip's interrupt, the emulated firmware
// taking its own time, one and two chips), beside raw clients of raw echo
// servers in their own processes that move the same bytes (a 64-byte header
// and the input out, a 72-byte header and the output back) over the same
// socket kind: one that writes and reads one frame at a time, and the
// batching pair (a client and a server that write all they have in one call
// and read all the socket holds), the strongest raw road for many in flight;
// and beside the chips' own capacity: the same emulated chips as the
// daemon's, driven straight through the backend.
//
// The first table per chip count is the fixture model's real shape (4 KiB
// in, 1 KiB out): sync round trips and inferences per second with 1, 8 and
// 64 in flight, with the host idle and with two spinning threads for every
// core this process may use (its affinity). The second has equal lengths
// (4 KiB and 1 MiB), with the thread wake-ups per request on either side
// (the daemon's or the raw server's, and this process's), and a sync
// inference from the payload against one from registered shared memory. In
// both the roads' phases are interleaved over the repetitions (who goes
// first turns over), every ratio is taken within its repetition, and each
// row prints min / median / max of them beside the medians of the figures.
//
// A last section runs one chip twice: with the emulated chip's own timing
// (answers, DMA, copies and waits take their looks, as a chip's do) and with
// every step completing as asked ("timing: instant" in the knob file), and
// prints the inference figures of both and their ratio: what the emulation's
// time costs.
//
// The emulated firmware computes each output with the fixtures' reference
// function on its own thread (inline with instant completion); its time per request (the
// same function over the same bytes, timed here) is printed beside the road:
// it is the emulated chip's cost, not the host software's.
//
//   daemon_inference_bench [path to tensorgate_emulated] [repetitions] [goals]   (default 5)
// ("goals": only the tables of rows with goals, for a profiler or a quick look;
// "sync" or "flight": sync inferences on one chip, or 64 in flight on two, for
// [repetitions] seconds, nothing else)
// (default: $TENSORGATE_EMULATED_BINARY, else ../proxy/app/emulated/tensorgate_emulated
// beside this program)
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreBoot.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "EmulatedPcieDevice.hpp"
#include "EmulatorProgram.hpp"
#include "FirmwareFrame.hpp"
#include "InferHandler.hpp"
#include "RatioRows.hpp"
#include "RawEchoServer.hpp"
#include "Zel2ModelFile.hpp"
#include "hif/HifRecords.hpp"
#include "hif/HifTransfer.hpp"
#include "logger/Logger.hpp"
#include "zelclient.h"

namespace {

using emulated_daemon_bench::check;
using emulated_daemon_bench::ClientSession;
using emulated_daemon_bench::find_daemon;
using emulated_daemon_bench::percentile;

namespace mf = zel::testing::model_files;
namespace emulator = tvx::wox::emulator;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr int kWaitMs = 60000;

// ---- our road --------------------------------------------------------------

class LibraryRoad {
 public:
  LibraryRoad(const std::string& socket, int chips, uint32_t size) : LibraryRoad(socket, chips, size, size) {}
  LibraryRoad(const std::string& socket, int chips, uint32_t in, uint32_t out)
      : program_{in, out, 0x5eed, 100}, road_(socket, chips) {
    const auto file = mf::build_zel2_model(mf::emulated_model(program_, 0xBE7C0000 + in + out + chips));
    auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
    check(zt_model_load_from_blob(road_.session, road_.group, &blob, "bench", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                  &road_.model),
          "model load");
  }

  // Sync inferences from the payload (or shared memory); each one's time.
  std::vector<double> sync(size_t count, bool shared_memory) {
    std::vector<uint8_t> in(program_.input_length, 'l'), out(program_.output_length);
    zt_blob ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_blob op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER};
    if (shared_memory) {
      zt_shm_descriptor* shm = road_.shared(2 * program_.input_length, program_.input_length);
      ip = {shm, 0, program_.input_length, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
      op = {shm, program_.input_length, program_.output_length, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
    }
    std::vector<double> rtt;
    for (size_t i = 0; i < count; ++i) {
      zt_infer_request* request = nullptr;
      const auto start = Clock::now();
      const zt_status_code status =
          zt_infer_sync(road_.session, road_.group, road_.model, &ip, &op, kWaitMs, 0, &request);
      rtt.push_back(Micros(Clock::now() - start).count());
      // Released before a failure unwinds past `out`: a failed wait may leave
      // it in flight, and its answer is written into `out`.
      if (request != nullptr) zt_infer_free(request);
      check(status, "sync inference");
    }
    return rtt;
  }

  // Async inferences with `depth` in flight; inferences per second.
  double rate(size_t count, size_t depth) {
    struct Slot {
      std::vector<uint8_t> in, out;
      zt_blob ip, op;
    };
    std::vector<Slot> slots(depth);
    for (auto& s : slots) {
      s.in.assign(program_.input_length, 'a');
      s.out.resize(program_.output_length);
      s.ip = {s.in.data(), 0, s.in.size(), ZT_BLOB_TYPE_RAW_POINTER};
      s.op = {s.out.data(), 0, s.out.size(), ZT_BLOB_TYPE_RAW_POINTER};
    }
    // Declared after the slots, so gone before them: on a failure's road out
    // too, every inference still in flight is released before the buffers
    // its answer is written into (a refused one does not stop the others).
    struct Flying {
      std::deque<std::pair<zt_infer_request*, size_t>> queue;
      Flying() = default;
      Flying(const Flying&) = delete;
      Flying& operator=(const Flying&) = delete;
      ~Flying() {
        for (const auto& entry : queue) zt_infer_free(entry.first);
      }
    } flying;
    size_t sent = 0;
    auto send_one = [&](size_t slot) {
      zt_infer_request* request = nullptr;
      check(zt_infer_async(road_.session, road_.group, road_.model, &slots[slot].ip, &slots[slot].op, 0, &request),
            "async");
      flying.queue.emplace_back(request, slot);
      ++sent;
    };
    const auto start = Clock::now();
    for (size_t i = 0; i < depth && sent < count; ++i) send_one(i);
    for (size_t done = 0; done < count; ++done) {
      auto [request, slot] = flying.queue.front();
      flying.queue.pop_front();
      zt_infer_request* completed = nullptr;
      const zt_status_code status = zt_infer_wait_for_completion(road_.session, &request, 1, kWaitMs, &completed);
      zt_infer_free(request);
      check(status, "wait");
      if (sent < count) send_one(slot);
    }
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  }

 public:
  // The emulated firmware's compute per request: the reference function over
  // an input of this model's size, median of `count` runs.
  double firmware_us(size_t count) const {
    const std::vector<uint8_t> in(program_.input_length, 'l');
    std::vector<double> took;
    for (size_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const auto out = mf::emulator_reference_output(program_, in.data(), in.size());
      took.push_back(Micros(Clock::now() - start).count());
      if (out.size() != program_.output_length) throw std::runtime_error("reference output");
    }
    return percentile(took, 0.5);
  }

 private:
  mf::EmulatorProgram program_;
  ClientSession road_;
};

// ---- the chips' own capacity -------------------------------------------------

// Emulated chips as the daemon's are (the same firmware frame and inference,
// the chip's own timing, the bus-access log off), each behind the real PCIe
// backend, driven straight through it: a thread per chip keeps every I/O set of the model's context
// busy (three: the most inferences of one model a chip takes at a time),
// writing a set's input, pushing its INFER, reading the answer off the
// response queue as soon as it is in and the set's output after it.
class ChipCapacity {
 public:
  ChipCapacity(int chips, uint32_t in, uint32_t out) : program_{in, out, 0x5eed, 100} {
    for (int i = 0; i < chips; ++i) chips_.push_back(std::make_unique<RawChip>(program_));
  }

  // Inferences per second of all the chips together, `count` in all.
  double rate(size_t count) {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    const size_t each = count / chips_.size();
    const auto start = Clock::now();
    for (auto& chip : chips_) {
      threads.emplace_back([&, c = chip.get()] {
        if (!c->run(each, program_)) failed.store(true);
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed.load()) throw std::runtime_error("raw inference on an emulated chip failed");
    return static_cast<double>(each * chips_.size()) / seconds;
  }

  // One inference at a time on the first chip, each one's time: the chip's
  // own sync round trip, the least any road to it can take.
  std::vector<double> sync(size_t count) {
    std::vector<double> took;
    for (size_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!chips_.front()->run(1, program_, 1))
        throw std::runtime_error("raw inference on an emulated chip failed");
      took.push_back(Micros(Clock::now() - start).count());
    }
    return took;
  }

  static constexpr uint32_t kSets = 3;

 private:
  static constexpr uint64_t kCmdAddr = 0x90000000;
  static constexpr uint32_t kCmdSize = 96;
  static constexpr uint64_t kInput = 0x91000000;
  static constexpr uint64_t kOutput = 0x92000000;
  static constexpr uint64_t kSetStride = 0x100000;
  static constexpr uint32_t kCpIdx = 1;

  struct RawChip {
    explicit RawChip(const mf::EmulatorProgram& program)
        : infer(*device.chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
            if (cp_idx != kCpIdx) return std::nullopt;
            return context;
          }),
          frame(device.chip) {
      infer.install(frame);
      device.chip->set_logging(false);
      // No host boots this chip: its cores are started as a boot leaves them.
      emulator::boot_cores(*device.chip);
      if (device.io->init() != ZT_SUCCESS) throw std::runtime_error("emulated chip's backend did not start");
      std::vector<uint8_t> cmd(kCmdSize, 0);
      put<uint32_t>(cmd, 20, kCmdSize);
      mf::place_emulator_program(cmd, program);
      if (device.io->buf_write(kCmdAddr, cmd.data(), cmd.size(), nullptr) != ZT_SUCCESS)
        throw std::runtime_error("command stream write");
      context.assign(emulator::InferHandler::kContextBytes, 0);
      put<uint32_t>(context, 0, kCpIdx);
      put<uint64_t>(context, emulator::InferHandler::kContextCmdStreamAddr, kCmdAddr);
      put<uint32_t>(context, emulator::InferHandler::kContextCmdStreamSize, kCmdSize);
      for (uint32_t set = 0; set < kSets; ++set) {
        put<uint64_t>(context, emulator::InferHandler::kContextInputAddr + 8 * set, kInput + set * kSetStride);
        put<uint64_t>(context, emulator::InferHandler::kContextOutputAddr + 8 * set, kOutput + set * kSetStride);
      }
    }

    bool run(size_t count, const mf::EmulatorProgram& program, uint32_t sets = kSets) {
      namespace zd = tvx::wox::zeldevice;
      zelio_handle handle = device.dev();
      std::vector<uint8_t> in(program.input_length, 'r'), out(program.output_length);
      size_t sent = 0;
      auto start_set = [&](uint32_t set) {
        if (device.io->buf_write(kInput + set * kSetStride, in.data(), in.size(), nullptr) != ZT_SUCCESS) return false;
        zd::hif_req_t req;
        req.type = zd::INFER;
        req.cmd_id = (++seq << 2) | set;
        zd::hif_put<zd::hif_req_field::MODEL_IDX, uint32_t>(req, kCpIdx);
        zd::hif_put<zd::hif_req_field::IOS_IDX, uint32_t>(req, set);
        zd::hif_put<zd::hif_req_field::NUM_LOOPS, uint32_t>(req, zd::INFER_NUM_LOOPS);
        ++sent;
        return zd::hif_write_req(handle, zd::MCP0_INF_QID, req, std::chrono::seconds(1)) == ZT_SUCCESS;
      };
      for (uint32_t set = 0; set < sets && sent < count; ++set) {
        if (!start_set(set)) return false;
      }
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      for (size_t done = 0; done < count;) {
        zd::hif_rsp_t rsp;
        const zt_status_code read = zd::hif_read_rsp(handle, zd::MCP0_INF_QID, rsp);
        if (read == ZT_HIF_POP_FAILED) {
          if (Clock::now() > deadline) return false;
          continue;
        }
        if (read != ZT_SUCCESS) return false;
        const uint32_t set = rsp.cmd_id & 3;
        if (set >= kSets ||
            device.io->buf_read(kOutput + set * kSetStride, out.data(), out.size(), nullptr) != ZT_SUCCESS)
          return false;
        ++done;
        if (sent < count && !start_set(set)) return false;
      }
      return true;
    }

    template <typename T>
    static void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
      std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    emulator::EmulatedPcieDevice device;
    // Its fake sysfs folder, removed by its reaper when the bench ends otherwise.
    bench_leftovers::Dir sysfs_dir{device.sysfs.root()};
    std::vector<uint8_t> context;
    uint32_t seq = 0;
    // Before the frame, which calls into it: the frame goes first.
    emulator::InferHandler infer;
    emulator::FirmwareFrame frame;
  };

  mf::EmulatorProgram program_;
  std::vector<std::unique_ptr<RawChip>> chips_;
};

// ---- a busy host --------------------------------------------------------------

// The cores this process may run on (its affinity, as under taskset), not
// the machine's.
int allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// Threads that want a core each, two for every core this process may use, in
// a process of their own (this program again, with the same affinity) while
// this lives. The process ends by itself after kBusyLimit and when this one
// dies, whatever happens.
class BusyHost {
 public:
  static constexpr int kBusyLimitSeconds = 120;

  BusyHost() {
    const std::string threads = std::to_string(2 * allowed_cores());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork for the busy host failed");
    if (pid_ == 0) {
      if (!zel::testing::end_with_starter(parent)) ::_exit(127);
      ::execl(self.c_str(), self.c_str(), "--busy", threads.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let the threads start and spread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~BusyHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyHost(const BusyHost&) = delete;
  BusyHost& operator=(const BusyHost&) = delete;

  // The busy process's own work: `threads` spinning threads.
  static int serve(int threads) {
    ::alarm(kBusyLimitSeconds);
    std::vector<std::thread> spinners;
    for (int i = 0; i < threads; ++i) {
      spinners.emplace_back([] {
        const auto until = Clock::now() + std::chrono::seconds(kBusyLimitSeconds);
        volatile uint64_t sink = 0;
        while (Clock::now() < until) {
          for (int k = 0; k < 10000; ++k) sink = sink + static_cast<uint64_t>(k);
        }
      });
    }
    for (auto& t : spinners) t.join();
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

// ---- thread wake-ups ----------------------------------------------------------

// How often the threads of a process went to sleep waiting (each such sleep
// is a wake-up later): the sum of their voluntary context switches.
uint64_t sleeps(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

// Wake-ups per request of the server process and of this (client) process
// over `run`.
template <typename Run>
std::pair<double, double> wake_ups(pid_t server, size_t requests, Run&& run) {
  const uint64_t server_before = sleeps(server);
  const uint64_t client_before = sleeps(::getpid());
  run();
  const double n = static_cast<double>(requests);
  return {static_cast<double>(sleeps(server) - server_before) / n,
          static_cast<double>(sleeps(::getpid()) - client_before) / n};
}

// ---- rows ------------------------------------------------------------------

// Starts `daemon` on `chips` emulated chips, responses read on the chip's
// interrupt, with `more` arguments after the chip count. Made with the level
// word WARNING: an unknown word leaves the daemon at INFO, which writes a line
// or two per inference.
void start_daemon(tgtest::DaemonProcess& daemon, int chips, const std::vector<std::string>& more = {}) {
  daemon.mock_client = false;
  daemon.extra_proxy_config = "  interrupt_based_response_reading: true\n";
  daemon.extra_args = {"--chips", std::to_string(chips)};
  daemon.extra_args.insert(daemon.extra_args.end(), more.begin(), more.end());
  if (!daemon.start()) throw std::runtime_error("the daemon did not start:\n" + daemon.log());
}

// The daemon's inference figures on one chip with the chip's timing beside the instant one.
void timing_rows(const std::filesystem::path& binary, const std::filesystem::path& dir) {
  struct Figures {
    double p50_4k = 0, p99_4k = 0, p50_1m = 0, rate8 = 0;
  };
  auto measure = [&](bool instant) {
    const auto daemon_dir = dir / (instant ? "instant" : "chip_timing");
    std::filesystem::create_directories(daemon_dir);
    tgtest::DaemonProcess daemon(binary, daemon_dir, "WARNING");
    std::vector<std::string> knobs;
    if (instant) {
      std::ofstream(daemon_dir / "knobs.yaml") << "timing: instant\n";
      knobs = {"--knob-file", (daemon_dir / "knobs.yaml").string()};
    }
    start_daemon(daemon, 1, knobs);
    Figures f;
    {
      LibraryRoad small(daemon.socket_path(), 1, 4096);
      small.sync(200, false);
      const auto rtt = small.sync(2000, false);
      f.p50_4k = percentile(rtt, 0.5);
      f.p99_4k = percentile(rtt, 0.99);
      f.rate8 = small.rate(3000, 8);
    }
    {
      LibraryRoad large(daemon.socket_path(), 1, 1u << 20);
      large.sync(10, false);
      f.p50_1m = percentile(large.sync(100, false), 0.5);
    }
    daemon.stop();
    return f;
  };
  const Figures timed = measure(false);
  const Figures instant = measure(true);
  std::printf("--- 1 chip, the chip's timing beside instant completion\n");
  auto line = [](const char* what, double chip, double now, const char* unit) {
    std::printf("%-40s chip %12.1f %-6s instant %12.1f %-6s chip/instant %7.2f\n", what, chip, unit, now, unit,
                now > 0 ? chip / now : 0.0);
  };
  line("sync 4 KiB p50", timed.p50_4k, instant.p50_4k, "us");
  line("sync 4 KiB p99", timed.p99_4k, instant.p99_4k, "us");
  line("sync 1 MiB p50", timed.p50_1m, instant.p50_1m, "us");
  line("4 KiB, 8 in flight", timed.rate8, instant.rate8, "inf/s");
}

// The fixture model's shape.
constexpr uint32_t kIn = 4096;
constexpr uint32_t kOut = 1024;

// Runs each of `phases` in turn, the first one first on even repetitions
// and last on odd ones.
void in_turn(int rep, const std::vector<std::function<void()>>& phases) {
  if (rep % 2 == 0) {
    for (const auto& phase : phases) phase();
  } else {
    for (auto it = phases.rbegin(); it != phases.rend(); ++it) (*it)();
  }
}

// Ours against the raw roads and the chips' own, interleaved over `reps`
// repetitions; every ratio is taken within its repetition.
void goal_rows(LibraryRoad& ours, raw_echo::RawClient& raw, raw_echo::BatchingRawClient& batch, int chips,
               int reps) {
  ratio_rows::Table table;
  ChipCapacity capacity(chips, kIn, kOut);
  ours.sync(200, false);
  raw.run(200, 1, kIn, kOut, nullptr);
  batch.run(200, 8, kIn, kOut);
  capacity.rate(3000);
  capacity.sync(200);
  auto timed = [](auto&& run, size_t count) {
    const auto start = Clock::now();
    run();
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int rep = 0; rep < reps; ++rep) {
    // Sync round trips.
    constexpr size_t kSync = 1000;
    std::vector<double> mine, theirs, chip;
    in_turn(rep, {[&] { raw.run(kSync, 1, kIn, kOut, &theirs); }, [&] { mine = ours.sync(kSync, false); },
                  [&] { chip = capacity.sync(kSync); }});
    table.add("sync p50", "us", "<= 2.00", {percentile(mine, 0.5), percentile(theirs, 0.5)});
    table.add("sync p99", "us", "", {percentile(mine, 0.99), percentile(theirs, 0.99)});
    // What bounds the row above: the chip's own round trip, and a road that
    // would add nothing to the echo but the chip's time.
    table.add("sync p50 over the chip's own (backend direct)", "us", "",
              {percentile(mine, 0.5), percentile(chip, 0.5)});
    table.add("sync p50 over raw echo + the chip's own", "us", "",
              {percentile(mine, 0.5), percentile(theirs, 0.5) + percentile(chip, 0.5)});
    {
      // The same with two spinning threads for every core this process may
      // use; the three roads take turns in short stretches, so that each
      // sees the same load.
      constexpr size_t kStretch = 100;
      constexpr int kStretches = 3;
      BusyHost busy;
      std::vector<double> busy_mine, busy_theirs, busy_chip;
      for (int k = 0; k < kStretches; ++k) {
        in_turn(rep + k, {[&] { raw.run(kStretch, 1, kIn, kOut, &busy_theirs); },
                          [&] {
                            const auto some = ours.sync(kStretch, false);
                            busy_mine.insert(busy_mine.end(), some.begin(), some.end());
                          },
                          [&] {
                            const auto some = capacity.sync(kStretch);
                            busy_chip.insert(busy_chip.end(), some.begin(), some.end());
                          }});
      }
      table.add("sync p50, host busy (2 spinners a core)", "us", "<= 3.00",
                {percentile(busy_mine, 0.5), percentile(busy_theirs, 0.5)});
      table.add("host busy, over raw echo + the chip's own", "us", "",
                {percentile(busy_mine, 0.5), percentile(busy_theirs, 0.5) + percentile(busy_chip, 0.5)});
      table.add("host busy, the chip's own over raw echo", "us", "",
                {percentile(busy_chip, 0.5), percentile(busy_theirs, 0.5)});
    }
    // Inferences per second with N in flight: one at a time over the raw
    // client that does the same, more over the batching pair (the strongest
    // raw road for them) and over the chips' own, each phase long enough to
    // settle (about a second on two chips).
    for (size_t depth : {size_t{1}, size_t{8}, size_t{64}}) {
      const size_t count = depth == 1 ? 2000 : 10000;
      double our_rate = 0, raw_rate = 0, chip_rate = 0;
      std::vector<std::function<void()>> phases{[&] { our_rate = ours.rate(count, depth); }};
      if (depth == 1) {
        phases.push_back([&] { raw_rate = timed([&] { raw.run(count, depth, kIn, kOut, nullptr); }, count); });
      } else {
        phases.push_back([&] { raw_rate = timed([&] { batch.run(count, depth, kIn, kOut); }, count); });
      }
      if (depth == 64) phases.push_back([&] { chip_rate = capacity.rate(count); });
      in_turn(rep, phases);
      const std::string label = std::to_string(depth) + " in flight";
      if (depth == 1) {
        table.add(label + " over raw", "inf/s", "", {our_rate, raw_rate});
        continue;
      }
      table.add(label + " over batching raw", "inf/s",
                depth != 64 ? "" : chips == 2 ? ">= 0.25" : "(goal is for 2 chips)", {our_rate, raw_rate});
      if (depth == 64) {
        table.add(label + " over the chips' own (3 sets each)", "inf/s",
                  chips == 2 ? ">= 0.80" : "(goal is for 2 chips)", {our_rate, chip_rate});
        // What bounds the batching row: no road through the chips passes them.
        table.add("the chips' own over batching raw", "inf/s", "", {chip_rate, raw_rate});
      }
    }
  }
  std::printf("4 KiB in / 1 KiB out, %d repetitions interleaved, ratio = ours / raw per repetition, on %d cores\n",
              reps, allowed_cores());
  table.print();
}

// Equal lengths each way, 4 KiB and 1 MiB: ours against the raw roads, the
// wake-ups per request on either side, and payload against shared memory,
// interleaved over `reps` repetitions.
void equal_length_rows(const tgtest::DaemonProcess& daemon, int chips, raw_echo::RawClient& raw,
                       raw_echo::BatchingRawClient& batch, pid_t raw_pid, int reps) {
  ratio_rows::Table table, own;
  LibraryRoad small(daemon.socket_path(), chips, 4096), large(daemon.socket_path(), chips, 1u << 20);
  small.sync(200, false);
  large.sync(10, false);
  raw.run(200, 1, 4096, nullptr);
  raw.run(10, 1, 1u << 20, nullptr);
  std::vector<double> shm_small, shm_large;
  for (int rep = 0; rep < reps; ++rep) {
    for (uint32_t size : {4096u, 1u << 20}) {
      LibraryRoad& ours = size == 4096 ? small : large;
      const size_t n = size == 4096 ? 1000 : 50;
      const std::string label = size == 4096 ? "4 KiB" : "1 MiB";
      std::vector<double> mine, theirs;
      std::pair<double, double> our_wakes, raw_wakes;
      in_turn(rep, {[&] { our_wakes = wake_ups(daemon.pid(), n, [&] { mine = ours.sync(n, false); }); },
                    [&] { raw_wakes = wake_ups(raw_pid, n, [&] { raw.run(n, 1, size, &theirs); }); }});
      table.add("sync " + label + " p50", "us", "", {percentile(mine, 0.5), percentile(theirs, 0.5)});
      table.add("sync " + label + " p99", "us", "", {percentile(mine, 0.99), percentile(theirs, 0.99)});
      table.add("wake-ups per sync " + label + ", server", "count", "(daemon / raw server)",
                {our_wakes.first, raw_wakes.first});
      table.add("wake-ups per sync " + label + ", client", "count", "", {our_wakes.second, raw_wakes.second});
      if (size == 4096) {
        for (size_t depth : {size_t{1}, size_t{8}, size_t{64}}) {
          const size_t count = 3000;
          double our_rate = 0, raw_rate = 0;
          in_turn(rep, {[&] { our_rate = ours.rate(count, depth); },
                        [&] {
                          const auto start = Clock::now();
                          if (depth == 1) {
                            raw.run(count, depth, size, nullptr);
                          } else {
                            batch.run(count, depth, size, size);
                          }
                          raw_rate = static_cast<double>(count) /
                                     std::chrono::duration<double>(Clock::now() - start).count();
                        }});
          table.add("4 KiB, " + std::to_string(depth) + (depth == 1 ? " in flight over raw" : " in flight over batching raw"),
                    "inf/s", "", {our_rate, raw_rate});
        }
      }
      double payload = 0, shared = 0;
      in_turn(rep, {[&] { payload = percentile(ours.sync(n, false), 0.5); },
                    [&] { shared = percentile(ours.sync(n, true), 0.5); }});
      own.add("sync " + label + " p50, payload over shm", "us", "", {payload, shared});
      (size == 4096 ? shm_small : shm_large).push_back(shared);
    }
  }
  for (size_t i = 0; i < shm_small.size(); ++i)
    own.add("sync p50 from shm, 1 MiB over 4 KiB", "us", "", {shm_large[i], shm_small[i]});
  std::printf("equal lengths, %d repetitions interleaved, ratio = ours / raw per repetition\n", reps);
  table.print();
  std::printf("%-44s %9.1f us / %.1f us per request (in the road's p50)\n",
              "emulated firmware compute, 4 KiB / 1 MiB", small.firmware_us(200), large.firmware_us(20));
  std::printf("ours against ours\n");
  own.print("first", "second");
}

// Sync inferences on one chip, or 64 in flight on two, for `seconds`,
// nothing else: for a profiler attached to the daemon, whose pid goes to
// standard error.
int one_road_only(const std::filesystem::path& binary, int seconds, bool in_flight) {
  emulated_daemon_bench::BenchDir dir("daemon_inference_bench");
  tgtest::DaemonProcess daemon(binary, dir.path, "WARNING");
  const int chips = in_flight ? 2 : 1;
  start_daemon(daemon, chips);
  std::fprintf(stderr, "daemon pid %d\n", static_cast<int>(daemon.pid()));
  {
    LibraryRoad ours(daemon.socket_path(), chips, kIn, kOut);
    std::vector<double> all;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      if (in_flight) {
        all.push_back(ours.rate(3000, 64));
        continue;
      }
      const auto some = ours.sync(1000, false);
      all.insert(all.end(), some.begin(), some.end());
    }
    if (in_flight)
      std::printf("64 in flight on 2 chips, median %.0f inf/s\n", percentile(all, 0.5));
    else
      std::printf("sync p50 %.1f us over %zu inferences\n", percentile(all, 0.5), all.size());
  }
  daemon.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--busy") == 0) return BusyHost::serve(std::max(1, std::atoi(argv[2])));
  // A raw server or daemon gone mid-write is an error of that write, not this process's end.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    tvx::wox::logger::LoggerFactory::get_instance()->set_global_level("warn");
    const auto binary = find_daemon(argc, argv);
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool goals_only = argc > 3 && std::strcmp(argv[3], "goals") == 0;
    if (argc > 3 && (std::strcmp(argv[3], "sync") == 0 || std::strcmp(argv[3], "flight") == 0))
      return one_road_only(binary, reps, std::strcmp(argv[3], "flight") == 0);
    emulated_daemon_bench::BenchDir dir("daemon_inference_bench");
    const std::string raw_path = (dir.path / "raw.sock").string();
    const std::string batch_path = (dir.path / "batch.sock").string();
    // Ended on every road out, a failure's included.
    bench_leftovers::Child raw_server(raw_echo::start_raw_server(raw_path));
    bench_leftovers::Child batch_server(raw_echo::start_batching_server(batch_path));
    const pid_t raw_pid = raw_server.pid();
    raw_echo::RawClient raw(raw_path);
    raw_echo::BatchingRawClient batch(batch_path);

    for (int chips : {1, 2}) {
      const auto daemon_dir = dir.path / ("chips" + std::to_string(chips));
      std::filesystem::create_directories(daemon_dir);
      tgtest::DaemonProcess daemon(binary, daemon_dir, "WARNING");
      start_daemon(daemon, chips);
      std::printf("--- %d chip%s\n", chips, chips == 1 ? "" : "s");
      {
        LibraryRoad shaped(daemon.socket_path(), chips, kIn, kOut);
        goal_rows(shaped, raw, batch, chips, reps);
      }
      if (goals_only) {
        daemon.stop();
        continue;
      }
      equal_length_rows(daemon, chips, raw, batch, raw_pid, reps);
      daemon.stop();
    }
    raw_server.end();
    batch_server.end();
    if (!goals_only) timing_rows(binary, dir.path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_inference_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

