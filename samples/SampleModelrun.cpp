// SampleModelrun: an interactive console sample of the exported interface of
// libzelclient. It connects to the proxy, lists the endpoints and offers a
// menu of monitoring views, read line by line from standard input.
//
// Without an argument it connects to its built-in address; one argument names
// the proxy instead: a Unix socket path, or "host:port" for TCP.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "SampleViews.hpp"
#include "zelclient.h"

namespace {

namespace views = tvx::wox::samples;

// The built-in connection, unless the command line names another.
std::string g_kind = "IPV4";
std::string g_socket_path = "/var/run/ztproxy.sock";
std::string g_tcp_address = "127.0.0.1";
int g_tcp_port = 5000;
constexpr const char* kPipeName = "//./pipe/proxy_pipe";
constexpr int kPeriodMs = 1000;

void usage(std::FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [socket path | host:port]   (default 127.0.0.1:5000)\n", program);
}

// The proxy named on the command line: a path (it holds a '/') is a Unix
// socket, "host:port" a TCP address. False, after a line saying why, for
// anything else.
bool take_address(const char* program, const std::string& word) {
  if (word.find('/') != std::string::npos) {
    g_kind = "SOCKET";
    g_socket_path = word;
    return true;
  }
  const size_t colon = word.rfind(':');
  const std::string port = colon == std::string::npos ? "" : word.substr(colon + 1);
  if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    std::fprintf(stderr, "%s: \"%s\" is neither a socket path nor host:port\n", program, word.c_str());
    return false;
  }
  g_tcp_address = word.substr(0, colon);
  g_tcp_port = std::stoi(port);
  return true;
}

zt_session* g_session = nullptr;
// Set when a utilisation view starts; the menu never clears it.
std::atomic<bool> g_monitor_running{false};
// The loops of the temperature and DRAM views run while this is set.
const std::atomic<bool> g_forever{true};

void wait_for_key() { std::getchar(); }

bool connect() {
  zt_status_code status;
  if (g_kind == "SOCKET") {
    status = zt_session_create_via_unix_socket(g_socket_path.c_str(), &g_session);
    if (status != ZT_SUCCESS) std::printf("zt_session_create_via_unix_socket API status 0x=%x \n", status);
  } else if (g_kind == "NAMED_PIPE") {
    status = zt_session_create_via_named_pipe(kPipeName, &g_session);
    if (status == ZT_SUCCESS)
      std::printf("Connected to Proxy via NAMED_PIPE %s \n", kPipeName);
    else
      std::printf("Failed to connect to proxy via NAMED_PIPE %s \n", kPipeName);
  } else {
    status = zt_session_create_via_tcp_ipv4_socket(g_tcp_address.c_str(), g_tcp_port, &g_session);
    if (status != ZT_SUCCESS)
      std::printf("Failed to connect to proxy via tcp_ipv4 %s:%d \n", g_tcp_address.c_str(), g_tcp_port);
  }
  std::fflush(stdout);
  return status == ZT_SUCCESS;
}

void print_menu() {
  std::printf("\n");
  std::printf("Press 1  to print %% NPU Utilization continuously\n");
  std::printf("Press 2  to print Device info\n");
  std::printf("Press 3  to print DRAM info\n");
  std::printf("Press 4  to print NPU Temperature\n");
  std::printf("Press 5  to print NPU Temperature continuously\n");
  std::printf("Press 6  to print Utilization, Temperature, DRAM continuously\n");
  std::printf("Press 7  to print NPU state\n");
  std::printf("Press 0  to exit\n");
  std::printf("Select Options : ");
  std::fflush(stdout);
}

void start_monitor(zt_endpoint* endpoint) {
  g_monitor_running = true;
  std::thread monitor(views::utilization_monitor, g_session, endpoint, std::cref(g_monitor_running), nullptr);
  monitor.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (!help) std::fprintf(stderr, "%s: %s\n", argv[0], argc > 2 ? "one proxy address at most" : "unknown option");
    usage(help ? stdout : stderr, argv[0]);
    return help ? 0 : 1;
  }
  if (argc == 2 && !take_address(argv[0], argv[1])) {
    usage(stderr, argv[0]);
    return 1;
  }
  // Line-buffered also into a pipe, so that the continuous views show.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("##### SampleModelrun started ########\n\n");
  if (!connect()) {
    wait_for_key();
    return -1;
  }
  zt_endpoint* list = nullptr;
  int count = 0;
  const zt_status_code listed = zt_endpoint_get_list(g_session, &list, &count);
  if (listed != ZT_SUCCESS || list == nullptr || count <= 0) {
    std::printf("Failed to get zt_endpoint list, API status 0x=%x \n", listed);
    std::fflush(stdout);
    wait_for_key();
    return -1;
  }
  std::printf("Found endpoints: count=%x \n ", count);

  zt_endpoint* first = &list[0];
  for (;;) {
    print_menu();
    std::string line;
    // The end of the input leaves the menu, as "0" does.
    if (!std::getline(std::cin, line)) {
      std::printf("\n");
      break;
    }
    // An empty line counts as "1"; anything but one character of 1 to 7 leaves.
    const char key = line.empty() ? '1' : line.size() == 1 ? line[0] : '\0';
    std::printf("\n");
    if (key < '1' || key > '7') break;
    switch (key) {
      case '1':
        start_monitor(first);
        break;
      case '2':
        views::print_device_info(*first);
        break;
      case '3':
        views::print_dram_info(g_session, first);
        break;
      case '4':
        views::print_temperature(g_session, first);
        break;
      case '5': {
        std::thread temperature(views::temperature_loop, g_session, first, kPeriodMs, std::cref(g_forever));
        temperature.join();
        break;
      }
      case '6': {
        g_monitor_running = true;
        std::thread monitor(views::utilization_monitor, g_session, first, std::cref(g_monitor_running), nullptr);
        std::thread temperature(views::temperature_loop, g_session, first, kPeriodMs, std::cref(g_forever));
        std::thread dram(views::dram_loop, g_session, list, count, kPeriodMs, std::cref(g_forever));
        monitor.join();
        temperature.join();
        dram.join();
        break;
      }
      case '7':
        views::print_state(g_session, first);
        break;
    }
  }

  std::printf("Exiting ...\n");
  const zt_status_code closed = zt_session_close(g_session);
  if (closed != ZT_SUCCESS) std::printf("Failed to close session from server, error:%x \n", closed);
  std::fflush(stdout);
  wait_for_key();
  return 0;
}
