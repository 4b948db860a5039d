/*
 * Answers register scans of a JTAG-to-AXI bridge and turns command writes into reads and writes on
 * the chip. The base TAP calls update at the end of a scan, which logs the value, stores it and
 * runs the command registers; capture hands back status and read data. A host therefore loads
 * address and data before the command. Both register sets share one armed response and its poll
 * count, so an access through either set restarts the wait.
 */
#include "J2aBridgeTap.hpp"

namespace tvx::wox::emulator {

namespace {

// The bridge's registers, as the chip documents them.
constexpr uint32_t CAPTURE_SELECT = 17;
constexpr uint32_t COMMAND = 21;
constexpr uint32_t ADDRESS = 25;
constexpr uint32_t BURST_STATUS = 28;
constexpr uint32_t WRITE_DATA0 = 29;
constexpr uint32_t WRITE_DATA3 = 32;
constexpr uint32_t READ_DATA0 = 33;
constexpr uint32_t READ_DATA3 = 36;
constexpr uint32_t RESPONSE_STATUS = 37;
constexpr uint32_t TMC_STATUS = 41;
constexpr uint32_t ALT_COMMAND = 60;
constexpr uint32_t ALT_ADDRESS = 61;
constexpr uint32_t ALT_WRITE_DATA = 62;
constexpr uint32_t ALT_CAPTURE_SELECT = 12;
constexpr uint32_t ALT_READ_DATA = 114;
constexpr uint32_t ALT_RESPONSE_STATUS = 115;
constexpr uint32_t ALT_SELECT_STATUS = 0x800000;
constexpr uint32_t ALT_SELECT_DATA = 0x400000;

uint32_t lane_of(uint32_t address) { return (address >> 2) & 3; }

// The lane whose four byte strobes are set, or -1 for anything else.
int strobe_lane(uint32_t command) {
  // Strobes sit in bits 8 to 23, four per lane: command 0xF005 gives 0xF0, which is lane 1.
  const uint32_t strobes = (command >> 8) & 0xFFFF;
  for (int lane = 0; lane < 4; ++lane) {
    if (strobes == (0xFu << (4 * lane))) return lane;
  }
  return -1;
}

}  // namespace

J2aBridgeTap::J2aBridgeTap(Zel2Chip& chip, uint32_t idcode) : JtagTap(7, 32, idcode), chip_(chip) {}

uint32_t J2aBridgeTap::status_capture() {
  if (!armed_) return 0;
  ++polls_;
  // Each capture after arm() counts as a poll: with valid_after_ at 3 the captures read 0, 0, 1,
  // and then stay at 1 until the response is disarmed or armed again.
  return valid_after_ >= 0 && polls_ >= valid_after_ ? 1u : 0u;
}

uint64_t J2aBridgeTap::capture(uint32_t instruction) {
  const uint32_t select = regs_[CAPTURE_SELECT];
  if (instruction == RESPONSE_STATUS) return select == RESPONSE_STATUS ? status_capture() : 0;
  if (instruction >= READ_DATA0 && instruction <= READ_DATA3)
    return select == instruction ? read_data_[instruction - READ_DATA0] : 0;
  if (instruction == TMC_STATUS) return 0;
  if (instruction == BURST_STATUS) {
    // With 2 repeats the answer is 0x81000000, given once until the next framing command clears
    // repeats_asked_.
    if (burst_ && burst_index_ >= burst_count_ && burst_repeats_ > 0 && !repeats_asked_) {
      repeats_asked_ = true;
      return 0x80000000u | (burst_repeats_ << 23);
    }
    return 0;
  }
  if (instruction == ALT_RESPONSE_STATUS)
    return regs_[ALT_CAPTURE_SELECT] == ALT_SELECT_STATUS ? status_capture() : 0;
  if (instruction == ALT_READ_DATA) return regs_[ALT_CAPTURE_SELECT] == ALT_SELECT_DATA ? alt_read_data_ : 0;
  return 0;
}

void J2aBridgeTap::update(uint32_t instruction, uint64_t value64) {
  const auto value = static_cast<uint32_t>(value64);
  updates_.emplace_back(instruction, value);
  // Status and read-data registers are not written from the chain.
  if (instruction == RESPONSE_STATUS || (instruction >= READ_DATA0 && instruction <= READ_DATA3) ||
      instruction == BURST_STATUS || instruction == TMC_STATUS || instruction == ALT_READ_DATA ||
      instruction == ALT_RESPONSE_STATUS)
    return;
  regs_[instruction & 127] = value;
  if (instruction == COMMAND) {
    command(value);
  } else if (instruction == ALT_COMMAND) {
    alt_command(value);
  } else if (instruction == WRITE_DATA3 && burst_word_pending_) {
    // The last lane register closes a burst word.
    burst_word_pending_ = false;
    // The word comes from the lane the burst command named, so that lane must be written no later
    // than WRITE_DATA3. Words go to consecutive addresses: with base 0x1000 the third lands at
    // 0x1008. Words past the count are only recorded as repeats and do not reach the chip.
    const uint32_t word = regs_[WRITE_DATA0 + burst_lane_];
    if (burst_index_ < burst_count_) {
      chip_.write32(regs_[ADDRESS] + 4ull * burst_index_, word);
      if (++burst_index_ == burst_count_) arm();
    } else {
      repeated_.emplace_back(burst_lane_, word);
    }
  }
}

void J2aBridgeTap::command(uint32_t value) {
  const uint32_t address = regs_[ADDRESS];
  if (value == 0) {
    // Inside a burst a zero command keeps the response armed.
    if (!burst_) armed_ = false;
    return;
  }
  if (value == 0x19) {  // framing: opens a burst, or closes the open one
    burst_ = !burst_;
    burst_index_ = 0;
    burst_count_ = 0;
    burst_word_pending_ = false;
    repeats_asked_ = false;
    armed_ = false;
    return;
  }
  if (value == 0x3) {
    // Address bits 2 and 3 pick the data register: 0x1008 is lane 2, read back through register
    // 35.
    const uint32_t lane = lane_of(address);
    read_data_[lane] = chip_.read32(address);
    arm();
    return;
  }
  const int lane = strobe_lane(value);
  if ((value & 0xFF) == 0x5 && lane == static_cast<int>(lane_of(address))) {
    chip_.write32(address, regs_[WRITE_DATA0 + lane]);
    arm();
    return;
  }
  if ((value & 0xFF) == 0xD && burst_ && lane >= 0) {
    // The top byte holds the word count less one, so 0x03 means four words. Each word needs its
    // own command, since taking one clears the pending flag.
    burst_count_ = (value >> 24) + 1;
    burst_lane_ = static_cast<uint32_t>(lane);
    burst_word_pending_ = true;
    return;
  }
  ++refused_;
}

void J2aBridgeTap::alt_command(uint32_t value) {
  const uint32_t address = regs_[ALT_ADDRESS];
  if (value == 0) {
    armed_ = false;
  } else if (value == 0x3) {
    alt_read_data_ = chip_.read32(address);
    arm();
  } else if (value == 0x5) {
    chip_.write32(address, regs_[ALT_WRITE_DATA]);
    arm();
  } else {
    ++refused_;
  }
}

}  // namespace tvx::wox::emulator
