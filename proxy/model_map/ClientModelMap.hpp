/*
 * Records, per client, which devices each loaded model sits on, as a thin layer over a shared
 * concurrent map that `set_model_map` installs. Until that call, lookups find nothing and an added
 * model is silently dropped. Failures are logged and show up as empty or false results, so callers
 * that need to know must check what they get back. A model's CRC serves the log messages only and
 * plays no part in lookup.
 */
#pragma once
// The models one client has loaded and the devices each one is loaded on.
#include <memory>
#include <vector>

#include "concurrent/Map.hpp"
#include "device_manager/IDevice.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model_map/DeviceSet.hpp"

namespace tvx::wox::proxy::model_map {

// Models are keys by reference.
using ModelDeviceMap = concurrent::Map<std::shared_ptr<model::IModel>, std::shared_ptr<DeviceSet>>;

class IClientModelMap {
 public:
  virtual void set_model_map(std::shared_ptr<ModelDeviceMap> map) = 0;
  virtual std::shared_ptr<DeviceSet> get_devices(const std::shared_ptr<model::IModel>& model) = 0;
  virtual void add_model(const std::shared_ptr<model::IModel>& model, std::shared_ptr<DeviceSet> devices) = 0;
  virtual void remove_model(const std::shared_ptr<model::IModel>& model) = 0;
  virtual bool has_device(const std::shared_ptr<model::IModel>& model,
                          const std::shared_ptr<device_manager::IDevice>& device) = 0;
  virtual bool has_model(const std::shared_ptr<model::IModel>& model) = 0;
  virtual std::vector<std::shared_ptr<model::IModel>> get_models() = 0;

 protected:
  // Always owned as shared objects of the concrete kind.
  ~IClientModelMap() = default;
};

class ClientModelMap final : public IClientModelMap {
 public:
  // This is a plain pointer assignment without a lock, so install the map before other threads use
  // the object.
  void set_model_map(std::shared_ptr<ModelDeviceMap> map) override { map_ = std::move(map); }

  std::shared_ptr<DeviceSet> get_devices(const std::shared_ptr<model::IModel>& model) override {
    auto devices = map_ ? map_->at(model) : std::nullopt;
    // A missing map, a missing entry and an entry holding a null set all end here and return an
    // empty pointer.
    if (!devices || !*devices) {
      log()->error("couldn't fetch set of devices from model_device_map for model_id: ", crc(model));
      return {};
    }
    return *devices;
  }

  void add_model(const std::shared_ptr<model::IModel>& model, std::shared_ptr<DeviceSet> devices) override {
    if (!map_) return;
    // Check and store share one `update` call; a separate lookup first would leave a gap for
    // another thread. An existing set is kept, not merged.
    const bool added = map_->update(model, [&](std::shared_ptr<DeviceSet>& slot) {
      if (slot) return false;
      slot = std::move(devices);
      return true;
    });
    if (!added) log()->error("model already exist");
  }

  void remove_model(const std::shared_ptr<model::IModel>& model) override {
    // This drops the map's reference; sets already handed out stay valid.
    if (!map_ || !map_->extract(model)) log()->error("model_id: ", crc(model), " not found in client model map");
  }

  bool has_device(const std::shared_ptr<model::IModel>& model,
                  const std::shared_ptr<device_manager::IDevice>& device) override {
    auto devices = map_ ? map_->at(model) : std::nullopt;
    if (!devices || !*devices) {
      log()->error("model doesnt exist");
      return false;
    }
    // The model is known here, so a device that is not in its set is an ordinary answer, logged at
    // debug level only.
    if ((*devices)->count(device) == 0) {
      log()->debug("device not found");
      return false;
    }
    return true;
  }

  bool has_model(const std::shared_ptr<model::IModel>& model) override { return map_ && map_->contains(model); }

  std::vector<std::shared_ptr<model::IModel>> get_models() override {
    return map_ ? map_->keys() : std::vector<std::shared_ptr<model::IModel>>{};
  }

 private:
  static const std::shared_ptr<logger::LoggerFacade>& log() {
    // Created on first use and shared by all instances; C++ makes this initialisation thread-safe.
    static const auto L = logger::LoggerFactory::make("ClientModelMap");
    return L;
  }
  // A null model is logged as 0.
  static uint32_t crc(const std::shared_ptr<model::IModel>& model) { return model ? model->get_crc32() : 0; }

  std::shared_ptr<ModelDeviceMap> map_;
};

}  // namespace tvx::wox::proxy::model_map
