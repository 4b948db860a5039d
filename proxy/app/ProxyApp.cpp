#include "app/ProxyApp.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "DaemonSleepServices.hpp"
#include "HostSleepMonitor.hpp"
#include "app/BuildInfo.hpp"
#include "app/DeviceSeams.hpp"
#include "app/WoxUtility.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "concurrent/Monitor.hpp"
#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "device_manager/DeviceManager.hpp"
#include "logger/Logger.hpp"
#include "rand/Random.hpp"
#include "signal_handler/SignalHandler.hpp"
#include "stats/StatsDPublishService.hpp"
#include "transporter/TransporterFactory.hpp"
#include "transporter/UVUnixInterface.hpp"

namespace tvx::wox::proxy {

ProxyApp* application = nullptr;

namespace {

const common::app1::ToolRegistration proxy_tool("proxy", "telvix inference proxy", app_factory);

device_manager::DeviceManagerConfig make_device_manager_config(const conf_mgmnt::proxy::DeviceManager& dm) {
  device_manager::DeviceManagerConfig config;
  config.dm_usb_count = dm.dm_usb_count;
  config.dm_pci_count = dm.dm_pci_count;
  config.device_interface = dm.device_interface;
  config.dm_firmware_path = dm.dm_firmware_path;
  config.dm_continue_without_uiodma = dm.dm_continue_without_uiodma;
  config.ddr_train_on_s3_exit = dm.ddr_train_on_s3_exit;
  config.dm_dbus_system_path = dm.dm_dbus_system_path;
  config.check_model_integrity = dm.check_model_integrity;
  config.device_idle_wait_time = dm.device_idle_wait_time;
  for (const auto& qemu : dm.dm_zel2_qemu_device_id) config.dm_zel2_qemu_device_id.push_back({qemu.device_id, qemu.path});
  for (const auto& device : dm.dm_zel2_device_id) config.dm_zel2_device_id.push_back(device.device_id);
  for (const auto& device : dm.dm_soft_device_id) config.dm_soft_device_id.push_back(device.device_id);
  config.model_flow_poll_limit = dm.model_flow_poll_limit;
  config.model_flow_idle_sleep_ms = dm.model_flow_idle_sleep_ms;
  config.exit_on_interface_error = dm.exit_on_interface_error;
  config.interrupt_based_response_reading = dm.interrupt_based_response_reading;
  config.thermal_thread_sleep_time = dm.thermal_thread_sleep_time;
  config.dm_supported_firmware_versions = dm.dm_supported_firmware_versions;
  return config;
}

const char* transporter_type_name(conf_mgmnt::proxy::TransporterType type) {
  switch (type) {
    case conf_mgmnt::proxy::UV_LOOPBACK_TRANSPORTER:
      return "UV_LOOPBACK_TRANSPORTER";
    case conf_mgmnt::proxy::UV_TRANSPORTER:
      return "UV_TRANSPORTER";
  }
  return "unknown";
}

// The library's conversion error names no key; say which part of the section refused.
std::string describe_configuration_failure(const std::exception& e) {
  using namespace conf_mgmnt::proxy;
  auto is = [&](auto* tag) {
    using Record = std::remove_pointer_t<decltype(tag)>;
    return dynamic_cast<const YAML::TypedBadConversion<Record>*>(&e) != nullptr;
  };
  std::string part;
  if (is(static_cast<Transporter*>(nullptr)) || is(static_cast<TransporterType*>(nullptr))) {
    part = "the interface keys";
  } else if (is(static_cast<DeviceManager*>(nullptr))) {
    part = "the device-manager keys";
  } else if (is(static_cast<TensorManager*>(nullptr))) {
    part = "tensor_manager";
  } else if (is(static_cast<MemoryManager*>(nullptr))) {
    part = "memory_manager";
  } else if (is(static_cast<DramMemConfigParams*>(nullptr))) {
    part = "dram";
  } else if (is(static_cast<FwLoggerConfigParams*>(nullptr))) {
    part = "fw_live_logging";
  }
  return part.empty() ? std::string(e.what()) : part + " do not decode: " + e.what();
}

}  // namespace

std::shared_ptr<common::app1::BaseWoxApp> app_factory(std::shared_ptr<common::args::Args> args, int argc,
                                                      char** argv) {
  return std::make_shared<ProxyApp>("proxy", std::move(args), argc, argv);
}

void end_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::quick_exit(status);
}

ProxyApp::ProxyApp(const std::string& name, std::shared_ptr<common::args::Args> args, int argc, char** argv)
    : BaseWoxApp(name, std::move(args), argc, argv),
      pid_lock(std::make_shared<utils::process_file_lock::ProcessFileLock>(pid_file_path())) {
  application = this;
  pid_lock->set_open_failure_hint(std::string(kPidFileEnvironment) + " names another pid file");
}

ProxyApp::~ProxyApp() = default;

std::filesystem::path ProxyApp::pid_file_path() {
  const char* configured = std::getenv(kPidFileEnvironment);
  return (configured != nullptr && *configured != '\0') ? std::filesystem::path(configured)
                                                         : std::filesystem::path(kDefaultPidFile);
}

void ProxyApp::add_common_arguments() {}

void ProxyApp::add_arguments() {
  // Accepted for the command lines that pass it, but not listed: the sockets
  // are the configuration's interface_socket_file paths.
  args->add_argument<std::string>("s", "socket-path", "path to unix socket", false)->group("");
  args->add_argument<std::string>("c", "config", "path to config file", true);
  add_device_seam_arguments(*args);
  args->refuse_unknown_arguments();
}

void ProxyApp::shutdown_devices() { device_manager::DeviceManager::get_device_manager()->exit(); }

int ProxyApp::remove_pid_file() {
  std::lock_guard<std::mutex> lock(pid_lock_mutex);
  return pid_lock->close_file();
}

void ProxyApp::fatal(int status, const std::string& message) {
  logger->critical(message);
  transporter::UVUnixInterface::remove_bound_sockets();
  remove_pid_file();
  end_process(status);
}

// Each connection and each registered buffer holds a descriptor; the default
// client limits need several thousand, more than a service manager's usual soft limit.
static void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool ProxyApp::init() {
  ensure_standard_descriptors();
  // Files the daemon creates are never writable by others, in either mode;
  // each listening socket gets its mode explicitly.
  ::umask(022);
  raise_descriptor_limit();
  // The daemon runs without an error limit: its fatal start-up steps end the
  // process themselves, and errors that only drop a bad setting must not end it.
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);

  // Nothing is parsed yet, so this seeds as unspecified; later seeding has no effect.
  const auto seed = args->get<int32_t>("random-seed");
  rand::init(seed.has_value(), seed.value_or(0));

  install_signal_handlers();

  BaseWoxApp::init();
  if (args->is_set("socket-path")) {
    logger->warn("-s/--socket-path is not used: the daemon listens on the interface_socket_file paths of",
                 conf_mgmnt::ConfigManager::get_instance()->get_configuration_path());
  }

  try {
    configuration_copy = conf_mgmnt::proxy::get_proxy_configuration();
  } catch (const std::exception& e) {
    fatal(1, "fatal: the proxy section of the configuration cannot be used : " + describe_configuration_failure(e));
  }
  // Without a server transport the daemon would serve nobody: refuse before
  // detaching, so that the starting process reports it.
  if (configuration_copy.transporter.type != conf_mgmnt::proxy::UV_TRANSPORTER) {
    fatal(1, std::string("fatal: transporter type ") + transporter_type_name(configuration_copy.transporter.type) +
                 " is not supported, the daemon has no server transport to run");
  }

  // The shared pool gives the device's model-context step no buffer sets to
  // announce, so every CNN model load would fail: refuse the setting instead.
  if (configuration_copy.tensor_manager.allocation_strategy == conf_mgmnt::proxy::COMMON_BUFFER_POOL) {
    fatal(1, "fatal: tensor_manager allocation_strategy COMMON_BUFFER_POOL cannot load CNN models, "
             "use PER_MODEL_BUFFER");
  }

  // Only once the command line and the configuration are known good: a start
  // refused for either leaves no pid file behind.
  pid_lock->check_proxy_running();
  pid_lock->create_proxy_lock();

  // The daemon child writes its pid before it lets the parent go.
  if (configuration_copy.daemon) {
    daemonize();
  } else {
    write_pid();
  }

  init_logger();
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  // After the fork: the seams may start threads (emulated chips).
  {
    device_manager::DeviceManagerSeams seams;
    std::string error;
    if (!make_device_seams(*args, seams, error)) fatal(1, "fatal: the device options cannot be used : " + error);
    device_manager::DeviceManager::set_process_seams(std::move(seams));
  }
  // Only now: a thread started before the fork would not exist in the daemon,
  // and one started before the logger is rewired would log while it changes.
  // A signal that came earlier waits in the pipe.
  start_signal_thread();

  const auto& dm = configuration_copy.device_manager;
  HostSleepMonitor::Settings settings;
  settings.dm_dbus_system_path = dm.dm_dbus_system_path.string();
  settings.ddr_train_on_s3_exit = dm.ddr_train_on_s3_exit;
  settings.services = flows::daemon_host_sleep_services(device_manager::DeviceManager::get_device_manager());
  settings.app_logger = logger;
  settings.exit_process = [](int status) { end_process(status); };
  sleep_monitor = std::make_shared<HostSleepMonitor>(std::move(settings));
  return true;
}

bool ProxyApp::run() {
  logger->info("Running proxy [ ", common::app1::build_source_revision(), " ]");
  if (configuration_copy.err_inj_en) {
    logger->warn("err_inj_en is on: inference requests of root and of the daemon's user on the Unix socket may "
                 "inject device faults");
  }

  sleep_monitor->start();

  if (configuration_copy.monitor_observer) {
    concurrent::Monitor::get_instance();
    concurrent::Monitor::enableObserver();
  }

  auto* client_manager = client_manager::get_client_manager();
  client_manager->init(configuration_copy.client_manager.client_type);

  server_transporter = transporter::TransporterFactory::get_transporter(
      std::make_shared<conf_mgmnt::proxy::Transporter>(configuration_copy.transporter));
  if (!server_transporter) {
    fatal(1, std::string("fatal: no server transport for transporter type ") +
                 transporter_type_name(configuration_copy.transporter.type));
  }
  // The transport has reported why; the daemon must not run without its interfaces.
  if (const int32_t status = server_transporter->init(); status != 0) {
    fatal(1, "fatal: the server transport cannot be set up, status " + std::to_string(status));
  }

  const auto device_manager = device_manager::DeviceManager::get_device_manager();
  if (!device_manager->init(make_device_manager_config(configuration_copy.device_manager))) {
    if (configuration_copy.exit_on_no_device) {
      logger->warn("Exiting Proxy as no devices enumerated.");
      transporter::UVUnixInterface::remove_bound_sockets();
      remove_pid_file();
      end_process(-3);
    }
    logger->warn("Running Proxy with no devices enumerated");
  }

  const auto signal_handler = signal_handler::SignalHandler::get_instance();
  signal_handler->init();
  device_manager->run();
  client_manager->run();
  signal_handler->run();

  const auto configuration = get_configuration();
  if (configuration && configuration->metrics) common::stats::StatsDPublishService::get_instance().run();

  // Returns when the loop ends; a loop that could not run is a failed start.
  if (const int32_t status = server_transporter->run(); status != 0) {
    fatal(1, "fatal: the server transport ended with status " + std::to_string(status));
  }
  return true;
}

bool ProxyApp::wait() { return true; }

bool ProxyApp::exit() {
  transporter::UVUnixInterface::remove_bound_sockets();
  remove_pid_file();
  logger->library_logger()->flush();
  return true;
}

std::optional<std::string> ProxyApp::get_documentation() {
  std::ostringstream os;
  write_documentation(os);
  return os.str();
}

}  // namespace tvx::wox::proxy
