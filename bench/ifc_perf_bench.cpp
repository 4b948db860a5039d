// Bulk read and write throughput through the daemon's emulated build: a bare
// loop of 64 zt_bulk_read / zt_bulk_write calls per size beside the row that
// ifc_perf reports for the same size in the same run. Both count MB/s from
// the transfer times the daemon returns, so their ratio should stay near 1;
// the bare loop's wall-clock MB/s is printed beside them.
//
// The raw baseline: the PCIe backend's own transfer of the same bytes to and
// from an emulated chip (buf_read / buf_write, 64 per size, timed by
// pcie_transfer_bench --transfer beside this program, which links the
// backend), in wall-clock MB/s; the bare loop and the raw one alternate over three
// repetitions, and the last columns are min / median / max of bare over raw
// (the whole road's share beside the transfer itself).
//
//   ifc_perf_bench [path to tensorgate_emulated]
// (default: $TENSORGATE_EMULATED_BINARY, else
// ../proxy/app/emulated/tensorgate_emulated beside this program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "RatioRows.hpp"
#include "TempDir.hpp"
#include "app/InterfacePerf.hpp"
#include "zelclient.h"

namespace {

using tvx::wox::modelrun::mode::InterfacePerf;

std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  if (const char* env = std::getenv("TENSORGATE_EMULATED_BINARY")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy" / "app" / "emulated" /
         "tensorgate_emulated";
}

struct Figures {
  double device_mbps = 0;  // from the returned transfer times, as ifc_perf counts
  double wall_mbps = 0;
  int completed = 0;
};

template <typename Transfer>
Figures bare_loop(uint32_t size, Transfer&& transfer) {
  float total_ms = 0;
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < InterfacePerf::kTransfers; ++i) {
    float t = 0;
    if (transfer(&t) != ZT_SUCCESS) continue;
    total_ms += t;
    ++f.completed;
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(size) * f.completed;
  f.device_mbps = total_ms > 0 ? bytes / (total_ms * 1000.0) : 0;
  f.wall_mbps = wall_s > 0 ? bytes / wall_s / 1e6 : 0;
  return f;
}

// The backend's direct transfer of `size` bytes, kTransfers times, at the
// address ifc_perf uses; wall MB/s (0 when it could not be run).
double raw_loop(const std::filesystem::path& program, bool read, uint32_t size) {
  char address[32];
  std::snprintf(address, sizeof address, "%x", InterfacePerf::kDeviceAddress);
  const std::string command = program.string() + " --transfer " + (read ? "read " : "write ") +
                              std::to_string(size) + " " + std::to_string(InterfacePerf::kTransfers) + " " + address +
                              " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  // The figure is the last line: the backend logs before it.
  std::string last;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr)
    if (line[0] != '\n') last = line;
  const int status = ::pclose(out);
  return status == 0 ? std::atof(last.c_str()) : 0;
}

// Test name to MB/s of the rows ifc_perf wrote.
std::map<std::string, double> ifc_perf_rows(const std::string& csv) {
  std::map<std::string, double> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell.substr(cell.find_first_not_of(' ')));
    if (fields.size() == 8) rows[fields[1]] = std::atof(fields[7].c_str());
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const auto binary = find_daemon(argc, argv);
  if (!std::filesystem::exists(binary)) {
    std::fprintf(stderr, "tensorgate_emulated not found at %s (give its path as the argument)\n", binary.c_str());
    return 1;
  }
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(binary, dir.path(), "WARNING");
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.log().c_str());
    return 1;
  }

  // ifc_perf's own ladder on endpoint 0, its table kept off the screen.
  tvx::wox::modelrun::config::ModelrunParameters params;
  params.connection.type = "unix";
  params.connection.sock_file = daemon.socket_path();
  params.mode.type = "ifc_perf";
  params.mode.ifc_perf.end_points = "0";
  params.mode.ifc_perf.report = true;
  params.log.dump_path = dir.path().string();
  std::map<std::string, double> reported;
  {
    InterfacePerf app("InterfacePerformance", &params);
    std::ostringstream hidden;
    auto* previous = std::cout.rdbuf(hidden.rdbuf());
    app.init();
    app.run();
    std::cout.rdbuf(previous);
    reported = ifc_perf_rows(app.csv_text());
    zt_session_close(app.get_telvix_proxy_session());
  }

  zt_session* session = nullptr;
  zt_endpoint* list = nullptr;
  int count = 0;
  if (zt_session_create_via_unix_socket(daemon.socket_path().c_str(), &session) != ZT_SUCCESS ||
      zt_endpoint_get_list(session, &list, &count) != ZT_SUCCESS || count < 1) {
    std::fprintf(stderr, "no endpoint to measure\n");
    return 1;
  }
  std::vector<uint8_t> buffer(InterfacePerf::kBufferSize, InterfacePerf::kWritePattern);
  void* data = buffer.data();
  const auto raw_program = std::filesystem::canonical("/proc/self/exe").parent_path() / "pcie_transfer_bench";

  std::printf("%-28s %10s %14s %14s %8s %14s %12s %6s %6s %6s\n", "test", "bytes", "bare MB/s", "ifc_perf MB/s",
              "ratio", "bare wall MB/s", "raw MB/s", "min", "median", "max");
  constexpr int kReps = 3;
  auto measure = [&](const InterfacePerf::Rung& rung, auto&& ours, bool read) {
    auto raw = [&] { return raw_loop(raw_program, read, rung.size); };
    std::vector<double> ratios, raws;
    Figures f;
    for (int rep = 0; rep < kReps; ++rep) {
      double raw_mbps = 0;
      if (rep % 2 == 0) raw_mbps = raw();
      f = bare_loop(rung.size, ours);
      if (rep % 2 != 0) raw_mbps = raw();
      raws.push_back(raw_mbps);
      ratios.push_back(raw_mbps > 0 ? f.wall_mbps / raw_mbps : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    const double theirs = reported.count(rung.name) ? reported[rung.name] : 0;
    std::printf("%-28s %10u %14.3f %14.3f %8.3f %14.3f %12.3f %6.3f %6.3f %6.3f%s\n", rung.name, rung.size,
                f.device_mbps, theirs, theirs > 0 ? f.device_mbps / theirs : 0.0, f.wall_mbps,
                ratio_rows::median(raws), ratios.front(), ratio_rows::median(ratios), ratios.back(),
                f.completed == InterfacePerf::kTransfers ? "" : "  (failed transfers)");
  };
  for (const auto& rung : InterfacePerf::read_ladder())
    measure(
        rung,
        [&](float* t) {
          return zt_bulk_read(session, &list[0], InterfacePerf::kDeviceAddress, rung.size, data, 1, t);
        },
        true);
  for (const auto& rung : InterfacePerf::write_ladder())
    measure(
        rung,
        [&](float* t) {
          return zt_bulk_write(session, &list[0], InterfacePerf::kDeviceAddress, rung.size, &data, 1, t);
        },
        false);
  std::printf("\nratio (ours / raw): bare wall MB/s over the backend's own transfer; goal: none set for this road "
              "(the daemon's bounds are the load and inference rows)\n");
  zt_session_close(session);
  return 0;
}
