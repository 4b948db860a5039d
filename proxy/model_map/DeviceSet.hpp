#pragma once
// The devices one client has loaded one model on. Model flows add and remove
// devices while inference flows pick from the set on other threads, so the set
// is copy-on-write under its own lock: a reader's snapshot never changes under
// it, and a change publishes a new set.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "device_manager/IDevice.hpp"

namespace tvx::wox::proxy::model_map {

class DeviceSet {
 public:
  using Device = std::shared_ptr<device_manager::IDevice>;
  // Ordered by device reference.
  using Devices = std::set<Device>;

  DeviceSet() : devices_(std::make_shared<const Devices>()) {}
  DeviceSet(std::initializer_list<Device> devices) : devices_(std::make_shared<const Devices>(devices)) {}
  DeviceSet(const DeviceSet& other) : devices_(other.current()) {}
  DeviceSet& operator=(const DeviceSet& other) {
    if (this != &other) publish(other.current());
    return *this;
  }

  // The set as it was when taken; it keeps its devices alive, so it can be
  // iterated straight from the call (for (auto& d : set.snapshot())).
  class Snapshot {
   public:
    explicit Snapshot(std::shared_ptr<const Devices> devices) : devices_(std::move(devices)) {}
    Devices::const_iterator begin() const { return devices_->begin(); }
    Devices::const_iterator end() const { return devices_->end(); }
    size_t size() const { return devices_->size(); }
    bool empty() const { return devices_->empty(); }
    size_t count(const Device& device) const { return devices_->count(device); }
    const Devices& devices() const { return *devices_; }

   private:
    std::shared_ptr<const Devices> devices_;
  };

  Snapshot snapshot() const { return Snapshot(current()); }

  // False when the device was already in the set.
  bool insert(const Device& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_->count(device) != 0) return false;
    auto next = std::make_shared<Devices>(*devices_);
    next->insert(device);
    devices_ = std::move(next);
    return true;
  }

  // False when the device was not in the set.
  bool erase(const Device& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_->count(device) == 0) return false;
    auto next = std::make_shared<Devices>(*devices_);
    next->erase(device);
    devices_ = std::move(next);
    return true;
  }

  // What the client is charged for holding the model: set by the load that
  // recorded the holding, kept by this record alone (copies take no part),
  // so it ends when the record goes (unload, the client leaving).
  void keep_charge(std::shared_ptr<const void> charge) {
    std::lock_guard<std::mutex> lock(mutex_);
    charge_ = std::move(charge);
  }

  size_t count(const Device& device) const { return current()->count(device); }
  bool contains(const Device& device) const { return count(device) != 0; }
  size_t size() const { return current()->size(); }
  bool empty() const { return current()->empty(); }

 private:
  std::shared_ptr<const Devices> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
  }

  void publish(std::shared_ptr<const Devices> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(devices);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Devices> devices_;
  std::shared_ptr<const void> charge_;
};

}  // namespace tvx::wox::proxy::model_map
