/*
 * Decodes the device manager's settings and the three kinds of device id, all of which are flat
 * keys of one section. The DeviceManager decoder fills a local record, calls the small device
 * decoders on the same node and wraps each id in a list. It moves the record into rhs last, so
 * neither a false return nor a conversion error changes rhs. The firmware path has to be read
 * before the QEMU device, which borrows it.
 */
#include "conf_mgmnt/DeviceManagerConfiguration.hpp"

#include <system_error>

#include "conf_mgmnt/YamlRead.hpp"
#include "logger/Logger.hpp"

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

namespace {

const std::shared_ptr<tvx::wox::logger::LoggerFacade> L =
    tvx::wox::logger::LoggerFactory::make("DeviceManagerConfig");

// Existence follows links; a status that cannot be read (a directory without
// search permission, say) counts as missing.
bool names_existing_file(const std::filesystem::path& path) {
  // With an error code the call reports a file system failure through ec instead of throwing, so
  // the caller can answer with its own warning.
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// The firmware and bus paths follow one rule: absent is empty, present must exist.
bool read_existing_path(const Node& node, const char* key, std::filesystem::path& out, const char* invalid,
                        const char* accepted, const char* absent) {
  if (!yaml::has(node, key)) {
    // Empty is how later code recognises an absent path; the QEMU branch of the DeviceManager
    // decoder tests for it.
    out.clear();
    L->trace(absent);
    return true;
  }
  const std::filesystem::path path = node[key].as<std::string>();
  if (!names_existing_file(path)) {
    L->warn(invalid);
    return false;
  }
  out = path;
  L->debug(accepted, out.string());
  return true;
}

}  // namespace

bool convert<Zel2QemuDevice>::decode(const Node& node, Zel2QemuDevice& rhs) {
  // The id is required at this point: as throws when the key is missing or holds no number. The
  // DeviceManager decoder therefore asks yaml::has before it converts to any of the device types.
  rhs.device_id = node["dm_zel2_qemu_device_id"].as<uint64_t>();
  return true;
}

bool convert<Zel2Device>::decode(const Node& node, Zel2Device& rhs) {
  rhs.device_id = node["dm_zel2_device_id"].as<uint64_t>();
  return true;
}

bool convert<SoftDevice>::decode(const Node& node, SoftDevice& rhs) {
  rhs.device_id = node["dm_soft_device_id"].as<uint64_t>();
  return true;
}

bool convert<DeviceManager>::decode(const Node& node, DeviceManager& rhs) {
  DeviceManager decoded;

  yaml::read_if_present(node, "dm_usb_count", decoded.dm_usb_count);
  yaml::read_if_present(node, "dm_pci_count", decoded.dm_pci_count);
  yaml::read_if_present(node, "exit_on_interface_error", decoded.exit_on_interface_error);
  yaml::read_if_present(node, "interrupt_based_response_reading", decoded.interrupt_based_response_reading);

  if (yaml::has(node, "device_interface")) {
    const std::string interface = node["device_interface"].as<std::string>();
    // The comparison is exact, so "USB" is refused; "pci" and "pcie" are both stored as written,
    // and readers must accept either.
    if (interface != "usb" && interface != "pci" && interface != "pcie" && interface != "all") {
      L->warn("invalid interface type ", interface, "; valid types [pci/pcie/usb/all]");
      return false;
    }
    decoded.device_interface = interface;
  }

  decoded.device_idle_wait_time = yaml::value_or<uint32_t>(node, "device_idle_wait_time", 0);
  // Folds 1 to 4 into 0, the same value an absent key gives; 5 is the smallest wait that is kept.
  if (decoded.device_idle_wait_time <= 4) decoded.device_idle_wait_time = 0;

  if (!read_existing_path(node, "dm_firmware_path", decoded.dm_firmware_path, "invalid firmware path",
                          "firmware path = ", "no firmware path provided")) {
    return false;
  }

  yaml::read_if_present(node, "dm_continue_without_uiodma", decoded.dm_continue_without_uiodma);
  yaml::read_if_present(node, "ddr_train_on_s3_exit", decoded.ddr_train_on_s3_exit);

  if (!read_existing_path(node, "dm_dbus_system_path", decoded.dm_dbus_system_path, "invalid dbus system path",
                          "dbus system path = ", "no dbus system path provided")) {
    return false;
  }

  const Node versions = yaml::at(node, "dm_supported_firmware_versions");
  // Without the key the list keeps its built-in default version.
  if (versions.IsDefined()) {
    // Only the accepted values remain; a scalar has no elements and gives none.
    decoded.dm_supported_firmware_versions.clear();
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const int32_t version = versions[i].as<int32_t>();
      // A bad number is dropped without failing the section: [8720, 0, -1] keeps 8720 and logs two
      // errors, and [0] leaves the list empty. An element that is no integer throws from as
      // instead.
      if (version < 1) {
        L->error("invalid firmware version", version, "provided in config file, should be greater than 0");
        continue;
      }
      L->trace("adding supported firmware version", version);
      decoded.dm_supported_firmware_versions.push_back(version);
    }
  }

  decoded.thermal_thread_sleep_time = yaml::value_or<uint64_t>(node, "thermal_thread_sleep_time", 500);

  // The whole section is converted, not the value under the key, because the device decoders look
  // their id key up themselves.
  if (yaml::has(node, "dm_soft_device_id")) decoded.dm_soft_device_id.push_back(node.as<SoftDevice>());
  if (yaml::has(node, "dm_zel2_qemu_device_id")) {
    Zel2QemuDevice qemu = node.as<Zel2QemuDevice>();
    // An emulated device takes the firmware path checked above, or the working directory when none
    // was given.
    qemu.path = decoded.dm_firmware_path.empty() ? std::filesystem::path("./") : decoded.dm_firmware_path;
    decoded.dm_zel2_qemu_device_id.push_back(std::move(qemu));
  }
  if (yaml::has(node, "dm_zel2_device_id")) decoded.dm_zel2_device_id.push_back(node.as<Zel2Device>());

  decoded.check_model_integrity = yaml::value_or<bool>(node, "check_model_integrity", true);

  rhs = std::move(decoded);
  return true;
}

}  // namespace YAML
