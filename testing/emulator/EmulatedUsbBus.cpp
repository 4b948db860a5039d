/*
 * Emulates a libusb-style bus in memory: callers list devices, open a handle, claim interface 0
 * and then run bulk transfers, which are passed on to the emulated device. The opaque pointers
 * given out are really Entry, Handle and int objects owned by the bus. Entries stay allocated
 * until the bus is destroyed, so a pointer from an earlier enumeration can still be examined and
 * turned away by its generation. One mutex guards the books; device calls made under it take the
 * device's own lock second, so that order must be kept. Hotplug callbacks, transfers and resets
 * run after the bus lock is released.
 */
#include "EmulatedUsbBus.hpp"

namespace tvx::wox::emulator {

namespace usbio = zeldevice::io;

// Handles left open and contexts left unexited are raw pointers and must be deleted here. Entries
// and devices are freed by their unique_ptr vectors.
EmulatedUsbBus::~EmulatedUsbBus() {
  for (Handle* h : handles_) delete h;
  for (int* c : contexts_) delete c;
}

// The returned reference survives later attach calls: the vector may move its unique_ptrs, but not
// the devices they point to.
EmulatedUsbDevice& EmulatedUsbBus::attach(std::shared_ptr<EmulatedChip> chip, const UsbIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::make_unique<EmulatedUsbDevice>(std::move(chip), identity));
  return *devices_.back();
}

// An entry made at generation 1 stops being current as soon as reenumerate takes its device to
// generation 2.
bool EmulatedUsbBus::current(const Entry& entry) const { return entry.generation == entry.device->generation(); }

// The caller must hold mutex_. Within one enumeration the same entry is returned each time, so
// listings agree on the pointer and share one reference count. A new generation gets a new entry
// with its own address, while the old one stays in entries_.
EmulatedUsbBus::Entry* EmulatedUsbBus::entry_locked(EmulatedUsbDevice& device) {
  const uint64_t generation = device.generation();
  for (const auto& e : entries_) {
    if (e->device == &device && e->generation == generation) return e.get();
  }
  entries_.push_back(std::make_unique<Entry>(Entry{&device, generation, device.identity().address}));
  return entries_.back().get();
}

usbio::UsbDevice* EmulatedUsbBus::entry(EmulatedUsbDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  return reinterpret_cast<usbio::UsbDevice*>(entry_locked(device));
}

// Only counts a use without a reference and still returns the entry, so the call goes on and the
// test finds the misuse in the books afterwards. The caller must hold mutex_.
EmulatedUsbBus::Entry* EmulatedUsbBus::use(usbio::UsbDevice* dev) {
  auto* e = reinterpret_cast<Entry*>(dev);
  if (e->references <= 0) ++unreferenced_uses_;
  return e;
}

// Searches by pointer value before anything is dereferenced, so a null or unknown handle gives
// nullptr instead of a bad read. The caller must hold mutex_.
EmulatedUsbBus::Handle* EmulatedUsbBus::handle_of(usbio::UsbDeviceHandle* handle) {
  auto* h = reinterpret_cast<Handle*>(handle);
  return handles_.count(h) != 0 ? h : nullptr;
}

void EmulatedUsbBus::set_init_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_error_ = error;
}

void EmulatedUsbBus::set_list_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_error_ = error;
}

void EmulatedUsbBus::set_hotplug_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  hotplug_error_ = error;
}

void EmulatedUsbBus::set_missing_capabilities(std::set<uint32_t> codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  missing_capabilities_ = std::move(codes);
}

std::vector<EmulatedUsbBus::HotplugRegistration> EmulatedUsbBus::hotplug_registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hotplug_;
}

int EmulatedUsbBus::hotplug_register_callback(usbio::UsbContext*, int events, int flags, int vendor_id,
                                              int product_id, int device_class, usbio::UsbHotplugCallback callback,
                                              void* user_data, int* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The injected error comes before the argument check, so it is returned for invalid
  // registrations too.
  if (hotplug_error_ != 0) return hotplug_error_;
  // libusb refuses a registration without a callback or without events.
  if (callback == nullptr || (events & (usbio::USB_HOTPLUG_ARRIVED | usbio::USB_HOTPLUG_LEFT)) == 0) {
    return usbio::USB_ERROR_INVALID_PARAM;
  }
  // The vendor, product and class filters are kept for tests to inspect; fire_hotplug selects by
  // the event mask alone.
  hotplug_.push_back({events, flags, vendor_id, product_id, device_class, callback, user_data});
  if (handle != nullptr) *handle = static_cast<int>(hotplug_.size());
  return usbio::USB_SUCCESS;
}

int EmulatedUsbBus::has_capability(uint32_t capability) {
  std::lock_guard<std::mutex> lock(mutex_);
  return missing_capabilities_.count(capability) != 0 ? 0 : 1;
}

void EmulatedUsbBus::fire_hotplug(EmulatedUsbDevice& device, int event) {
  // The registrations are copied so that callbacks can run without the lock. A callback may call
  // back into the bus, and mutex_ is not recursive, so holding it there would deadlock.
  std::vector<HotplugRegistration> targets;
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : hotplug_)
      if ((r.events & event) != 0) targets.push_back(r);
    entry = entry_locked(device);
    // The callback holds the device for its duration, as libusb's does.
    ++entry->references;
  }
  for (const auto& r : targets) r.callback(nullptr, reinterpret_cast<usbio::UsbDevice*>(entry), event, r.user_data);
  std::lock_guard<std::mutex> lock(mutex_);
  --entry->references;
}

int EmulatedUsbBus::open_contexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_context_inits_ + static_cast<int>(contexts_.size());
}

int EmulatedUsbBus::device_references() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Entries of earlier enumerations are summed too, so a reference kept across a re-enumeration
  // still shows up.
  for (const auto& e : entries_) n += e->references;
  return n;
}

int EmulatedUsbBus::open_handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(handles_.size());
}

uint64_t EmulatedUsbBus::listings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listings_;
}

uint64_t EmulatedUsbBus::unreferenced_uses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreferenced_uses_;
}

int EmulatedUsbBus::init(usbio::UsbContext** ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (init_error_ != 0) return init_error_;
  // A null ctx stands for the shared default context, which has no object here, only a count that
  // exit(nullptr) lowers again.
  if (ctx == nullptr) {
    ++default_context_inits_;
  } else {
    // The int merely provides a unique address to serve as the context; its value is not read.
    int* made = new int(0);
    contexts_.insert(made);
    *ctx = reinterpret_cast<usbio::UsbContext*>(made);
  }
  return usbio::USB_SUCCESS;
}

void EmulatedUsbBus::exit(usbio::UsbContext* ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ctx == nullptr) {
    if (default_context_inits_ > 0) --default_context_inits_;
    return;
  }
  auto* c = reinterpret_cast<int*>(ctx);
  // Erasing first tells whether the pointer is a live context, so an unknown one is ignored rather
  // than deleted.
  if (contexts_.erase(c) != 0) delete c;
}

ssize_t EmulatedUsbBus::get_device_list(usbio::UsbContext*, usbio::UsbDevice*** list) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed listing returns before the count and before take_listing, so it uses up none of a
  // device's absent listings.
  if (list_error_ != 0) return list_error_;
  ++listings_;
  std::vector<Entry*> shown;
  for (const auto& d : devices_) {
    if (d->take_listing()) shown.push_back(entry_locked(*d));
  }
  // The extra slot holds the null that free_device_list looks for. With no devices shown, the
  // caller still gets an array to free, and the result is 0.
  auto** out = new usbio::UsbDevice*[shown.size() + 1];
  for (size_t i = 0; i < shown.size(); ++i) {
    // Each listed entry carries one reference for the caller, dropped by free_device_list with
    // unref_devices set or by a later unref_device.
    ++shown[i]->references;
    out[i] = reinterpret_cast<usbio::UsbDevice*>(shown[i]);
  }
  out[shown.size()] = nullptr;
  *list = out;
  return static_cast<ssize_t>(shown.size());
}

void EmulatedUsbBus::free_device_list(usbio::UsbDevice** list, bool unref_devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list == nullptr) return;
  // Without unref_devices only the array goes away, and the caller keeps a reference on each entry
  // to release one by one.
  if (unref_devices) {
    for (auto** p = list; *p != nullptr; ++p) --reinterpret_cast<Entry*>(*p)->references;
  }
  delete[] list;
}

usbio::UsbDevice* EmulatedUsbBus::ref_device(usbio::UsbDevice* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does not go through use(), so taking the first reference on a pointer from entry() is not
  // counted as an unreferenced use.
  ++reinterpret_cast<Entry*>(dev)->references;
  return dev;
}

void EmulatedUsbBus::unref_device(usbio::UsbDevice* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  --use(dev)->references;
}

int EmulatedUsbBus::get_device_descriptor(usbio::UsbDevice* dev, usbio::UsbDeviceDescriptor* desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  const UsbIdentity id = use(dev)->device->identity();
  *desc = {id.vendor, id.product, EmulatedUsbDevice::SERIAL_INDEX};
  return usbio::USB_SUCCESS;
}

int EmulatedUsbBus::get_string_descriptor_ascii(usbio::UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                                int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Handle* h = handle_of(handle);
  if (h == nullptr) return usbio::USB_ERROR_INVALID_PARAM;
  return h->entry->device->string_descriptor(index, data, length);
}

int EmulatedUsbBus::open(usbio::UsbDevice* dev, usbio::UsbDeviceHandle** handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = use(dev);
  // An entry of an earlier enumeration is gone.
  if (!current(*e)) return usbio::USB_ERROR_NO_DEVICE;
  // An injected open error leaves no handle behind and *handle unwritten.
  if (const int rc = e->device->open_result(); rc != 0) return rc;
  // The handle adds no reference to its entry, so opening and closing leave device_references()
  // unchanged.
  auto* h = new Handle{e};
  handles_.insert(h);
  *handle = reinterpret_cast<usbio::UsbDeviceHandle*>(h);
  return usbio::USB_SUCCESS;
}

void EmulatedUsbBus::close(usbio::UsbDeviceHandle* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  Handle* h = handle_of(handle);
  if (h == nullptr) return;
  handles_.erase(h);
  delete h;
}

int EmulatedUsbBus::claim_interface(usbio::UsbDeviceHandle* handle, int interface_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  Handle* h = handle_of(handle);
  // Interface 0 is the only one that exists here; other numbers are reported as not found.
  if (h == nullptr || interface_number != 0) return usbio::USB_ERROR_NOT_FOUND;
  if (const int rc = h->entry->device->claim_result(); rc != 0) return rc;
  h->claimed = true;
  return usbio::USB_SUCCESS;
}

int EmulatedUsbBus::release_interface(usbio::UsbDeviceHandle* handle, int interface_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  Handle* h = handle_of(handle);
  // Releasing an interface that this handle has not claimed is an error, so a second release fails
  // as well.
  if (h == nullptr || interface_number != 0 || !h->claimed) return usbio::USB_ERROR_NOT_FOUND;
  h->claimed = false;
  return usbio::USB_SUCCESS;
}

int EmulatedUsbBus::bulk_transfer(usbio::UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, int length,
                                  int* transferred, unsigned int timeout_ms) {
  EmulatedUsbDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* h = handle_of(handle);
    if (h == nullptr) return usbio::USB_ERROR_INVALID_PARAM;
    // After a re-enumeration the old handle is refused although the device object still exists;
    // the caller has to list and open again.
    if (!current(*h->entry)) return usbio::USB_ERROR_NO_DEVICE;
    if (!h->claimed) return usbio::USB_ERROR_BUSY;
    // The pointer remains usable after the lock is dropped because devices_ keeps each device
    // until the bus is destroyed.
    device = h->entry->device;
  }
  // Outside the bus lock: an interrupt read may wait for its message.
  return device->transfer(endpoint, data, length, transferred, timeout_ms);
}

uint8_t EmulatedUsbBus::get_bus_number(usbio::UsbDevice* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  return use(dev)->device->identity().bus;
}

uint8_t EmulatedUsbBus::get_port_number(usbio::UsbDevice* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  return use(dev)->device->identity().port;
}

uint8_t EmulatedUsbBus::get_device_address(usbio::UsbDevice* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read from the entry, not the device: an entry from before a re-enumeration goes on reporting
  // its old address, while bus and port numbers come from the device's present identity.
  return use(dev)->address;
}

int EmulatedUsbBus::reset_device(usbio::UsbDeviceHandle* handle) {
  EmulatedUsbDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* h = handle_of(handle);
    if (h == nullptr) return usbio::USB_ERROR_INVALID_PARAM;
    device = h->entry->device;
  }
  // A reset does not change the generation, so the handle and its claim stay valid afterwards.
  return device->reset();
}

const char* EmulatedUsbBus::error_name(int code) {
  switch (code) {
    case usbio::USB_SUCCESS: return "LIBUSB_SUCCESS";
    case usbio::USB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case usbio::USB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case usbio::USB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case usbio::USB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case usbio::USB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case usbio::USB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case usbio::USB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case usbio::USB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case usbio::USB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

}  // namespace tvx::wox::emulator
