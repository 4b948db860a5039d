#pragma once
// Finds the chips a utility can reach and builds one backend per chip: PCIe
// functions in the sysfs tree, USB devices of the maker, the JTAG backends of
// the auxiliary boards, or the single proxy backend. It keeps no results:
// every enumeration starts from scratch.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/IZelIO.hpp"
#include "io/PcieSeams.hpp"
#include "io/UsbApi.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {

using IOList = std::vector<std::shared_ptr<IZelIO>>;
// Empty when nothing was found: an empty list is never a value.
using OptionalIOList = std::optional<std::shared_ptr<IOList>>;

// Where discovery meets the platform.
struct DiscoverySeams {
  std::filesystem::path sysfs_devices;
  io::PcieSeams pcie;
  std::shared_ptr<io::IUsbApi> usb;
};

// "/sys/devices/", the platform's BAR and DMA files, libusb.
DiscoverySeams production_discovery_seams();

// PCIe DMA settings of the backends discovery makes.
struct PcieDmaSettings {
  bool enable_host_ddr = false;
  bool enable_ste_dma = true;
  uint64_t ste_dma_num_ch = 1;
  uint64_t ste_dma_chunk_size = 0x200000;
};

class IODeviceManager {
 public:
  explicit IODeviceManager(DiscoverySeams seams = production_discovery_seams());
  IODeviceManager(const IODeviceManager&) = delete;
  IODeviceManager& operator=(const IODeviceManager&) = delete;

  // The process-wide object, on the production seams unless a program's
  // emulated twin replaced them before the first enumeration.
  static IODeviceManager& get_instance();
  void set_seams(DiscoverySeams seams);

  std::string get_name() const { return name; }

  // Backends not initialised.
  OptionalIOList enumerate_pci_devices();
  OptionalIOList enumerate_usb_devices();
  // One backend per bridge of the board maker, each initialised; those whose
  // init failed are left out.
  OptionalIOList enumerate_jtag_devices();
  // The one proxy backend, not initialised.
  OptionalIOList create_named_pipe_io();
  // The backends whose init returns 0, in order.
  OptionalIOList keep_initialized(const OptionalIOList& list);
  OptionalIOList list_pci_devices() { return keep_initialized(enumerate_pci_devices()); }
  OptionalIOList list_usb_devices() { return keep_initialized(enumerate_usb_devices()); }
  OptionalIOList list_named_pipe_devices() { return keep_initialized(create_named_pipe_io()); }

  // Logs arrivals and departures; creates or removes nothing. Returns 0.
  int hotplug_callback(io::UsbContext* ctx, io::UsbDevice* device, int event);

  // The configuration's device section when it has one, else the defaults.
  static PcieDmaSettings dma_settings();

 private:
  const std::string name = "IODeviceManager";
  std::shared_ptr<logger::LoggerFacade> logger;
  DiscoverySeams seams;
  bool hotplug_registered = false;
};

}  // namespace tvx::wox::zeldevice
