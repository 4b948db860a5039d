#pragma once
// The daemon's application: the single-instance pid file, the signal
// handlers, the copy of the proxy configuration, detaching into the
// background, the host-sleep recovery machinery, and the order in which the
// daemon's services start. After start-up the main thread stays in the server
// transport's event loop; SIGINT, SIGTERM or SIGHUP ends the daemon.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "app/BaseWoxApp.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "utils/ProcessFileLock.hpp"

namespace tvx::wox::proxy {

class HostSleepMonitor;

namespace transporter {
class IServerTransporter;
}

// Where the daemon keeps its pid file; the environment variable names another
// place, so that an instance can run beside the system's own.
inline constexpr const char* kDefaultPidFile = "/var/run/ztproxy.pid";
inline constexpr const char* kPidFileEnvironment = "TENSORGATE_PID_FILE";

class ProxyApp : public common::app1::BaseWoxApp {
 public:
  ProxyApp(const std::string& name, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~ProxyApp() override;

  // The proxy has none of the framework's common options.
  void add_common_arguments() override;
  // "-s,--socket-path" (accepted, not used) and "-c,--config" (required).
  void add_arguments() override;
  bool init() override;
  bool run() override;
  bool wait() override;
  bool exit() override;
  std::optional<std::string> get_documentation() override;

  // on_sigint is installed for SIGINT, SIGTERM and SIGHUP, on_sigpipe for
  // SIGPIPE; both only note the signal for the signal thread, which does the work.
  static void on_sigint(int signal_number);
  static void on_sigpipe(int signal_number);
  // DeviceManager::exit on the process-wide device manager.
  static void shutdown_devices();
  static void write_documentation(std::ostream& os);

  static std::filesystem::path pid_file_path();

  const conf_mgmnt::proxy::Proxy& get_proxy_configuration_copy() const { return configuration_copy; }

 private:
  // In ProxySignals.cpp.
  void install_signal_handlers();
  void start_signal_thread();
  void handle_sigint();
  // In ProxyDaemon.cpp.
  // Opens the null device on any of descriptors 0 to 2 that the starter left
  // closed, before the pid file or a pipe could take their number.
  static void ensure_standard_descriptors();
  void daemonize();
  void write_pid();
  // Removes the pid file while this process holds its lock; 0 when removed.
  int remove_pid_file();
  // Logs the message at critical level, removes the pid file and ends the process.
  [[noreturn]] void fatal(int status, const std::string& message);

  conf_mgmnt::proxy::Proxy configuration_copy;
  std::shared_ptr<utils::process_file_lock::ProcessFileLock> pid_lock;
  std::mutex pid_lock_mutex;
  // The recovery queue and task, the sleep listener and the entering-sleep counter.
  std::shared_ptr<HostSleepMonitor> sleep_monitor;
  std::shared_ptr<transporter::IServerTransporter> server_transporter;
};

// The one application, set by its constructor and never cleared.
extern ProxyApp* application;

// The registered factory of the tool "proxy".
std::shared_ptr<common::app1::BaseWoxApp> app_factory(std::shared_ptr<common::args::Args> args, int argc,
                                                      char** argv);

// Flushes every log line and ends the process at once, running no destructors.
[[noreturn]] void end_process(int status);

}  // namespace tvx::wox::proxy
