/*
 * Answers the device manager's calls as a system without devices would: bring-up fails, lookups
 * come back empty and flows are refused, with a log line for each.
 * DeviceManager::get_device_manager is also defined here, so code that asks for the process's
 * manager shares this one instance. The calls need no order among themselves, because none of them
 * depends on what another has stored.
 */
#include "device_manager/NullDeviceManager.hpp"

#include <utility>

#include "device_manager/DeviceManager.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

// Built while the program starts, like the real manager.
[[maybe_unused]] const auto process_manager = DeviceManager::get_device_manager();

}  // namespace

// The static local is built on the first call, which process_manager above makes while the program
// starts. Later calls return the same pointer.
std::shared_ptr<IDeviceManager> DeviceManager::get_device_manager() {
  static const std::shared_ptr<IDeviceManager> instance = std::make_shared<NullDeviceManager>("DeviceManager");
  return instance;
}

// The logger's name is fixed, whatever name is passed in; name_ is what prefixes the messages.
NullDeviceManager::NullDeviceManager(std::string name)
    : name_(std::move(name)), logger_(logger::LoggerFactory::make("DeviceManager", "DeviceManager")) {}

std::string NullDeviceManager::get_name() { return name_; }

bool NullDeviceManager::init(const DeviceManagerConfig& config) {
  logger_->trace(name_, ": init");
  config_ = config;
  logger_->error(name_, ": no device enumerated");
  logger_->error(name_, ": required endpoints not available");
  return false;
}

void NullDeviceManager::run() { logger_->trace(name_, ": run"); }

// There is no task to stop and no device to exit, so this succeeds even when init failed or was
// not called.
bool NullDeviceManager::exit() {
  logger_->trace(name_, ": exit");
  logger_->debug(name_, ": aborting the model_flow_processing_task");
  logger_->trace("remove device handle");
  logger_->trace("Remove all device handle");
  logger_->warn("No device found");
  return true;
}

bool NullDeviceManager::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_, ": submit_flow");
  if (!flow) {
    logger_->error(name_, ": flow instance doesn't exist");
    return false;
  }
  // Nothing would ever run it.
  logger_->error(name_, ": no device to run flows on");
  return false;
}

std::optional<DeviceList> NullDeviceManager::get_list_of_good_devices() {
  logger_->trace(name_, ": get_list_of_good_devices");
  logger_->error(name_, ": good devices doesn't exist");
  return std::nullopt;
}

std::optional<std::shared_ptr<IDevice>> NullDeviceManager::get_device_by_id(uint64_t device_id) {
  logger_->trace(name_, ": get_device_by_id=", device_id);
  logger_->error(name_, ": device doesnt exist");
  return std::nullopt;
}

std::optional<DeviceList> NullDeviceManager::get_list_of_devices() {
  logger_->trace(name_, ": get_list_of_devices");
  logger_->error(name_, ": endpoints are not available");
  return std::nullopt;
}

// The answer is an empty optional, not an empty list, whatever the mask, so callers must test it
// before reading it.
std::optional<DeviceList> NullDeviceManager::devices_by_epid_bitmask(uint64_t mask) {
  logger_->trace(name_, ": devices_by_epid_bitmask", mask);
  logger_->error(name_, ": couldn't fetch list of good devices from device_manager");
  return std::nullopt;
}

}  // namespace tvx::wox::proxy::device_manager
