#pragma once
// The USB-bridge interface the auxiliary board is driven through: the calls,
// records and statuses of the bridge maker's D2XX interface that the board's
// layers use, as a C++ interface of our own. Production runs over libftdi1
// (LibFtdiD2xx); tests install the emulated bridge.
#include <cstddef>
#include <cstdint>

namespace tvx::wox::aux::d2xx {

using D2xxStatus = uint32_t;
using D2xxHandle = void*;

// Statuses the layers rely on; 6 to 19 are passed through as numbers.
inline constexpr D2xxStatus D2XX_OK = 0;
inline constexpr D2xxStatus D2XX_INVALID_HANDLE = 1;
inline constexpr D2xxStatus D2XX_DEVICE_NOT_FOUND = 2;
inline constexpr D2xxStatus D2XX_DEVICE_NOT_OPENED = 3;
inline constexpr D2xxStatus D2XX_IO_ERROR = 4;
inline constexpr D2xxStatus D2XX_INSUFFICIENT_RESOURCES = 5;

// Device types.
inline constexpr uint32_t D2XX_TYPE_UNKNOWN = 3;
inline constexpr uint32_t D2XX_TYPE_FT2232C = 4;
inline constexpr uint32_t D2XX_TYPE_FT2232H = 6;
inline constexpr uint32_t D2XX_TYPE_FT4232H = 7;

// How open_ex reads its argument.
inline constexpr uint32_t D2XX_OPEN_BY_DESCRIPTION = 2;
inline constexpr uint32_t D2XX_OPEN_BY_LOCATION = 4;

// Bit 0 of a node's flags: the interface is open already.
inline constexpr uint32_t D2XX_FLAG_OPENED = 1;

inline constexpr size_t D2XX_SERIAL_SIZE = 16;
inline constexpr size_t D2XX_DESCRIPTION_SIZE = 64;

// One device-list node, as get_device_info_list fills it.
struct D2xxNode {
  uint32_t flags;
  uint32_t type;
  uint32_t id;
  uint32_t location_id;
  char serial[D2XX_SERIAL_SIZE];
  char description[D2XX_DESCRIPTION_SIZE];
  D2xxHandle handle;
};
static_assert(sizeof(D2xxNode) == 104, "the node record is 104 bytes");

class ID2xx {
 public:
  virtual ~ID2xx() = default;

  // Restricts enumeration to one more vendor/product pair.
  virtual D2xxStatus set_vid_pid(uint32_t vendor, uint32_t product) = 0;
  // Builds the device list and gives the number of interfaces in it.
  virtual D2xxStatus create_device_info_list(uint32_t* count) = 0;
  // Fills up to *count nodes of the list built last; *count becomes the number filled.
  virtual D2xxStatus get_device_info_list(D2xxNode* nodes, uint32_t* count) = 0;
  // One node of the list built last; any out pointer may be null.
  virtual D2xxStatus get_device_info_detail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                            uint32_t* location_id, char* serial, char* description,
                                            D2xxHandle* handle) = 0;
  // Opens by description (a NUL-terminated text) or by location (the id itself as the pointer value).
  virtual D2xxStatus open_ex(const void* arg, uint32_t how, D2xxHandle* handle) = 0;
  virtual D2xxStatus close(D2xxHandle handle) = 0;
  virtual D2xxStatus reset_device(D2xxHandle handle) = 0;
  // Bytes waiting in the receive queue.
  virtual D2xxStatus get_queue_status(D2xxHandle handle, uint32_t* count) = 0;
  // Takes what is waiting, at most `count` bytes, without waiting for more.
  virtual D2xxStatus read(D2xxHandle handle, void* buffer, uint32_t count, uint32_t* done) = 0;
  virtual D2xxStatus write(D2xxHandle handle, const void* buffer, uint32_t count, uint32_t* done) = 0;
  virtual D2xxStatus set_usb_parameters(D2xxHandle handle, uint32_t in_size, uint32_t out_size) = 0;
  virtual D2xxStatus set_chars(D2xxHandle handle, uint8_t event, uint8_t event_on, uint8_t error,
                               uint8_t error_on) = 0;
  virtual D2xxStatus set_timeouts(D2xxHandle handle, uint32_t read_ms, uint32_t write_ms) = 0;
  virtual D2xxStatus set_latency_timer(D2xxHandle handle, uint8_t ms) = 0;
  virtual D2xxStatus get_latency_timer(D2xxHandle handle, uint8_t* ms) = 0;
  virtual D2xxStatus set_bit_mode(D2xxHandle handle, uint8_t mask, uint8_t mode) = 0;
  // The instantaneous levels of the interface's eight lines.
  virtual D2xxStatus get_bit_mode(D2xxHandle handle, uint8_t* levels) = 0;
  // Type, id, serial and description of an open interface; any out pointer may be null.
  virtual D2xxStatus get_device_info(D2xxHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                     char* description) = 0;
  virtual D2xxStatus set_baud_rate(D2xxHandle handle, uint32_t baud) = 0;
  virtual D2xxStatus set_flow_control(D2xxHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) = 0;
  virtual D2xxStatus set_data_characteristics(D2xxHandle handle, uint8_t word_length, uint8_t stop_bits,
                                              uint8_t parity) = 0;
  virtual D2xxStatus set_rts(D2xxHandle handle) = 0;
};

// The layer in use: the libftdi1 one unless another was installed.
ID2xx& d2xx_layer();
// Installs `layer` (nullptr restores production) and returns the previous one.
ID2xx* d2xx_set_layer(ID2xx* layer);

}  // namespace tvx::wox::aux::d2xx
