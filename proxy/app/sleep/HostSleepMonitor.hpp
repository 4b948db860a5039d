#pragma once
// Follows the host's suspend and resume through the login manager on D-Bus:
// holds a sleep delay lock, runs the sleep enter flow before the host
// suspends and queues a sleep exit flow after it resumes. The recovery-flow
// processor runs the queued exit flows one after another; it exists whether
// or not a bus is configured.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <dbus/dbus.h>

#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "DbusHandles.hpp"
#include "logger/Logger.hpp"
#include "ProxyHostSleepEnterFlow.hpp"
#include "ProxyHostSleepExitFlow.hpp"
#include "SleepSideInterfaces.hpp"

namespace tvx::wox::proxy {

class HostSleepMonitor {
 public:
  using ExitFlowPtr = std::shared_ptr<flows::ProxyHostSleepExitFlow>;
  using RecoveryQueue = concurrent::Queue<ExitFlowPtr>;
  using MonitorTask = concurrent::Task<HostSleepMonitor*>;
  using ExitProcess = std::function<void(int status)>;

  struct Settings {
    // Socket path of the bus that carries the login manager; empty: no D-Bus.
    std::string dm_dbus_system_path;
    bool ddr_train_on_s3_exit = true;
    flows::HostSleepServices services;
    // The application's logger; empty: the "BaseWoxApp" logger of "proxy".
    std::shared_ptr<logger::LoggerFacade> app_logger;
    // Ends the process on the listener's fatal path; empty: flush the logs and quick_exit.
    ExitProcess exit_process;
  };

  static constexpr const char* kLoginManager = "org.freedesktop.login1";
  static constexpr const char* kLoginObjectPath = "/org/freedesktop/login1";
  static constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
  static constexpr const char* kPrepareForSleep = "PrepareForSleep";
  static constexpr const char* kMatchRule =
      "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
      "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
  static constexpr std::chrono::milliseconds kReadWriteTimeout{100};
  static constexpr std::chrono::milliseconds kListenerPause{200};
  static constexpr std::chrono::seconds kRecoveryWait{1};

  // Makes the recovery queue "queue_recovery_flows", the recovery task and,
  // when a bus path is set, the sleep-listener task; starts nothing.
  explicit HostSleepMonitor(Settings settings);
  // Stops both tasks and waits for them, then releases the lock and the connection.
  ~HostSleepMonitor();
  HostSleepMonitor(const HostSleepMonitor&) = delete;
  HostSleepMonitor& operator=(const HostSleepMonitor&) = delete;

  // The daemon's start-up steps in their order: the recovery task, then, when
  // a bus path is set, the bus connection and the sleep listener.
  void start();
  void start_recovery_task();
  // Opens a private connection to "unix:path=<path>" and registers on the bus;
  // failures are logged and leave the monitor without a connection.
  bool init_dbus();
  void start_sleep_listener();
  // Stops the listener first: a suspend preparation in progress waits for the processor.
  void stop();

  // Takes a sleep delay lock from the login manager unless one is held.
  void take_sleep_inhibitor();
  // The listener's fatal exit: closes the lock, drops the connection, ends the process.
  void release_sleep_inhibitor(int status);
  // Body of the sleep-listener task; returns when the task is aborted.
  void sleep_event_receiver(MonitorTask& task);
  // One "PrepareForSleep" signal of the login manager.
  void on_prepare_for_sleep(DBusMessage* message);
  // Abandons queued recoveries and queues a new one.
  void handle_resume();
  // Body of the recovery task; returns when the task is aborted.
  void recovery_flow_processor(MonitorTask& task);

  const std::shared_ptr<RecoveryQueue>& get_recovery_queue() const { return recovery_queue_; }
  const MonitorTask::Ptr& get_recovery_task() const { return recovery_task_; }
  // Empty when no bus path is set.
  const MonitorTask::Ptr& get_sleep_listener_task() const { return sleep_listener_task_; }
  uint64_t get_entering_sleep_count() const { return entering_sleep_count_.load(); }

 private:
  // Closing the descriptor tells the login manager that the daemon is ready.
  void close_sleep_inhibitor();
  bool subscribe();
  // Whether the signal comes from the current owner of the login manager's name.
  bool from_login_manager(DBusMessage* message);
  std::optional<std::string> login_manager_owner();

  Settings settings_;
  std::shared_ptr<logger::LoggerFacade> app_logger_;
  std::atomic<uint64_t> entering_sleep_count_{0};
  std::shared_ptr<RecoveryQueue> recovery_queue_;
  // Orders the processor's removal of the flow it ran against the resume
  // taking entries out, so that only that very flow is removed.
  std::mutex recovery_mutex_;
  MonitorTask::Ptr recovery_task_;
  MonitorTask::Ptr sleep_listener_task_;
  // Opened on the starting thread, then used by the listener thread only.
  dbus::PrivateConnectionPtr connection_;
  int inhibitor_fd_ = -1;
  bool connection_lost_logged_ = false;
};

}  // namespace tvx::wox::proxy
