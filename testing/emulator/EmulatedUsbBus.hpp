#pragma once
// A USB bus of emulated devices behind the access layer's USB seam. It keeps
// the books that libusb keeps (contexts, listing entries with reference
// counts, open handles) so that tests can check that the backend exits every
// context, releases every device and never uses an entry it does not hold.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "EmulatedUsbDevice.hpp"
#include "io/UsbApi.hpp"

namespace tvx::wox::emulator {

class EmulatedUsbBus final : public zeldevice::io::IUsbApi {
 public:
  EmulatedUsbBus() = default;
  ~EmulatedUsbBus() override;
  EmulatedUsbBus(const EmulatedUsbBus&) = delete;
  EmulatedUsbBus& operator=(const EmulatedUsbBus&) = delete;

  // Plugs in a USB function in front of `chip`; the bus owns it.
  EmulatedUsbDevice& attach(std::shared_ptr<EmulatedChip> chip, const UsbIdentity& identity = {});
  // The device's current listing entry, as discovery hands it on (its own
  // reference already dropped with the list).
  zeldevice::io::UsbDevice* entry(EmulatedUsbDevice& device);

  // Knobs: init or listing fail with this error (0: they succeed).
  void set_init_error(int error);
  void set_list_error(int error);
  // Hotplug registrations fail with this error (0: they succeed).
  void set_hotplug_error(int error);
  // has_capability answers 0 for these codes, 1 for every other one.
  void set_missing_capabilities(std::set<uint32_t> codes);

  // A hotplug registration as it was asked for.
  struct HotplugRegistration {
    int events;
    int flags;
    int vendor_id;
    int product_id;
    int device_class;
    zeldevice::io::UsbHotplugCallback callback;
    void* user_data;
  };
  std::vector<HotplugRegistration> hotplug_registrations() const;
  // Tells every registration that asked for `event` (arrived or left) about
  // the device, on the calling thread, outside the bus's lock.
  void fire_hotplug(EmulatedUsbDevice& device, int event);

  // Books.
  int open_contexts() const;      // default-context inits not yet exited, plus live new contexts
  int device_references() const;  // references held on listing entries
  int open_handles() const;
  uint64_t listings() const;
  // Calls on an entry nobody holds a reference to (use after release).
  uint64_t unreferenced_uses() const;

  int init(zeldevice::io::UsbContext** ctx) override;
  void exit(zeldevice::io::UsbContext* ctx) override;
  ssize_t get_device_list(zeldevice::io::UsbContext* ctx, zeldevice::io::UsbDevice*** list) override;
  void free_device_list(zeldevice::io::UsbDevice** list, bool unref_devices) override;
  zeldevice::io::UsbDevice* ref_device(zeldevice::io::UsbDevice* dev) override;
  void unref_device(zeldevice::io::UsbDevice* dev) override;
  int get_device_descriptor(zeldevice::io::UsbDevice* dev, zeldevice::io::UsbDeviceDescriptor* desc) override;
  int get_string_descriptor_ascii(zeldevice::io::UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                  int length) override;
  int open(zeldevice::io::UsbDevice* dev, zeldevice::io::UsbDeviceHandle** handle) override;
  void close(zeldevice::io::UsbDeviceHandle* handle) override;
  int claim_interface(zeldevice::io::UsbDeviceHandle* handle, int interface_number) override;
  int release_interface(zeldevice::io::UsbDeviceHandle* handle, int interface_number) override;
  int bulk_transfer(zeldevice::io::UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, int length,
                    int* transferred, unsigned int timeout_ms) override;
  uint8_t get_bus_number(zeldevice::io::UsbDevice* dev) override;
  uint8_t get_port_number(zeldevice::io::UsbDevice* dev) override;
  uint8_t get_device_address(zeldevice::io::UsbDevice* dev) override;
  int reset_device(zeldevice::io::UsbDeviceHandle* handle) override;
  const char* error_name(int code) override;
  int hotplug_register_callback(zeldevice::io::UsbContext* ctx, int events, int flags, int vendor_id, int product_id,
                                int device_class, zeldevice::io::UsbHotplugCallback callback, void* user_data,
                                int* handle) override;
  int has_capability(uint32_t capability) override;

 private:
  // One enumeration of a device: re-enumerating makes a new one.
  struct Entry {
    EmulatedUsbDevice* device;
    uint64_t generation;
    uint8_t address;
    int references = 0;
  };
  struct Handle {
    Entry* entry;
    bool claimed = false;
  };

  Entry* entry_locked(EmulatedUsbDevice& device);
  Entry* use(zeldevice::io::UsbDevice* dev);
  Handle* handle_of(zeldevice::io::UsbDeviceHandle* handle);
  bool current(const Entry& entry) const;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<EmulatedUsbDevice>> devices_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::set<Handle*> handles_;
  std::set<int*> contexts_;
  int default_context_inits_ = 0;
  std::vector<HotplugRegistration> hotplug_;
  std::set<uint32_t> missing_capabilities_;
  int hotplug_error_ = 0;
  int init_error_ = 0;
  int list_error_ = 0;
  uint64_t listings_ = 0;
  uint64_t unreferenced_uses_ = 0;
};

}  // namespace tvx::wox::emulator
