/*
 * Finds, opens and drives the GPIO, UART, JTAG, SPI and I2C channels of USB bridges through the
 * d2xx layer and the MPSSE calls. One process-wide state holds two separate lists and a cache of
 * open handles. The GPIO, UART and JTAG lookups search the list that build_device_list fills,
 * while the SPI and I2C fetches pick from the one list_i2c_channels fills, so the matching list
 * call has to come first. The fetch functions hand out a handle, which the transfer functions then
 * take by pointer. Some failures come back as a non-zero result, while others print a message and
 * end the process, so check each function before relying on its return.
 */
#include "FtdiDevice.hpp"

#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MpsseI2c.hpp"
#include "MpsseSpi.hpp"
#include "exit/ProcessExit.hpp"
#include "io/ZelioTiming.hpp"
#include "utils/fs.hpp"

namespace d2 = tvx::wox::aux::d2xx;
using tvx::wox::aux::FtdiHandle;

namespace tvx::wox::aux {

namespace {

constexpr const char* kSource = "source/aux_board/hw_apis/ftdi";

// Indexed by board. The last letter selects the interface: D for GPIO here, C for UART and B for
// JTAG in the two tables below.
constexpr char kGpioRows[FTDI_MAX_BOARDS][FTDI_DESCRIPTION_BYTES] = {"Quad RS232-HS D", "6011 D", "6011 D",
                                                                    "6011 D",          "6011 D", "6011 D"};
constexpr char kUartRows[FTDI_MAX_BOARDS][FTDI_DESCRIPTION_BYTES] = {"Quad RS232-HS C", "6011 C", "6011 C",
                                                                    "6011 C",          "6011 C", "6011 C"};
constexpr char kJtagRows[FTDI_MAX_BOARDS][FTDI_DESCRIPTION_BYTES] = {"Quad RS232-HS B", "6011 B", "6011 B",
                                                                    "6011 B",          "6011 B", "6011 B"};

// The channel list and the device list are filled by different calls, so a position in one means
// nothing in the other. Each count is stored after its entries, and readers check positions
// against it. The handles array has four slots for each board.
struct LayerState {
  bool channels_listed = false;
  uint32_t channel_count = 0;
  uint32_t channel_ids[FTDI_MAX_CHANNELS] = {};
  char channel_descriptions[FTDI_MAX_CHANNELS][d2::D2XX_DESCRIPTION_SIZE] = {};
  uint32_t channel_locations[FTDI_MAX_CHANNELS] = {};
  bool devices_listed = false;
  uint32_t device_count = 0;
  char descriptions[FTDI_MAX_DEVICES][FTDI_DESCRIPTION_BYTES] = {};
  FtdiHandle handles[FTDI_MAX_BOARDS * 4] = {};
};

// Allocated on first use and never deleted, so the state is still there for code that runs while
// the process exits.
LayerState& state() {
  static LayerState* s = new LayerState();
  return *s;
}

// Must pass before cached() is called, since that function indexes the array without a check of
// its own.
bool board_ok(uint32_t board, uint32_t slot, const char* function) {
  if (board < FTDI_MAX_BOARDS && slot < 4) return true;
  std::printf("%s: board %u channel slot %u out of range (boards 0-%u)\n", function, board, slot,
              FTDI_MAX_BOARDS - 1);
  return false;
}

// Board 2, slot 3 is element 11. Null means nothing is open there. All the fetch functions share
// these slots whatever the kind of channel, so a slot filled with a UART handle would also be
// returned by an I2C fetch: each use of a board needs a slot of its own.
FtdiHandle& cached(uint32_t board, uint32_t slot) { return state().handles[board * 4 + slot]; }

// The first device whose description matches the row; -1 when none.
int64_t find_row(const char* row) {
  for (uint32_t p = 0; p < state().device_count; ++p) {
    // The position is returned as int64_t, which leaves -1 free beside the full uint32_t range.
    if (match_description(state().descriptions[p], row) == 1) return p;
  }
  return -1;
}

// A macro rather than a function, so that __LINE__ and __func__ are those of the place that
// failed.
#define FTDI_FAIL(status) ftdi_status_message(kSource, __LINE__, __func__, (status))

}  // namespace

void ftdi_status_message(const char* file, int line, const char* function, uint32_t status) {
  std::fprintf(stderr, "%s:%d:%s(): status(0x%x)     != FT_OK\n", file, line, function, status);
}

// Assigns a fresh state, which clears both lists, their listed flags and the handle cache.
// Channels still open are forgotten here, not closed.
void ftdi_reset_state_for_tests() { state() = LayerState{}; }
uint32_t ftdi_device_count() { return state().device_count; }
// The text lies in the shared state, so the pointer is good until the state is reset.
const char* ftdi_device_description(uint32_t position) {
  return position < state().device_count ? state().descriptions[position] : "";
}
uint32_t ftdi_channel_count() { return state().channel_count; }
const char* ftdi_channel_description(uint32_t position) {
  return position < state().channel_count ? state().channel_descriptions[position] : "";
}
d2::D2xxStatus ftdi_open_channel(uint32_t position, FtdiHandle* handle) {
  if (position >= state().channel_count) return d2::D2XX_DEVICE_NOT_FOUND;
  // Bridges of one product share their channel descriptions; the location
  // tells them apart where the bridge reports one.
  const uint32_t location = state().channel_locations[position];
  // The location number itself travels in the pointer argument and is not an address to read from:
  // location 0x01000011 becomes a pointer with exactly that value. 0 means that no location is
  // known, and the description has to do.
  if (location != 0) {
    return d2::d2xx_layer().open_ex(reinterpret_cast<const void*>(static_cast<uintptr_t>(location)),
                                    d2::D2XX_OPEN_BY_LOCATION, handle);
  }
  return d2::d2xx_layer().open_ex(state().channel_descriptions[position], d2::D2XX_OPEN_BY_DESCRIPTION, handle);
}
// Each step runs only if the one before succeeded, and the first failing status is returned. Mode
// 0 takes the channel out of whatever mode it was in before mode 2 selects the MPSSE engine.
d2::D2xxStatus ftdi_enter_mpsse(FtdiHandle handle, uint8_t latency_ms) {
  auto& layer = d2::d2xx_layer();
  d2::D2xxStatus status = layer.reset_device(handle);
  if (status == d2::D2XX_OK) status = layer.set_latency_timer(handle, latency_ms);
  if (status == d2::D2XX_OK) status = layer.set_bit_mode(handle, 0, 0);
  if (status == d2::D2XX_OK) status = layer.set_bit_mode(handle, 0, 2);
  return status;
}
uint32_t ftdi_channel_id(uint32_t position) {
  return position < state().channel_count ? state().channel_ids[position] : 0;
}

}  // namespace tvx::wox::aux

using namespace tvx::wox::aux;

// Only the first call queries the bridges. The flag goes up before the query, so later calls
// return 0 at once whatever the first one returned; the first result is the one to check.
int32_t list_i2c_channels() {
  auto& s = state();
  if (s.channels_listed) return 0;
  s.channels_listed = true;
  // Has to come before the count, so that bridges with this id pair are among those listed.
  d2::d2xx_layer().set_vid_pid(FTDI_VENDOR, FTDI_QUAD_PRODUCT);
  uint32_t count = 0;
  d2::D2xxStatus status = I2C_GetNumChannels(&count);
  if (status != d2::D2XX_OK) return static_cast<int32_t>(status);
  // Beyond the list's room the first channels are kept and the call says so.
  const bool capped = count > FTDI_MAX_CHANNELS;
  if (capped) {
    std::printf("list_i2c_channels: %u channels, only the first %u kept\n", count, FTDI_MAX_CHANNELS);
    count = FTDI_MAX_CHANNELS;
  }
  for (uint32_t i = 0; i < count; ++i) {
    d2::D2xxNode node{};
    status = I2C_GetChannelInfo(i, &node);
    // A channel that cannot be described keeps its place with id 0. Closing the gap would shift
    // the later channels and upset the odd and even positions that spi_channel and i2c_channel go
    // by.
    if (status != d2::D2XX_OK) continue;
    std::memcpy(s.channel_descriptions[i], node.description, d2::D2XX_DESCRIPTION_SIZE);
    // Terminates the text even if the description fills its whole array.
    s.channel_descriptions[i][d2::D2XX_DESCRIPTION_SIZE - 1] = '\0';
    s.channel_ids[i] = node.id;
    s.channel_locations[i] = node.location_id;
  }
  s.channel_count = count;
  return capped ? -1 : static_cast<int32_t>(status);
}

// Like list_i2c_channels, it does its work on the first call only and returns 0 afterwards.
int32_t build_device_list() {
  auto& s = state();
  if (s.devices_listed) return 0;
  s.devices_listed = true;
  auto& layer = d2::d2xx_layer();
  layer.set_vid_pid(FTDI_VENDOR, FTDI_QUAD_PRODUCT);
  uint32_t count = 0;
  layer.create_device_info_list(&count);
  if (count == 0) std::printf("No devices connected.\n");
  // At least one element, so that data() is a usable pointer even with no device listed. The room
  // offered to the layer is still the real count, passed in filled, which comes back as the number
  // of nodes written.
  std::vector<d2::D2xxNode> nodes(count == 0 ? 1 : count);
  uint32_t filled = count;
  const d2::D2xxStatus status = layer.get_device_info_list(nodes.data(), &filled);
  if (status != d2::D2XX_OK) {
    std::printf("FT_GetDeviceInfoList failed (error code %d)\n", static_cast<int>(status));
    return static_cast<int32_t>(status);
  }
  const bool capped = filled > FTDI_MAX_DEVICES;
  if (capped) {
    std::printf("build_device_list: %u devices, only the first %u kept\n", filled, FTDI_MAX_DEVICES);
    filled = FTDI_MAX_DEVICES;
  }
  for (uint32_t i = 0; i < filled; ++i) {
    // Copies a full node description, so FTDI_DESCRIPTION_BYTES must not be smaller than
    // D2XX_DESCRIPTION_SIZE.
    std::memcpy(s.descriptions[i], nodes[i].description, d2::D2XX_DESCRIPTION_SIZE);
    s.descriptions[i][d2::D2XX_DESCRIPTION_SIZE - 1] = '\0';
  }
  s.device_count = filled;
  return capped ? -1 : 0;
}

// Finds the row as a run of whole words anywhere in the description. Row "6011 D" matches "Quad
// 6011 D" at offset 5, but not "16011 D", where the character before the match is a digit, nor
// "6011 D2", where the match is not followed by a space or the end. Null or empty text on either
// side gives 0.
int32_t match_description(const char* description, const char* row) {
  if (description == nullptr || row == nullptr) return 0;
  const size_t dn = std::strlen(description);
  const size_t rn = std::strlen(row);
  if (dn == 0 || rn == 0 || rn > dn) return 0;
  for (size_t start = 0; start + rn <= dn; ++start) {
    if (start > 0 && description[start - 1] != ' ') continue;
    if (std::memcmp(description + start, row, rn) != 0) continue;
    if (start + rn == dn || description[start + rn] == ' ') return 1;
  }
  return 0;
}

// Returns -1 for a board or slot out of range and 1 when no listed device fits the row; in both
// cases the position is left untouched. The first two arguments are ignored.
int32_t find_gpio_device_index(uint32_t, uint32_t, uint32_t board, uint32_t slot, uint32_t* position) {
  if (!board_ok(board, slot, __func__)) return -1;
  if (cached(board, slot) != nullptr) {
    *position = 0;
    return 0;
  }
  const int64_t p = find_row(kGpioRows[board]);
  if (p < 0) return 1;
  *position = static_cast<uint32_t>(p);
  return 0;
}

int32_t find_jtag_device_index(uint32_t, uint32_t, uint32_t board, uint32_t slot, uint32_t* position) {
  if (!board_ok(board, slot, __func__)) return -1;
  // With a handle already cached, the call succeeds without writing the position, so the caller
  // should have given it a value beforehand.
  if (cached(board, slot) != nullptr) return 0;
  const int64_t p = find_row(kJtagRows[board]);
  if (p < 0) return 1;
  *position = static_cast<uint32_t>(p);
  return 0;
}

// Success is 0; -1 means a bad board or slot, 1 no matching device, and other values are the
// status of the open. The handle is written only on success.
int32_t fetch_uart_handle(uint32_t, uint32_t, uint32_t board, uint32_t slot, FtdiHandle* handle) {
  if (!board_ok(board, slot, __func__)) return -1;
  if (cached(board, slot) != nullptr) {
    *handle = cached(board, slot);
    return 0;
  }
  const int64_t p = find_row(kUartRows[board]);
  if (p < 0) return 1;
  const char* description = state().descriptions[p];
  std::printf("Matched index is %d index_desc is %s\n", static_cast<int>(p), description);
  std::printf("  Description = %s\n", description);
  FtdiHandle opened = nullptr;
  const d2::D2xxStatus status = d2::d2xx_layer().open_ex(description, d2::D2XX_OPEN_BY_DESCRIPTION, &opened);
  std::printf("Status is 0x%x\n", status);
  // A failed open leaves nothing cached, so the next call tries again.
  if (status != d2::D2XX_OK) return static_cast<int32_t>(status);
  *handle = opened;
  // From now on this board and slot answer with the same handle, so it has to stay open: only
  // ftdi_reset_state_for_tests empties the cache.
  cached(board, slot) = opened;
  return 0;
}

int32_t open_by_description(uint32_t, uint32_t, uint32_t board, uint32_t slot, FtdiHandle* handle) {
  if (!board_ok(board, slot, __func__)) return -1;
  if (cached(board, slot) != nullptr) {
    *handle = cached(board, slot);
    return 0;
  }
  const int64_t p = find_row(kGpioRows[board]);
  if (p < 0) return 1;
  FtdiHandle opened = nullptr;
  const d2::D2xxStatus status =
      d2::d2xx_layer().open_ex(state().descriptions[p], d2::D2XX_OPEN_BY_DESCRIPTION, &opened);
  if (status != d2::D2XX_OK) return static_cast<int32_t>(status);
  *handle = opened;
  cached(board, slot) = opened;
  return 0;
}

namespace {

// The kernel's ftdi_sio driver claims the bridge's interfaces when it is loaded, which makes an
// open from user space fail. The 3 is a fixed part of the message and does not follow the position
// asked for.
void open_hints(d2::D2xxStatus status) {
  std::printf("FT_Open(%d) failed (error %d).\n", 3, static_cast<int>(status));
  std::printf("Use lsmod to check if ftdi_sio (and usbserial) are present.\n");
  std::printf("If so, unload them using rmmod, as they conflict with ftd2xx.\n");
}

// Channel D by its listed description.
d2::D2xxStatus open_gpio(uint32_t position, FtdiHandle* handle) {
  const d2::D2xxStatus status =
      d2::d2xx_layer().open_ex(ftdi_device_description(position), d2::D2XX_OPEN_BY_DESCRIPTION, handle);
  if (status != d2::D2XX_OK) {
    std::printf("Cannot open port\n");
    open_hints(status);
  }
  return status;
}

// The eight line levels; the status of the open or the pin read that failed.
d2::D2xxStatus read_gpio_levels(uint32_t position, uint8_t* levels) {
  auto& layer = d2::d2xx_layer();
  FtdiHandle handle = nullptr;
  if (const d2::D2xxStatus opened = open_gpio(position, &handle); opened != d2::D2XX_OK) return opened;
  const d2::D2xxStatus status = layer.get_bit_mode(handle, levels);
  // Closed whether or not the read worked, because write_gpio_byte opens the same channel again
  // for itself.
  layer.close(handle);
  return status;
}

}  // namespace

// Opens the channel, drives all eight lines at once and closes it again, without touching the
// handle cache. A caller that wants to change one line goes through modify_gpio_val. Returns 1 if
// the open or the mode change fails, -1 if the baud rate is refused, else the status of the write.
int32_t write_gpio_byte(uint32_t position, uint8_t value) {
  auto& layer = d2::d2xx_layer();
  FtdiHandle handle = nullptr;
  if (open_gpio(position, &handle) != d2::D2XX_OK) return 1;
  // The mask 0xFF makes all eight lines outputs, and mode 1 is asynchronous bit-bang, where each
  // byte written appears on the pins.
  d2::D2xxStatus status = layer.set_bit_mode(handle, 0xFF, 1);
  if (status != d2::D2XX_OK) {
    open_hints(status);
    layer.close(handle);
    return 1;
  }
  status = layer.set_baud_rate(handle, 9600);
  if (status != d2::D2XX_OK) {
    std::printf("FT_SetBaudRate failed (error %d).\n", static_cast<int>(status));
    layer.close(handle);
    return -1;
  }
  uint32_t done = 0;
  status = layer.write(handle, &value, 1, &done);
  layer.close(handle);
  // A write that reports success but took no byte counts as a failure, so modify_gpio_val does not
  // go on as if the line had changed.
  if (status == d2::D2XX_OK && done != 1) status = d2::D2XX_IO_ERROR;
  return static_cast<int32_t>(status);
}

int32_t read_gpio_byte(uint32_t position) {
  uint8_t levels = 0;
  if (read_gpio_levels(position, &levels) != d2::D2XX_OK) return 1;
  return levels;
}

int32_t modify_gpio_val(uint32_t position, uint32_t bit, uint32_t level) {
  if (bit > 7) {
    std::printf("modify_gpio_val: line %u out of range (0-7)\n", bit);
    return -1;
  }
  // The other lines are written back as read: without their levels a change
  // of one line would clear them.
  uint8_t value = 0;
  if (const d2::D2xxStatus read = read_gpio_levels(position, &value); read != d2::D2XX_OK) {
    FTDI_FAIL(static_cast<uint32_t>(read));
    tvx::wox::utils::exit_process(1);
  }
  if (level == 1) {
    value = static_cast<uint8_t>(value | (1u << bit));
  } else {
    value = static_cast<uint8_t>(value & ~(1u << bit));
  }
  const int32_t status = write_gpio_byte(position, value);
  if (status != 0) {
    FTDI_FAIL(static_cast<uint32_t>(status));
    tvx::wox::utils::exit_process(1);
  }
  read_gpio_byte(position);
  return 0;
}

namespace {

// Takes the function and line of the wrapper that calls it, so that the message points there and
// not at this helper. The status is passed on unchanged.
int32_t uart_result(const char* function, int line, d2::D2xxStatus status) {
  if (status != d2::D2XX_OK) ftdi_status_message(kSource, line, function, status);
  return static_cast<int32_t>(status);
}

}  // namespace

int32_t uart_set_flow_control(FtdiHandle* handle, uint16_t mode, uint8_t xon, uint8_t xoff) {
  return uart_result(__func__, __LINE__, d2::d2xx_layer().set_flow_control(*handle, mode, xon, xoff));
}

int32_t uart_set_data_chars(FtdiHandle* handle, uint8_t word_length, uint8_t stop_bits, uint8_t parity) {
  return uart_result(__func__, __LINE__,
                     d2::d2xx_layer().set_data_characteristics(*handle, word_length, stop_bits, parity));
}

int32_t set_uart_baud_rate(FtdiHandle* handle, uint32_t baud) {
  return uart_result(__func__, __LINE__, d2::d2xx_layer().set_baud_rate(*handle, baud));
}

int32_t uart_setrts(FtdiHandle* handle) { return uart_result(__func__, __LINE__, d2::d2xx_layer().set_rts(*handle)); }

int32_t write_uart_data(FtdiHandle* handle, const uint8_t* data, uint32_t count) {
  uint32_t done = 0;
  const d2::D2xxStatus status = d2::d2xx_layer().write(*handle, data, count, &done);
  std::printf("Sent data = 0x%x %x\n", done, count);
  return uart_result(__func__, __LINE__, status);
}

// Ask for at most 255 bytes at a time: only the low eight bits of count are kept, so 300 would
// read 44 and 256 would read none.
int32_t read_uart_data(FtdiHandle* handle, uint8_t* buffer, uint32_t count) {
  // The count travels as one byte.
  const uint32_t wanted = static_cast<uint8_t>(count);
  uint32_t done = 0;
  return uart_result(__func__, __LINE__, d2::d2xx_layer().read(*handle, buffer, wanted, &done));
}

// Polls until exactly the expected number of bytes is waiting, the layer fails, or the limit is
// used up. The count is read on entry, so the caller must initialise it; if it already equals
// expected, nothing is polled. Running out of polls is not an error, so compare the count
// afterwards.
int32_t uart_get_queue_status(FtdiHandle* handle, uint32_t* count, uint32_t expected, uint32_t limit) {
  if (limit == 0 || *count == expected) return 0;
  d2::D2xxStatus status = d2::D2XX_OK;
  uint32_t counter = 0;
  while (true) {
    status = d2::d2xx_layer().get_queue_status(*handle, count);
    std::printf("cnt = %d Bytes recieved in uart_get_queue_status is 0x%x\n", counter, *count);
    if (status != d2::D2XX_OK) break;
    // The counter rises by 4 for each poll, so a limit of 10 allows three polls: it stands at 4, 8
    // and then 12.
    counter += 4;
    if (*count == expected || counter >= limit) break;
  }
  return uart_result(__func__, __LINE__, status);
}

// Gives the number of bytes the file's words take in memory, not the length of the file: "DEADBEEF
// 1F" is two words, hence 8 bytes. On failure it returns -1 and leaves the result untouched.
int32_t get_hex_size(uint32_t* bytes, const char* path) {
  std::printf("I am here in get_hex_size\n");
  std::printf("File name is %s\n", path);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::printf(" Error: No file found: %s\n", path);
    return -1;
  }
  // Whitespace-separated tokens, each wholly hexadecimal digits.
  // Of at most 8 digits: a word of the memory is 32 bits.
  uint32_t words = 0;
  uint32_t digits = 0;
  bool bad = false;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF) {
    if (std::isspace(c)) {
      digits = 0;
      continue;
    }
    // The digit is counted only once the character is known to be hexadecimal, and the ninth digit
    // of a token is refused. A "0x" prefix is refused as well, because of its x.
    if (!std::isxdigit(c) || ++digits > 8) {
      bad = true;
      break;
    }
    // Counted at the first digit, so a last word without a newline after it is included.
    if (digits == 1) ++words;
  }
  std::fclose(file);
  if (bad) {
    std::printf(" Error: %s holds a token that is not a 32-bit hexadecimal number\n", path);
    return -1;
  }
  std::printf(" File : %s Size(wc) : 0x%x\n", path, words);
  *bytes = 4 * words;
  return 0;
}

// This is wall-clock time, which can jump when the system clock is set. The seconds are widened
// before the multiplication so that it cannot overflow a 32-bit time_t; 12 s and 345678 us give
// 12345.
uint64_t get_time_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

namespace {

// Both the largest data transfer and the flash page that chunk_at keeps to. The opcodes below are
// those commonly used by serial NOR flash.
constexpr uint32_t kSpiPage = 256;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kProgram = 0x02;
constexpr uint8_t kErase = 0xD8;

// The odd channel positions (B of each bridge) whose id matches; the last wins.
uint32_t spi_channel(uint32_t vendor, uint32_t product) {
  const uint32_t id = vendor << 16 | product;
  uint32_t chosen = 0;
  if (ftdi_channel_count() < 2) return 0;
  // With four channels this looks at positions 1 and 3, and returns 3 if both ids match.
  for (uint32_t p = 1; p < ftdi_channel_count(); p += 2) {
    if (ftdi_channel_id(p) == id) chosen = p;
  }
  return chosen;
}

// Comes back only on success, so the transfer functions carry on without checking a status
// themselves.
void spi_or_exit(const char* function, int line, d2::D2xxStatus status) {
  if (status == d2::D2XX_OK) return;
  ftdi_status_message(kSource, line, function, status);
  tvx::wox::utils::exit_process(1);
}

// The opcode and then a 24-bit address, high byte first: a read at 0x123456 becomes 03 12 34 56.
// Address bits above 23 are dropped. The output needs room for 4 bytes.
void command_bytes(uint8_t* out, uint8_t op, uint32_t address) {
  out[0] = op;
  out[1] = static_cast<uint8_t>(address >> 16);
  out[2] = static_cast<uint8_t>(address >> 8);
  out[3] = static_cast<uint8_t>(address);
}

// Guards the fixed buffers of kSpiPage data bytes in the read and write functions below.
bool spi_count_ok(const char* function, uint32_t count) {
  if (count <= kSpiPage) return true;
  std::printf("%s: %u bytes, at most %u in one transfer\n", function, count, kSpiPage);
  return false;
}

// The first chunk runs to the end of the start's page, then whole pages.
uint32_t chunk_at(uint32_t address, uint32_t remaining) {
  // Flash programming wraps round within a page, so no chunk may cross a page boundary. From 0x1F0
  // with 600 bytes left the chunks are 16, 256, 256 and 72. The result is 0 only when nothing
  // remains, so the loops that use it always move forward.
  const uint32_t room = kSpiPage - address % kSpiPage;
  return remaining < room ? remaining : room;
}

}  // namespace

// Board and slot choose only the cache entry; the channel itself is found by vendor and product in
// the list from list_i2c_channels, which must have run before. A failed open ends the process,
// while the status of the channel set-up is returned.
int32_t fetch_spi_handle(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot, FtdiHandle* handle) {
  if (!board_ok(board, slot, __func__)) return -1;
  if (cached(board, slot) != nullptr) {
    *handle = cached(board, slot);
    return 0;
  }
  std::printf("vid_pid pair is 0x%x number of channels is %d \n", vendor << 16 | product,
              static_cast<int>(ftdi_channel_count()));
  const uint32_t position = spi_channel(vendor, product);
  std::printf("idx is 0x%x vid is 0x%x pid is 0x%x channel is 0x%x\n", board, vendor, product, position);
  FtdiHandle opened = nullptr;
  spi_or_exit(__func__, __LINE__, SPI_OpenChannel(position, &opened));
  SpiChannelConfig config;
  config.clock_rate = 50000;
  config.latency_ms = 1;
  config.options = 0x20;
  const d2::D2xxStatus status = SPI_InitChannel(opened, config);
  *handle = opened;
  cached(board, slot) = opened;
  return static_cast<int32_t>(status);
}

int32_t read_spi_bytes(FtdiHandle* handle, uint32_t address, uint8_t* buffer, uint32_t count) {
  if (!spi_count_ok(__func__, count)) return -1;
  uint32_t done = 0;
  const uint8_t enable = kWriteEnable;
  spi_or_exit(__func__, __LINE__,
              SPI_Write(*handle, &enable, 1, &done, SPI_CS_ASSERT_AT_START | SPI_CS_RELEASE_AT_END));
  uint8_t command[4];
  command_bytes(command, kRead, address);
  // The chip select stays asserted after the command and is released at the end of the read that
  // follows. Releasing it in between would end the read command before any data came.
  spi_or_exit(__func__, __LINE__, SPI_Write(*handle, command, 4, &done, SPI_CS_ASSERT_AT_START));
  // Data arrives here first, so the caller's buffer is touched only after the transfer has
  // succeeded.
  uint8_t in[kSpiPage] = {};
  spi_or_exit(__func__, __LINE__, SPI_Read(*handle, in, count, &done, SPI_CS_RELEASE_AT_END));
  std::printf("Size transfered = %d\n", static_cast<int>(done));
  std::memcpy(buffer, in, count);
  return 0;
}

// Programs at most one page in one command. The caller must keep the range within a page, have
// erased it before, since programming can only clear bits, and allow time afterwards: the function
// returns without waiting for the chip to finish.
int32_t write_spi_bytes(FtdiHandle* handle, uint32_t address, const uint8_t* data, uint32_t count) {
  if (!spi_count_ok(__func__, count)) return -1;
  uint32_t done = 0;
  const uint8_t enable = kWriteEnable;
  // Needs a select pulse of its own, because the chip sets its write-enable latch when the select
  // is released. The latch clears after each program, so every call sends the command again.
  spi_or_exit(__func__, __LINE__,
              SPI_Write(*handle, &enable, 1, &done, SPI_CS_ASSERT_AT_START | SPI_CS_RELEASE_AT_END));
  uint8_t out[4 + kSpiPage];
  command_bytes(out, kProgram, address);
  std::memcpy(out + 4, data, count);
  spi_or_exit(__func__, __LINE__,
              SPI_Write(*handle, out, count + 4, &done, SPI_CS_ASSERT_AT_START | SPI_CS_RELEASE_AT_END));
  std::printf("Size transfered = %d\n", static_cast<int>(done));
  return 0;
}

// Erases the block that holds the address; how large that is depends on the chip. It returns as
// soon as the command is sent, so the caller has to wait before the next access.
int32_t erase_mem(FtdiHandle* handle, uint32_t address) {
  uint32_t done = 0;
  const uint8_t enable = kWriteEnable;
  spi_or_exit(__func__, __LINE__,
              SPI_Write(*handle, &enable, 1, &done, SPI_CS_ASSERT_AT_START | SPI_CS_RELEASE_AT_END));
  uint8_t command[4];
  command_bytes(command, kErase, address);
  spi_or_exit(__func__, __LINE__,
              SPI_Write(*handle, command, 4, &done, SPI_CS_ASSERT_AT_START | SPI_CS_RELEASE_AT_END));
  return 0;
}

// Programs a text file of hexadecimal words from the given address on. It does not erase, so the
// target range must be erased beforehand.
int32_t load_hex_to_spi(FtdiHandle* handle, uint32_t address, const char* path) {
  uint32_t size = 0;
  // Checked whole before anything is written.
  if (get_hex_size(&size, path) != 0) return -1;
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::printf("Error: No file found: %s\n", path);
    return -1;
  }
  std::printf("file: %s Addr : 0x%08x\n", path, address);
  // The words as the memory holds them; chunks follow the pages, so a word
  // may straddle two of them at a start that is not a multiple of 4.
  std::vector<uint8_t> image(size);
  unsigned int word = 0;
  for (uint32_t filled = 0; filled < size && std::fscanf(file, "%x", &word) == 1; filled += 4) {
    const uint32_t w = word;
    // Stored in the host's byte order: on a little-endian machine the word 12345678 goes out as 78
    // 56 34 12. dump_spi_to_file reassembles words in the same way, so both must change together.
    // The size is a multiple of 4, so the copy stays inside the image.
    std::memcpy(image.data() + filled, &w, 4);
  }
  std::fclose(file);
  bool first_full = true;
  uint32_t sent = 0;
  while (sent < size) {
    std::printf("Temp Adr is 0x%x and temp size is 0x%x\n", address, size - sent);
    const uint32_t chunk = chunk_at(address, size - sent);
    if (chunk == kSpiPage && first_full) {
      std::printf("C\n");
      first_full = false;
    }
    // The result needs no check: chunk_at never exceeds the one-page limit, and a failed transfer
    // ends the process.
    write_spi_bytes(handle, address, image.data() + sent, chunk);
    // Gives the chip time to finish programming, as it ignores a new write while busy. Four full
    // pages therefore take at least four seconds.
    zelio_sleep_ms(1000);
    address += chunk;
    sent += chunk;
  }
  return 0;
}

int32_t dump_spi_to_file(FtdiHandle* handle, uint32_t address, uint32_t bytes, const char* path) {
  // Everything is read before the file is touched: a read that fails (or
  // ends the process) leaves an existing file as it was, never cut short.
  std::string text;
  // Words are cut from the bytes as they come: a chunk that ends within a
  // word leaves the rest of it to the next.
  uint8_t pending[4] = {};
  uint32_t held = 0;
  char line[16];
  while (bytes > 0) {
    const uint32_t chunk = chunk_at(address, bytes);
    uint8_t in[kSpiPage] = {};
    if (read_spi_bytes(handle, address, in, chunk) != 0) {
      std::printf("Error: reading 0x%x failed, %s not written\n", address, path);
      return -1;
    }
    // Starting at 0xFE with 10 bytes, the first chunk leaves 2 bytes pending. The second brings 8:
    // two complete the first word, four make the next, and two stay over for the short number at
    // the end.
    for (uint32_t i = 0; i < chunk; ++i) {
      pending[held++] = in[i];
      if (held < 4) continue;
      uint32_t w = 0;
      std::memcpy(&w, pending, 4);
      // The append reads the line only after snprintf has filled it, since both arguments are
      // evaluated before the call. Eight digits, a newline and the terminator need 10 of the 16
      // bytes.
      text.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%08x\n", w)));
      held = 0;
    }
    address += chunk;
    bytes -= chunk;
  }
  // A count that is not a multiple of 4 ends within a word: its bytes read are
  // written as a shorter number, two digits per byte, so the file holds every
  // byte read and none that was not (read back as "%x", it is the same word).
  if (held > 0) {
    uint32_t w = 0;
    std::memcpy(&w, pending, held);
    // On a little-endian machine the leftover bytes 34 12 are written as 1234.
    text.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%0*x\n", static_cast<int>(2 * held), w)));
  }
  if (tvx::wox::utils::fs::replace_file_whole(path, text) != 0) {
    std::printf("Error: cannot write %s\n", path);
    return -1;
  }
  return 0;
}

namespace {

constexpr uint8_t kEepromDevice = 0x50;
constexpr uint32_t kEepromBytes = 256;
constexpr int kEepromRetries = 10;
// The two write limits leave room for one or two register address bytes, so either kind of write
// is at most 256 bytes in all.
constexpr uint32_t kI2cWriteMax = 255;
constexpr uint32_t kI2cWrite16Max = 254;
constexpr uint32_t kI2cReadMax = 256;

// The even positions (A of each bridge) whose id matches; the last wins.
uint32_t i2c_channel(uint32_t vendor, uint32_t product) {
  const uint32_t id = vendor << 16 | product;
  uint32_t chosen = 0;
  // With four channels this looks at positions 0 and 2, and returns 2 if both ids match.
  for (uint32_t p = 0; p < ftdi_channel_count(); p += 2) {
    if (ftdi_channel_id(p) == id) chosen = p;
  }
  return chosen;
}

bool i2c_count_ok(const char* function, uint32_t count, uint32_t most) {
  if (count <= most) return true;
  std::printf("%s: %u bytes, at most %u in one transfer\n", function, count, most);
  return false;
}

// One write transfer of the register address bytes and the data.
int32_t write_register(FtdiHandle* handle, uint8_t device, const uint8_t* reg, uint32_t reg_bytes,
                       const uint8_t* data, uint32_t count) {
  // Large enough because callers check the count first. Address and data must leave in one
  // transfer, since a new START would make the target take the next bytes as an address again.
  uint8_t out[2 + kI2cReadMax];
  std::memcpy(out, reg, reg_bytes);
  if (count > 0) std::memcpy(out + reg_bytes, data, count);
  uint32_t done = 0;
  return static_cast<int32_t>(I2C_DeviceWrite(*handle, device, reg_bytes + count, out, &done,
                                              I2C_START_BIT | I2C_STOP_BIT | I2C_BREAK_ON_NACK | I2C_FAST_BYTES));
}

int32_t read_register(FtdiHandle* handle, uint8_t device, const uint8_t* reg, uint32_t reg_bytes, uint8_t* out,
                      uint32_t count) {
  // Two transfers: the first only sets the target's register pointer, the second reads from there
  // on. If the first fails, the output is left untouched.
  uint32_t done = 0;
  const d2::D2xxStatus status = I2C_DeviceWrite(*handle, device, reg_bytes, reg, &done,
                                                I2C_START_BIT | I2C_STOP_BIT | I2C_BREAK_ON_NACK | I2C_FAST_BYTES);
  if (status != d2::D2XX_OK) return static_cast<int32_t>(status);
  uint8_t in[kI2cReadMax] = {};
  // The last byte is not acknowledged, which tells the target to let go of the data line so that
  // the STOP can be sent.
  const d2::D2xxStatus read = I2C_DeviceRead(*handle, device, count, in, &done,
                                             I2C_START_BIT | I2C_STOP_BIT | I2C_BREAK_ON_NACK | I2C_NACK_LAST_BYTE |
                                                 I2C_FAST_BYTES | I2C_FAST_BITS);
  std::memcpy(out, in, count);
  return static_cast<int32_t>(read);
}

bool eeprom_range_ok(const char* function, uint32_t start, uint32_t count) {
  // Start 0xF0 with 16 bytes ends exactly at 256 and passes; 17 bytes are refused.
  if (start + count <= kEepromBytes) return true;
  std::printf("%s: start 0x%x and %u bytes run past the %u-byte EEPROM\n", function, start, count, kEepromBytes);
  return false;
}

}  // namespace

// As with SPI, the ids choose the channel and board and slot only the cache entry. Here a failed
// open is returned, with nothing cached, so a later call tries again.
int32_t fetch_i2c_handle(uint32_t vendor, uint32_t product, uint32_t board, uint32_t slot, FtdiHandle* handle) {
  if (!board_ok(board, slot, __func__)) return -1;
  if (cached(board, slot) != nullptr) {
    *handle = cached(board, slot);
    return 0;
  }
  FtdiHandle opened = nullptr;
  const d2::D2xxStatus status = I2C_OpenChannel(i2c_channel(vendor, product), &opened);
  if (status != d2::D2XX_OK) return static_cast<int32_t>(status);
  I2cChannelConfig config;
  config.clock_rate = 100000;
  config.latency_ms = 20;
  config.options = 0;
  const d2::D2xxStatus init = I2C_InitChannel(opened, config);
  *handle = opened;
  cached(board, slot) = opened;
  return static_cast<int32_t>(init);
}

int32_t read_i2c_data(FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out) {
  uint32_t done = 0;
  // No STOP is sent, so the START of the read is a repeated one and the bus is not given up
  // between the two. A failure in either ends the process.
  d2::D2xxStatus status = I2C_DeviceWrite(*handle, device, 1, &reg, &done, I2C_START_BIT);
  if (status == d2::D2XX_OK) status = I2C_DeviceRead(*handle, device, 1, out, &done, I2C_START_BIT);
  if (status != d2::D2XX_OK) {
    FTDI_FAIL(status);
    tvx::wox::utils::exit_process(1);
  }
  return 0;
}

int32_t write_i2c_data(FtdiHandle* handle, uint8_t device, uint8_t byte0, uint8_t byte1) {
  const uint8_t bytes[2] = {byte0, byte1};
  uint32_t done = 0;
  d2::D2xxStatus status = I2C_DeviceWrite(*handle, device, 2, bytes, &done, I2C_START_BIT | I2C_STOP_BIT);
  // The target answers again once its write has completed.
  for (int poll = 0; poll < 10; ++poll) {
    // A target busy storing does not acknowledge, so a poll whose one byte is accepted shows that
    // the write is over. At most ten polls are made, and the result of the function is the status
    // of the last.
    status = I2C_DeviceWrite(*handle, device, 1, bytes, &done, I2C_START_BIT | I2C_BREAK_ON_NACK);
    if (status == d2::D2XX_OK && done == 1) break;
  }
  std::printf(" ... Write done\n");
  return static_cast<int32_t>(status);
}

int32_t i2c_write_reg(FtdiHandle* handle, uint8_t device, uint8_t reg, const uint8_t* data, uint32_t count) {
  if (!i2c_count_ok(__func__, count, kI2cWriteMax)) return -1;
  return write_register(handle, device, &reg, 1, data, count);
}

int32_t i2c_write_reg16(FtdiHandle* handle, uint8_t device, uint8_t reg, const uint8_t* data, uint32_t count) {
  if (!i2c_count_ok(__func__, count, kI2cWrite16Max)) return -1;
  // The register address is sent as two bytes with the high one fixed at 0, so registers 0x0000 to
  // 0x00FF can be reached.
  const uint8_t address[2] = {0x00, reg};
  return write_register(handle, device, address, 2, data, count);
}

int32_t i2c_read_reg(FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out, uint32_t count) {
  if (!i2c_count_ok(__func__, count, kI2cReadMax)) return -1;
  return read_register(handle, device, &reg, 1, out, count);
}

int32_t i2c_read_reg16(FtdiHandle* handle, uint8_t device, uint8_t reg, uint8_t* out, uint32_t count) {
  if (!i2c_count_ok(__func__, count, kI2cReadMax)) return -1;
  const uint8_t address[2] = {0x00, reg};
  return read_register(handle, device, address, 2, out, count);
}

// Writes one byte per transfer, so no write can cross a page of the EEPROM. If a byte still fails
// after its retries the process ends, with the earlier bytes already stored.
int32_t write_eeprom_data(FtdiHandle* handle, uint8_t start, const uint8_t* data, uint32_t count) {
  if (!eeprom_range_ok(__func__, start, count)) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = start + i;
    std::printf("writing address = 0x%x data = 0x%x \n", a, data[i]);
    int32_t status = i2c_write_reg16(handle, kEepromDevice, static_cast<uint8_t>(a), data + i, 1);
    // Up to eleven attempts in all. They also bridge the time in which the EEPROM is still storing
    // the previous byte and does not acknowledge.
    for (int retry = 0; status != 0 && retry < kEepromRetries; ++retry) {
      std::printf("---- writing again to address = 0x%x, data =0x%x\n", a, data[i]);
      status = i2c_write_reg16(handle, kEepromDevice, static_cast<uint8_t>(a), data + i, 1);
    }
    if (status != 0) {
      FTDI_FAIL(static_cast<uint32_t>(status));
      tvx::wox::utils::exit_process(1);
    }
  }
  return 0;
}

int32_t read_eeprom_data(FtdiHandle* handle, uint8_t start, uint8_t* out, uint32_t count) {
  if (!eeprom_range_ok(__func__, start, count)) return -1;
  int32_t status = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = start + i;
    // Starts at 0, so the output has a defined value even if no attempt delivers one. Unlike the
    // write, a failing read does not end the process.
    uint8_t byte = 0;
    status = i2c_read_reg16(handle, kEepromDevice, static_cast<uint8_t>(a), &byte, 1);
    for (int retry = 0; status != 0 && retry < kEepromRetries; ++retry) {
      std::printf("read error... retrying \n");
      status = i2c_read_reg16(handle, kEepromDevice, static_cast<uint8_t>(a), &byte, 1);
    }
    std::printf("reading address 0x%x data read=0x%x\n", a, byte);
    out[i] = byte;
  }
  return status;
}
