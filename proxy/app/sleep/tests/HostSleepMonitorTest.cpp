// The sleep monitor against a private dbus-daemon with a fake login manager,
// and its recovery-flow processor against device-side doubles.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "FakeLoginManager.hpp"
#include "HostSleepMonitor.hpp"
#include "PrivateBus.hpp"
#include "SleepDoubles.hpp"
#include "TempDir.hpp"

namespace {

using tvx::wox::proxy::HostSleepMonitor;
using tvx::wox::proxy::flows::FLOW_ABORTED;
using zel::testing::BusClient;
using zel::testing::FakeDeviceSide;
using zel::testing::FakeLoginManager;
using zel::testing::PrivateBus;
using zel::testing::TempDir;
using Events = std::vector<std::string>;
namespace dbus = tvx::wox::proxy::dbus;

// As the daemon does once it has started: error lines must not raise.
class LiftLoggerErrorLimit : public ::testing::Environment {
 public:
  void SetUp() override { tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1); }
};
[[maybe_unused]] ::testing::Environment* const lift_logger_error_limit =
    ::testing::AddGlobalTestEnvironment(new LiftLoggerErrorLimit);

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What one suspend and resume of two devices leaves in the log, the exit flow being number n.
Events one_cycle(uint64_t n) {
  const std::string made = "reinit:ProxyHostSleepExitFlow_" + std::to_string(n) + ":";
  Events events{"barrier:set", "dev0:state:1",      "dev1:state:1", "barrier:set", "dev0:abort_all_flows",
                "dev1:abort_all_flows", made + "dev0:0:ddr", made + "dev1:0:ddr"};
  for (const char* device : {"dev0", "dev1"})
    for (const char* step : {"begin", "init", "run", "wait", "finish"}) events.push_back(std::string(device) + ":" + step);
  events.push_back("barrier:clear");
  return events;
}

dbus::MessagePtr prepare_for_sleep(bool suspending) {
  dbus::MessagePtr signal(dbus_message_new_signal(HostSleepMonitor::kLoginObjectPath, HostSleepMonitor::kLoginInterface,
                                                  HostSleepMonitor::kPrepareForSleep));
  dbus_bool_t value = suspending ? TRUE : FALSE;
  dbus_message_append_args(signal.get(), DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
  return signal;
}

bool is_done(const HostSleepMonitor::MonitorTask::Ptr& task) {
  auto completion = task->get_completion();
  return completion.valid() && completion.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class HostSleepMonitorBusTest : public ::testing::Test {
 protected:
  ~HostSleepMonitorBusTest() override {
    side_.release();
    monitor_.reset();
    spoofer_.reset();
    login_.reset();
    bus_.reset();
  }

  void start_bus(const std::string& extra_config = "", bool refuse_inhibit = false) {
    bus_ = std::make_unique<PrivateBus>(dir_.path(), extra_config);
    login_ = std::make_unique<FakeLoginManager>(bus_->socket_path(), refuse_inhibit);
    spoofer_ = std::make_unique<BusClient>(bus_->socket_path());
  }

  void start_monitor(const std::string& path) {
    HostSleepMonitor::Settings settings;
    settings.dm_dbus_system_path = path;
    settings.services = side_.services();
    settings.exit_process = [this](int status) {
      exit_status_ = status;
      exit_called_ = true;
    };
    monitor_ = std::make_unique<HostSleepMonitor>(std::move(settings));
    monitor_->start();
  }

  void start_monitor() { start_monitor(bus_->socket_path()); }

  // The daemon's connection, as the login manager saw it call Inhibit.
  std::string monitor_name() {
    auto calls = login_->inhibit_calls();
    return calls.empty() ? std::string() : calls.front().sender;
  }

  // The lock is handed out before the daemon subscribes, and a signal sent
  // before its match rule is on the bus reaches nobody.
  bool listening() {
    const std::string daemon = monitor_name();
    return !daemon.empty() && spoofer_->match_rules(daemon) > 0;
  }

  void suspend_and_resume(size_t cycle) {
    login_->emit_prepare_for_sleep(true);
    ASSERT_TRUE(eventually([&] { return login_->locks_held() == 0; }));
    login_->emit_prepare_for_sleep(false);
    ASSERT_TRUE(eventually([&] { return login_->locks_handed_out() == cycle + 1 && login_->locks_held() == 1; }));
    ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear", cycle));
  }

  TempDir dir_;
  FakeDeviceSide side_{2};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLoginManager> login_;
  std::unique_ptr<BusClient> spoofer_;
  std::unique_ptr<HostSleepMonitor> monitor_;
  std::atomic<int> exit_status_{-1};
  std::atomic<bool> exit_called_{false};
};

TEST_F(HostSleepMonitorBusTest, TakesADelayLockAtStart) {
  start_bus();
  start_monitor();
  ASSERT_TRUE(eventually([&] { return login_->locks_handed_out() == 1; }));
  const auto call = login_->inhibit_calls().at(0);
  EXPECT_EQ(call.what, "sleep");
  EXPECT_EQ(call.who, "SuspendMonitor");
  EXPECT_EQ(call.why, "Delay suspend to log events");
  EXPECT_EQ(call.mode, "delay");
  EXPECT_EQ(login_->locks_held(), 1u);
  EXPECT_EQ(side_.log()->snapshot(), Events{});
  // Waiting for signals counts as progress, so the watchdog never sees the listener hung.
  bool unused = false;
  const auto& listener = monitor_->get_sleep_listener_task();
  EXPECT_EQ(listener->get_name(), "task_systemd_sleep_event_reciever");
  const uint64_t before = listener->get_progress(unused);
  EXPECT_TRUE(eventually([&] { return listener->get_progress(unused) >= before + 3; }));
}

// Each suspend stops device work before the lock goes; each resume takes a
// new lock, re-initialises the devices in order and lifts the barrier.
TEST_F(HostSleepMonitorBusTest, SuspendAndResumeCycles) {
  start_bus();
  start_monitor();
  ASSERT_TRUE(eventually([&] { return login_->locks_held() == 1 && listening(); }));

  login_->emit_prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return login_->locks_held() == 0; }));
  // The lock is closed only after the enter flow has returned.
  EXPECT_EQ(side_.log()->snapshot(), (Events{"barrier:set", "dev0:state:1", "dev1:state:1", "barrier:set",
                                             "dev0:abort_all_flows", "dev1:abort_all_flows"}));
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 1u);

  login_->emit_prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return login_->locks_handed_out() == 2 && login_->locks_held() == 1; }));
  ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear"));
  EXPECT_EQ(side_.log()->snapshot(), one_cycle(1));

  suspend_and_resume(2);
  Events both = one_cycle(1);
  const Events second = one_cycle(2);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(side_.log()->snapshot(), both);
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 2u);
  EXPECT_TRUE(eventually([&] { return monitor_->get_recovery_queue()->empty(); }));
  EXPECT_FALSE(exit_called_.load());
}

// A suspend while a recovery is still running waits for it, and keeps the
// lock until its enter flow has returned.
TEST_F(HostSleepMonitorBusTest, SuspendKeepsTheLockUntilTheEnterFlowHasReturned) {
  start_bus();
  start_monitor();
  ASSERT_TRUE(eventually([&] { return login_->locks_held() == 1 && listening(); }));
  side_.hold_next_run_of("dev0");
  // A resume while the lock is held queues a recovery and keeps that lock.
  login_->emit_prepare_for_sleep(false);
  ASSERT_TRUE(side_.wait_until_held());
  auto recovery = monitor_->get_recovery_queue()->tpeek(std::chrono::seconds(0));
  ASSERT_TRUE(recovery.has_value());

  login_->emit_prepare_for_sleep(true);
  // The enter flow has aborted the recovery and cannot return before the processor removes it.
  ASSERT_TRUE(eventually([&] { return (*recovery)->get_flow_state() == FLOW_ABORTED; }));
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 1u);
  EXPECT_EQ(login_->locks_held(), 1u);
  EXPECT_EQ(login_->locks_handed_out(), 1u);

  side_.release();
  ASSERT_TRUE(eventually([&] { return login_->locks_held() == 0; }));
  const Events events = side_.log()->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(Events(events.end() - 3, events.end()),
            (Events{"barrier:set", "dev0:abort_all_flows", "dev1:abort_all_flows"}));
  EXPECT_EQ(side_.log()->count("barrier:clear"), 0u);
  EXPECT_FALSE(exit_called_.load());
}

struct BogusSignal {
  std::string name;
  std::function<void(FakeLoginManager&, BusClient&, const std::string& daemon)> send;
};

void PrintTo(const BogusSignal& signal, std::ostream* os) { *os << signal.name; }

class HostSleepMonitorBogusSignalTest : public HostSleepMonitorBusTest,
                                        public ::testing::WithParamInterface<BogusSignal> {};

// A signal that is not the login manager's suspend or resume changes
// nothing: the next real cycle is the first one the daemon sees.
TEST_P(HostSleepMonitorBogusSignalTest, ChangesNothing) {
  start_bus();
  start_monitor();
  ASSERT_TRUE(eventually([&] { return login_->locks_held() == 1 && listening(); }));
  GetParam().send(*login_, *spoofer_, monitor_name());
  // Everything sent before these round trips reaches the daemon before the real signals.
  spoofer_->sync();
  login_->sync();

  suspend_and_resume(1);
  EXPECT_EQ(side_.log()->snapshot(), one_cycle(1));
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 1u);
  EXPECT_EQ(login_->locks_handed_out(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HostSleepMonitorBogusSignalTest,
    ::testing::Values(
        BogusSignal{"BroadcastFromAnotherConnection",
                    [](FakeLoginManager&, BusClient& spoofer, const std::string&) {
                      spoofer.emit_prepare_for_sleep(true);
                      spoofer.emit_prepare_for_sleep(false);
                    }},
        BogusSignal{"SentToTheDaemonByAnotherConnection",
                    [](FakeLoginManager&, BusClient& spoofer, const std::string& daemon) {
                      spoofer.emit_prepare_for_sleep(true, daemon);
                      spoofer.emit_prepare_for_sleep(false, daemon);
                    }},
        BogusSignal{"OwnerOnAnotherPath",
                    [](FakeLoginManager& login, BusClient&, const std::string& daemon) {
                      login.emit_prepare_for_sleep(true, daemon, "/org/freedesktop/login1/seat");
                    }},
        BogusSignal{"OwnerWithATextArgument",
                    [](FakeLoginManager& login, BusClient&, const std::string&) {
                      login.emit_prepare_for_sleep_text("true");
                    }}),
    [](const ::testing::TestParamInfo<BogusSignal>& info) { return info.param.name; });

// Without a lock the host does not wait, but the events are still handled.
TEST_F(HostSleepMonitorBusTest, RefusedInhibitStillHandlesEvents) {
  start_bus("", /*refuse_inhibit=*/true);
  start_monitor();
  ASSERT_TRUE(eventually([&] { return login_->inhibit_calls().size() == 1 && listening(); }));
  login_->emit_prepare_for_sleep(true);
  ASSERT_TRUE(side_.log()->wait_for_event("dev1:abort_all_flows"));
  login_->emit_prepare_for_sleep(false);
  ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear"));
  EXPECT_EQ(side_.log()->snapshot(), one_cycle(1));
  EXPECT_TRUE(eventually([&] { return login_->inhibit_calls().size() == 2; }));
  EXPECT_EQ(login_->locks_handed_out(), 0u);
}

// The bus refuses every match rule: the lock is closed, the connection
// dropped and the process asked to end with status 1.
TEST_F(HostSleepMonitorBusTest, SubscriptionFailureReleasesTheLockAndExitsWithStatus1) {
  start_bus("<limit name=\"max_match_rules_per_connection\">0</limit>");
  start_monitor();
  ASSERT_TRUE(eventually([&] { return exit_called_.load(); }));
  EXPECT_EQ(exit_status_.load(), 1);
  EXPECT_EQ(login_->locks_handed_out(), 1u);
  EXPECT_TRUE(eventually([&] { return login_->locks_held() == 0; }));
  const std::string daemon = monitor_name();
  ASSERT_FALSE(daemon.empty());
  EXPECT_TRUE(eventually([&] { return !spoofer_->name_has_owner(daemon); }));
  EXPECT_TRUE(eventually([&] { return is_done(monitor_->get_sleep_listener_task()); }));
}

TEST(HostSleepMonitorDeathTest, SubscriptionFailureEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it takes the parent's
  // directory, which the parent removes, since the child ends without destructors.
  constexpr const char* kDirVariable = "ZEL_SLEEP_DEATH_TEST_DIR";
  std::optional<TempDir> own_dir;
  std::filesystem::path dir;
  if (const char* inherited = std::getenv(kDirVariable)) {
    dir = inherited;
  } else {
    own_dir.emplace();
    dir = own_dir->path();
    ::setenv(kDirVariable, dir.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        // Left to the end of the process; the bus daemon follows its parent.
        auto* bus = new PrivateBus(dir, "<limit name=\"max_match_rules_per_connection\">0</limit>");
        FakeDeviceSide side(1);
        HostSleepMonitor::Settings settings;
        settings.dm_dbus_system_path = bus->socket_path();
        settings.services = side.services();
        HostSleepMonitor monitor(std::move(settings));
        monitor.init_dbus();
        monitor.sleep_event_receiver(*monitor.get_sleep_listener_task());
        std::exit(0);  // not reached when the subscription fails
      },
      ::testing::ExitedWithCode(1), "");
  ::unsetenv(kDirVariable);
}

// An unreachable bus leaves the daemon running without sleep handling.
TEST_F(HostSleepMonitorBusTest, UnreachableBusLeavesTheDaemonRunning) {
  start_monitor((dir_.path() / "no-bus-here").string());
  ASSERT_TRUE(eventually([&] { return is_done(monitor_->get_sleep_listener_task()); }));
  EXPECT_FALSE(exit_called_.load());
  // The processor still runs recoveries.
  monitor_->handle_resume();
  ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear"));
}

class HostSleepMonitorRecoveryTest : public ::testing::Test {
 protected:
  ~HostSleepMonitorRecoveryTest() override {
    side_.release();
    monitor_.reset();
  }

  void start() {
    HostSleepMonitor::Settings settings;
    settings.services = side_.services();
    monitor_ = std::make_unique<HostSleepMonitor>(std::move(settings));
    monitor_->start();
  }

  // Queues a recovery and waits until it stands inside dev0's re-initialisation.
  HostSleepMonitor::ExitFlowPtr queue_held_recovery() {
    side_.hold_next_run_of("dev0");
    monitor_->handle_resume();
    EXPECT_TRUE(side_.wait_until_held());
    auto running = monitor_->get_recovery_queue()->tpeek(std::chrono::seconds(0));
    EXPECT_TRUE(running.has_value());
    return running.value_or(nullptr);
  }

  FakeDeviceSide side_{2};
  std::unique_ptr<HostSleepMonitor> monitor_;
};

TEST_F(HostSleepMonitorRecoveryTest, WithoutBusThereIsNoListenerAndTheProcessorIdles) {
  start();
  EXPECT_EQ(monitor_->get_sleep_listener_task(), nullptr);
  const auto& task = monitor_->get_recovery_task();
  EXPECT_EQ(task->get_name(), "task_recovery_flow_processor");
  bool unused = false;
  EXPECT_TRUE(eventually([&] { return task->get_progress(unused) >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(side_.log()->snapshot(), Events{});
}

// A resume that takes out the recovery being run queues a newer one; the
// processor must remove only the flow it ran, so the newer one runs and
// lifts the barrier.
TEST_F(HostSleepMonitorRecoveryTest, ResumeDuringARecoveryAbandonsItAndTheNewerOneRuns) {
  start();
  auto first = queue_held_recovery();
  ASSERT_NE(first, nullptr);

  std::thread resume([&] { monitor_->handle_resume(); });
  ASSERT_TRUE(eventually([&] { return first->get_flow_state() == FLOW_ABORTED; }));
  side_.release();
  resume.join();

  ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear"));
  EXPECT_TRUE(eventually([&] { return monitor_->get_recovery_queue()->empty(); }));
  const std::string made = "reinit:ProxyHostSleepExitFlow_0:";
  EXPECT_EQ(side_.log()->snapshot(),
            (Events{made + "dev0:0:ddr", made + "dev1:0:ddr", "dev0:begin", "dev0:init", "dev0:run", "dev0:wait",
                    "dev0:finish", "dev1:abort", made + "dev0:0:ddr", made + "dev1:0:ddr", "dev0:begin", "dev0:init",
                    "dev0:run", "dev0:wait", "dev0:finish", "dev1:begin", "dev1:init", "dev1:run", "dev1:wait",
                    "dev1:finish", "barrier:clear"}));
}

// A resume that comes while the processor finishes a recovery queues a newer
// one before the finished one is removed; only the finished one may go.
TEST_F(HostSleepMonitorRecoveryTest, ResumeWhileARecoveryFinishesLeavesTheNewerOneQueued) {
  start();
  side_.hold_next_barrier_clear();
  monitor_->handle_resume();
  ASSERT_TRUE(side_.wait_until_held());
  auto first = monitor_->get_recovery_queue()->tpeek(std::chrono::seconds(0));
  ASSERT_TRUE(first.has_value());

  monitor_->handle_resume();
  EXPECT_EQ((*first)->get_flow_state(), FLOW_ABORTED);
  side_.release();

  ASSERT_TRUE(side_.log()->wait_for_event("barrier:clear", 2));
  EXPECT_TRUE(eventually([&] { return monitor_->get_recovery_queue()->empty(); }));
  const Events one = one_cycle(0);
  const Events recovery(one.begin() + 6, one.end());
  Events both = recovery;
  both.insert(both.end(), recovery.begin(), recovery.end());
  EXPECT_EQ(side_.log()->snapshot(), both);
}

// A suspend while a recovery runs aborts it, waits until the processor has
// removed it, and only then sets the barrier again and aborts device work.
TEST_F(HostSleepMonitorRecoveryTest, SuspendDuringARecoveryWaitsForItsRemoval) {
  start();
  auto recovery = queue_held_recovery();
  ASSERT_NE(recovery, nullptr);

  std::thread listener([&] { monitor_->on_prepare_for_sleep(prepare_for_sleep(true).get()); });
  ASSERT_TRUE(eventually([&] { return recovery->get_flow_state() == FLOW_ABORTED; }));
  side_.release();
  listener.join();

  EXPECT_TRUE(monitor_->get_recovery_queue()->empty());
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 1u);
  const Events events = side_.log()->snapshot();
  const Events tail(events.end() - 3, events.end());
  EXPECT_EQ(tail, (Events{"barrier:set", "dev0:abort_all_flows", "dev1:abort_all_flows"}));
  EXPECT_EQ(side_.log()->count("barrier:set"), 2u);
  EXPECT_EQ(side_.log()->count("barrier:clear"), 0u);
  EXPECT_EQ(side_.log()->count("dev1:run"), 0u);
  EXPECT_EQ(side_.log()->count("dev1:abort"), 1u);
}

TEST_F(HostSleepMonitorRecoveryTest, SignalWithoutBooleanIsIgnored) {
  start();
  dbus::MessagePtr signal(dbus_message_new_signal(HostSleepMonitor::kLoginObjectPath, HostSleepMonitor::kLoginInterface,
                                                  HostSleepMonitor::kPrepareForSleep));
  monitor_->on_prepare_for_sleep(signal.get());
  const char* text = "true";
  dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  monitor_->on_prepare_for_sleep(signal.get());
  EXPECT_EQ(monitor_->get_entering_sleep_count(), 0u);
  EXPECT_TRUE(monitor_->get_recovery_queue()->empty());
  EXPECT_EQ(side_.log()->snapshot(), Events{});
}

}  // namespace
