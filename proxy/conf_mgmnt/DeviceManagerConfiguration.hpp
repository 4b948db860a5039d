#pragma once
// Which devices the daemon looks for, where their firmware lies, which
// firmware versions it accepts and how it watches them; decoded from keys
// directly under the proxy section.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tvx::wox::conf_mgmnt::proxy {

struct Zel2QemuDevice {
  uint64_t device_id = 0;
  std::filesystem::path path;
};

struct Zel2Device {
  uint64_t device_id = 0;
};

struct SoftDevice {
  uint64_t device_id = 0;
};

inline constexpr int32_t kDefaultSupportedFirmwareVersion = 8720;

struct DeviceManager {
  uint32_t dm_usb_count = 0;
  uint32_t dm_pci_count = 0;
  // "usb", "pci", "pcie" or "all"
  std::string device_interface = "all";
  std::filesystem::path dm_firmware_path;
  bool dm_continue_without_uiodma = false;
  bool ddr_train_on_s3_exit = true;
  // empty: no host sleep monitor
  std::filesystem::path dm_dbus_system_path;
  bool check_model_integrity = true;
  // values of 4 or less are stored as 0
  uint32_t device_idle_wait_time = 0;
  // each list holds at most one entry: the file gives one id per kind
  std::vector<Zel2QemuDevice> dm_zel2_qemu_device_id;
  std::vector<Zel2Device> dm_zel2_device_id;
  std::vector<SoftDevice> dm_soft_device_id;
  // fixed, set by no key: the device manager's model-flow poll limit and idle sleep
  uint64_t model_flow_poll_limit = 3;
  uint64_t model_flow_idle_sleep_ms = 20;
  bool exit_on_interface_error = false;
  bool interrupt_based_response_reading = false;
  uint64_t thermal_thread_sleep_time = 500;
  std::vector<int32_t> dm_supported_firmware_versions{kDefaultSupportedFirmwareVersion};
};

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::Zel2QemuDevice> {
  // Reads the id only; the path comes from the firmware path.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::Zel2QemuDevice& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::Zel2Device> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::Zel2Device& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::SoftDevice> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::SoftDevice& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::DeviceManager> {
  // Fails, after a warning, on an unknown device interface or a firmware or
  // bus path that does not name an existing file; later keys are then not read.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::DeviceManager& rhs);
};

}  // namespace YAML
