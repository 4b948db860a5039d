#include "device/Zel2DeviceManager.hpp"

#include "conf_mgmnt/ConfigDb.hpp"

namespace tvx::wox::zeldevice {

namespace {

// Made while the program starts, as every unit's logger is; the objects
// take theirs from the factory, which may serve them earlier.
const std::shared_ptr<logger::LoggerFacade> unit_logger = logger::LoggerFactory::make("zel2device_manager");

void append(IOList& all, const OptionalIOList& part) {
  if (part) all.insert(all.end(), (*part)->begin(), (*part)->end());
}

}  // namespace

Zel2DeviceManager::Zel2DeviceManager(IODeviceManager& io_in)
    : io(io_in), logger(logger::LoggerFactory::make("zel2device_manager")) {}

Zel2DeviceManager& Zel2DeviceManager::get_instance() {
  static Zel2DeviceManager instance;
  return instance;
}

std::shared_ptr<DeviceList> Zel2DeviceManager::get_device_list() {
  if (cached_device_list) return cached_device_list;
  IOList backends;
  if (conf_mgmnt::ConfigDb::get_bool("DM.CLIENT_LIB_IO").value_or(false)) {
    logger->info("in get_device_list, enumerating zel2 proxy devices");
    append(backends, io.list_named_pipe_devices());
  } else {
    append(backends, io.list_pci_devices());
    append(backends, io.list_usb_devices());
  }
  return build(backends);
}

std::shared_ptr<DeviceList> Zel2DeviceManager::get_raw_device_list() {
  if (cached_device_list) return cached_device_list;
  IOList backends;
  // With the proxy chosen, "d:0" names the proxy backend, as the initialised
  // list does; the caller brings up the one it picks.
  if (conf_mgmnt::ConfigDb::get_bool("DM.CLIENT_LIB_IO").value_or(false)) {
    append(backends, io.create_named_pipe_io());
  } else {
    append(backends, io.enumerate_pci_devices());
    append(backends, io.enumerate_usb_devices());
  }
  return build(backends);
}

std::shared_ptr<DeviceList> Zel2DeviceManager::build(const IOList& backends) {
  default_load_balancer = std::make_shared<lb::SimpleLoadBalancer>("default_lb");
  logger->debug("initialize default lb");
  auto list = std::make_shared<DeviceList>();
  for (const auto& backend : backends) list->push_back(std::make_shared<zel2device::Zel2Device>(backend));
  cached_device_list = list;
  return list;
}

}  // namespace tvx::wox::zeldevice
