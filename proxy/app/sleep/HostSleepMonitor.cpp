/*
 * Runs two tasks that meet in the recovery queue. The listener pops D-Bus messages; a suspend
 * signal runs the enter flow right there and then closes the delay lock, while a resume signal
 * queues an exit flow and takes a new lock. The processor runs queued exit flows and removes each
 * one only after its last step, so a non-empty queue means that a recovery is waiting or still
 * running. init_dbus() has to come before start_sleep_listener(), because the listener returns at
 * once when it finds no connection.
 */
#include "HostSleepMonitor.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace tvx::wox::proxy {

namespace {

// The D-Bus code and the event handler log here; the application's own
// steps go to the application logger.
std::shared_ptr<logger::LoggerFacade> main_logger() {
  static const auto logger = logger::LoggerFactory::make("proxy/main");
  return logger;
}

void flush_and_quick_exit(int status) {
  // quick_exit runs no destructors, so buffered lines would be lost.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::quick_exit(status);
}

// Asks the task to end and blocks until it has. The task is null for the listener when no bus path
// is set.
void wait_for(const HostSleepMonitor::MonitorTask::Ptr& task) {
  if (!task) return;
  task->abort();
  auto completion = task->get_completion();
  if (completion.valid()) completion.wait();
}

}  // namespace

// settings_ is declared before app_logger_, so the logger's initialiser can read it; the parameter
// itself has already been moved from by then.
HostSleepMonitor::HostSleepMonitor(Settings settings)
    : settings_(std::move(settings)),
      app_logger_(settings_.app_logger ? settings_.app_logger : logger::LoggerFactory::make("BaseWoxApp", "proxy")),
      recovery_queue_(RecoveryQueue::make("recovery_flows")) {
  if (!settings_.exit_process) settings_.exit_process = flush_and_quick_exit;
  // libdbus locks its connections only once threads are initialised.
  dbus_threads_init_default();
  // The body gets the monitor through run(this), so the monitor must outlive the task; stop(),
  // called by the destructor, waits for that.
  recovery_task_ = MonitorTask::make("recovery_flow_processor", [](MonitorTask::Ptr task, HostSleepMonitor* self) {
    self->recovery_flow_processor(*task);
  });
  if (!settings_.dm_dbus_system_path.empty()) {
    sleep_listener_task_ =
        MonitorTask::make("systemd_sleep_event_reciever", [](MonitorTask::Ptr task, HostSleepMonitor* self) {
          self->sleep_event_receiver(*task);
        });
  }
}

HostSleepMonitor::~HostSleepMonitor() { stop(); }

void HostSleepMonitor::start() {
  start_recovery_task();
  if (settings_.dm_dbus_system_path.empty()) return;
  init_dbus();
  start_sleep_listener();
}

void HostSleepMonitor::start_recovery_task() { recovery_task_->run(this); }

void HostSleepMonitor::start_sleep_listener() {
  if (sleep_listener_task_) sleep_listener_task_->run(this);
}

void HostSleepMonitor::stop() {
  wait_for(sleep_listener_task_);
  wait_for(recovery_task_);
  // Both tasks have ended by now, so no other thread still uses the descriptor or the connection,
  // which no mutex guards. A second stop(), as from the destructor, finds -1 and a null connection
  // and changes neither.
  close_sleep_inhibitor();
  connection_.reset();
}

bool HostSleepMonitor::init_dbus() {
  const std::string address = "unix:path=" + settings_.dm_dbus_system_path;
  main_logger()->info("dbus path: ", settings_.dm_dbus_system_path);
  dbus::ScopedError error;
  // A private connection: the library's shared bus connection belongs to nobody in particular.
  dbus::PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
  if (!connection) {
    main_logger()->error("make dbus connection failed: ", error.message());
    return false;
  }
  // With this option on, libdbus would end the whole process when the bus goes away; here the
  // listener logs the loss instead.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  // A connection opened by address must register before the bus accepts its other calls.
  if (!dbus_bus_register(connection.get(), error.get())) {
    main_logger()->error("failed to register with bus: ", error.message());
    return false;
  }
  // Stored only after registration, so a non-null connection_ has been registered; on the failure
  // paths above the local owner closes it.
  connection_ = std::move(connection);
  return true;
}

void HostSleepMonitor::take_sleep_inhibitor() {
  if (!connection_) {
    main_logger()->error("inhibit call failed: ", "no dbus connection");
    return;
  }
  // A second lock would leave the first one open for good, and the host
  // would wait for it on every suspend.
  if (inhibitor_fd_ >= 0) {
    main_logger()->info("inhibitor lock already held fd = ", inhibitor_fd_);
    return;
  }
  dbus::MessagePtr call(dbus_message_new_method_call(kLoginManager, kLoginObjectPath, kLoginInterface, "Inhibit"));
  const char* what = "sleep";
  const char* who = "SuspendMonitor";
  const char* why = "Delay suspend to log events";
  const char* mode = "delay";
  // libdbus takes the address of each string pointer, which is why the four texts are named
  // variables.
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                         DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
    main_logger()->error("inhibit call failed: ", "out of memory");
    return;
  }
  dbus::ScopedError error;
  // Blocks the calling thread for the reply; -1 selects libdbus's default timeout.
  dbus::MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), call.get(), -1, error.get()));
  call.reset();
  if (!reply) {
    main_logger()->error("inhibit call failed: ", error.message());
    return;
  }
  DBusMessageIter args;
  if (!dbus_message_iter_init(reply.get(), &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UNIX_FD) {
    main_logger()->error("expected UNIX_FD in inhibit reply");
    return;
  }
  int fd = -1;
  dbus_message_iter_get_basic(&args, &fd);  // a descriptor of our own
  inhibitor_fd_ = fd;
  main_logger()->info("inhibitor lock acquired fd = ", fd);
}

void HostSleepMonitor::close_sleep_inhibitor() {
  if (inhibitor_fd_ < 0) return;
  main_logger()->info("closing inhibitor lock fd = ", inhibitor_fd_);
  ::close(inhibitor_fd_);
  inhibitor_fd_ = -1;
}

// The default exit_process runs no destructors, so the lock and the connection are released by
// hand first.
void HostSleepMonitor::release_sleep_inhibitor(int status) {
  close_sleep_inhibitor();
  connection_.reset();
  settings_.exit_process(status);
}

bool HostSleepMonitor::subscribe() {
  dbus::ScopedError error;
  // Because an error object is passed, libdbus waits for the bus to answer, so a refused rule
  // shows up in error below.
  dbus_bus_add_match(connection_.get(), kMatchRule, error.get());
  dbus_connection_flush(connection_.get());
  if (error.is_set()) {
    app_logger_->error("failed to add match:", error.message());
    return false;
  }
  return true;
}

void HostSleepMonitor::sleep_event_receiver(MonitorTask& task) {
  if (!connection_) {
    app_logger_->error("no dbus connection, suspend/resume events are not handled");
    return;
  }
  take_sleep_inhibitor();
  if (!subscribe()) {
    // An exit_process supplied through the settings may return, hence the explicit return after
    // it.
    release_sleep_inhibitor(1);
    return;
  }
  app_logger_->error("listening for suspend/resume events...\n");

  while (!task.is_aborted()) {
    // Counted per pass: waiting for signals is not being hung.
    task.advance();
    // Reads without dispatching: a dispatched message would be consumed
    // before it could be popped here.
    if (!dbus_connection_read_write(connection_.get(), static_cast<int>(kReadWriteTimeout.count())) &&
        !connection_lost_logged_) {
      main_logger()->error("dbus connection closed, suspend/resume events are no longer handled");
      // The loop goes on after a lost connection until the task is aborted; the flag keeps the
      // message from being repeated on every pass.
      connection_lost_logged_ = true;
    }
    while (DBusMessage* raw = dbus_connection_pop_message(connection_.get())) {
      dbus::MessagePtr message(raw);
      if (dbus_message_is_signal(raw, kLoginInterface, kPrepareForSleep) && from_login_manager(raw))
        on_prepare_for_sleep(raw);
    }
    // On a lost connection the read returns immediately, and this pause alone keeps the loop from
    // spinning. An idle pass takes up to about 300 ms (100 reading, 200 here), which is also
    // roughly how long an abort can go unnoticed.
    std::this_thread::sleep_for(kListenerPause);
  }
}

// Asks the bus which unique name currently owns the login manager's well-known name. An empty
// result covers a failed call as well as a name without an owner.
std::optional<std::string> HostSleepMonitor::login_manager_owner() {
  dbus::MessagePtr call(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"));
  const char* name = kLoginManager;
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return std::nullopt;
  dbus::ScopedError error;
  dbus::MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), call.get(), -1, error.get()));
  const char* owner = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) ||
      owner == nullptr)
    return std::nullopt;
  // owner points into the reply, so the text is copied before the reply is released.
  return std::string(owner);
}

// The match rule selects broadcasts only; a signal addressed directly to this connection arrives
// without it, so path and sender are checked here. The path goes first because the owner check
// costs a round trip on the bus.
bool HostSleepMonitor::from_login_manager(DBusMessage* message) {
  const char* sender = dbus_message_get_sender(message);
  const char* path = dbus_message_get_path(message);
  if (path == nullptr || std::strcmp(path, kLoginObjectPath) != 0) {
    main_logger()->warn("ignoring PrepareForSleep on path", path != nullptr ? path : "(none)", "from",
                        sender != nullptr ? sender : "(none)");
    return false;
  }
  const auto owner = login_manager_owner();
  // The bus stamps messages with the sender's unique name, never the well-known one, so the
  // comparison needs the owner looked up. With owner ":1.7", a signal from ":1.7" passes and one
  // from ":1.42" is ignored.
  if (sender == nullptr || !owner || *owner != sender) {
    main_logger()->warn("ignoring PrepareForSleep from", sender != nullptr ? sender : "(none)", "login manager is",
                        owner ? *owner : std::string("not on the bus"));
    return false;
  }
  return true;
}

void HostSleepMonitor::on_prepare_for_sleep(DBusMessage* message) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(message, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_BOOLEAN) {
    main_logger()->error("unexpected argument type");
    return;
  }
  // libdbus writes a 32-bit dbus_bool_t here; a C++ bool would be too small for it.
  dbus_bool_t suspending = FALSE;
  dbus_message_iter_get_basic(&args, &suspending);
  if (suspending) {
    main_logger()->info("system is about to SUSPEND. pausing work...");
    app_logger_->info("proxy running. entered S3 handling");
    app_logger_->warn("entering s3 ctr=", entering_sleep_count_.load());
    // fetch_add returns the old value: the first suspend runs ProxyHostSleepEnterFlow_0 and leaves
    // the count at 1, so the resume after it queues ProxyHostSleepExitFlow_1.
    const uint64_t n = entering_sleep_count_.fetch_add(1);
    flows::ProxyHostSleepEnterFlow flow(n, recovery_queue_, settings_.services);
    flow.begin();
    flow.init();
    // Blocks this listener thread until the recovery queue is empty, which depends on the
    // processor task still running.
    flow.run();
    flow.wait();
    flow.finish();
    app_logger_->info("proxy ready to suspend. completed sleep_enter_flow");
    // Must follow the whole enter flow: once the descriptor is closed the host may suspend, even
    // with devices still at work.
    close_sleep_inhibitor();
  } else {
    main_logger()->info("system has RESUMED. resuming work...");
    handle_resume();
    // The suspend gave up the previous lock, so the next suspend is delayed only if a new one is
    // taken now.
    take_sleep_inhibitor();
  }
}

void HostSleepMonitor::handle_resume() {
  app_logger_->info("proxy running. entered S0 handling");
  app_logger_->warn("abandon all running recovery flows");
  while (recovery_queue_->size() > 0) {
    std::optional<ExitFlowPtr> stale;
    {
      // The processor may empty the queue between size() and this pop, in which case stale stays
      // empty. The lock is dropped before abort(), which can wait for a device subflow to return,
      // so the processor is not held up at its own removal step.
      std::lock_guard<std::mutex> lock(recovery_mutex_);
      stale = recovery_queue_->try_pop();
    }
    if (stale) {
      app_logger_->warn("abandon flow");
      (*stale)->abort();
    }
  }
  app_logger_->warn("perform actual recovery");
  recovery_queue_->push(std::make_shared<flows::ProxyHostSleepExitFlow>(
      entering_sleep_count_.load(), settings_.ddr_train_on_s3_exit, settings_.services));
  app_logger_->info("program ready to recover. emplaced to recovery_flows");
}

void HostSleepMonitor::recovery_flow_processor(MonitorTask& task) {
  while (true) {
    task.advance();
    if (task.is_aborted()) return;
    // Peeks rather than pops, so that the enter flow and handle_resume() can still find and abort
    // the flow while it runs. The bounded wait lets the loop notice an abort of the task when
    // nothing is queued.
    auto front = recovery_queue_->tpeek(kRecoveryWait);
    if (!front) continue;
    // This reference keeps the flow alive if handle_resume() pops it in mid-run.
    ExitFlowPtr flow = std::move(*front);
    flow->begin();
    flow->init();
    flow->run();
    flow->wait();
    flow->finish();
    // A resume may have taken this flow out meanwhile and queued a newer one,
    // which must stay queued to run next.
    std::lock_guard<std::mutex> lock(recovery_mutex_);
    auto still_front = recovery_queue_->tpeek(std::chrono::seconds(0));
    // Say flow 1 is running when a resume pops it and queues flow 2: the front is now 2, differs
    // from flow, and stays. Without such a resume the front is still flow 1 and is removed.
    if (still_front && *still_front == flow) recovery_queue_->try_pop();
  }
}

}  // namespace tvx::wox::proxy
