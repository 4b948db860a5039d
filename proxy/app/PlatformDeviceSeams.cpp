// The release daemon's devices: PCIe functions found under the platform's
// sysfs, each over its BARs and uio DMA node, and USB chips through libusb.
#include "app/DeviceSeams.hpp"

#include "device_manager/PcieDiscovery.hpp"
#include "device_manager/UsbDiscovery.hpp"
#include "io/PcieSeams.hpp"
#include "io/UsbApi.hpp"

namespace tvx::wox::proxy {

void add_device_seam_arguments(common::args::Args& /*args*/) {}

bool make_device_seams(const common::args::Args& /*args*/, device_manager::DeviceManagerSeams& seams,
                       std::string& /*error*/) {
  seams.list_pcie =
      device_manager::pcie_discovery(device_manager::kSysfsDevices, device_manager::zel2_pci_vendor_id(),
                                     device_manager::zel2_pcie_backend_maker(zeldevice::io::production_pcie_seams()));
  seams.list_usb = device_manager::usb_discovery(zeldevice::io::libusb_api());
  seams.make_device = device_manager::zel2_device_maker();
  return true;
}

}  // namespace tvx::wox::proxy
