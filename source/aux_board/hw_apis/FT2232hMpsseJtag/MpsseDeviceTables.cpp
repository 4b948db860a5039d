// The device tables and the USB transport of the driver: listing, opening and
// closing bridge channels, their USB-side set-up, the MPSSE synchronisation
// and the carriage of command and response bytes. Callers hold the lock.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "MpsseJtagDriver.hpp"
#include "io/ZelioTiming.hpp"

namespace tvx::wox::aux {

namespace {

using d2xx::D2xxNode;
using tvx::wox::zeldevice::io::zelio_clock;

// Bounds both polling waits, the one in await_echo and the one in wait_for_data. Each call starts
// its own five seconds, so an operation that waits several times can take longer than that in
// total.
constexpr auto WAIT_LIMIT = std::chrono::seconds(5);
// Largest piece handed to a single write, and the size of the scratch buffers on the stack. It is
// also the command length above which transmit_and_read splits its work in two.
constexpr uint32_t PIECE = 4096;
// A bridge that keeps taking nothing without an error is given up on.
constexpr int ZERO_WRITE_TRIES = 16;

// A channel this process already holds is handed out again; another
// process's is refused. A new one is opened by location and recorded while the
// table has room; `fill` adds the table's own fields.
template <typename Table, typename Fill>
MpsseJtagStatus open_cached(d2xx::ID2xx& layer, Table& table, int32_t& count, const char* name, uint32_t location_id,
                            MpsseJtagHandle* handle, Fill fill) {
  const pid_t me = getpid();
  if (count > 0) {
    // A slot is free when its pid is 0, so freed slots never match. Location and name must both
    // agree, and a match under this pid returns the existing handle without opening the port
    // again. Holders are not counted, so one close_handle ends the handle for everyone in the
    // process who was given it.
    for (const auto& e : table) {
      if (e.pid == 0 || e.location_id != location_id || std::strncmp(e.name, name, MPSSE_NAME_SIZE) != 0) continue;
      if (e.pid != me) return MPSSE_IN_USE;
      *handle = e.handle;
      return 0;
    }
  }
  d2xx::D2xxHandle opened = nullptr;
  // When opening by location, D2XX expects the location number itself in the pointer argument, so
  // the value is cast rather than its address passed.
  if (const auto st = layer.open_ex(reinterpret_cast<const void*>(static_cast<uintptr_t>(location_id)),
                                    d2xx::D2XX_OPEN_BY_LOCATION, &opened);
      st != 0)
    return st;
  *handle = opened;
  if (count < static_cast<int32_t>(MPSSE_MAX_ENTRIES)) {
    for (auto& e : table) {
      if (e.pid != 0) continue;
      e.pid = me;
      // strncpy leaves a name that fills the field unterminated, so one byte is held back and the
      // next line writes the terminator.
      std::strncpy(e.name, name, MPSSE_NAME_SIZE - 1);
      e.name[MPSSE_NAME_SIZE - 1] = '\0';
      e.location_id = location_id;
      fill(e);
      e.handle = opened;
      ++count;
      break;
    }
  }
  return 0;
}

// Lets the channel tests accept lower-case descriptions too. The cast to unsigned char is needed
// because toupper is undefined for negative char values other than EOF.
std::string upper(const char* text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first occurrence of `marker` ends the text.
bool ends_at_first(const std::string& text, const char* marker) {
  // The 2 is the marker's length, so markers must have two characters. "DUAL RS232 A" has its
  // first " A" at 10 and 12 characters, so it passes; "USB ADAPTER A" has its first at 3 and 13
  // characters, so it fails.
  const auto at = text.find(marker);
  return at != std::string::npos && at + 2 == text.size();
}

}  // namespace

// The USB calls of the methods below go through here, so a layer placed in layer_ replaces the
// shared D2XX one for all of them.
d2xx::ID2xx& MpsseJtagDriver::layer() const { return layer_ != nullptr ? *layer_ : d2xx::d2xx_layer(); }

// Filters the D2XX device list and keeps the D2XX indexes of the channels that qualify, in list
// order. A caller's position counts within this filtered list: with some other chip at 0 and an
// FT2232C at 1 (A) and 2 (B), indexes is {1} and position 0 means D2XX index 1. Finding nothing is
// a success with an empty list, which the callers turn into MPSSE_NO_DEVICE.
MpsseJtagStatus MpsseJtagDriver::list(bool hi_speed, bool unopened_only, std::vector<uint32_t>& indexes) {
  indexes.clear();
  uint32_t count = 0;
  if (const auto st = layer().create_device_info_list(&count); st != d2xx::D2XX_OK) return st;
  if (count == 0) return d2xx::D2XX_OK;
  std::vector<D2xxNode> nodes(count);
  if (const auto st = layer().get_device_info_list(nodes.data(), &count); st != d2xx::D2XX_OK) return st;
  // The call above takes count by pointer and may change it, so the vector's own size bounds the
  // loop as well.
  for (uint32_t i = 0; i < count && i < nodes.size(); ++i) {
    const D2xxNode& node = nodes[i];
    // One zero byte longer than the field, so a description that uses all its bytes still ends in
    // a terminator.
    char description[d2xx::D2XX_DESCRIPTION_SIZE + 1] = {};
    std::memcpy(description, node.description, d2xx::D2XX_DESCRIPTION_SIZE);
    const std::string text = upper(description);
    bool qualifies;
    if (hi_speed) {
      const bool type_ok = node.type == d2xx::D2XX_TYPE_FT2232H || node.type == d2xx::D2XX_TYPE_FT4232H;
      const bool has_a = text.find(" A") != std::string::npos;
      // Any " A" in the text selects the A rule, so "USB ADAPTER B" is left out although it ends
      // in " B". Channels C and D of an FT4232H fail both endings, which fits the chip: only its A
      // and B have an MPSSE engine.
      qualifies = type_ok && (has_a ? ends_at_first(text, " A") : ends_at_first(text, " B"));
    } else {
      // On an FT2232C only channel A has an MPSSE engine, so its B side is not listed.
      qualifies = node.type == d2xx::D2XX_TYPE_FT2232C && ends_at_first(text, " A");
      // The opened flag counts for FT2232C listings only; with hi_speed set, unopened_only has no
      // effect.
      if (unopened_only && (node.flags & d2xx::D2XX_FLAG_OPENED) != 0) qualifies = false;
    }
    if (!qualifies) continue;
    // The list has room for 50; further channels are not listed.
    if (indexes.size() == MPSSE_MAX_ENTRIES) break;
    indexes.push_back(i);
  }
  return d2xx::D2XX_OK;
}

// Rebuilds the FT2232C list on each call, so a position may mean another channel once devices have
// been plugged or removed. The outputs are written only after every check has passed.
MpsseJtagStatus MpsseJtagDriver::name_at(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id) {
  if (name == nullptr) return MPSSE_NULL_NAME;
  std::vector<uint32_t> indexes;
  if (const auto st = list(false, false, indexes); st != 0) return st;
  if (indexes.empty()) return MPSSE_NO_DEVICE;
  if (position >= indexes.size()) return MPSSE_BAD_NAME_INDEX;
  uint32_t location = 0;
  char description[d2xx::D2XX_DESCRIPTION_SIZE] = {};
  if (const auto st = layer().get_device_info_detail(indexes[position], nullptr, nullptr, nullptr, &location,
                                                     nullptr, description, nullptr);
      st != 0)
    return st;
  const size_t length = strnlen(description, sizeof description - 1);
  // The size must include the terminator: "Dual RS232 A" has 12 characters and needs a name_size
  // of at least 13.
  if (length + 1 > name_size) return MPSSE_NAME_TOO_SMALL;
  std::memcpy(name, description, length + 1);
  if (location_id != nullptr) *location_id = location;
  return 0;
}

// The hi-speed counterpart of name_at, which also derives the channel letter from the description.
// The name and location are written before the channel checks, so they may already be filled in
// when an error about the channel comes back.
MpsseJtagStatus MpsseJtagDriver::hi_speed_details_at(uint32_t position, char* name, uint32_t name_size,
                                                     uint32_t* location_id, char* channel, uint32_t channel_size,
                                                     uint32_t* type) {
  if (name == nullptr) return MPSSE_NULL_NAME;
  if (channel == nullptr) return MPSSE_NULL_CHANNEL;
  std::vector<uint32_t> indexes;
  if (const auto st = list(true, false, indexes); st != 0) return st;
  if (indexes.empty()) return MPSSE_NO_DEVICE;
  if (position >= indexes.size()) return MPSSE_BAD_NAME_INDEX;
  uint32_t location = 0;
  uint32_t device_type = 0;
  char description[d2xx::D2XX_DESCRIPTION_SIZE] = {};
  if (const auto st = layer().get_device_info_detail(indexes[position], nullptr, &device_type, nullptr, &location,
                                                     nullptr, description, nullptr);
      st != 0)
    return st;
  const size_t length = strnlen(description, sizeof description - 1);
  if (length + 1 > name_size) return MPSSE_NAME_TOO_SMALL;
  std::memcpy(name, description, length + 1);
  if (location_id != nullptr) *location_id = location;
  const std::string text = upper(name);
  const bool has_a = text.find(" A") != std::string::npos;
  if (!has_a && text.find(" B") == std::string::npos) return MPSSE_NO_DEVICE;
  // Five bytes or more are demanded, although only the letter and its terminator are written.
  if (channel_size <= 4) return MPSSE_CHANNEL_TOO_SMALL;
  channel[0] = has_a ? 'A' : 'B';
  channel[1] = '\0';
  if (type != nullptr) *type = device_type;
  return 0;
}

// Looks for an FT2232C channel with this exact, case-sensitive name at this location. Identical
// boards can share a description, so a name match at another location moves on to the next entry.
// A failed detail query is reported as MPSSE_BAD_NAME, not as the bridge's own status.
MpsseJtagStatus MpsseJtagDriver::check_device(const char* name, uint32_t location_id) {
  std::vector<uint32_t> indexes;
  if (const auto st = list(false, false, indexes); st != 0) return st;
  if (indexes.empty()) return MPSSE_NO_DEVICE;
  for (size_t i = 0; i < indexes.size(); ++i) {
    uint32_t location = 0;
    char description[d2xx::D2XX_DESCRIPTION_SIZE] = {};
    if (layer().get_device_info_detail(indexes[i], nullptr, nullptr, nullptr, &location, nullptr, description,
                                       nullptr) != 0)
      return MPSSE_BAD_NAME;
    if (std::strncmp(description, name, sizeof description) != 0) continue;
    if (location == location_id) return 0;
    if (i + 1 == indexes.size()) return MPSSE_BAD_LOCATION;
  }
  return MPSSE_BAD_NAME;
}

// Besides checking name and location, this hands back the chip type, which open_hi_speed stores in
// the table entry.
MpsseJtagStatus MpsseJtagDriver::check_hi_speed_device(const char* name, uint32_t location_id, uint32_t* type) {
  std::vector<uint32_t> indexes;
  if (const auto st = list(true, false, indexes); st != 0) return st;
  if (indexes.empty()) return MPSSE_NO_DEVICE;
  for (uint32_t index : indexes) {
    uint32_t location = 0;
    uint32_t device_type = 0;
    char description[d2xx::D2XX_DESCRIPTION_SIZE] = {};
    if (layer().get_device_info_detail(index, nullptr, &device_type, nullptr, &location, nullptr, description,
                                       nullptr) != 0)
      return MPSSE_BAD_NAME;
    if (std::strncmp(description, name, sizeof description) != 0) continue;
    *type = device_type;
    if (location == 0) return MPSSE_IN_USE;
    return location == location_id ? 0 : MPSSE_BAD_LOCATION;
  }
  return MPSSE_BAD_NAME;
}

// Upper-cases the caller's channel text in place, so the buffer must be writable and "b" comes
// back as "B". The letter is checked and recorded, but the port that opens is the one at
// location_id.
MpsseJtagStatus MpsseJtagDriver::open_hi_speed(const char* name, uint32_t location_id, char* channel,
                                               MpsseJtagHandle* handle) {
  if (name == nullptr) return MPSSE_NULL_NAME;
  if (channel == nullptr) return MPSSE_NULL_CHANNEL;
  for (char* c = channel; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  if (std::strcmp(channel, "A") != 0 && std::strcmp(channel, "B") != 0) return MPSSE_BAD_CHANNEL;
  uint32_t type = 0;
  if (const auto st = check_hi_speed_device(name, location_id, &type); st != 0) return st;
  return open_cached(layer(), hi_speed_, hi_speed_count_, name, location_id, handle, [&](auto& e) {
    std::strncpy(e.channel, channel, sizeof e.channel - 1);
    // A hi-speed chip starts with its divide-by-five prescaler on, 60 MHz becoming 12 MHz, so a
    // new entry records that state.
    e.divide_by_5 = 1;
    e.type = type;
  });
}

MpsseJtagStatus MpsseJtagDriver::open_device(const char* name, uint32_t location_id, MpsseJtagHandle* handle) {
  if (name == nullptr) return MPSSE_NULL_NAME;
  if (const auto st = check_device(name, location_id); st != 0) return st;
  return open_cached(layer(), devices_, device_count_, name, location_id, handle, [](auto&) {});
}

// Searches the hi-speed table first, then the FT2232C one. The entry is cleared whatever the
// bridge answers, so after a failed close the handle is unknown here and cannot be closed again.
// Setting pid to 0 is what frees the slot for open_cached.
MpsseJtagStatus MpsseJtagDriver::close_handle(MpsseJtagHandle handle) {
  const pid_t me = getpid();
  if (handle != nullptr) {
    for (auto& e : hi_speed_) {
      if (e.pid != me || e.handle != handle) continue;
      const auto st = layer().close(handle);
      e.pid = 0;
      e.name[0] = '\0';
      e.location_id = 0;
      e.handle = nullptr;
      --hi_speed_count_;
      // Only an invalid-handle answer goes on to the other table; any other result, success
      // included, is final.
      if (st != d2xx::D2XX_INVALID_HANDLE) return st;
      break;
    }
  }
  if (known_ft2232c(handle) != 0) return d2xx::D2XX_INVALID_HANDLE;
  for (auto& e : devices_) {
    if (e.pid != me || e.handle != handle) continue;
    const auto st = layer().close(handle);
    e.pid = 0;
    e.name[0] = '\0';
    e.location_id = 0;
    e.handle = nullptr;
    --device_count_;
    return st;
  }
  return d2xx::D2XX_INVALID_HANDLE;
}

// Checks the pid as well as the handle, so a child process made by fork does not pass with its
// parent's handles.
MpsseJtagStatus MpsseJtagDriver::known_hi_speed(MpsseJtagHandle handle) const {
  if (handle == nullptr || hi_speed_count_ == 0) return d2xx::D2XX_INVALID_HANDLE;
  const pid_t me = getpid();
  for (const auto& e : hi_speed_) {
    if (e.pid == me && e.handle == handle) return 0;
  }
  return d2xx::D2XX_INVALID_HANDLE;
}

MpsseJtagStatus MpsseJtagDriver::known_ft2232c(MpsseJtagHandle handle) const {
  if (handle == nullptr || device_count_ == 0) return d2xx::D2XX_INVALID_HANDLE;
  const pid_t me = getpid();
  for (const auto& e : devices_) {
    if (e.pid == me && e.handle == handle) return 0;
  }
  return d2xx::D2XX_INVALID_HANDLE;
}

MpsseJtagStatus MpsseJtagDriver::known_any(MpsseJtagHandle handle) const {
  return known_hi_speed(handle) == 0 ? 0 : known_ft2232c(handle);
}

// Returns a pointer into the table itself, so changes made through it last, and the slot may be
// reused once the handle is closed.
MpsseJtagDriver::OpenHiSpeedDeviceEntry* MpsseJtagDriver::hi_speed_entry(MpsseJtagHandle handle) {
  const pid_t me = getpid();
  for (auto& e : hi_speed_) {
    if (e.pid == me && e.handle == handle && handle != nullptr) return &e;
  }
  return nullptr;
}

MpsseJtagStatus MpsseJtagDriver::device_type(MpsseJtagHandle handle, uint32_t* type) {
  return layer().get_device_info(handle, type, nullptr, nullptr, nullptr);
}

// Reads and throws away as many bytes as were queued at the moment of asking; later arrivals stay
// queued. With 5000 waiting it reads 4096 and then 904.
MpsseJtagStatus MpsseJtagDriver::purge(MpsseJtagHandle handle) {
  uint32_t waiting = 0;
  if (const auto st = layer().get_queue_status(handle, &waiting); st != 0) return st;
  uint8_t scratch[PIECE];
  while (waiting > 0) {
    uint32_t done = 0;
    if (const auto st = layer().read(handle, scratch, std::min<uint32_t>(waiting, PIECE), &done); st != 0) return st;
    // A read that yields nothing ends the purge, since waiting would otherwise never fall.
    if (done == 0) break;
    waiting -= std::min(waiting, done);
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::reset_and_purge(MpsseJtagHandle handle) {
  if (const auto st = layer().reset_device(handle); st != 0) return st;
  return purge(handle);
}

// Writes `command` (every pass, or once) until the engine answers 0xFA and
// the command back (`seen`), or five seconds pass.
MpsseJtagStatus MpsseJtagDriver::await_echo(MpsseJtagHandle handle, uint8_t command, bool repeat, bool* seen) {
  *seen = false;
  const auto start = zelio_clock().now();
  // Kept outside both loops so that a 0xFA ending one read still pairs with the command byte
  // starting the next.
  bool after_fa = false;
  uint32_t done = 0;
  if (!repeat) {
    if (const auto st = layer().write(handle, &command, 1, &done); st != 0) return st;
  }
  uint8_t scratch[PIECE];
  for (;;) {
    if (repeat) {
      if (const auto st = layer().write(handle, &command, 1, &done); st != 0) return st;
    }
    uint32_t waiting = 0;
    if (const auto st = layer().get_queue_status(handle, &waiting); st != 0) return st;
    zelio_sleep_ms(1);
    while (waiting > 0) {
      uint32_t got = 0;
      if (const auto st = layer().read(handle, scratch, std::min<uint32_t>(waiting, PIECE), &got); st != 0) return st;
      if (got == 0) break;
      waiting -= std::min(waiting, got);
      for (uint32_t i = 0; i < got; ++i) {
        // The MPSSE answers an opcode it does not know with 0xFA and that opcode. The test comes
        // before after_fa is updated, so FA FA AA still matches on its last byte.
        if (after_fa && scratch[i] == command) {
          *seen = true;
          return 0;
        }
        after_fa = scratch[i] == 0xFA;
      }
    }
    // Out of time without the echo: the caller reports the failed synchronisation.
    if (zelio_clock().now() - start > WAIT_LIMIT) return 0;
  }
}

// Proves that the engine is parsing commands by sending two invalid opcodes and looking for the
// complaint about each. The purge comes first so that old input is not taken for an answer.
MpsseJtagStatus MpsseJtagDriver::synchronise(MpsseJtagHandle handle) {
  if (const auto st = purge(handle); st != 0) return st;
  bool seen = false;
  if (const auto st = await_echo(handle, 0xAA, true, &seen); st != 0) return st;
  if (!seen) return MPSSE_SYNC_FAILED;
  // A different byte is used because echoes of the repeated 0xAA may still be queued; they cannot
  // pass for an answer to 0xAB.
  if (const auto st = await_echo(handle, 0xAB, false, &seen); st != 0) return st;
  return seen ? 0 : MPSSE_SYNC_FAILED;
}

// Sends everything in pieces and continues after short writes from where the bridge stopped: 10000
// bytes go as 4096, 4096 and 1808 if each is taken whole.
MpsseJtagStatus MpsseJtagDriver::write_all(MpsseJtagHandle handle, const uint8_t* data, uint32_t count) {
  uint32_t sent = 0;
  int idle = 0;
  while (sent < count) {
    uint32_t done = 0;
    const uint32_t piece = std::min(count - sent, PIECE);
    if (const auto st = layer().write(handle, data + sent, piece, &done); st != 0) return st;
    if (done == 0) {
      if (++idle == ZERO_WRITE_TRIES) return d2xx::D2XX_IO_ERROR;
      continue;
    }
    // Any progress restarts the count, so only 16 empty writes in a row end in an I/O error.
    idle = 0;
    sent += std::min(done, piece);
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::transmit(MpsseJtagHandle handle) {
  const auto st = write_all(handle, output_.get(), output_count_);
  // Cleared on failure too, so the bytes of a failed command are not sent again in front of the
  // next one.
  output_count_ = 0;
  return st;
}

// Uses the same output buffer as the longer commands, so commands still being gathered there do
// not survive this call.
MpsseJtagStatus MpsseJtagDriver::send(MpsseJtagHandle handle, std::initializer_list<uint8_t> bytes) {
  begin();
  for (uint8_t b : bytes) emit(b);
  return transmit(handle);
}

MpsseJtagStatus MpsseJtagDriver::wait_for_data(MpsseJtagHandle handle, uint32_t* waiting) {
  const auto start = zelio_clock().now();
  for (;;) {
    if (const auto st = layer().get_queue_status(handle, waiting); st != 0) return st;
    if (*waiting > 0) return 0;
    if (zelio_clock().now() - start > WAIT_LIMIT) return MPSSE_COMMAND_FAILED;
    std::this_thread::yield();
  }
}

// Asks for no more than is already queued, because a D2XX read for more would block. The
// five-second limit starts afresh for each wait, and a count of 0 returns at once.
MpsseJtagStatus MpsseJtagDriver::read_exact(MpsseJtagHandle handle, uint8_t* destination, uint32_t count) {
  uint32_t position = 0;
  while (position < count) {
    uint32_t waiting = 0;
    if (const auto st = wait_for_data(handle, &waiting); st != 0) return st;
    uint32_t done = 0;
    const uint32_t want = std::min(waiting, count - position);
    if (const auto st = layer().read(handle, destination + position, want, &done); st != 0) return st;
    position += std::min(done, want);
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::transmit_and_read(MpsseJtagHandle handle, uint8_t* destination, uint32_t count) {
  const uint32_t commands = output_count_;
  MpsseJtagStatus st = 0;
  if (commands <= PIECE) {
    st = transmit(handle);
    if (st == 0) st = read_exact(handle, destination, count);
    return st;
  }
  // The first piece's answers are taken before the rest goes out, so the
  // bridge's receive side never backs up behind a long scan.
  uint32_t done = 0;
  st = layer().write(handle, output_.get(), PIECE, &done);
  done = std::min(done, PIECE);
  // Works out how many answers the sent part must already yield, counting at most one answer for
  // each unsent byte. With 5000 command bytes, 4900 answers and 4096 sent, 4900 + 4096 - 5000 =
  // 3996 are read now and the other 904 after the rest. When the sum does not exceed commands,
  // nothing is read yet.
  uint32_t first = count + done > commands ? count + done - commands : 0;
  first = std::min(first, count);
  if (st == 0) st = read_exact(handle, destination, first);
  // Resumes at done, not at PIECE, so a short first write loses no bytes.
  if (st == 0) st = write_all(handle, output_.get() + done, commands - done);
  if (st == 0) st = read_exact(handle, destination + first, count - first);
  // This path does not go through transmit, so it has to empty the buffer itself, after errors as
  // well.
  output_count_ = 0;
  return st;
}

}  // namespace tvx::wox::aux
