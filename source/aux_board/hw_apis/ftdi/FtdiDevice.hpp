#pragma once
// The channel half of the auxiliary board's bridge layer: the process-wide
// device and channel lists, the handle cache indexed by board and channel
// slot, the general-purpose lines of channel D, the UART of channel C and the
// hex-word files of the SPI memory. One thread at a time.
#include <cstdint>
#include <string>

#include "d2xx/D2xx.hpp"

namespace tvx::wox::aux {

inline constexpr uint32_t FTDI_VENDOR = 0x0403;
inline constexpr uint32_t FTDI_QUAD_PRODUCT = 0x6011;
inline constexpr uint32_t FTDI_MAX_BOARDS = 6;
inline constexpr uint32_t FTDI_MAX_DEVICES = 24;
inline constexpr uint32_t FTDI_MAX_CHANNELS = 12;
inline constexpr uint32_t FTDI_DESCRIPTION_BYTES = 100;

// Channel slots of the handle cache.
inline constexpr uint32_t SLOT_I2C = 0;
inline constexpr uint32_t SLOT_SPI = 1;
inline constexpr uint32_t SLOT_UART = 2;
inline constexpr uint32_t SLOT_GPIO = 3;

using FtdiHandle = d2xx::D2xxHandle;

// Writes the failed-call line to standard error.
void ftdi_status_message(const char* file, int line, const char* function, uint32_t status);

// Forgets the lists and the cache (the handles are not closed): a test's
// fresh process.
void ftdi_reset_state_for_tests();
uint32_t ftdi_device_count();
const char* ftdi_device_description(uint32_t position);
uint32_t ftdi_channel_count();
uint32_t ftdi_channel_id(uint32_t position);
const char* ftdi_channel_description(uint32_t position);
// Opens an MPSSE channel of the list: by its location, or by its
// description where the bridge reports no location.
d2xx::D2xxStatus ftdi_open_channel(uint32_t position, FtdiHandle* handle);
// Resets an opened channel and puts it in MPSSE mode at the given latency.
d2xx::D2xxStatus ftdi_enter_mpsse(FtdiHandle handle, uint8_t latency_ms);

}  // namespace tvx::wox::aux

int32_t list_i2c_channels();
int32_t build_device_list();
int32_t match_description(const char* description, const char* row);
int32_t find_gpio_device_index(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot, uint32_t* position);
int32_t find_jtag_device_index(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot, uint32_t* position);
int32_t fetch_uart_handle(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot,
                          tvx::wox::aux::FtdiHandle* handle);
int32_t open_by_description(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot,
                            tvx::wox::aux::FtdiHandle* handle);

// Channel A. A cached handle is copied; a channel that does not open caches nothing.
int32_t fetch_i2c_handle(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot,
                         tvx::wox::aux::FtdiHandle* handle);
// Ends the process with 1 when a transfer fails.
int32_t read_i2c_data(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out);
int32_t write_i2c_data(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t byte0, uint8_t byte1);
// One transfer of the register address and at most 255 (254 after a
// two-byte address) data bytes; reads take at most 256. Beyond: -1.
int32_t i2c_write_reg(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t reg, const uint8_t* data,
                      uint32_t count);
int32_t i2c_write_reg16(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t reg, const uint8_t* data,
                        uint32_t count);
int32_t i2c_read_reg(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out, uint32_t count);
int32_t i2c_read_reg16(tvx::wox::aux::FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out,
                       uint32_t count);
// The EEPROM at 0x50, a byte at a time with ten retries; start + count at
// most 256 (beyond: -1). A write still failing after its retries ends the
// process with 1.
int32_t write_eeprom_data(tvx::wox::aux::FtdiHandle* handle, uint8_t start, const uint8_t* data, uint32_t count);
int32_t read_eeprom_data(tvx::wox::aux::FtdiHandle* handle, uint8_t start, uint8_t* out, uint32_t count);

int32_t write_gpio_byte(uint32_t position, uint8_t value);
// The pin byte, or 1 when the open fails.
int32_t read_gpio_byte(uint32_t position);
int32_t modify_gpio_val(uint32_t position, uint32_t bit, uint32_t level);

int32_t uart_set_flow_control(tvx::wox::aux::FtdiHandle* handle, uint16_t mode, uint8_t xon, uint8_t xoff);
int32_t uart_set_data_chars(tvx::wox::aux::FtdiHandle* handle, uint8_t word_length, uint8_t stop_bits,
                            uint8_t parity);
int32_t set_uart_baud_rate(tvx::wox::aux::FtdiHandle* handle, uint32_t baud);
int32_t uart_setrts(tvx::wox::aux::FtdiHandle* handle);
int32_t write_uart_data(tvx::wox::aux::FtdiHandle* handle, const uint8_t* data, uint32_t count);
int32_t read_uart_data(tvx::wox::aux::FtdiHandle* handle, uint8_t* buffer, uint32_t count);
int32_t uart_get_queue_status(tvx::wox::aux::FtdiHandle* handle, uint32_t* count, uint32_t expected, uint32_t limit);

int32_t fetch_spi_handle(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot,
                         tvx::wox::aux::FtdiHandle* handle);
// At most 256 bytes each; a failed transfer ends the process with 1.
int32_t read_spi_bytes(tvx::wox::aux::FtdiHandle* handle, uint32_t address, uint8_t* buffer, uint32_t count);
int32_t write_spi_bytes(tvx::wox::aux::FtdiHandle* handle, uint32_t address, const uint8_t* data, uint32_t count);
int32_t erase_mem(tvx::wox::aux::FtdiHandle* handle, uint32_t address);
// Programs the words of a hex-word file from `address` on, a page at a time
// with a 1 s pause after each; -1 naming the file when it cannot be used,
// before anything is written.
int32_t load_hex_to_spi(tvx::wox::aux::FtdiHandle* handle, uint32_t address, const char* path);
int32_t dump_spi_to_file(tvx::wox::aux::FtdiHandle* handle, uint32_t address, uint32_t bytes, const char* path);

// Byte size (4 x words) of a hex-word file; -1 naming the file when it is
// missing or holds a token that is not a hexadecimal number.
int32_t get_hex_size(uint32_t* bytes, const char* path);
uint64_t get_time_ms();
