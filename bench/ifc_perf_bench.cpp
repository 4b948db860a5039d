// Bulk read and write throughput through the daemon's emulated build: a bare
// loop of 64 zt_bulk_read / zt_bulk_write calls per size beside the row that
// ifc_perf reports for the same size in the same run. Both count MB/s from
// the transfer times the daemon returns, so their ratio should stay near 1;
// the bare loop's wall-clock MB/s is printed beside them.
//
//   ifc_perf_bench [path to tensorgate_emulated]
// (default: $TENSORGATE_EMULATED_BINARY, else
// ../proxy/app/emulated/tensorgate_emulated beside this program)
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

  std::printf("%-28s %10s %14s %14s %8s %14s\n", "test", "bytes", "bare MB/s", "ifc_perf MB/s", "ratio",
              "bare wall MB/s");
  auto print = [&](const InterfacePerf::Rung& rung, const Figures& f) {
    const double theirs = reported.count(rung.name) ? reported[rung.name] : 0;
    std::printf("%-28s %10u %14.3f %14.3f %8.3f %14.3f%s\n", rung.name, rung.size, f.device_mbps, theirs,
                theirs > 0 ? f.device_mbps / theirs : 0.0, f.wall_mbps,
                f.completed == InterfacePerf::kTransfers ? "" : "  (failed transfers)");
  };
  for (const auto& rung : InterfacePerf::read_ladder())
    print(rung, bare_loop(rung.size, [&](float* t) {
            return zt_bulk_read(session, &list[0], InterfacePerf::kDeviceAddress, rung.size, data, 1, t);
          }));
  for (const auto& rung : InterfacePerf::write_ladder())
    print(rung, bare_loop(rung.size, [&](float* t) {
            return zt_bulk_write(session, &list[0], InterfacePerf::kDeviceAddress, rung.size, &data, 1, t);
          }));
  zt_session_close(session);
  return 0;
}
