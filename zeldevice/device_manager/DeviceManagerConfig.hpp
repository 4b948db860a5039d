#pragma once
// The device manager's start-up record, filled by the proxy application from
// the device-manager settings of its configuration.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvx::wox::proxy::device_manager {

struct QemuDeviceId {
  uint64_t device_id = 0;
  std::filesystem::path path;
};

struct DeviceManagerConfig {
  uint32_t dm_usb_count = 0;
  uint32_t dm_pci_count = 0;
  // "pci", "pcie", "usb" or "all"
  std::string device_interface = "all";
  std::filesystem::path dm_firmware_path;
  bool dm_continue_without_uiodma = false;
  bool ddr_train_on_s3_exit = true;
  std::filesystem::path dm_dbus_system_path;
  bool check_model_integrity = true;
  uint32_t device_idle_wait_time = 0;
  std::vector<QemuDeviceId> dm_zel2_qemu_device_id;
  // discovery indices; at most one
  std::vector<uint64_t> dm_zel2_device_id;
  // at most one
  std::vector<uint64_t> dm_soft_device_id;
  // empty passes of the model-flow loop before it sleeps, and that sleep
  uint64_t model_flow_poll_limit = 3;
  uint64_t model_flow_idle_sleep_ms = 20;
  bool exit_on_interface_error = false;
  bool interrupt_based_response_reading = false;
  uint64_t thermal_thread_sleep_time = 500;
  std::vector<int32_t> dm_supported_firmware_versions{8720};
};

}  // namespace tvx::wox::proxy::device_manager
