// The driver's operations: TAP moves, scans, clock pulses, general-purpose
// lines, channel set-up and command sequences, built as MPSSE command strings.
#include "MpsseJtagDriver.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/ZelioTiming.hpp"

namespace tvx::wox::aux {

namespace {

// One TAP walk: clocks is how many TMS bits to send, at most 7 because one TMS command holds no
// more, and pattern holds those bits. For example {4, 0x02} sends 0, 1, 0, 0, which takes
// Test-Logic-Reset through Run-Test/Idle, Select-DR and Capture-DR into Shift-DR. Entries that
// leave a shift state for a stable state begin with a 1, because the last data bit is shifted on
// that clock.
struct Move {
  uint8_t clocks;
  uint8_t pattern;
};

// Rows and columns: Test-Logic-Reset, Run-Test/Idle, Pause-DR, Pause-IR,
// Shift-DR, Shift-IR. TMS bits go out least significant first.
constexpr Move MOVES[6][6] = {
    {{1, 0x01}, {1, 0x00}, {5, 0x0A}, {6, 0x16}, {4, 0x02}, {5, 0x06}},
    {{3, 0x07}, {5, 0x00}, {4, 0x05}, {5, 0x0B}, {3, 0x01}, {4, 0x03}},
    {{5, 0x1F}, {3, 0x03}, {6, 0x17}, {7, 0x2F}, {2, 0x01}, {6, 0x0F}},
    {{5, 0x1F}, {3, 0x03}, {6, 0x17}, {7, 0x2F}, {5, 0x07}, {2, 0x01}},
    {{5, 0x1F}, {3, 0x03}, {2, 0x01}, {7, 0x2F}, {0, 0x00}, {0, 0x00}},
    {{5, 0x1F}, {4, 0x03}, {6, 0x17}, {2, 0x01}, {0, 0x00}, {0, 0x00}},
};

// These are row and column indexes into MOVES, so they must change together with the table's
// order.
constexpr int SHIFT_DR = 4;
constexpr int SHIFT_IR = 5;
constexpr int RUN_TEST_IDLE = 1;
// The last bit of a scan travels with the closing TMS move, so the minimum of two leaves at least
// one bit for the data commands.
constexpr uint32_t MIN_BITS = 2;
// This is MAX_WRITE_SIZE times 8, so the longest scan needs exactly the largest accepted buffer,
// and its byte count still fits a command's 16-bit length.
constexpr uint32_t MAX_BITS = 524280;
constexpr uint32_t MAX_WRITE_SIZE = 65535;
// Zero bytes per clocking command in ClockPulses. Each chunk has its own transmit, so the output
// buffer never has to hold a whole long run.
constexpr uint32_t PULSE_CHUNK = 32000;
// A single hi-speed clock command carries a 16-bit count of byte units.
constexpr uint32_t UNIT_CHUNK = 65536;

// Scans end in a state the closing move can reach with clocks; a shift
// state could never complete the scan.
bool valid_final_state(uint32_t state) {
  // The two ends enclose the four stable states. emit_scan subtracts one from the number to get a
  // MOVES column, so a value outside the range would pick a wrong column or miss the table.
  return state >= MPSSE_JTAG_TEST_LOGIC_RESET && state <= MPSSE_JTAG_PAUSE_IR;
}

}  // namespace

// The output buffer is allocated once at its full size because emit writes into it without a
// bounds test.
MpsseJtagDriver::MpsseJtagDriver(d2xx::ID2xx* layer)
    : layer_(layer), output_(std::make_unique<uint8_t[]>(MPSSE_OUTPUT_SIZE)) {}

MpsseJtagDriver::~MpsseJtagDriver() = default;

// Starts a fresh immediate command string. While a slot is selected it does nothing, because bytes
// then go to that slot's buffer and must be appended to what it already holds.
void MpsseJtagDriver::begin() {
  if (current_slot_ < 0) output_count_ = 0;
}

// Every command byte passes through here, and current_slot_ decides whether it is queued in a
// sequence or put in the immediate output. There is no bounds check, so callers must limit lengths
// beforehand, as seq_add does with MPSSE_SEQUENCE_LIMIT.
void MpsseJtagDriver::emit(uint8_t byte) {
  if (current_slot_ >= 0) {
    SequenceSlot& slot = slots_[current_slot_];
    slot.buffer[slot.byte_count++] = byte;
  } else {
    output_[output_count_++] = byte;
  }
}

// Emits the TMS command for the walk from tap_state_ to target and returns its clock count, which
// reassemble later needs to find the last captured bit. tap_state_ is only the driver's record,
// updated when the bytes are emitted and not when the device runs them.
uint32_t MpsseJtagDriver::move(int target, bool tdi, bool read) {
  // A pending reset is paid for by the next move: seven clocks with TMS high reach
  // Test-Logic-Reset from any TAP state, as five are enough. These clocks are not in the returned
  // count.
  if (tap_state_ == RESET_PENDING) {
    emit(0x4B);
    emit(0x06);
    emit(0x7F);
    tap_state_ = 0;
  }
  // Asking for a reset emits no reset bytes yet. It only marks the state as unknown, so that the
  // following move starts with the reset clocks.
  if (target == RESET_PENDING) {
    tap_state_ = RESET_PENDING;
    return 0;
  }
  const Move m = MOVES[tap_state_][target];
  // The length byte holds the count less one, so a zero-clock entry must emit nothing, or it would
  // wrap to 255.
  if (m.clocks > 0) {
    emit(read ? 0x6B : 0x4B);
    emit(static_cast<uint8_t>(m.clocks - 1));
    // Bits 0 to 6 are the TMS levels and bit 7 is the level TDI keeps for the whole command. That
    // is how the final data bit of a scan gets out.
    emit(static_cast<uint8_t>((m.pattern & 0x7F) | (tdi ? 0x80 : 0x00)));
  }
  tap_state_ = target;
  return m.clocks;
}

// Builds one whole scan: the move into the shift state, whole bytes, leftover bits, then the last
// bit on the closing move. With 12 bits, m is 11, so one byte goes out, then three bits, then bit
// 3 of data[1] with the move. It returns the closing move's clock count. bits must not be 0, or m
// would wrap; callers enforce MIN_BITS.
uint32_t MpsseJtagDriver::emit_scan(ScanKind kind, bool instruction, uint32_t bits, const uint8_t* data,
                                    uint32_t final_state) {
  move(instruction ? SHIFT_IR : SHIFT_DR, false, false);
  const uint32_t m = bits - 1;
  const uint32_t n = m / 8;
  // The three opcodes shift least significant bit first and differ in direction: out only, in
  // only, or both at once. The bit forms on the next line pair with them, and both must agree with
  // the kind, or the number of answer bytes would not match response_bytes.
  const uint8_t byte_op = kind == ScanKind::write ? 0x19 : kind == ScanKind::read ? 0x28 : 0x39;
  const uint8_t bit_op = kind == ScanKind::write ? 0x1B : kind == ScanKind::read ? 0x2A : 0x3B;
  if (n > 0) {
    emit(byte_op);
    // Length fields hold the count less one, low byte first. The longest scan gives n = 65534, so
    // the field is 65533 and fits.
    emit(static_cast<uint8_t>((n - 1) & 0xFF));
    emit(static_cast<uint8_t>((n - 1) >> 8));
    if (kind != ScanKind::read) {
      for (uint32_t i = 0; i < n; ++i) emit(data[i]);
    }
  }
  // When m is a multiple of 8 there are no leftover bits and no bit command. A 9-bit scan is then
  // one byte plus the last bit, which is bit 0 of data[1].
  if (m % 8 != 0) {
    emit(bit_op);
    emit(static_cast<uint8_t>(m % 8 - 1));
    if (kind != ScanKind::read) emit(data[n]);
  }
  // A read has no data buffer, so the test on kind must come before data is touched. TDI is then
  // low during the closing move.
  const bool last = kind != ScanKind::read && ((data[m / 8] >> (m % 8)) & 1) != 0;
  // Scan state numbers are one above the MOVES columns. The move reads TDO when the scan does,
  // since the last bit only appears on its first clock.
  return move(static_cast<int>(final_state) - 1, last, kind != ScanKind::write);
}

// Counts the bytes the device returns, which can be one more than the bytes of data: whole bytes,
// one for leftover bits if there are some, and one for the closing move. 12 bits give 1 + 2 = 3,
// while 9 bits give 1 + 1 = 2.
uint32_t MpsseJtagDriver::response_bytes(uint32_t bits) {
  const uint32_t m = bits - 1;
  return m / 8 + (m % 8 != 0 ? 2 : 1);
}

// Turns the raw answer into packed data, least significant bit first. out must have room for (bits
// + 7) / 8 bytes, and clocks must be the value emit_scan returned for the same scan.
void MpsseJtagDriver::reassemble(const uint8_t* response, uint32_t bits, uint32_t clocks, uint8_t* out) {
  const uint32_t m = bits - 1;
  const uint32_t n = m / 8;
  const uint32_t r = m % 8;
  std::memcpy(out, response, n);
  const uint8_t captured = response[r != 0 ? n + 1 : n];
  // Captured bits enter at bit 7 and move down, so the first of them ends at bit 8 - clocks. With
  // a three-clock move to Run-Test/Idle that is bit 5. Later clocks of the move carry no scan
  // data.
  const uint8_t last = static_cast<uint8_t>((captured >> (8 - clocks)) & 1);
  if (r != 0) {
    // Leftover bits also sit at the top of their byte and are shifted down before the last bit
    // goes above them. For 12 bits, r is 3: response[1] moves down by 5 and the last bit lands in
    // bit 3.
    out[n] = static_cast<uint8_t>((response[n] >> (8 - r)) | (last << r));
  } else {
    out[n] = last;
  }
}

// ---- listing and opening ----

MpsseJtagStatus MpsseJtagDriver::CountDevices(uint32_t* count) {
  std::lock_guard lock(mutex_);
  *count = 0;
  std::vector<uint32_t> indexes;
  // The count is taken from what list collected whatever its status, so callers must check the
  // returned status before using it.
  const auto st = list(false, false, indexes);
  *count = static_cast<uint32_t>(indexes.size());
  return st;
}

MpsseJtagStatus MpsseJtagDriver::CountHiSpeedDevices(uint32_t* count) {
  std::lock_guard lock(mutex_);
  *count = 0;
  std::vector<uint32_t> indexes;
  const auto st = list(true, false, indexes);
  *count = static_cast<uint32_t>(indexes.size());
  return st;
}

MpsseJtagStatus MpsseJtagDriver::GetDeviceName(uint32_t position, char* name, uint32_t name_size,
                                               uint32_t* location_id) {
  std::lock_guard lock(mutex_);
  return name_at(position, name, name_size, location_id);
}

MpsseJtagStatus MpsseJtagDriver::GetHiSpeedDeviceDetails(uint32_t position, char* name, uint32_t name_size,
                                                         uint32_t* location_id, char* channel, uint32_t channel_size,
                                                         uint32_t* kind) {
  std::lock_guard lock(mutex_);
  // The kind starts at 0 and becomes 1 for an FT2232H or 2 for an FT4232H, so it stays 0 on each
  // failing path. The pointer may be null when the caller does not need it.
  if (kind != nullptr) *kind = 0;
  uint32_t type = 0;
  if (const auto st = hi_speed_details_at(position, name, name_size, location_id, channel, channel_size, &type);
      st != 0)
    return st;
  if (type == d2xx::D2XX_TYPE_FT2232H) {
    if (kind != nullptr) *kind = 1;
  } else if (type == d2xx::D2XX_TYPE_FT4232H) {
    if (kind != nullptr) *kind = 2;
  } else {
    return MPSSE_NO_DEVICE;
  }
  return 0;
}

// Gives a newly opened handle its own sequence buffer. If every slot is taken the handle gets
// none, and the per-device sequence calls then answer D2XX_INVALID_HANDLE.
void MpsseJtagDriver::take_slot(MpsseJtagHandle handle) {
  // A second open of the same channel gives the same handle: it keeps its slot.
  if (slot_of(handle) >= 0) return;
  for (auto& slot : slots_) {
    if (slot.handle != nullptr) continue;
    slot.handle = handle;
    slot.buffer = std::make_unique<uint8_t[]>(MPSSE_SLOT_SIZE);
    slot.byte_count = 0;
    slot.reads.clear();
    // This only avoids early reallocation and is not a limit; seq_add limits a sequence by its
    // byte counts.
    slot.reads.reserve(100);
    slot.read_back = 0;
    ++slots_in_use_;
    return;
  }
}

void MpsseJtagDriver::free_slot(MpsseJtagHandle handle) {
  const int i = slot_of(handle);
  if (i < 0) return;
  // Replacing the slot with an empty one releases its buffer and drops queued scans that were not
  // run.
  slots_[i] = SequenceSlot{};
  --slots_in_use_;
}

int MpsseJtagDriver::slot_of(MpsseJtagHandle handle) const {
  // A null handle marks a free slot, so without this test a null argument would match the first
  // free one.
  if (handle == nullptr) return -1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].handle == handle) return static_cast<int>(i);
  }
  return -1;
}

int MpsseJtagDriver::first_slot_in_use() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].handle != nullptr) return static_cast<int>(i);
  }
  return -1;
}

// Opens a device without being told its name, which is only unambiguous when list finds exactly
// one. Zero and several have separate statuses.
MpsseJtagStatus MpsseJtagDriver::OpenSoleDevice(MpsseJtagHandle* handle) {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> indexes;
  if (const auto st = list(false, false, indexes); st != 0) return st;
  if (indexes.empty()) return MPSSE_NO_DEVICE;
  if (indexes.size() > 1) return MPSSE_SEVERAL_DEVICES;
  char name[65] = {};
  uint32_t location = 0;
  if (const auto st = name_at(0, name, sizeof name, &location); st != 0) return st;
  const auto st = open_device(name, location, handle);
  if (st == 0) take_slot(*handle);
  return st;
}

MpsseJtagStatus MpsseJtagDriver::OpenDevice(const char* name, uint32_t location_id, MpsseJtagHandle* handle) {
  std::lock_guard lock(mutex_);
  const auto st = open_device(name, location_id, handle);
  if (st == 0) take_slot(*handle);
  return st;
}

MpsseJtagStatus MpsseJtagDriver::OpenHiSpeedDevice(const char* name, uint32_t location_id, char* channel,
                                                   MpsseJtagHandle* handle) {
  std::lock_guard lock(mutex_);
  const auto st = open_hi_speed(name, location_id, channel, handle);
  if (st == 0) take_slot(*handle);
  return st;
}

MpsseJtagStatus MpsseJtagDriver::GetHiSpeedKind(MpsseJtagHandle handle, uint32_t* kind) {
  std::lock_guard lock(mutex_);
  // This check must come first: it is what rejects handles that were not opened as hi-speed before
  // their type is asked for.
  if (const auto st = known_hi_speed(handle); st != 0) return st;
  *kind = 0;
  uint32_t type = 0;
  if (const auto st = device_type(handle, &type); st != 0) return st;
  if (type != d2xx::D2XX_TYPE_FT2232H && type != d2xx::D2XX_TYPE_FT4232H) return d2xx::D2XX_INVALID_HANDLE;
  *kind = type == d2xx::D2XX_TYPE_FT2232H ? 1 : 2;
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::Close(MpsseJtagHandle handle) {
  std::lock_guard lock(mutex_);
  const auto st = close_handle(handle);
  // The slot is given up only after a successful close, so a handle that failed to close keeps its
  // queued sequence.
  if (st == 0) free_slot(handle);
  return st;
}

MpsseJtagStatus MpsseJtagDriver::CloseWithPinStates(MpsseJtagHandle handle, const MpsseJtagFinalPins* pins) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (pins == nullptr) return MPSSE_NULL_FINAL_PINS;
  if (pins->set_tck || pins->set_tdi || pins->set_tms) {
    // Command 0x80 sets all eight low lines at once, so the start values are the last ones sent.
    // Lines the caller did not choose keep their level and direction.
    uint32_t value = saved_value_;
    uint32_t direction = saved_direction_;
    // A chosen line becomes an output and takes the wanted level. From value 0x08 and direction
    // 0x0B, choosing TDI high gives value 0x0A and leaves the direction unchanged.
    auto drive = [&](bool chosen, bool high, uint32_t bit) {
      if (!chosen) return;
      direction |= bit;
      value = high ? (value | bit) : (value & ~bit);
    };
    drive(pins->set_tck, pins->tck_high, 0x01);
    drive(pins->set_tdi, pins->tdi_high, 0x02);
    drive(pins->set_tms, pins->tms_high, 0x08);
    saved_value_ = value & 0xFF;
    saved_direction_ = direction & 0xFF;
    // If this command fails the handle stays open and keeps its slot, so the caller can try again.
    if (const auto st = send(handle, {0x80, static_cast<uint8_t>(saved_value_), static_cast<uint8_t>(saved_direction_)});
        st != 0)
      return st;
  }
  const auto st = close_handle(handle);
  if (st == 0) free_slot(handle);
  return st;
}

// ---- set-up and clocking ----

MpsseJtagStatus MpsseJtagDriver::common_setup(MpsseJtagHandle handle, uint32_t divisor) {
  d2xx::ID2xx& d = layer();
  if (const auto st = reset_and_purge(handle); st != 0) return st;
  if (const auto st = d.set_usb_parameters(handle, 65536, 65536); st != 0) return st;
  if (const auto st = d.set_chars(handle, 0, 0, 0, 0); st != 0) return st;
  if (const auto st = d.set_timeouts(handle, 0, 5000); st != 0) return st;
  if (const auto st = d.set_latency_timer(handle, 16); st != 0) return st;
  // Mode 0 resets the channel's bit mode before mode 2 selects MPSSE. Command bytes mean nothing
  // to the chip until that is done, so synchronise comes after both.
  if (const auto st = d.set_bit_mode(handle, 0, 0); st != 0) return st;
  if (const auto st = d.set_bit_mode(handle, 0, 2); st != 0) return st;
  if (const auto st = synchronise(handle); st != 0) return st;
  if (const auto st = reset_and_purge(handle); st != 0) return st;
  zelio_sleep_ms(20);

  // The upper halves of both saved bytes are kept, since they hold the general-purpose lines that
  // set_low_pins manages.
  saved_value_ = (saved_value_ & 0xF0) | 0x08;      // TMS high, TCK and TDI low
  saved_direction_ = (saved_direction_ & 0xF0) | 0x0B;  // TCK, TDI, TMS out; TDO in
  begin();
  // Command 0x80 sets the low byte's value and direction; 0x82 with two zeros makes all high-byte
  // lines inputs.
  for (uint8_t b : {uint8_t{0x80}, static_cast<uint8_t>(saved_value_), static_cast<uint8_t>(saved_direction_),
                    uint8_t{0x82}, uint8_t{0x00}, uint8_t{0x00}})
    emit(b);
  if (const auto st = transmit(handle); st != 0) return st;
  if (const auto st = send(handle, {0x86, static_cast<uint8_t>(divisor & 0xFF), static_cast<uint8_t>(divisor >> 8)});
      st != 0)
    return st;
  // Turns loopback off, so that TDO is read from the pin and not from TDI.
  if (const auto st = send(handle, {0x85}); st != 0) return st;
  zelio_sleep_ms(20);
  if (const auto st = reset_and_purge(handle); st != 0) return st;
  zelio_sleep_ms(20);

  saved_value_ |= 0x08;
  saved_direction_ |= 0x0B;
  begin();
  emit(0x80);
  emit(static_cast<uint8_t>(saved_value_));
  emit(static_cast<uint8_t>(saved_direction_));
  // The pair forces a real reset whatever tap_state_ held: the first call marks the reset as
  // pending and the second emits the seven reset clocks, then one clock into Run-Test/Idle.
  move(RESET_PENDING, false, false);
  move(RUN_TEST_IDLE, false, false);
  return transmit(handle);
}

// Tries the hi-speed preparation first and falls back to the FT2232C check when the handle is not
// hi-speed or the chip layer calls it invalid. Another error ends the set-up at once.
MpsseJtagStatus MpsseJtagDriver::Setup(MpsseJtagHandle handle, uint32_t divisor) {
  std::lock_guard lock(mutex_);
  if (known_hi_speed(handle) == 0) {
    // 0x8A selects the 60 MHz master clock, and the entry must record it because SetClockDivisor
    // computes from that flag. 0x97 turns adaptive clocking off and 0x8D three-phase clocking.
    hi_speed_entry(handle)->divide_by_5 = 0;
    MpsseJtagStatus st = send(handle, {0x8A});
    if (st == 0) st = send(handle, {0x97});
    if (st == 0) st = send(handle, {0x8D});
    if (st == 0) return divisor > 65535 ? MPSSE_BAD_DIVISOR : common_setup(handle, divisor);
    std::printf("%s:%d: hi-speed set-up status %u\n", __FILE__, __LINE__, st);
    if (st != d2xx::D2XX_INVALID_HANDLE) return st;
  } else {
    std::printf("%s:%d: not a hi-speed handle, status %u\n", __FILE__, __LINE__, d2xx::D2XX_INVALID_HANDLE);
  }
  if (const auto st = known_ft2232c(handle); st != 0) {
    std::printf("%s:%d: not an FT2232C handle, status %u\n", __FILE__, __LINE__, st);
    return st;
  }
  return divisor > 65535 ? MPSSE_BAD_DIVISOR : common_setup(handle, divisor);
}

MpsseJtagStatus MpsseJtagDriver::DivideBy5(MpsseJtagHandle handle, bool on) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_hi_speed(handle); st != 0) return st;
  // The flag and the command go together. SetClockDivisor reads the flag to choose between 12 MHz
  // and 60 MHz.
  hi_speed_entry(handle)->divide_by_5 = on ? 1 : 0;
  return send(handle, {static_cast<uint8_t>(on ? 0x8B : 0x8A)});
}

MpsseJtagStatus MpsseJtagDriver::AdaptiveClock(MpsseJtagHandle handle, bool on) {
  std::lock_guard lock(mutex_);
  return send(handle, {static_cast<uint8_t>(on ? 0x96 : 0x97)});
}

MpsseJtagStatus MpsseJtagDriver::SetLatency(MpsseJtagHandle handle, uint8_t ms) {
  std::lock_guard lock(mutex_);
  if (ms < 2) return MPSSE_BAD_LATENCY;
  return layer().set_latency_timer(handle, ms);
}

MpsseJtagStatus MpsseJtagDriver::GetLatency(MpsseJtagHandle handle, uint8_t* ms) {
  std::lock_guard lock(mutex_);
  return layer().get_latency_timer(handle, ms);
}

MpsseJtagStatus MpsseJtagDriver::FrequencyFor(uint32_t divisor, uint32_t* frequency) {
  // Computes from the 12 MHz master clock without a device: divisor 0 gives 6 MHz and 5 gives 1
  // MHz. The integer division rounds down.
  std::lock_guard lock(mutex_);
  if (divisor > 65535) return MPSSE_BAD_DIVISOR;
  *frequency = 12000000u / ((divisor + 1) * 2);
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::HiSpeedFrequencyFor(uint32_t divisor, uint32_t* frequency) {
  // The same formula with the undivided 60 MHz clock: divisor 0 gives 30 MHz and 29 gives 1 MHz.
  std::lock_guard lock(mutex_);
  if (divisor > 65535) return MPSSE_BAD_DIVISOR;
  *frequency = 60000000u / ((divisor + 1) * 2);
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::SetClockDivisor(MpsseJtagHandle handle, uint32_t divisor, uint32_t* frequency) {
  std::lock_guard lock(mutex_);
  if (divisor > 65535) return MPSSE_BAD_DIVISOR;
  const OpenHiSpeedDeviceEntry* entry = hi_speed_entry(handle);
  // A handle with no hi-speed entry counts as a 12 MHz part. Divisor 5 therefore means 5 MHz on a
  // hi-speed channel with the divider off and 1 MHz otherwise.
  const uint32_t master = entry != nullptr && entry->divide_by_5 == 0 ? 60000000u : 12000000u;
  if (frequency != nullptr) *frequency = master / ((divisor + 1) * 2);
  return send(handle, {0x86, static_cast<uint8_t>(divisor & 0xFF), static_cast<uint8_t>(divisor >> 8)});
}

MpsseJtagStatus MpsseJtagDriver::SetLoopback(MpsseJtagHandle handle, bool on) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  return send(handle, {static_cast<uint8_t>(on ? 0x84 : 0x85)});
}

// Gives count clocks in Run-Test/Idle, as zero bytes first and then a bit command for the
// remainder. For 20 pulses that is two bytes and four bits. The clocks of the opening move are not
// part of count.
MpsseJtagStatus MpsseJtagDriver::ClockPulses(MpsseJtagHandle handle, uint32_t count) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (count < 1 || count > 2000000000u) return MPSSE_BAD_PULSES;
  begin();
  move(RUN_TEST_IDLE, false, false);
  uint32_t bytes = count / 8;
  // Each chunk is sent before the next is built. begin is not called again, so the loop needs
  // transmit to leave the output empty. When count is below 8 the opening move goes out with the
  // remainder.
  while (bytes > 0) {
    const uint32_t chunk = std::min(bytes, PULSE_CHUNK);
    emit(0x19);
    emit(static_cast<uint8_t>((chunk - 1) & 0xFF));
    emit(static_cast<uint8_t>((chunk - 1) >> 8));
    for (uint32_t i = 0; i < chunk; ++i) emit(0x00);
    if (const auto st = transmit(handle); st != 0) return st;
    bytes -= chunk;
  }
  if (count % 8 != 0) {
    emit(0x1B);
    emit(static_cast<uint8_t>(count % 8 - 1));
    emit(0xFF);
    return transmit(handle);
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::HiSpeedClockPulses(MpsseJtagHandle handle, bool units_of_eight, uint32_t count,
                                                    bool pin_control, bool stop_level) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_hi_speed(handle); st != 0) return st;
  // The limit depends on the unit: 1 to 8 single clocks, or 1 to 250000000 groups of eight. Zero
  // must be refused, since the length fields hold the count less one. Unlike ClockPulses, no TAP
  // move is made, so the clocks are given in the current state.
  if (units_of_eight ? (count < 1 || count > 250000000u) : (count < 1 || count > 8))
    return units_of_eight ? MPSSE_BAD_PULSES_UNITS : MPSSE_BAD_PULSES_8;
  begin();
  if (!pin_control && !units_of_eight) {
    emit(0x8E);
    emit(static_cast<uint8_t>(count - 1));
    return transmit(handle);
  }
  const uint8_t op = !pin_control ? 0x8F : stop_level ? 0x98 : 0x99;
  // More units than one command's 16-bit count are split over several commands.
  for (uint32_t left = count; left > 0;) {
    // 100000 units become chunks of 65536 and 34464, with length bytes FF FF and 9F 86. The
    // largest count needs 3815 commands of three bytes, all sent by one transmit.
    const uint32_t chunk = std::min(left, UNIT_CHUNK);
    emit(op);
    emit(static_cast<uint8_t>((chunk - 1) & 0xFF));
    emit(static_cast<uint8_t>((chunk - 1) >> 8));
    left -= chunk;
  }
  return transmit(handle);
}

// ---- general-purpose lines ----

MpsseJtagStatus MpsseJtagDriver::set_low_pins(MpsseJtagHandle handle, const MpsseJtagLowPins& low) {
  uint32_t direction = 0;
  uint32_t value = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (low.pins[k].output) direction |= 1u << k;
    if (low.pins[k].high) value |= 1u << k;
  }
  std::printf("MpsseJtag: low lines direction 0x%x value 0x%x\n", direction, value);
  std::printf("MpsseJtag: low lines direction 0x%02x value 0x%02x\n", direction << 4, value << 4);
  saved_value_ = (saved_value_ & 0x0F) | (value << 4);
  saved_direction_ = (saved_direction_ & 0x0F) | (direction << 4);
  return send(handle, {0x80, static_cast<uint8_t>(saved_value_), static_cast<uint8_t>(saved_direction_)});
}

MpsseJtagStatus MpsseJtagDriver::set_high_pins(MpsseJtagHandle handle, const MpsseJtagHighPins& high,
                                               bool hi_speed_form) {
  uint32_t type = 0;
  if (const auto st = device_type(handle, &type); st != 0) return st;
  // A chip type without usable high lines for this form is not an error: nothing is sent and the
  // status is 0. The hi-speed form accepts only the FT2232H, the other form refuses only the
  // FT4232H.
  if (hi_speed_form ? type != d2xx::D2XX_TYPE_FT2232H : type == d2xx::D2XX_TYPE_FT4232H) return 0;
  const uint32_t lines = hi_speed_form ? 8 : 4;
  uint8_t direction = 0;
  uint8_t value = 0;
  for (uint32_t k = 0; k < lines; ++k) {
    if (high.pins[k].output) direction = static_cast<uint8_t>(direction | (1u << k));
    if (high.pins[k].high) value = static_cast<uint8_t>(value | (1u << k));
  }
  // The high byte is not remembered between calls, so every call sets all its lines anew. In the
  // four-line form bits 4 to 7 become inputs.
  return send(handle, {0x82, value, direction});
}

MpsseJtagStatus MpsseJtagDriver::SetPins(MpsseJtagHandle handle, bool set_low, const MpsseJtagLowPins* low,
                                         bool set_high, const MpsseJtagHighPins* high) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  // Both structures are required even when only one of the flags is set.
  if (low == nullptr || high == nullptr) return MPSSE_NULL_PINS;
  if (set_low) {
    if (const auto st = set_low_pins(handle, *low); st != 0) return st;
  }
  return set_high ? set_high_pins(handle, *high, false) : 0;
}

MpsseJtagStatus MpsseJtagDriver::SetHiSpeedPins(MpsseJtagHandle handle, bool set_low, const MpsseJtagLowPins* low,
                                                bool set_high, const MpsseJtagHighPins* high) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_hi_speed(handle); st != 0) return st;
  if (low == nullptr || high == nullptr) return MPSSE_NULL_PINS;
  if (set_low) {
    if (const auto st = set_low_pins(handle, *low); st != 0) return st;
  }
  return set_high ? set_high_pins(handle, *high, true) : 0;
}

// Purging first drops stale bytes, so the single byte read belongs to this command. 0x87 makes the
// chip return it at once instead of waiting for the latency timer.
MpsseJtagStatus MpsseJtagDriver::read_port(MpsseJtagHandle handle, uint8_t command, uint8_t* value) {
  if (const auto st = purge(handle); st != 0) return st;
  if (const auto st = send(handle, {command, 0x87}); st != 0) return st;
  return read_exact(handle, value, 1);
}

MpsseJtagStatus MpsseJtagDriver::get_pins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low,
                                          bool get_high, MpsseJtagPinLevels* high, bool hi_speed_form) {
  if (low == nullptr || high == nullptr) return MPSSE_NULL_PINS;
  *high = MpsseJtagPinLevels{};
  zelio_sleep_ms(5);
  if (get_low) {
    *low = MpsseJtagPinLevels{};
    uint8_t levels = 0;
    if (const auto st = read_port(handle, 0x81, &levels); st != 0) return st;
    for (int k = 0; k < 4; ++k) low->high[k] = (levels >> (4 + k)) & 1;
  }
  if (get_high) {
    uint32_t type = 0;
    if (const auto st = device_type(handle, &type); st != 0) return st;
    // The same type rule as in set_high_pins. The caller gets status 0 and the default levels
    // assigned at the top.
    if (hi_speed_form ? type != d2xx::D2XX_TYPE_FT2232H : type == d2xx::D2XX_TYPE_FT4232H) return 0;
    uint8_t levels = 0;
    if (const auto st = read_port(handle, 0x83, &levels); st != 0) return st;
    for (int k = 0; k < (hi_speed_form ? 8 : 4); ++k) high->high[k] = (levels >> k) & 1;
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::GetPins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low,
                                         bool get_high, MpsseJtagPinLevels* high) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  return get_pins(handle, get_low, low, get_high, high, false);
}

MpsseJtagStatus MpsseJtagDriver::GetHiSpeedPins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low,
                                                bool get_high, MpsseJtagPinLevels* high) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_hi_speed(handle); st != 0) return st;
  return get_pins(handle, get_low, low, get_high, high, true);
}

// ---- scans ----

MpsseJtagStatus MpsseJtagDriver::ScanWrite(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                           const uint8_t* data, uint32_t size, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (data == nullptr) return MPSSE_NULL_WRITE;
  if (bits < MIN_BITS || bits > MAX_BITS) return MPSSE_BAD_BITS;
  if (size < 1 || size > MAX_WRITE_SIZE) return MPSSE_BAD_WRITE_SIZE;
  // Rounds up to whole bytes, so 13 bits need 2. This keeps emit_scan inside data, as it reads up
  // to index (bits - 1) / 8.
  if (size < (bits + 7) / 8) return MPSSE_WRITE_TOO_SMALL;
  if (!valid_final_state(final_state)) return MPSSE_BAD_STATE;
  begin();
  emit_scan(ScanKind::write, instruction, bits, data, final_state);
  return transmit(handle);
}

MpsseJtagStatus MpsseJtagDriver::ScanRead(MpsseJtagHandle handle, bool instruction, uint32_t bits, uint8_t* read,
                                          uint32_t* bytes_read, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (read == nullptr) return MPSSE_NULL_READ;
  if (bits < MIN_BITS || bits > MAX_BITS) return MPSSE_BAD_BITS;
  if (!valid_final_state(final_state)) return MPSSE_BAD_STATE;
  begin();
  const uint32_t clocks = emit_scan(ScanKind::read, instruction, bits, nullptr, final_state);
  // Without this command the chip could hold a short answer until its latency timer runs out.
  emit(0x87);
  if (const auto st = transmit(handle); st != 0) return st;
  std::vector<uint8_t> response(response_bytes(bits));
  if (const auto st = read_exact(handle, response.data(), static_cast<uint32_t>(response.size())); st != 0) return st;
  // read must have room for (bits - 1) / 8 + 1 bytes; no size is passed in, so this cannot be
  // checked here.
  reassemble(response.data(), bits, clocks, read);
  if (bytes_read != nullptr) *bytes_read = (bits - 1) / 8 + 1;
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::ScanWriteRead(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                               const uint8_t* data, uint32_t size, uint8_t* read,
                                               uint32_t* bytes_read, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (data == nullptr) return MPSSE_NULL_WRITE;
  if (read == nullptr) return MPSSE_NULL_READ;
  if (bits < MIN_BITS || bits > MAX_BITS) return MPSSE_BAD_BITS;
  if (size < 1 || size > MAX_WRITE_SIZE) return MPSSE_BAD_WRITE_SIZE;
  if (size < (bits + 7) / 8) return MPSSE_WRITE_TOO_SMALL;
  if (!valid_final_state(final_state)) return MPSSE_BAD_STATE;
  begin();
  const uint32_t clocks = emit_scan(ScanKind::write_read, instruction, bits, data, final_state);
  emit(0x87);
  std::vector<uint8_t> response(response_bytes(bits));
  // The chip returns answer bytes while later data is still being shifted, so sending and reading
  // are handed over as one operation.
  if (const auto st = transmit_and_read(handle, response.data(), static_cast<uint32_t>(response.size())); st != 0)
    return st;
  reassemble(response.data(), bits, clocks, read);
  if (bytes_read != nullptr) *bytes_read = (bits - 1) / 8 + 1;
  return 0;
}

// ---- sequences ----

MpsseJtagStatus MpsseJtagDriver::sole_slot(int* slot) {
  std::vector<uint32_t> indexes;
  if (const auto st = list(false, false, indexes); st != 0) return st;
  if (indexes.size() != 1) return MPSSE_SEVERAL_DEVICES;
  *slot = first_slot_in_use();
  return *slot < 0 ? d2xx::D2XX_INVALID_HANDLE : 0;
}

// Checks one scan and appends its commands to a slot, with no traffic to the device. All checks
// come before the first emit, so a refused scan leaves the queued sequence unchanged.
MpsseJtagStatus MpsseJtagDriver::seq_add(int slot_index, ScanKind kind, bool instruction, uint32_t bits,
                                         const uint8_t* data, uint32_t size, uint32_t final_state) {
  if (kind != ScanKind::read) {
    if (data == nullptr) return MPSSE_NULL_WRITE;
    if (bits < MIN_BITS || bits > MAX_BITS) return MPSSE_BAD_BITS;
    if (size < 1 || size > MAX_WRITE_SIZE) return MPSSE_BAD_WRITE_SIZE;
    if (size < (bits + 7) / 8) return MPSSE_WRITE_TOO_SMALL;
  } else {
    if (bits < MIN_BITS || bits > MAX_BITS) return MPSSE_BAD_BITS;
    size = 0;
  }
  if (!valid_final_state(final_state)) return MPSSE_BAD_STATE;
  SequenceSlot& slot = slots_[slot_index];
  // Room for the bytes besides data. A scan emits at most 14: three for a pending reset, three for
  // the opening move, three and two for the command headers and three for the closing move. SeqRun
  // later adds one more.
  const uint32_t extra = kind == ScanKind::write_read ? 19 : 18;
  if (slot.byte_count + size + extra > MPSSE_SEQUENCE_LIMIT) return MPSSE_SEQUENCE_FULL;
  // The run gathers every read's answer in one output-sized area.
  if (kind != ScanKind::write && slot.read_back + response_bytes(bits) > MPSSE_OUTPUT_SIZE)
    return MPSSE_SEQUENCE_FULL;
  // Points emit at the slot for this scan only. It must return to -1, or later immediate commands
  // would be queued instead of sent. tap_state_ advances as well, so the next scan added starts
  // where this one ends.
  current_slot_ = slot_index;
  const uint32_t clocks = emit_scan(kind, instruction, bits, data, final_state);
  current_slot_ = -1;
  if (kind != ScanKind::write) {
    // The answer carries no markers, so the length and closing clock count are stored in queue
    // order for SeqRun to cut it up.
    slot.reads.push_back({bits, clocks});
    slot.read_back += response_bytes(bits);
  }
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::SeqClear() {
  std::lock_guard lock(mutex_);
  int slot = -1;
  if (const auto st = sole_slot(&slot); st != 0) return st;
  // The buffer stays allocated. All three fields must be reset together, since read_back is the
  // sum of the answer sizes listed in reads.
  slots_[slot].byte_count = 0;
  slots_[slot].reads.clear();
  slots_[slot].read_back = 0;
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::SeqAddWrite(bool instruction, uint32_t bits, const uint8_t* data, uint32_t size,
                                             uint32_t final_state) {
  std::lock_guard lock(mutex_);
  int slot = -1;
  if (const auto st = sole_slot(&slot); st != 0) return st;
  return seq_add(slot, ScanKind::write, instruction, bits, data, size, final_state);
}

MpsseJtagStatus MpsseJtagDriver::SeqAddRead(bool instruction, uint32_t bits, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  int slot = -1;
  if (const auto st = sole_slot(&slot); st != 0) return st;
  return seq_add(slot, ScanKind::read, instruction, bits, nullptr, 0, final_state);
}

MpsseJtagStatus MpsseJtagDriver::SeqAddWriteRead(bool instruction, uint32_t bits, const uint8_t* data,
                                                 uint32_t size, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  int slot = -1;
  if (const auto st = sole_slot(&slot); st != 0) return st;
  return seq_add(slot, ScanKind::write_read, instruction, bits, data, size, final_state);
}

MpsseJtagStatus MpsseJtagDriver::DeviceSeqClear(MpsseJtagHandle handle) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  const int slot = slot_of(handle);
  // An open handle can still lack a slot, so this is checked separately from known_any.
  if (slot < 0) return d2xx::D2XX_INVALID_HANDLE;
  slots_[slot].byte_count = 0;
  slots_[slot].reads.clear();
  slots_[slot].read_back = 0;
  return 0;
}

MpsseJtagStatus MpsseJtagDriver::DeviceSeqAddWrite(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                                   const uint8_t* data, uint32_t size, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  const int slot = slot_of(handle);
  if (slot < 0) return d2xx::D2XX_INVALID_HANDLE;
  return seq_add(slot, ScanKind::write, instruction, bits, data, size, final_state);
}

MpsseJtagStatus MpsseJtagDriver::DeviceSeqAddRead(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                                  uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  const int slot = slot_of(handle);
  if (slot < 0) return d2xx::D2XX_INVALID_HANDLE;
  return seq_add(slot, ScanKind::read, instruction, bits, nullptr, 0, final_state);
}

MpsseJtagStatus MpsseJtagDriver::DeviceSeqAddWriteRead(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                                       const uint8_t* data, uint32_t size, uint32_t final_state) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  const int slot = slot_of(handle);
  if (slot < 0) return d2xx::D2XX_INVALID_HANDLE;
  return seq_add(slot, ScanKind::write_read, instruction, bits, data, size, final_state);
}

// Sends a queued sequence in one go and splits the answers. The sequence is used up by the run,
// even when sending or reading fails, and must be added again to repeat it. read needs room for
// all the reads' packed bytes together.
MpsseJtagStatus MpsseJtagDriver::SeqRun(MpsseJtagHandle handle, uint8_t* read, uint32_t* bytes_read) {
  std::lock_guard lock(mutex_);
  if (const auto st = known_any(handle); st != 0) return st;
  if (read == nullptr) return MPSSE_NULL_SEQUENCE_READ;
  const int index = slot_of(handle);
  if (index < 0) return d2xx::D2XX_INVALID_HANDLE;
  SequenceSlot& slot = slots_[index];
  if (slot.byte_count == 0) return MPSSE_NO_SEQUENCE;
  // The slot is selected just long enough for emit to append the closing 0x87 to the queued bytes.
  current_slot_ = index;
  emit(0x87);
  current_slot_ = -1;
  // transmit sends from the output buffer, so the slot's bytes are copied there and the count is
  // set by hand in place of begin.
  std::memcpy(output_.get(), slot.buffer.get(), slot.byte_count);
  output_count_ = slot.byte_count;
  slot.byte_count = 0;
  MpsseJtagStatus st = transmit(handle);
  // A sequence of writes alone returns no data, so waiting for an answer is skipped and bytes_read
  // is left untouched.
  if (st == 0 && !slot.reads.empty()) {
    std::vector<uint8_t> response(slot.read_back);
    st = read_exact(handle, response.data(), slot.read_back);
    if (st == 0) {
      uint32_t in = 0;
      uint32_t out = 0;
      for (const SequenceRead& r : slot.reads) {
        reassemble(response.data() + in, r.bits, r.clocks, read + out);
        in += response_bytes(r.bits);
        // The two offsets advance differently: a 12-bit read takes three answer bytes but fills
        // only two in read. Each read starts on a fresh byte of the caller's buffer, in the order
        // it was queued.
        out += (r.bits + 7) / 8;
      }
      if (bytes_read != nullptr) *bytes_read = out;
    }
  }
  slot.reads.clear();
  slot.read_back = 0;
  return st;
}

}  // namespace tvx::wox::aux
