// A model load from bytes end to end: zt_model_load_from_blob of a model
// with 128 MiB of weights, libzelclient on the Unix socket of
// tensorgate_emulated in its own process (one emulated chip), beside the raw
// phases in another process with an emulated chip behind the real PCIe
// backend, as the daemon's runs: the same bytes sent over a Unix socket,
// each of the load's write pieces written to the chip as soon as it is in
// while the next one comes (pipelined: the strongest raw road doing the
// load's work, which the goal is read against); the device write of the
// same bytes alone (the device's own share); and the socket transfer alone
// (the socket's). Read-back check off, then on (the raw phases that write
// then read everything back and compare it too).
//
// While a load runs, another client (a raw client of the daemon's frames on
// its own connection) sends 64-byte echo requests one after the other: its
// worst round trip is what any client waits behind a load. Its worst round
// trip with no load running is printed beside it.
//
// Phases take turns (each takes every place in the order over the
// repetitions); every row prints min / median / max of ours over raw, taken
// per repetition, beside the medians and the goal.
//
//   model_load_bench [path to tensorgate_emulated] [repetitions] [MiB of weights]
// (defaults: $TENSORGATE_EMULATED_BINARY or the build tree's, 5, 128)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "LoadBenchSetup.hpp"
#include "EmulatedPcieDevice.hpp"
#include "RatioRows.hpp"
#include "RawEchoServer.hpp"
#include "Zel2ModelFile.hpp"
#include "device_manager/SectionPieces.hpp"
#include "logger/Logger.hpp"
#include "zelclient.h"

namespace {

using emulated_daemon_bench::check;
using emulated_daemon_bench::ClientSession;
using emulated_daemon_bench::percentile;
namespace mf = zel::testing::model_files;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCrc = 0xBE7C0159;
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

// What the raw client sends before the bytes (none for a device write alone).
struct SinkHeader {
  uint64_t size;
  uint64_t work;   // a RawWork
  uint64_t check;  // everything read back from the chip and compared after
};

enum RawWork : uint64_t {
  kReceiveOnly = 0,  // the socket's own share
  kDeviceOnly = 1,   // the kept bytes written to the chip, nothing sent
  kPipelined = 2,    // each write piece written to the chip once in, while the next comes
};

// Set by SIGTERM in the sink: it ends at its next wait, its emulated chip
// (and the chip's fake sysfs folder) taken down on the way out.
volatile sig_atomic_t sink_stopping = 0;

// The raw phases' far side (see start_sink); its exit status.
int serve_sink(int listener) {
  namespace dm = tvx::wox::proxy::device_manager;
  tvx::wox::emulator::EmulatedPcieDevice device;
  device.chip->set_logging(false);
  if (device.io->init() != 0) return 3;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> back(dm::kReadBackPiece);
  // One write piece to the chip and, with the check, read back and compared
  // at once, as a load's check does piece by piece.
  auto write_piece = [&](uint64_t at, bool check) {
    const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, bytes.size() - at);
    if (device.io->buf_write(kRawAddress + at, bytes.data() + at, n, nullptr) != 0) return false;
    for (uint64_t k = 0; check && k < n; k += dm::kReadBackPiece) {
      const uint64_t m = std::min<uint64_t>(dm::kReadBackPiece, n - k);
      if (device.io->buf_read(kRawAddress + at + k, back.data(), m, nullptr) != 0) return false;
      if (std::memcmp(back.data(), bytes.data() + at + k, m) != 0) return false;
    }
    return true;
  };
  while (sink_stopping == 0) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    SinkHeader header;
    bool ok = true;
    bool device_ok = true;
    while (ok && raw_echo::read_all(fd, &header, sizeof header, &sink_stopping)) {
      bytes.resize(header.size);
      const bool check = header.check != 0;
      if (header.work == kReceiveOnly) {
        ok = raw_echo::read_all(fd, bytes.data(), bytes.size(), &sink_stopping);
      } else if (header.work == kDeviceOnly) {
        for (uint64_t at = 0; device_ok && at < bytes.size(); at += dm::kSectionWritePiece)
          device_ok = write_piece(at, check);
      } else {
        // The pieces received so far, shared by the two threads for this
        // transfer only.
        std::mutex mutex;
        std::condition_variable arrived;
        uint64_t in = 0;
        bool failed = false;
        std::thread writer([&] {
          for (uint64_t at = 0; device_ok && at < bytes.size(); at += dm::kSectionWritePiece) {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait(lock, [&] { return failed || in > at; });
            if (failed) return;
            lock.unlock();
            device_ok = write_piece(at, check);
          }
        });
        for (uint64_t at = 0; ok && at < bytes.size(); at += dm::kSectionWritePiece) {
          const uint64_t n = std::min<uint64_t>(dm::kSectionWritePiece, bytes.size() - at);
          ok = raw_echo::read_all(fd, bytes.data() + at, n, &sink_stopping);
          std::lock_guard<std::mutex> lock(mutex);
          if (ok) in += n;
          failed = !ok;
          arrived.notify_one();
        }
        writer.join();
      }
      if (!device_ok) {
        ::close(fd);
        return 4;
      }
      if (!ok) break;
      const char done = 'd';
      if (::write(fd, &done, 1) != 1) break;
    }
    ::close(fd);
  }
  return 0;
}

// The raw phases' far side, in its own process, as strong as a raw road
// gets: one buffer kept from transfer to transfer, the emulated chip as the
// daemon's runs (its bus-access log off). Pipelined, one thread receives the
// write pieces while another writes each to the chip as soon as it is in;
// with the check, the writer reads each piece back and compares it right
// after writing it, the way a load's read-back check does; then one byte
// back. SIGTERM (or this process's end) stops it cleanly.
pid_t start_sink(const std::string& path) {
  const int listener = raw_echo::listen_unix(path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(listener);
    return pid;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = [](int) { sink_stopping = 1; };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGINT, SIG_IGN);  // a terminal's ^C reaches the bench, which ends this
  if (!zel::testing::end_with_starter(parent, SIGTERM)) ::_exit(0);
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level("warn");
  ::_exit(serve_sink(listener));
}

double raw_once(int fd, const std::vector<uint8_t>& bytes, RawWork work, bool check = false) {
  SinkHeader header{bytes.size(), work, check ? 1u : 0u};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(bytes.data()), bytes.size()}};
  const auto start = Clock::now();
  char done;
  if (!raw_echo::write_all(fd, iov, work == kDeviceOnly ? 1 : 2) || !raw_echo::read_all(fd, &done, 1))
    throw std::runtime_error("raw sink");
  return ms_since(start);
}

// zt_model_load_from_blob of the bytes (a copy of its own, which the
// record frees), then the unload; the load's time.
double load_once(ClientSession& c, const std::vector<uint8_t>& bytes) {
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::runtime_error("no memory for the model");
  std::memcpy(data, bytes.data(), bytes.size());
  zt_blob blob{data, 0, bytes.size(), ZT_BLOB_TYPE_RAW_POINTER};
  const auto start = Clock::now();
  const zt_status_code status =
      zt_model_load_from_blob(c.session, c.group, &blob, "bench", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &c.model);
  const double ms = ms_since(start);
  if (status != ZT_SUCCESS) std::free(data);
  check(status, "load from bytes");
  check(zt_model_unload(c.model), "unload");
  c.model = nullptr;
  return ms;
}

// Another client of the daemon: 64-byte echoes one after the other on its
// own connection while `run` runs; their round trips in microseconds.
template <typename Run>
std::vector<double> probed(const std::string& socket, Run&& run) {
  raw_echo::RawClient probe(socket);
  probe.run(50, 1, 64, nullptr);
  std::atomic<bool> stop{false};
  std::vector<double> rtt;
  std::thread prober([&] {
    std::vector<double> one;
    while (!stop.load()) {
      probe.run(1, 1, 64, &one);
    }
    rtt = std::move(one);
  });
  run();
  stop.store(true);
  prober.join();
  return rtt;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const uint64_t mib = argc > 3 ? std::max(1, std::atoi(argv[3])) : 128;
  try {
    const std::string load_before = loadavg();
    ::signal(SIGPIPE, SIG_IGN);
    emulated_daemon_bench::BenchDir dir("model_load_bench");
    const std::string sink_path = (dir.path / "sink.sock").string();
    // Forked before the library starts a thread; ended on every road out.
    bench_leftovers::Child sink(start_sink(sink_path));
    int status = 0;
    const std::vector<uint8_t> bytes = load_bench::large_model_bytes(mib, kCrc);
    const int raw_fd = raw_echo::connect_unix(sink_path);
    ratio_rows::Table table;
    // Check off (the other client's figures with it), then on, each on a
    // daemon of its own.
    for (const bool check : {false, true}) {
      const auto daemon_dir = dir.path / (check ? "check_on" : "check_off");
      std::filesystem::create_directories(daemon_dir);
      tgtest::DaemonProcess daemon(emulated_daemon_bench::find_daemon(std::min(argc, 2), argv), daemon_dir,
                                   "WARNING");
      load_bench::start_daemon(daemon, check);
      {
        ClientSession client(daemon.socket_path(), 1);
        // Warm-up: pages on every side touched once.
        raw_once(raw_fd, bytes, kPipelined, check);
        raw_once(raw_fd, bytes, kReceiveOnly);
        raw_once(raw_fd, bytes, kDeviceOnly, check);
        load_once(client, bytes);

        for (int rep = 0; rep < reps; ++rep) {
          double device = 0, pipelined = 0, socket = 0, ours = 0;
          const std::vector<std::function<void()>> phases{
              [&] { ours = load_once(client, bytes); },
              [&] { pipelined = raw_once(raw_fd, bytes, kPipelined, check); },
              [&] { device = raw_once(raw_fd, bytes, kDeviceOnly, check); },
              [&] { socket = raw_once(raw_fd, bytes, kReceiveOnly); }};
          // Each phase takes every place in the order in turn.
          for (size_t k = 0; k < phases.size(); ++k) phases[(static_cast<size_t>(rep) + k) % phases.size()]();
          if (check) {
            table.add("check on: over pipelined raw + read back", "ms", "<= 1.25 (the goal's row)",
                      {ours, pipelined});
            table.add("check on: over device write + read back", "ms", "(the device's own)", {ours, device});
            continue;
          }
          table.add("over pipelined raw (socket || device)", "ms", "<= 1.25 (the goal's row)", {ours, pipelined});
          table.add("over the device write alone", "ms", "(the device's own)", {ours, device});
          table.add("over raw socket transfer alone", "ms", "(the socket's own)", {ours, socket});

          // The other client: while a load runs, and with nothing running for
          // as long.
          double loaded_ms = 0;
          const auto during = probed(daemon.socket_path(), [&] { loaded_ms = load_once(client, bytes); });
          const auto idle = probed(daemon.socket_path(), [&] {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(loaded_ms));
          });
          const double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
          const double idle_worst = idle.empty() ? 0 : *std::max_element(idle.begin(), idle.end());
          table.add("other client's 64 B round trip, worst", "us", "ours <= 2000 us (raw: no load)",
                    {worst, idle_worst});
          table.add("other client's 64 B round trip, p99", "us", "(raw: no load)",
                    {percentile(during, 0.99), percentile(idle, 0.99)});
          table.add("other client's round trips during the load", "count", "(raw: no load)",
                    {static_cast<double>(during.size()), static_cast<double>(idle.size())});
        }
      }
      if (daemon.stop() != 0) {
        std::fprintf(stderr, "the daemon did not stop cleanly\n");
        status = 1;
      }
    }
    ::close(raw_fd);
    std::printf("zt_model_load_from_blob, %.1f MiB, over the raw phases: the same bytes over a Unix socket to\n"
                "another process that writes each write piece (%llu KiB) to an emulated chip as soon as it is\n"
                "in while the next comes (pipelined: the strongest raw road, which the goal is read against),\n"
                "the device write alone, and the socket transfer alone; with the check on, each piece read\n"
                "back and compared right after it is written. %d repetitions, phases taking turns; ratio = ours / raw per repetition\n"
                "load average before %s, after %s\n\n",
                static_cast<double>(bytes.size()) / (1 << 20),
                static_cast<unsigned long long>(tvx::wox::proxy::device_manager::kSectionWritePiece >> 10), reps,
                load_before.c_str(), loadavg().c_str());
    table.print();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_load_bench: %s\n", e.what());
    return 1;
  }
}
