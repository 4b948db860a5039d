// The periodic device and host records of the statistics collector, and the
// host readers behind them.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/stats/Stats.hpp"
#include "common/printers.hpp"
#include "logger/Logger.hpp"
#include "utils/connection_utils.hpp"

namespace tvx::wox::modelrun::utils {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("Stats");

// The device log line and the JSON key in write_device_stats_json spell this address out as text,
// so a change here has to be made in both of them too.
constexpr uint32_t kPowerStateRegister = 0x1000608C;

using stats_text::json_string;

// Sleeps the whole period even when a signal interrupts it.
void sleep_period_ms(uint64_t milliseconds) {
  if (milliseconds == 0) return;
  // 2500 ms becomes 2 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more, hence the split.
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept time back into left, so a retry waits only for the rest. An error
  // other than an interruption ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The path must be relative: an absolute right-hand operand would replace the root. "/tmp/h" with
// "proc/cpuinfo" gives "/tmp/h/proc/cpuinfo", and an empty root gives "/proc/cpuinfo".
std::string under(const std::string& root, const std::string& path) {
  return (std::filesystem::path(root.empty() ? "/" : root) / path).string();
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills a local struct; plain localtime shares one static buffer between
  // threads.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// print_host_stats copies the root at the start of a cycle, so a new one takes effect with the
// next cycle.
void Stats::set_host_root(std::string root) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_root_ = std::move(root);
}

// Loops until its task is aborted. The abort is tested once per cycle, before any device call, so
// a stop request waits for the current cycle and its sleep to end. The endpoint list and the
// session choice are read once, ahead of the loop, and stay fixed for the task's life.
void Stats::print_device_stats(const std::shared_ptr<StatsTask>& task, Stats* stats) {
  const auto [count, list] = stats->get_active_ep_list();
  L->debug("number of endpoints=", count);
  const bool own_session = stats->device_stats_session_thread();
  for (;;) {
    task->advance();
    if (task->is_aborted()) return;
    // A per-cycle session stays with this task: the application's session
    // in the collector is neither replaced nor closed by it.
    zt_session* session = nullptr;
    // Cleared when the connection fails: the endpoint loop and the disconnect are then skipped,
    // but the sleep still runs, so the next attempt comes one period later.
    bool usable = true;
    if (own_session) {
      if (connection_utils::connect_to_proxy(stats->get_config(), &session, nullptr, false) != ZT_SUCCESS ||
          session == nullptr) {
        L->warn("device statistics session could not connect, cycle skipped");
        usable = false;
      }
    } else {
      session = stats->get_proxy_session();
    }
    for (uint32_t e = 0; usable && e < count && list != nullptr; ++e) {
      zt_endpoint_statistics* records = nullptr;
      int n = 0;
      if (zt_endpoint_get_statistics(session, &list[e], &records, &n) != ZT_SUCCESS) {
        L->warn("getting ep stats failed");
        continue;
      }
      for (int i = 0; i < n && records != nullptr; ++i) {
        // The result of the register read is ignored, so a read that fails without storing
        // anything is reported as 0.
        uint32_t value = 0;
        // Record i belongs to the endpoint i places further on, when the list holds one.
        const uint32_t target = e + static_cast<uint32_t>(i) < count ? e + static_cast<uint32_t>(i) : e;
        (void)zt_reg_read(session, &list[target], kPowerStateRegister, &value);
        const zt_endpoint_statistics& record = records[i];
        L->trace(" core_voltage: ", record.core_voltage, " sbp_clk: ", record.aux_clk[0], " nnp_clk: ",
                 record.aux_clk[1]);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", value);
        // The state the record carries, under the client library's one name
        // for it: the log and the file say the same.
        L->info("temperature=", record.temperature, "ep status: ", to_cstring(static_cast<ZT_ENDPOINT_STATE>(record.state)),
                " 0x1000608c: ", hex);
        // The mask comes from the same list entry whose register was read, which keeps id and
        // register value together. With 3 endpoints, e = 1 and i = 1 use entry 2, while i = 2
        // would pass the end and falls back to entry 1.
        stats->write_device_stats_json(record, list[target].mask, value);
      }
      zt_endpoint_free_statistics(records, n);
    }
    if (own_session && usable) (void)connection_utils::disconnect_from_proxy(session, nullptr);
    sleep_period_ms(stats->get_config().sleep.device_stats_task_sleep_time);
  }
}

// Reads every figure afresh in each cycle and hands them to write_host_stats_json in one call. As
// in the device task, an abort is noticed only at the start of a cycle.
void Stats::print_host_stats(const std::shared_ptr<StatsTask>& task, Stats* stats) {
  for (;;) {
    task->advance();
    if (task->is_aborted()) return;
    std::string root;
    {
      // The lock covers just the copy of the root, so the slow file and directory reads below do
      // not hold up other users of the mutex.
      std::lock_guard<std::mutex> lock(stats->mutex_);
      root = stats->host_root_;
    }
    const int32_t cores = get_number_of_cores(root);
    const std::string memory = get_memory_size(root);
    const std::map<std::string, std::string> os = read_os_details(root);
    const std::vector<std::string> addresses = get_ip_addresses();
    const std::string process = get_process_status(root);
    stats->write_host_stats_json(cores, memory, os, addresses, process);
    sleep_period_ms(stats->get_config().sleep.host_stats_task_sleep_time);
  }
}

// Appends one JSON object and its separating comma, then flushes, so finished records are in the
// file even if the process dies later. Without an open file it does nothing.
void Stats::write_device_stats_json(const zt_endpoint_statistics& r, uint64_t endpoint_id, uint32_t power_state) {
  // Only the device task writes this file while it runs.
  if (!device_json_.is_open()) return;
  // "%f" gives a fixed six decimals, 0.75 becoming 0.750000. The largest float needs 39 digits,
  // the point and six decimals, which fits in 64 bytes.
  char voltage[64], temperature[64];
  std::snprintf(voltage, sizeof voltage, "%f", static_cast<double>(r.core_voltage));
  std::snprintf(temperature, sizeof temperature, "%f", static_cast<double>(r.temperature));
  std::ostream& out = device_json_;
  out << "{\n";
  char power[16];
  std::snprintf(power, sizeof power, "0x%x", power_state);
  out << "  \"Endpoint ID\": \"" << endpoint_id << "\",\n";
  out << "  \"State\": \"" << static_cast<int32_t>(r.state) << "\",\n";
  out << "  \"0x1000608C\": \"" << power << "\",\n";
  out << "  \"Core Clk\": " << static_cast<int32_t>(r.core_clk) << ",\n";
  out << "  \"DRAM Clk\": \"" << static_cast<int32_t>(r.dram_clk) << "\",\n";
  out << "  \"Core Voltage\": " << voltage << ",\n";
  out << "  \"Temperature\": " << temperature << ",\n";
  out << "  \"Num Inference Queues\": " << r.num_inference_queues << ",\n";
  out << "  \"Num Active Models\": " << r.num_active_models << ",\n";
  out << "  \"Total DRAM Size\": " << r.dram.ep_total_dram_size << ",\n";
  out << "  \"Total DRAM Occupancy Size\": " << r.dram.ep_total_dram_occupancy_size << ",\n";
  out << "  \"Total Free Size\": " << r.dram.ep_total_free_size_remaining << ",\n";
  out << "  \"Total Reserved Occupancy Size\": " << r.dram.ep_total_reserved_occupancy_size << ",\n";
  out << "  \"Total Model Occupancy Size\": " << r.dram.ep_total_model_occupancy_size << ",\n";
  out << "  \"Total Tensor Occupancy Size\": " << r.dram.ep_total_tensor_occupancy_size << ",\n";
  out << "  \"Total Soft reset count\": " << r.soft_reset_count << "\n";
  out << "  }";
  out << ",\n" << std::flush;
}

// Takes values already gathered and does no reading itself. Like the device record, the object
// ends with a comma and is flushed at once.
void Stats::write_host_stats_json(int32_t cores, const std::string& memory,
                                  const std::map<std::string, std::string>& os,
                                  const std::vector<std::string>& addresses, const std::string& process) {
  if (!host_json_.is_open()) return;
  // Every text goes through the JSON escaping: os-release values may hold
  // quotes and backslashes.
  std::string details = "{";
  // The map iterates in key order, so the members come out as ID, SystemTime, VERSION whatever
  // their order in the source file. The quotes around a value are removed first, or they would
  // appear escaped inside the JSON string.
  for (auto it = os.begin(); it != os.end(); ++it) {
    if (it != os.begin()) details += ",";
    details += json_string(it->first) + ": " + json_string(strip_quotes(it->second));
  }
  details += "}";
  std::string ips = "[";
  for (size_t i = 0; i < addresses.size(); ++i) ips += (i != 0 ? "," : "") + json_string(addresses[i]);
  ips += "]";
  // The argument is the process id found by get_process_status; only whether it is empty matters
  // here, and the id itself is not written.
  const char* status = process.empty() ? "not found or not running" : "Running";
  std::ostream& out = host_json_;
  out << "{\n";
  out << "    \"CPU Cores\": " << cores << ",\n";
  out << "    \"OS Details\": " << details << ",\n";
  out << "    \"IP Address\": " << ips << ",\n";
  out << "    \"Memory Size\": " << json_string(memory) << ",\n";
  out << "    \"Process\": {\"name\": \"tensorgate\",\"Status\": \"" << status << "\"}\n";
  out << "  }";
  out << ",\n" << std::flush;
}

// Removes one enclosing pair only: "12" in quotes becomes 12. The length test keeps a lone quote
// character, which is both front and back, unchanged.
std::string Stats::strip_quotes(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// Counts the lines that begin with "processor", one for each logical CPU on platforms that list
// them so. A file that cannot be opened yields 0.
int32_t Stats::get_number_of_cores(const std::string& root) {
  L->trace("Stats::get_number_of_cores");
  std::ifstream in(under(root, "proc/cpuinfo"));
  int32_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 9, "processor") == 0) ++count;
  return count;
}

// Returns what follows the colon with its padding and unit, such as "   16384 kB"; nothing is
// trimmed or converted. The result is empty when the file or the line is absent.
std::string Stats::get_memory_size(const std::string& root) {
  L->trace("Stats::get_memory_size");
  std::ifstream in(under(root, "proc/meminfo"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 9, "MemTotal:") == 0) return line.substr(line.find(':') + 1);
  return {};
}

// An unreadable file gives an empty map, without even SystemTime, and the writer then prints an
// empty object.
std::map<std::string, std::string> Stats::read_os_details(const std::string& root) {
  L->trace("Stats::read_os_details");
  std::map<std::string, std::string> details;
  std::ifstream in(under(root, "etc/os-release"));
  if (!in.is_open()) {
    L->error("failed to open /etc/os-release file");
    return details;
  }
  // The raw string holds an escaped backslash, so the pattern matches one backslash character.
  // Being static, it is compiled on the first call only.
  static const std::regex kBackslash(R"(\\)");
  for (std::string line; std::getline(in, line);) {
    // The split is at the first equals sign, so later ones stay part of the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // The keys must match in full, so VERSION_ID and ID_LIKE are passed over.
    if (key.empty() || value.empty() || (key != "ID" && key != "VERSION")) continue;
    details[key] = std::regex_replace(value, kBackslash, "");
  }
  details["SystemTime"] = local_time_text();
  return details;
}

// Collects IPv4 addresses only, one entry per address, and does not filter out loopback. An empty
// list is returned when the interfaces cannot be read.
std::vector<std::string> Stats::get_ip_addresses() {
  L->trace("Stats::get_ip_addresses");
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    L->error("failed to get network interface addresses");
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  // The entries belong to the list from getifaddrs, so it is released only after the addresses
  // have been copied out as text.
  freeifaddrs(list);
  return addresses;
}

// Returns the process id as text for the first match in directory order, or an empty string when
// there is none. Each process is tried by its status name first and by its command line second.
std::string Stats::get_process_status(const std::string& root) {
  L->trace("Stats::get_process_status");
  const std::string proc = under(root, "proc");
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) {
    L->error("failed to open /proc directory");
    return {};
  }
  // The emulated build is the same daemon; the kernel keeps 15 bytes of its name.
  const auto is_daemon = [](const std::string& name) {
    return name == "tensorgate" || name == "tensorgate_emul" || name == "tensorgate_emulated";
  };
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Process directories have purely numeric names; this drops entries such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the directory read and this test. The error code form turns that
    // into a skipped entry instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_directory(proc + "/" + name, ec)) continue;
    std::ifstream status(proc + "/" + name + "/status");
    for (std::string line; status && std::getline(status, line);) {
      // The prefix is six bytes with its tab, hence substr(6) for the bare name.
      if (line.compare(0, 6, "Name:\t") != 0) continue;
      if (is_daemon(line.substr(6))) found = name;
      break;
    }
    // The daemon names its main thread, which renames the process: the
    // program it runs is the first word of its command line.
    if (found.empty()) {
      std::ifstream cmdline(proc + "/" + name + "/cmdline", std::ios::binary);
      std::string program;
      // Arguments are separated by zero bytes, so reading up to the first one yields the program
      // path. Kernel threads have an empty command line and fail the test below.
      std::getline(cmdline, program, '\0');
      if (!program.empty() && is_daemon(std::filesystem::path(program).filename().string())) found = name;
    }
    // Leaving by break rather than return lets the single closedir below serve both outcomes.
    if (!found.empty()) break;
  }
  closedir(dir);
  return found;
}

}  // namespace tvx::wox::modelrun::utils
