#pragma once
// An inference flow's share of its device's active load. The device counts
// every inference item it takes (the load balancer compares those counts), so
// a flow the device took gives its share back exactly once: the estimate it
// was submitted with, 0 when it had none.
#include <mutex>
#include <optional>

namespace tvx::wox::proxy::flows {

class DeviceLoadShare {
 public:
  std::optional<double> estimate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engaged_) return std::nullopt;
    return estimate_;
  }

  void set_estimate(double value, bool engaged) {
    std::lock_guard<std::mutex> lock(mutex_);
    estimate_ = value;
    engaged_ = engaged;
  }

  // Around the device's submit: taken before (its tasks may end the flow
  // before submit returns), dropped again when the submit was refused.
  void set_taken(bool taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = taken;
  }

  // The load to remove from the device, once; nothing when the device does
  // not hold the flow. The estimate is gone afterwards.
  std::optional<double> release() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<double> share;
    if (taken_) share = engaged_ ? estimate_ : 0.0;
    taken_ = false;
    engaged_ = false;
    return share;
  }

 private:
  mutable std::mutex mutex_;
  double estimate_ = 0.0;
  bool engaged_ = false;
  bool taken_ = false;
};

}  // namespace tvx::wox::proxy::flows
