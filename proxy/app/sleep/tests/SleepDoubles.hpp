#pragma once
// Doubles for the device side of the host-sleep flows: devices, the
// inference barrier and device re-initialisation flows, all writing one
// ordered event log. A re-initialisation can be held inside its run, and
// the lifting of the barrier before it is logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProxyModelStubs.hpp"
#include "SleepSideInterfaces.hpp"

namespace zel::testing {

namespace flows = tvx::wox::proxy::flows;

class EventLog {
 public:
  void add(const std::string& event);
  std::vector<std::string> snapshot();
  size_t count(const std::string& event);
  // Polls until the predicate over the log holds; false after the time-out.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_for_event(const std::string& event, size_t times = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FakeDevice : public StubDevice {
 public:
  FakeDevice(std::string name, std::shared_ptr<EventLog> log)
      : StubDevice(0), name_(std::move(name)), log_(std::move(log)) {}
  std::string get_name() override { return name_; }
  int32_t set_device_state(ENDPOINT_STATE state) override;
  int32_t abort_all_flows() override;

 private:
  std::string name_;
  std::shared_ptr<EventLog> log_;
};

// Records "<device>:<step>" for each step; "reinit:<name>:<device>:<number>:<ddr>" when made.
class FakeReinitFlow : public flows::IFlow {
 public:
  FakeReinitFlow(std::string name, std::string device, std::shared_ptr<EventLog> log,
                 std::function<void()> hold_in_run)
      : name_(std::move(name)), device_(std::move(device)), log_(std::move(log)), hold_in_run_(std::move(hold_in_run)) {}

  std::string get_instance_name() override { return name_; }
  zt_status_code run() override;
  zt_status_code begin() override { return step("begin"); }
  flows::status_code_fields wait_for_result() override { return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0}; }
  zt_status_code wait() override { return step("wait"); }
  zt_status_code finish() override { return step("finish"); }
  zt_status_code abort() override { return step("abort"); }
  zt_status_code init() override { return step("init"); }
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  flows::FlowState get_flow_state() override { return flows::FLOW_ACTIVE; }
  zt_status_code get_status() override { return ZT_SUCCESS; }
  void set_flow_state(flows::FlowState) override {}
  std::optional<std::shared_ptr<flows::IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<flows::IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<tvx::wox::proxy::device_manager::IDevice> get_device() override { return nullptr; }

 private:
  zt_status_code step(const std::string& what);

  std::string name_;
  std::string device_;
  std::shared_ptr<EventLog> log_;
  std::function<void()> hold_in_run_;
};

// The device manager's list, the barrier and the re-initialisation factory.
class FakeDeviceSide {
 public:
  explicit FakeDeviceSide(size_t devices, bool has_list = true);
  ~FakeDeviceSide();

  flows::HostSleepServices services();
  const std::shared_ptr<EventLog>& log() const { return log_; }

  // The next re-initialisation of this device stops inside its run until released.
  void hold_next_run_of(const std::string& device);
  // The next lifting of the barrier stops before it is logged until released.
  void hold_next_barrier_clear();
  bool wait_until_held(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void release();

 private:
  // Not a device name: "dev<n>" are.
  static constexpr const char* kBarrierHold = "barrier";
  void hold_point(const std::string& device);

  std::shared_ptr<EventLog> log_;
  std::vector<std::shared_ptr<tvx::wox::proxy::device_manager::IDevice>> devices_;
  bool has_list_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> hold_;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace zel::testing
