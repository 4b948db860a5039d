/*
 * Drives a JTAG chain through the MPSSE driver and, on top of it, runs memory reads and writes
 * over a JTAG-to-AXI bridge. The TAP count, then each TAP's register lengths, must be set before a
 * scan is accepted; a scan opens the connection itself when there is none. Bridge commands are
 * built from pairs of scans, one choosing a register and one exchanging 32 bits with it. The free
 * functions at the end share one chain, so its handle, TAP settings and scan buffers carry over
 * from call to call, without locking.
 */
#include "FtdiJtag.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "JtagBits.hpp"
#include "MpsseJtagDriver.hpp"
#include "exit/ProcessExit.hpp"

namespace tvx::wox::aux {

namespace {

constexpr uint32_t STREAM_WORDS = JTAG_STREAM_BYTES / 4;
// The driver shifts at most this many bits in one scan.
constexpr uint32_t MAX_SCAN_BITS = 524280;
constexpr uint32_t J2A_IR_BITS = 7;
constexpr uint32_t J2A_DR_BITS = 32;

// Word position within a 16-byte group: address 0x1008 gives 0x402, whose low two bits select lane
// 2.
uint32_t lane_of(uint32_t address) { return (address >> 2) & 3; }
// Sets the four enable bits of one lane above the write code 0x5; lane 2 gives 0xF0005.
uint32_t write_command(uint32_t lane) { return (0xFu << (8 + 4 * lane)) | 0x5; }
// The top eight bits hold the count less one, so the command can express 1 to 256 words. Four
// words on lane 1 give 0x0300F00D. A count of zero would wrap, which is why the burst methods
// refuse it first.
uint32_t burst_command(uint32_t count, uint32_t lane) {
  return ((count - 1) << 24) | (0xFu << (8 + 4 * lane)) | 0xD;
}

}  // namespace

JtagChain::JtagChain(MpsseJtagDriver& driver)
    : driver_(driver),
      stream_out_(std::make_unique<uint32_t[]>(STREAM_WORDS)),
      stream_in_(std::make_unique<uint32_t[]>(STREAM_WORDS)),
      field_(std::make_unique<uint32_t[]>(STREAM_WORDS)) {}

JtagChain::~JtagChain() = default;

// Drops the handle without closing it. The count returns to 1 but the length lists are empty, so
// scans are refused until set_num_taps and set_tap_info have run again.
void JtagChain::forget() {
  taps_ = 1;
  ir_lengths_.clear();
  dr_lengths_.clear();
  lengths_set_.clear();
  selected_ = 0;
  handle_ = nullptr;
}

int32_t JtagChain::set_num_taps(uint32_t count) {
  if (count > JTAG_MAX_TAPS) {
    std::printf("ftdi: Error: Maximum number of taps cannot be more than %0d, but passed tap count: %0d\n",
                JTAG_MAX_TAPS, count);
    return -1;
  }
  // Changing the count discards lengths set earlier, even for TAPs that remain. The selection is
  // kept, and chain_ready rejects it if it no longer fits. Zero is accepted and turns scans into
  // successful no-ops.
  taps_ = count;
  ir_lengths_.assign(count, 0);
  dr_lengths_.assign(count, 0);
  lengths_set_.assign(count, false);
  return 0;
}

int32_t JtagChain::set_tap_info(uint32_t index, uint32_t ir_length, uint32_t dr_length) {
  // The second test matters after forget, when the count is 1 but there is no list entry to write
  // to.
  if (index >= taps_ || index >= ir_lengths_.size()) {
    std::printf("ftdi: Error: The max number of taps set is %0d, cannot set tap info for idx: %0d\n", taps_, index);
    return -1;
  }
  ir_lengths_[index] = ir_length;
  dr_lengths_[index] = dr_length;
  lengths_set_[index] = true;
  return 0;
}

int32_t JtagChain::enable_tap(uint32_t index) {
  if (index >= taps_) {
    std::printf("ftdi: Error: Total taps configuread are %0d, but provided %0d to enable\n", taps_, index);
    return -1;
  }
  // Takes effect at the next scan; nothing is shifted here.
  selected_ = index;
  return 0;
}

int32_t JtagChain::open_connection(uint32_t position, uint32_t divisor) {
  // An open connection is reused whatever position and divisor are passed, so the first opener
  // decides both. A different device needs the handle dropped first.
  if (handle_ != nullptr) return 0;
  uint32_t count = 0;
  if (driver_.CountHiSpeedDevices(&count) != 0) return -1;
  char name[200] = {};
  char channel[100] = {};
  uint32_t location = 0;
  uint32_t kind = 0;
  if (driver_.GetHiSpeedDeviceDetails(position, name, sizeof name, &location, channel, sizeof channel, &kind) != 0)
    return -1;
  MpsseJtagHandle handle = nullptr;
  if (driver_.OpenHiSpeedDevice(name, location, channel, &handle) != 0) return -1;
  handle_ = handle;
  // A device that opens but cannot be set up ends the process with 255, whereas a failed lookup or
  // open returns -1 to the caller.
  if (driver_.Setup(handle_, divisor) != 0) {
    std::printf("Err:Couldn't init JTAG device.\n");
    utils::exit_process(255);
  }
  return 0;
}

int32_t JtagChain::init(uint32_t position) { return open_connection(position, 0); }

int32_t JtagChain::set_low_lines(const MpsseJtagLowPins& low) {
  const MpsseJtagHighPins high{};
  driver_.SetHiSpeedPins(handle_, true, &low, false, &high);
  return 0;
}

// Differs from open in asking for divisor 3 and making low pin 0 an output. If the connection
// already exists, its divisor stays as it was and just the pins are applied.
int32_t JtagChain::setup(uint32_t position) {
  if (open_connection(position, 3) != 0) return -1;
  MpsseJtagLowPins low{};
  low.pins[0].output = 1;
  return set_low_lines(low);
}

int32_t JtagChain::open(uint32_t position) {
  if (const int32_t rc = init(position); rc != 0) return rc;
  return set_low_lines(MpsseJtagLowPins{});
}

int32_t JtagChain::reinit(uint32_t position) {
  if (const int32_t rc = init(position); rc != 0) return rc;
  // Needed for a connection that was already open, because init then returns without touching the
  // divisor. This puts it back to 0.
  driver_.Setup(handle_, 0);
  return 0;
}

// Checks that a scan can be laid out before any buffer is filled: the selected TAP exists, the
// lengths of the whole chain are known, and the bits fit. The unselected TAPs count too, since
// their bits lie before or after the wanted field.
bool JtagChain::chain_ready(uint32_t ir_length, uint32_t dr_length) {
  if (selected_ >= taps_) {
    std::printf("ftdi: Error: selected tap %0d is not below the tap count %0d\n", selected_, taps_);
    return false;
  }
  for (uint32_t t = 0; t < taps_; ++t) {
    if (t >= lengths_set_.size() || !lengths_set_[t]) {
      std::printf("ftdi: Error: lengths of tap %0d are not set\n", t);
      return false;
    }
  }
  uint32_t ir_bits = ir_length;
  for (uint32_t t = 0; t < taps_; ++t) {
    if (t != selected_) ir_bits += ir_lengths_[t];
  }
  // In a data scan each other TAP contributes one bit, the width of the JTAG bypass register. With
  // three TAPs, a 32-bit field needs 34 bits.
  const uint32_t dr_bits = dr_length + taps_ - 1;
  // The requested length and the TAP's own length may differ, and extraction uses the TAP's own,
  // so both must fit. Asking for 32 bits of a 40-bit register among three TAPs gives 34 and 42,
  // and 42 is checked.
  const uint32_t longest = std::max({ir_bits, dr_bits, ir_lengths_[selected_] + ir_bits - ir_length,
                                     dr_lengths_[selected_] + taps_ - 1});
  if (longest > MAX_SCAN_BITS) {
    std::printf("ftdi: Error: a scan of %0d bits does not fit the %0d-byte scan buffers\n", longest,
                JTAG_STREAM_BYTES);
    return false;
  }
  return true;
}

int32_t JtagChain::shift(bool instruction, uint32_t bits) {
  uint32_t bytes_read = 0;
  const MpsseJtagStatus st =
      driver_.ScanWriteRead(handle_, instruction, bits, reinterpret_cast<const uint8_t*>(stream_out_.get()), 0xFFFF,
                            reinterpret_cast<uint8_t*>(stream_in_.get()), &bytes_read, MPSSE_JTAG_RUN_TEST_IDLE);
  if (st != 0) {
    std::printf("JTAG command write failed. Status = %d\n", st);
    // A failed scan gives up the connection. With the handle cleared, the next scan goes through
    // init and opens again with divisor 0.
    driver_.Close(handle_);
    handle_ = nullptr;
    return -1;
  }
  return 0;
}

// Shifts an instruction, then data, and returns the data bits of the selected TAP. What comes back
// during the instruction scan is overwritten by the data scan and so is not available to the
// caller.
int32_t JtagChain::ir_dr_scan(uint32_t position, uint32_t ir_length, const uint32_t* ir_bits, uint32_t dr_length,
                              const uint32_t* dr_in, uint32_t* dr_out) {
  if (handle_ == nullptr) {
    if (const int32_t rc = init(position); rc != 0) {
      std::printf("DBG: FAILURE IN ftdi_jtag_init\n");
      return rc;
    }
  }
  if (taps_ == 0) return 0;  // nothing on the chain to shift
  if (!chain_ready(ir_length, dr_length)) return -1;

  std::memset(stream_out_.get(), 0, JTAG_STREAM_BYTES);
  // Other TAPs take their full instruction length here: lengths 5, 7 and 6 with the middle one
  // selected and 7 bits passed give 18 bits.
  uint32_t ir_total = ir_length;
  for (uint32_t t = 0; t < taps_; ++t) {
    if (t != selected_) ir_total += ir_lengths_[t];
  }
  build_chain_bits(stream_out_.get(), taps_, selected_, ir_lengths_.data(), 0, ir_length, ir_bits);
  if (shift(true, ir_total) != 0) return -1;

  std::memset(stream_out_.get(), 0, JTAG_STREAM_BYTES);
  const uint32_t dr_total = dr_length + taps_ - 1;
  build_chain_bits(stream_out_.get(), taps_, selected_, dr_lengths_.data(), 1, dr_length, dr_in);
  if (shift(false, dr_total) != 0) return -1;

  // Clears whole words, as the field is held in 32-bit units: a 33-bit register clears 8 bytes.
  std::memset(field_.get(), 0, (dr_lengths_[selected_] + 31) / 32 * 4);
  extract_tap_bits(stream_in_.get(), taps_, selected_, dr_lengths_.data(), 1, field_.get());
  copy_out(dr_out, dr_length, dr_lengths_[selected_]);
  return 0;
}

// The caller's buffer holds the bits it asked for, whatever the TAP's own
// register length; a caller that wants nothing back passes none.
void JtagChain::copy_out(uint32_t* out, uint32_t asked_bits, uint32_t tap_bits) const {
  if (out == nullptr) return;
  // Copies whole bytes of the shorter length and leaves the rest of the caller's buffer untouched.
  // Asking for 32 bits of an 8-bit register writes one byte, so callers that read a full word
  // should zero it beforehand.
  std::memcpy(out, field_.get(), (std::min(asked_bits, tap_bits) + 7) / 8);
}

// Scans one register alone, instruction or data. A data scan relies on the instruction left in the
// TAP by an earlier scan.
int32_t JtagChain::scan_register(uint32_t position, bool data, uint32_t bits, const uint32_t* in, uint32_t* out) {
  if (handle_ == nullptr && init(position) != 0) return -1;
  if (taps_ == 0) return 0;
  // The kind not being scanned is passed as zero bits, but its stored lengths still take part in
  // the size check.
  if (!chain_ready(data ? 0 : bits, data ? bits : 0)) return -1;
  const std::vector<uint32_t>& lengths = data ? dr_lengths_ : ir_lengths_;
  std::memset(stream_out_.get(), 0, JTAG_STREAM_BYTES);
  uint32_t total = bits;
  for (uint32_t t = 0; t < taps_; ++t) {
    if (t != selected_) total += data ? 1 : lengths[t];
  }
  build_chain_bits(stream_out_.get(), taps_, selected_, lengths.data(), data ? 1 : 0, bits, in);
  uint32_t bytes_read = 0;
  const MpsseJtagStatus st =
      driver_.ScanWriteRead(handle_, !data, total, reinterpret_cast<const uint8_t*>(stream_out_.get()), 0xFFFF,
                            reinterpret_cast<uint8_t*>(stream_in_.get()), &bytes_read, MPSSE_JTAG_RUN_TEST_IDLE);
  if (st != 0) {
    std::printf("JTAG command write failed. Status = %d\n", st);
    driver_.Close(handle_);
    handle_ = nullptr;
    return -1;
  }
  // A short or long read is reported but does not fail the call; the bits received are still
  // extracted.
  if (bytes_read != (total + 7) / 8) {
    std::printf(" Read Bytes not equal to write bytes.Rd Bytes = %d and Write bytes = %d \n", bytes_read,
                (total + 7) / 8);
  }
  std::memset(field_.get(), 0, (lengths[selected_] + 31) / 32 * 4);
  extract_tap_bits(stream_in_.get(), taps_, selected_, lengths.data(), data ? 1 : 0, field_.get());
  copy_out(out, bits, lengths[selected_]);
  return 0;
}

// ---- JTAG-to-AXI bridge ----

int32_t JtagChain::access(uint32_t position, uint32_t reg, uint32_t in, uint32_t* out) {
  // Stays zero when the scan fails or the chain has no TAPs, so the output is defined even then.
  // The return value tells a failure apart from a captured zero.
  uint32_t captured = 0;
  const int32_t rc = ir_dr_scan(position, J2A_IR_BITS, &reg, J2A_DR_BITS, &in, &captured);
  if (out != nullptr) *out = captured;
  return rc == 0 ? 0 : J2A_SCAN_FAILED;
}

// Running out of polls returns 0 with valid left false; the error code is kept for failed scans.
// Callers must check both. The value of in is shifted into the register on each poll.
int32_t JtagChain::poll_valid(uint32_t position, uint32_t reg, uint32_t in, bool* valid) {
  *valid = false;
  for (int i = 0; i < J2A_POLLS; ++i) {
    uint32_t status = 0;
    if (access(position, reg, in, &status) != 0) return J2A_SCAN_FAILED;
    if ((status & 1u) != 0) {
      *valid = true;
      return 0;
    }
  }
  return 0;
}

// Issues one single-word access and waits for its response. A read leaves its word in the bridge,
// to be fetched with j2a_read_data at the same address.
int32_t JtagChain::do_j2a_cmd(uint32_t position, bool write, uint32_t address, uint32_t data) {
  const uint32_t lane = lane_of(address);
  if (access(position, J2A_COMMAND, 0) != 0 || access(position, J2A_ADDRESS, address) != 0 ||
      access(position, J2A_ADDRESS_HIGH, 0) != 0)
    return J2A_SCAN_FAILED;
  // The word must be in its lane's register before the command that starts the write is sent. For
  // 0x1008 that is the third data register, followed by command 0xF0005.
  if (write && access(position, J2A_WRITE_DATA + lane, data) != 0) return J2A_SCAN_FAILED;
  if (access(position, J2A_COMMAND, write ? write_command(lane) : 0x3) != 0 ||
      access(position, J2A_CAPTURE_SELECT, J2A_RESPONSE_STATUS) != 0)
    return J2A_SCAN_FAILED;
  bool valid = false;
  if (poll_valid(position, J2A_RESPONSE_STATUS, write ? data : 0, &valid) != 0) return J2A_SCAN_FAILED;
  if (!valid) {
    std::printf("Error: do_j2a_cmd: No response valid came for Addr: 0x%x , isWrite: %0d\n", address, write ? 1 : 0);
    return J2A_NO_RESPONSE;
  }
  return 0;
}

// The address serves just to find the lane; no bus access is started. A failed scan yields 0,
// which looks the same as a stored zero.
uint32_t JtagChain::j2a_read_data(uint32_t position, uint32_t address) {
  const uint32_t lane = lane_of(address);
  uint32_t value = 0;
  if (access(position, J2A_CAPTURE_SELECT, J2A_READ_DATA + lane) != 0) return 0;
  access(position, J2A_READ_DATA + lane, 0, &value);
  return value;
}

// Sends the words one by one, resends those the bridge asks for, then waits for a single response
// covering the whole burst.
int32_t JtagChain::do_j2a_burst(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count) {
  if (count == 0) return J2A_SCAN_FAILED;
  if (access(position, J2A_COMMAND, J2A_FRAMING) != 0 || access(position, J2A_COMMAND, 0) != 0 ||
      access(position, J2A_ADDRESS, address) != 0 || access(position, J2A_ADDRESS_HIGH, 0) != 0)
    return J2A_SCAN_FAILED;
  auto send_word = [&](uint32_t lane, uint32_t word) {
    if (access(position, J2A_COMMAND, burst_command(count, lane)) != 0) return false;
    // Writes all four lane registers for each word, with zeros in the lanes not in use, so no
    // earlier word remains there.
    for (uint32_t l = 0; l < 4; ++l) {
      if (access(position, J2A_WRITE_DATA + l, l == lane ? word : 0) != 0) return false;
    }
    return true;
  };
  uint32_t lane = lane_of(address);
  for (uint32_t j = 0; j < count; ++j) {
    if (!send_word(lane, words[j])) return J2A_SCAN_FAILED;
    // Lanes advance with the address and wrap: three words from address 0x8 go to lanes 2, 3 and
    // 0.
    lane = (lane + 1) & 3;
  }
  uint32_t burst_status = 0;
  if (access(position, J2A_BURST_STATUS, 0, &burst_status) != 0) return J2A_SCAN_FAILED;
  // Bit 31 flags a resend request and bits 23 to 30 hold the number of words: 0x81000000 asks for
  // 2.
  const uint32_t repeats = (burst_status >> 23) & 0xFF;
  if ((burst_status & 0x80000000u) != 0 && repeats > 0) {
    // The bridge asks for words again: the first `repeats` words, from the
    // lane of the word after the ones it kept.
    uint32_t again = lane_of(address + 4 * (count - repeats + 1));
    for (uint32_t i = 0; i < repeats && i < count; ++i) {
      if (!send_word(again, words[i])) return J2A_SCAN_FAILED;
      again = (again + 1) & 3;
    }
  }
  if (access(position, J2A_CAPTURE_SELECT, J2A_RESPONSE_STATUS) != 0) return J2A_SCAN_FAILED;
  // Three status captures are discarded before the polls that count.
  for (int i = 0; i < 3; ++i) {
    if (access(position, J2A_RESPONSE_STATUS, 0) != 0) return J2A_SCAN_FAILED;
  }
  bool valid = false;
  if (poll_valid(position, J2A_RESPONSE_STATUS, 0, &valid) != 0) return J2A_SCAN_FAILED;
  if (!valid) std::printf("Error: do_j2a_cmd: No response valid came for Addr: 0x%x , len: %0d\n", address, count);
  // The closing framing write is sent even when no response came, so the result is returned after
  // it. A failed scan earlier in the burst leaves without it.
  if (access(position, J2A_COMMAND, J2A_FRAMING) != 0) return J2A_SCAN_FAILED;
  return valid ? 0 : J2A_NO_RESPONSE;
}

// Keeps all words on the lane of the start address and neither checks the burst status nor waits
// for a response. A return of 0 therefore means the scans went through, not that the bus accepted
// the data.
int32_t JtagChain::do_j2a_burst16(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count) {
  if (count == 0) return J2A_SCAN_FAILED;
  if (access(position, J2A_COMMAND, J2A_FRAMING) != 0 || access(position, J2A_COMMAND, 0) != 0 ||
      access(position, J2A_ADDRESS, address) != 0 || access(position, J2A_ADDRESS_HIGH, 0) != 0)
    return J2A_SCAN_FAILED;
  const uint32_t lane = lane_of(address);
  for (uint32_t j = 0; j < count; ++j) {
    if (access(position, J2A_COMMAND, burst_command(count, lane)) != 0 ||
        access(position, J2A_WRITE_DATA + lane, words[j]) != 0)
      return J2A_SCAN_FAILED;
    // Each word ends with a write to the lane 3 register: a zero after the data, or the data
    // itself when lane 3 is the target.
    if (lane != 3 && access(position, J2A_WRITE_DATA + 3, 0) != 0) return J2A_SCAN_FAILED;
  }
  return 0;
}

// Same sequence as do_j2a_cmd on a second register set, with one data register, so there are no
// lanes, enable bits or high address word.
int32_t JtagChain::do_j2a_cmd_alt(uint32_t position, bool write, uint32_t address, uint32_t data) {
  if (access(position, J2A_ALT_COMMAND, 0) != 0 || access(position, J2A_ALT_ADDRESS, address) != 0)
    return J2A_SCAN_FAILED;
  if (write && access(position, J2A_ALT_WRITE_DATA, data) != 0) return J2A_SCAN_FAILED;
  if (access(position, J2A_ALT_COMMAND, write ? 0x5 : 0x3) != 0 ||
      access(position, J2A_ALT_CAPTURE_SELECT, J2A_ALT_SELECT_STATUS) != 0)
    return J2A_SCAN_FAILED;
  bool valid = false;
  if (poll_valid(position, J2A_ALT_RESPONSE_STATUS, write ? data : 0, &valid) != 0) return J2A_SCAN_FAILED;
  if (!valid) {
    std::printf("Error: do_j2a_cmd: No response valid came for Addr: 0x%x , isWrite: %0d\n", address, write ? 1 : 0);
    return J2A_NO_RESPONSE;
  }
  return 0;
}

// Call after a successful alternate read command. As with j2a_read_data, 0 may also mean a failed
// scan.
uint32_t JtagChain::j2a_alt_read_data(uint32_t position) {
  uint32_t value = 0;
  if (access(position, J2A_ALT_CAPTURE_SELECT, J2A_ALT_SELECT_DATA) != 0) return 0;
  access(position, J2A_ALT_READ_DATA, 0, &value);
  return value;
}

int32_t JtagChain::j2a_clear_regs(uint32_t position) {
  for (uint32_t reg = 8; reg <= 13; ++reg) {
    if (access(position, reg, 0) != 0) return J2A_SCAN_FAILED;
  }
  return 0;
}

int32_t JtagChain::j2a_set_reg_bit(uint32_t position, uint32_t bit) {
  // Positions start four bits into register 9: bit 0 writes 0x10 there, and bit 30 becomes 34,
  // writing 4 to register 10. The whole register is written, so bits set in it earlier are
  // replaced. Bits up to 155 stay within the registers j2a_clear_regs zeroes.
  return access(position, 9 + (bit + 4) / 32, 1u << ((bit + 4) % 32));
}

int32_t JtagChain::j2a_select(uint32_t position, uint32_t value) {
  return access(position, J2A_CAPTURE_SELECT, value);
}

// Built on first use and kept until the process ends, which lets the functions below share one
// connection.
JtagChain& jtag_chain() {
  static JtagChain chain(mpsse_jtag_driver());
  return chain;
}

}  // namespace tvx::wox::aux

using tvx::wox::aux::jtag_chain;

void ftdi_jtag_reset_for_tests() { jtag_chain().forget(); }
int32_t jtag_set_num_taps(uint32_t count) { return jtag_chain().set_num_taps(count); }
int32_t jtag_set_tap_info(uint32_t index, uint32_t ir_length, uint32_t dr_length) {
  return jtag_chain().set_tap_info(index, ir_length, dr_length);
}
int32_t jtag_enable_tap(uint32_t index) { return jtag_chain().enable_tap(index); }
int32_t ftdi_jtag_init(uint32_t position) { return jtag_chain().init(position); }
int32_t ftdi_jtag_setup(uint32_t position) { return jtag_chain().setup(position); }
int32_t ftdi_jtag_open(uint32_t position) { return jtag_chain().open(position); }
int32_t ftdi_jtag_reinit(uint32_t position) { return jtag_chain().reinit(position); }
int32_t jtag_ir_dr_scan(uint32_t position, uint32_t ir_length, const uint32_t* ir_bits, uint32_t dr_length,
                        const uint32_t* dr_in, uint32_t* dr_out) {
  return jtag_chain().ir_dr_scan(position, ir_length, ir_bits, dr_length, dr_in, dr_out);
}
// Any nonzero data value selects the data register; zero selects the instruction register.
int32_t jtag_scan_register(uint32_t position, int32_t data, uint32_t bits, const uint32_t* in, uint32_t* out) {
  return jtag_chain().scan_register(position, data != 0, bits, in, out);
}
int32_t do_j2a_cmd(uint32_t position, int32_t write, uint32_t address, uint32_t data) {
  return jtag_chain().do_j2a_cmd(position, write != 0, address, data);
}
uint32_t j2a_read_data(uint32_t position, uint32_t address) { return jtag_chain().j2a_read_data(position, address); }
int32_t do_j2a_burst(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count) {
  return jtag_chain().do_j2a_burst(position, address, words, count);
}
int32_t do_j2a_burst16(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count) {
  return jtag_chain().do_j2a_burst16(position, address, words, count);
}
int32_t do_j2a_cmd_alt(uint32_t position, int32_t write, uint32_t address, uint32_t data) {
  return jtag_chain().do_j2a_cmd_alt(position, write != 0, address, data);
}
uint32_t j2a_alt_read_data(uint32_t position) { return jtag_chain().j2a_alt_read_data(position); }
int32_t j2a_clear_regs(uint32_t position) { return jtag_chain().j2a_clear_regs(position); }
int32_t j2a_set_reg_bit(uint32_t position, uint32_t bit) { return jtag_chain().j2a_set_reg_bit(position, bit); }
int32_t j2a_select(uint32_t position, uint32_t value) { return jtag_chain().j2a_select(position, value); }
