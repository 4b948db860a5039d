/*
 * Turns what the platform shows (folders in sysfs, libusb's device list, or a configured proxy
 * connection) into backend objects. The PCIe and USB scans filter by id and hand back backends
 * that are not yet brought up; keep_initialized then calls init on each and drops the failures, a
 * step the JTAG scan already includes. PCIe files and libusb are reached through `seams`, so
 * replacing it redirects later scans. Apart from `seams`, only the hotplug flag carries over from
 * one scan to the next. A scan that fails and a scan that finds nothing both give an empty
 * optional; only the log tells them apart.
 */
#include "device/IODeviceManager.hpp"

#include <fmt/format.h>

#include <utility>

#include "conf_mgmnt/ConfigDb.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "io/ClientLibZelIO.hpp"
#include "io/PcieWalk.hpp"
#include "io/Zel2JtagIO.hpp"
#include "io/Zel2PcieIO.hpp"
#include "io/Zel2UsbIO.hpp"
#include "io/Zel2UsbIds.hpp"

namespace tvx::wox::zeldevice {

namespace {

// Compared as text with the first word of the sysfs "device" file, so the spelling matters: "0x2"
// would match nothing.
constexpr const char* kZel2PciDevice = "0x0002";
constexpr const char* kDefaultProxy = "127.0.0.1:5000";
// Only asked about and logged at debug level; a missing capability does not stop the scan.
constexpr uint32_t kCapabilities[] = {io::USB_CAP_HAS_CAPABILITY, io::USB_CAP_HAS_HOTPLUG, io::USB_CAP_HAS_HID_ACCESS,
                                      io::USB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER};

// Made while the program starts, as every unit's logger is; the objects
// take theirs from the factory, which may serve them earlier.
const std::shared_ptr<logger::LoggerFacade> unit_logger = logger::LoggerFactory::make("IODeviceManager");

// libusb takes a plain function, so the manager travels as `user_data`, the `this` given at
// registration. That object must stay alive for as long as the callback can fire.
int hotplug_trampoline(io::UsbContext* ctx, io::UsbDevice* device, int event, void* user_data) {
  return static_cast<IODeviceManager*>(user_data)->hotplug_callback(ctx, device, event);
}

// Keeps the rule of OptionalIOList in one place, so callers test the optional alone. The pointer
// itself must not be null.
OptionalIOList as_optional(std::shared_ptr<IOList> list) {
  if (list->empty()) return std::nullopt;
  return list;
}

}  // namespace

DiscoverySeams production_discovery_seams() {
  return DiscoverySeams{"/sys/devices/", io::production_pcie_seams(), io::libusb_api()};
}

IODeviceManager::IODeviceManager(DiscoverySeams seams_in)
    : logger(logger::LoggerFactory::make("IODeviceManager")), seams(std::move(seams_in)) {}

IODeviceManager& IODeviceManager::get_instance() {
  static IODeviceManager instance;
  return instance;
}

void IODeviceManager::set_seams(DiscoverySeams seams_in) {
  seams = std::move(seams_in);
  // The callback was registered with the previous USB interface; clearing the flag makes the next
  // USB scan register with the new one.
  hotplug_registered = false;
}

PcieDmaSettings IODeviceManager::dma_settings() {
  PcieDmaSettings settings;
  const auto configuration = conf_mgmnt::ConfigManager::get_instance()->get_configuration();
  // Either pointer may be null; the defaults of PcieDmaSettings then stand, for instance one DMA
  // channel and chunks of 0x200000 bytes (2 MiB).
  if (configuration && configuration->device) {
    const auto& device = *configuration->device;
    settings.enable_host_ddr = device.pcie_enable_host_ddr;
    settings.enable_ste_dma = device.pcie_enable_ste_dma;
    settings.ste_dma_num_ch = device.pcie_ste_dma_num_ch;
    settings.ste_dma_chunk_size = device.pcie_ste_dma_chunk_size;
  }
  return settings;
}

OptionalIOList IODeviceManager::enumerate_pci_devices() {
  logger->info("enumerate zel2 pci devices");
  const PcieDmaSettings dma = dma_settings();
  const auto folders = io::find_vendor_dirs(seams.sysfs_devices, io::zel2_pci_vendor_id());
  if (folders.empty()) {
    logger->info(fmt::format("instance name: {}, no zel pci device found", name));
    return std::nullopt;
  }
  auto list = std::make_shared<IOList>();
  for (const auto& folder : folders) {
    logger->info("path=" + folder);
    std::string device;
    // The folders were chosen by vendor only. One whose device id cannot be read is skipped like
    // one with another id.
    if (!io::read_first_word(folder + "/device", device) || device != kZel2PciDevice) continue;
    logger->info(fmt::format("instance name: {}, found an zel2 pci device at: {}", name, folder));
    // The number in the name counts accepted devices, not folders: if the second of three folders
    // is skipped, the names end in _0 and _1.
    list->push_back(std::make_shared<Zel2PcieIO>("Zel2PcieIO_" + std::to_string(list->size()), folder,
                                                 std::filesystem::path{}, dma.enable_host_ddr, dma.enable_ste_dma,
                                                 dma.ste_dma_num_ch, dma.ste_dma_chunk_size, false, seams.pcie));
  }
  return as_optional(std::move(list));
}

OptionalIOList IODeviceManager::enumerate_usb_devices() {
  auto& usb = *seams.usb;
  logger->trace("initialize libusb");
  // The default context is counted by the library; it stays for the
  // backends' devices, which belong to it.
  if (usb.init(nullptr) < 0) {
    logger->warn("libusb init failed");
    return std::nullopt;
  }
  // A second registration would log each event twice. After a failure the flag stays false, so the
  // next scan tries again, while this one goes on without notifications.
  if (!hotplug_registered) {
    // The flags argument of 0 asks for no events for devices already attached; the three wildcards
    // let devices of any vendor, product and class through.
    const int rc = usb.hotplug_register_callback(nullptr, io::USB_HOTPLUG_ARRIVED | io::USB_HOTPLUG_LEFT, 0,
                                                 io::USB_HOTPLUG_MATCH_ANY, io::USB_HOTPLUG_MATCH_ANY,
                                                 io::USB_HOTPLUG_MATCH_ANY, hotplug_trampoline, this, nullptr);
    if (rc != io::USB_SUCCESS) {
      logger->warn("failed to setup device notification callback");
    } else {
      hotplug_registered = true;
    }
  }
  for (const uint32_t capability : kCapabilities) {
    if (usb.has_capability(capability) == 0) logger->debug(fmt::format("libusb has no capability = {}", capability));
  }
  // Each backend takes its own reference on its device; the list goes here.
  io::UsbDeviceList devices(usb, nullptr);
  if (!devices.ok()) {
    logger->warn("fetch device list failed");
    return std::nullopt;
  }
  auto list = std::make_shared<IOList>();
  for (ssize_t i = 0; i < devices.count(); ++i) {
    io::UsbDeviceDescriptor desc{};
    if (usb.get_device_descriptor(devices[i], &desc) != io::USB_SUCCESS) continue;
    logger->trace(fmt::format("got usb device idVendor={:x} idProduct={:x}", desc.id_vendor, desc.id_product));
    if (desc.id_vendor != io::zelio_usb_vendor_id() || desc.id_product != io::ZEL2_USB_PRODUCT_ID) continue;
    list->push_back(std::make_shared<Zel2UsbIO>("Zel2UsbIO" + std::to_string(list->size()), devices[i],
                                                std::filesystem::path{}, seams.usb));
  }
  return as_optional(std::move(list));
}

OptionalIOList IODeviceManager::enumerate_jtag_devices() {
  auto& usb = *seams.usb;
  logger->trace("initialize libusb");
  if (usb.init(nullptr) < 0) {
    logger->warn("libusb init failed");
    return std::nullopt;
  }
  io::UsbDeviceList devices(usb, nullptr);
  if (!devices.ok()) {
    logger->warn("fetch device list failed");
    return std::nullopt;
  }
  auto list = std::make_shared<IOList>();
  for (ssize_t i = 0; i < devices.count(); ++i) {
    io::UsbDeviceDescriptor desc{};
    if (usb.get_device_descriptor(devices[i], &desc) != io::USB_SUCCESS) continue;
    logger->trace(fmt::format("got usb device idVendor={:x} idProduct={:x}", desc.id_vendor, desc.id_product));
    // The vendor id alone decides here, whereas the USB scan also checks the product id.
    if (desc.id_vendor != aux::FTDI_VENDOR) continue;
    logger->info("Discovered Kestra FTDI device. ");
    auto board = std::make_shared<aux::AuxFtdiBoard>();
    list->push_back(std::make_shared<Zel2JtagIO>("Zel2UsbIO" + std::to_string(list->size()), board));
  }
  // A backend whose chain set-up was refused cannot serve a tool.
  return keep_initialized(as_optional(std::move(list)));
}

OptionalIOList IODeviceManager::create_named_pipe_io() {
  std::string connection = kDefaultProxy;
  if (const auto pipe = conf_mgmnt::ConfigDb::get_string("DM.NAMED_PIPE"); pipe && !pipe->empty()) {
    logger->debug("named pipe passed via command line: " + *pipe);
    // The prefix selects the pipe branch of ClientLibZelIO, which takes the text after the first
    // colon as the path: "/tmp/p" becomes "named_pipe:/tmp/p". A missing or empty setting keeps
    // the default.
    connection = "named_pipe:" + *pipe;
  }
  auto list = std::make_shared<IOList>();
  // The constructor already tries to connect. A refused connection still gives a list of one; the
  // failure shows when init is called.
  list->push_back(std::make_shared<ClientLibZelIO>("ClientLibZelIO0", connection));
  return list;
}

OptionalIOList IODeviceManager::keep_initialized(const OptionalIOList& list) {
  if (!list) return std::nullopt;
  auto kept = std::make_shared<IOList>();
  // The first star opens the optional, the second the shared list. The input list is left
  // unchanged: if the second of three backends fails, the result holds the first and third in that
  // order, and if all fail it is empty.
  for (const auto& backend : **list) {
    if (backend->init() == ZT_SUCCESS) kept->push_back(backend);
  }
  return as_optional(std::move(kept));
}

int IODeviceManager::hotplug_callback(io::UsbContext*, io::UsbDevice* device, int event) {
  // Zeroed first because the result of the read is not checked; without a USB interface both ids
  // are logged as 0.
  io::UsbDeviceDescriptor desc{};
  if (seams.usb) seams.usb->get_device_descriptor(device, &desc);
  if (event == io::USB_HOTPLUG_ARRIVED) {
    logger->info(fmt::format("device appeared idVendor={:x} idProduct={:x}", desc.id_vendor, desc.id_product));
  } else if (event == io::USB_HOTPLUG_LEFT) {
    logger->info(fmt::format("device left idVendor={:x} idProduct={:x}", desc.id_vendor, desc.id_product));
  } else {
    logger->info(fmt::format("unhandled event={}", event));
  }
  // To libusb, 0 means keep the callback registered; returning 1 would remove it while
  // hotplug_registered still said true.
  return 0;
}

}  // namespace tvx::wox::zeldevice
