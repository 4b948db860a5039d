/*
 * Answers the device manager interface with fixed values, for a test class to derive from.
 * Life-cycle calls succeed, lookups come back empty, and insertions, removals and enumerations are
 * refused, so nothing passed in is kept or found later. The two version objects are the only
 * state, and callers reach them by reference.
 */
#pragma once
// A device manager with no device and no model, for tests that override only
// what they look at. Every operation answers a neutral value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"

namespace zel::testing {

class StubDeviceManager : public tvx::wox::proxy::device_manager::IDeviceManager {
 public:
  using DeviceList = tvx::wox::proxy::device_manager::DeviceList;
  using DevicePtr = std::shared_ptr<tvx::wox::proxy::device_manager::IDevice>;

  std::string get_name() override { return "StubDeviceManager"; }
  bool init(const tvx::wox::proxy::device_manager::DeviceManagerConfig&) override { return true; }
  void run() override {}
  bool exit() override { return true; }
  // The flow is dropped, not queued; a test of code that submits work needs its own override to
  // see it accepted.
  bool submit_flow(std::shared_ptr<tvx::wox::proxy::flows::IFlow>) override { return false; }
  // Returns the same value as update_device_state_as_good and leaves the device's own state alone,
  // so the result does not tell the two calls apart.
  zt_status_code update_device_state_as_bad(DevicePtr) override { return static_cast<zt_status_code>(1); }
  void repair_device() override {}
  // An absent list, not an empty one: the caller has to check the optional before using it.
  std::optional<DeviceList> get_list_of_good_devices() override { return std::nullopt; }
  std::optional<DevicePtr> get_device_by_id(uint64_t) override { return std::nullopt; }
  bool insert_client_model_device_map(std::shared_ptr<tvx::wox::proxy::client_manager::IConnectedClient>,
                                      std::shared_ptr<tvx::wox::proxy::model_map::ModelDeviceMap>) override {
    return false;
  }
  std::optional<double> get_model_latency(uint32_t, uint32_t) override { return std::nullopt; }
  zt_status_code update_model_latency(uint32_t, uint32_t, double) override { return ZT_INFER_MODEL_NOT_FOUND; }
  std::optional<std::shared_ptr<void>> get_reserved_handle() override { return std::nullopt; }
  // Null, so code under test that goes through the master map needs an override.
  std::shared_ptr<tvx::wox::proxy::model_map::MasterMap> get_master_map() override { return nullptr; }
  std::optional<DeviceList> get_list_of_devices() override { return std::nullopt; }
  std::optional<std::shared_ptr<tvx::wox::proxy::model::IModel>> get_model_by_id(uint32_t) override {
    return std::nullopt;
  }
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t) override { return std::nullopt; }
  bool insert_into_model_map(uint32_t, std::shared_ptr<tvx::wox::proxy::model::IModel>) override { return false; }
  bool remove_from_model_map(uint32_t) override { return false; }
  zt_status_code enumerate_all_devices(std::shared_ptr<tvx::wox::proxy::device_manager::BackendList>) override {
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  zt_status_code enumerate_soft_devices(const std::vector<uint64_t>&) override { return ZT_ENDPOINT_NOT_AVAILABLE; }
  zt_status_code enumerate_device(DevicePtr) override { return ZT_ENDPOINT_NOT_AVAILABLE; }
  bool list_zel2_devices(const std::string&) override { return false; }
  zt_status_code enumerate_zel2_devices(const std::vector<uint64_t>&) override { return ZT_ENDPOINT_NOT_AVAILABLE; }
  zt_status_code update_device_state_as_good(DevicePtr) override { return static_cast<zt_status_code>(1); }
  zt_status_code fetch_device_flash_version() override { return ZT_SUCCESS; }
  // The returned reference must stay valid after the call, so the object is a member: what a
  // caller writes through it is still there at the next call. The same holds for the current
  // versions.
  tvx::wox::proxy::device_manager::SupportedVersions& get_supported_version_map() override { return supported_; }
  tvx::wox::proxy::device_manager::CurrentVersions& get_current_version_map() override { return current_; }
  ZT_PRODUCT_TYPE get_product_type(const std::string&) override { return INVALID_PRODUCT; }

 private:
  tvx::wox::proxy::device_manager::SupportedVersions supported_;
  tvx::wox::proxy::device_manager::CurrentVersions current_;
};

}  // namespace zel::testing
