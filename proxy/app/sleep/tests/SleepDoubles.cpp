/*
 * Plays the device side of the sleep flows and records what they do to it. Devices, barrier
 * callbacks and re-initialisation flows append strings to one shared EventLog, so the order of
 * calls across threads can be compared as a list. A test can also stop a step midway: arm a hold,
 * start the flow on another thread, wait until it is held, then release it. The callbacks from
 * services() keep a bare pointer to the FakeDeviceSide, which must therefore outlive them.
 */
#include "SleepDoubles.hpp"

#include <algorithm>

namespace zel::testing {

void EventLog::add(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  changed_.notify_all();
}

std::vector<std::string> EventLog::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t EventLog::count(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

// The predicate runs with mutex_ held, so it must not call back into this log. Each add() has it
// tested again, and so does the end of the time-out.
bool EventLog::wait_for(const std::function<bool(const std::vector<std::string>&)>& predicate,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool EventLog::wait_for_event(const std::string& event, size_t times, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const std::vector<std::string>& events) {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= times;
      },
      timeout);
}

int32_t FakeDevice::set_device_state(ENDPOINT_STATE state) {
  log_->add(name_ + ":state:" + std::to_string(state));
  return 0;
}

int32_t FakeDevice::abort_all_flows() {
  log_->add(name_ + ":abort_all_flows");
  return 0;
}

zt_status_code FakeReinitFlow::step(const std::string& what) {
  log_->add(device_ + ":" + what);
  return ZT_SUCCESS;
}

zt_status_code FakeReinitFlow::run() {
  // The hold comes before the logging, so a held run has no "run" line until it is released.
  hold_in_run_();
  return step("run");
}

FakeDeviceSide::FakeDeviceSide(size_t devices, bool has_list)
    : log_(std::make_shared<EventLog>()), has_list_(has_list) {
  for (size_t i = 0; i < devices; ++i) devices_.push_back(std::make_shared<FakeDevice>("dev" + std::to_string(i), log_));
}

FakeDeviceSide::~FakeDeviceSide() { release(); }

flows::HostSleepServices FakeDeviceSide::services() {
  flows::HostSleepServices s;
  s.get_list_of_devices = [this]() -> std::optional<flows::DeviceList> {
    if (!has_list_) return std::nullopt;
    return devices_;
  };
  s.set_inference_barrier = [this] { log_->add("barrier:set"); };
  s.clear_inference_barrier = [this] {
    hold_point(kBarrierHold);
    log_->add("barrier:clear");
  };
  s.make_device_reinitialization_flow = [this](const std::string& name,
                                               const std::shared_ptr<tvx::wox::proxy::device_manager::IDevice>& device,
                                               uint64_t number, bool ddr) -> std::shared_ptr<flows::IFlow> {
    const std::string device_name = device->get_name();
    log_->add("reinit:" + name + ":" + device_name + ":" + std::to_string(number) + ":" + (ddr ? "ddr" : "noddr"));
    return std::make_shared<FakeReinitFlow>(name + "_DeviceReinitializationFlow_" + std::to_string(number), device_name,
                                            log_, [this, device_name] { hold_point(device_name); });
  };
  return s;
}

void FakeDeviceSide::hold_next_run_of(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_.insert(device);
  // Undoes an earlier release(), which would otherwise let the new hold pass straight through.
  released_ = false;
}

void FakeDeviceSide::hold_next_barrier_clear() { hold_next_run_of(kBarrierHold); }

void FakeDeviceSide::hold_point(const std::string& device) {
  std::unique_lock<std::mutex> lock(mutex_);
  // erase returns 1 only for an armed name and disarms it, so one arming stops one step and later
  // ones pass.
  if (hold_.erase(device) == 0) return;
  holding_ = true;
  // Wakes wait_until_held(), which shares this condition variable with the wait for release below.
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
  holding_ = false;
}

bool FakeDeviceSide::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holding_; });
}

void FakeDeviceSide::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace zel::testing
