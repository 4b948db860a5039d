/*
 * Declares an ID2xx implementation that works with two tables: the interfaces found by listing and
 * the channels opened since. Listing comes first, open_ex then looks for an interface by location
 * or description, and attach adds a channel over a supplied link. Either way the caller gets a
 * D2xxHandle, which the per-channel calls take until close.
 */
#pragma once
// The bridge interface over libftdi1 and libusb-1.0: one list entry per
// interface of every attached bridge, opened through libftdi.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "D2xx.hpp"
#include "FtdiLink.hpp"

// Forward declarations are enough for the pointers below and keep the libftdi and libusb headers
// out of every includer.
struct ftdi_context;
struct libusb_device;

namespace tvx::wox::aux::d2xx {

class LibFtdiD2xx final : public ID2xx {
 public:
  LibFtdiD2xx();
  // Defined out of line because Channel is incomplete here, and destroying channels_ needs its
  // full type.
  ~LibFtdiD2xx() override;
  // The object holds a raw context pointer and device references, so a copy would end up releasing
  // the same ones twice.
  LibFtdiD2xx(const LibFtdiD2xx&) = delete;
  LibFtdiD2xx& operator=(const LibFtdiD2xx&) = delete;

  D2xxStatus set_vid_pid(uint32_t vendor, uint32_t product) override;
  D2xxStatus create_device_info_list(uint32_t* count) override;
  D2xxStatus get_device_info_list(D2xxNode* nodes, uint32_t* count) override;
  D2xxStatus get_device_info_detail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                    uint32_t* location_id, char* serial, char* description,
                                    D2xxHandle* handle) override;
  D2xxStatus open_ex(const void* arg, uint32_t how, D2xxHandle* handle) override;
  D2xxStatus close(D2xxHandle handle) override;
  D2xxStatus reset_device(D2xxHandle handle) override;
  // An idle bridge is a success with a count of 0, not an error.
  D2xxStatus get_queue_status(D2xxHandle handle, uint32_t* count) override;
  D2xxStatus read(D2xxHandle handle, void* buffer, uint32_t count, uint32_t* done) override;
  D2xxStatus write(D2xxHandle handle, const void* buffer, uint32_t count, uint32_t* done) override;
  D2xxStatus set_usb_parameters(D2xxHandle handle, uint32_t in_size, uint32_t out_size) override;
  D2xxStatus set_chars(D2xxHandle handle, uint8_t event, uint8_t event_on, uint8_t error,
                       uint8_t error_on) override;
  D2xxStatus set_timeouts(D2xxHandle handle, uint32_t read_ms, uint32_t write_ms) override;
  D2xxStatus set_latency_timer(D2xxHandle handle, uint8_t ms) override;
  D2xxStatus get_latency_timer(D2xxHandle handle, uint8_t* ms) override;
  D2xxStatus set_bit_mode(D2xxHandle handle, uint8_t mask, uint8_t mode) override;
  D2xxStatus get_bit_mode(D2xxHandle handle, uint8_t* levels) override;
  D2xxStatus get_device_info(D2xxHandle handle, uint32_t* type, uint32_t* id, char* serial,
                             char* description) override;
  D2xxStatus set_baud_rate(D2xxHandle handle, uint32_t baud) override;
  D2xxStatus set_flow_control(D2xxHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override;
  D2xxStatus set_data_characteristics(D2xxHandle handle, uint8_t word_length, uint8_t stop_bits,
                                      uint8_t parity) override;
  D2xxStatus set_rts(D2xxHandle handle) override;

  // A channel over a link of the caller's (an emulated bridge's) instead of
  // a listed USB interface; only its data path and latency timer work.
  D2xxStatus attach(std::unique_ptr<IFtdiLink> link, D2xxHandle* handle);

 private:
  struct Entry {
    libusb_device* device = nullptr;  // referenced while listed
    int interface = 0;
    uint32_t type = D2XX_TYPE_UNKNOWN;
    uint32_t id = 0;  // vendor << 16 | product
    // Built as location_id() does, bus 1, port 1 and interface 0 give 0x01000011.
    uint32_t location_id = 0;
    std::string serial;
    std::string description;
  };
  struct Channel;

  void drop_entries();
  // The result is a plain pointer; channels_ keeps the ownership.
  Channel* channel(D2xxHandle handle) const;
  D2xxStatus open_entry(const Entry& entry, D2xxHandle* handle);

  ftdi_context* enumeration_ = nullptr;  // owns the libusb context the listed devices belong to
  std::vector<std::pair<uint32_t, uint32_t>> extra_ids_;
  std::vector<Entry> entries_;
  // Held by pointer, so a channel keeps its address when the vector grows.
  std::vector<std::unique_ptr<Channel>> channels_;
};

}  // namespace tvx::wox::aux::d2xx
