/*
 * Emulates a USB function that turns bulk transfers into chip memory accesses. A 12-byte command
 * record announces direction, size and address, and the next data transfer must match it before
 * bytes move to or from the chip. Interrupt reads take words from a separate queue with its own
 * mutex, so they can wait while commands and data proceed under mutex_. Tests set errors, short
 * transfers, absences and re-enumerations, and read back a bounded log of the transfers made.
 */
#include "EmulatedUsbDevice.hpp"

#include "Zel2Chip.hpp"
#include "ChipMap.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tvx::wox::emulator {

namespace usbio = zeldevice::io;

namespace {

constexpr uint8_t CMD_EP = 0x01;
constexpr uint8_t DATA_OUT_EP = 0x02;
// Bit 7 of an endpoint address marks the IN direction, so 0x02 and 0x82 are the two directions of
// endpoint number 2.
constexpr uint8_t DATA_IN_EP = 0x82;
constexpr uint8_t INTERRUPT_EP = 0x81;
constexpr int COMMAND_RECORD_SIZE = 12;
constexpr uint32_t INTERRUPT_MESSAGE = 0xA2015C5C;

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 04 03 02 01
// gives 0x01020304.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

EmulatedUsbDevice::EmulatedUsbDevice(std::shared_ptr<EmulatedChip> chip, const UsbIdentity& identity)
    : chip_(std::move(chip)), identity_(identity) {
  // Other chip types are not hooked up, so their queue fills only through post_interrupt.
  if (auto* zel2 = dynamic_cast<Zel2Chip*>(chip_.get())) {
    // The pipe, not the device: the chip may outlive its USB function.
    zel2->interrupts().on_interrupt([pipe = interrupts_](uint32_t group, uint32_t bit) {
      if (group != map::intr::HOST_GROUP || bit != map::intr::HIF_RESPONSE_BIT) return;
      {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        pipe->words.push_back(INTERRUPT_MESSAGE);
      }
      pipe->ready.notify_all();
    });
  }
}

UsbIdentity EmulatedUsbDevice::identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_;
}

uint64_t EmulatedUsbDevice::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

// Returns true when the injected failure is due. A countdown of 2 lets two calls pass and fails
// the third; it then stays at 0, so later calls fail too until it is set again. The caller must
// hold mutex_.
bool EmulatedUsbDevice::take(int& countdown) {
  if (countdown == NEVER) return false;
  if (countdown == 0) return true;
  --countdown;
  return false;
}

int EmulatedUsbDevice::transfer(uint8_t endpoint, unsigned char* data, int length, int* transferred,
                                unsigned int timeout_ms) {
  *transferred = 0;
  UsbTransfer record{endpoint, length, usbio::USB_SUCCESS, 0, 0};
  if (endpoint == INTERRUPT_EP) {
    // Without the device's lock: exchanges go on while a read waits.
    record.result = serve_interrupt(data, length, transferred, timeout_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    remember(record);
    return record.result;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  switch (endpoint) {
    case CMD_EP:
      record.result = serve_command(data, length, record);
      // A command is accepted whole or not at all, so the count is either the full record or 0.
      if (record.result == usbio::USB_SUCCESS) *transferred = length;
      break;
    case DATA_OUT_EP:
    case DATA_IN_EP:
      record.result = serve_data(endpoint == DATA_IN_EP, data, length, transferred);
      break;
    default:
      record.result = usbio::USB_ERROR_PIPE;
  }
  remember(record);
  return record.result;
}

// A long-running chip keeps only its latest transfers.
void EmulatedUsbDevice::remember(const UsbTransfer& record) {
  transfers_.push_back(record);
  while (transfers_.size() > kTransferLogLimit) transfers_.pop_front();
}

int EmulatedUsbDevice::serve_command(const unsigned char* data, int length, UsbTransfer& record) {
  // A record of the wrong length is refused before anything is parsed, and a command already
  // pending stays pending.
  if (length != COMMAND_RECORD_SIZE) return usbio::USB_ERROR_PIPE;
  record.control = le32(data);
  record.address = static_cast<uint64_t>(le32(data + 4)) | static_cast<uint64_t>(le32(data + 8)) << 32;
  if (take(command_countdown_)) {
    // The failed command also drops an earlier one, so a data phase sent after it stalls instead
    // of running against an old address.
    pending_.reset();
    return command_error_;
  }
  // Size bits 0..15 sit in bits 16..31, bits 16..23 in bits 8..15.
  const uint32_t size = (record.control >> 16) | ((record.control >> 8) & 0xFFu) << 16;
  // Bit 0 set means a read. Control 0x23450101 is therefore a read of 0x012345 bytes: 0x2345 from
  // the upper half and 0x01 from bits 8 to 15. A command still pending is replaced.
  pending_ = Command{(record.control & 1u) != 0, size, record.address};
  return usbio::USB_SUCCESS;
}

int EmulatedUsbDevice::serve_data(bool read, unsigned char* data, int length, int* transferred) {
  // The command is used up whatever happens next, so after a stall or an injected error the host
  // must send it again before retrying the data.
  const std::optional<Command> command = std::exchange(pending_, std::nullopt);
  // A data phase that its command did not announce stalls the endpoint.
  if (!command || command->read != read || command->size != static_cast<uint32_t>(length)) {
    return usbio::USB_ERROR_PIPE;
  }
  // Checked after the match, so stalled data phases do not use up the countdown.
  if (take(data_countdown_)) return data_error_;
  if (read) {
    for (const uint64_t address : failing_read_addresses_) {
      // The first comparison keeps the unsigned subtraction from wrapping. A read of 8 bytes at
      // 0x100 fails for address 0x107 but not for 0x108.
      if (address >= command->address && address - command->address < static_cast<uint64_t>(length)) {
        return usbio::USB_ERROR_IO;
      }
    }
  }
  // A short transfer still succeeds and shows only in *transferred: 64 bytes with 16 missing move
  // 48. If more is missing than was asked for, nothing moves.
  const int moved = std::max(0, length - short_data_);
  if (read) {
    // A complete 4-byte transfer becomes one word access on the chip; other sizes, and a 4-byte
    // transfer cut short, use the buffer path.
    if (length == 4 && moved == 4) {
      const uint32_t word = chip_->read32(command->address);
      std::memcpy(data, &word, 4);
    } else {
      chip_->read_buffer(command->address, data, static_cast<uint64_t>(moved));
    }
  } else if (length == 4 && moved == 4) {
    uint32_t word = 0;
    std::memcpy(&word, data, 4);
    chip_->write32(command->address, word);
  } else {
    chip_->write_buffer(command->address, data, static_cast<uint64_t>(moved));
  }
  *transferred = moved;
  return usbio::USB_SUCCESS;
}

int EmulatedUsbDevice::serve_interrupt(unsigned char* data, int length, int* transferred, unsigned int timeout_ms) {
  // Refused before waiting, so a buffer that is too small does not consume a message.
  if (length < 4) return usbio::USB_ERROR_INVALID_PARAM;
  std::unique_lock<std::mutex> lock(interrupts_->mutex);
  auto& words = interrupts_->words;
  // 0 waits without limit; a limited wait ends when its time is up, as on the bus.
  if (timeout_ms == 0) {
    // The predicate is tested again after each wake-up, since notify_all wakes all waiting readers
    // and another may already have taken the word.
    interrupts_->ready.wait(lock, [&] { return !words.empty(); });
  } else {
    interrupts_->ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !words.empty(); });
  }
  if (words.empty()) return usbio::USB_ERROR_TIMEOUT;
  const uint32_t word = words.front();
  // One message per read, oldest first; the rest stay queued for later reads.
  words.pop_front();
  std::memcpy(data, &word, 4);
  *transferred = 4;
  return usbio::USB_SUCCESS;
}

int EmulatedUsbDevice::string_descriptor(uint8_t index, unsigned char* data, int length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index != SERIAL_INDEX || length < 1) return usbio::USB_ERROR_INVALID_PARAM;
  if (!identity_.serial) return usbio::USB_ERROR_PIPE;
  // Keeps one byte for the terminating zero: a 10-character serial read into 8 bytes yields 7
  // characters and returns 7.
  const int n = std::min<int>(static_cast<int>(identity_.serial->size()), length - 1);
  std::memcpy(data, identity_.serial->data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

bool EmulatedUsbDevice::take_listing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (absent_listings_ == 0) return true;
  // Each listing that reaches the device uses up one absence: set to 2, it is missing from two
  // listings and appears in the third.
  --absent_listings_;
  return false;
}

int EmulatedUsbDevice::open_result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_error_;
}

int EmulatedUsbDevice::claim_result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claim_error_;
}

int EmulatedUsbDevice::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reset_error_ != 0) return reset_error_;
  ++resets_;
  // A command announced before the reset is forgotten, but queued interrupt words remain.
  pending_.reset();
  return usbio::USB_SUCCESS;
}

void EmulatedUsbDevice::fail_command_after(int successes, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_countdown_ = successes;
  command_error_ = error;
}

void EmulatedUsbDevice::fail_reads_covering(uint64_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Addresses accumulate; each call adds one to those that already fail.
  failing_read_addresses_.push_back(address);
}

void EmulatedUsbDevice::fail_data_after(int successes, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_countdown_ = successes;
  data_error_ = error;
}

void EmulatedUsbDevice::set_short_data(int missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to every later data transfer, in both directions, until set back to 0.
  short_data_ = missing;
}

void EmulatedUsbDevice::set_serial(std::optional<std::string> serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_.serial = std::move(serial);
}

void EmulatedUsbDevice::set_absent_for_listings(int listings) {
  std::lock_guard<std::mutex> lock(mutex_);
  absent_listings_ = listings;
}

void EmulatedUsbDevice::reenumerate(uint8_t new_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_.address = new_address;
  // The new generation makes the bus treat existing entries and handles as gone; the next listing
  // creates an entry with the new address.
  ++generation_;
  pending_.reset();
}

void EmulatedUsbDevice::set_open_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_error_ = error;
}

void EmulatedUsbDevice::set_claim_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  claim_error_ = error;
}

void EmulatedUsbDevice::set_reset_error(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  reset_error_ = error;
}

void EmulatedUsbDevice::post_interrupt(uint32_t word) {
  {
    std::lock_guard<std::mutex> lock(interrupts_->mutex);
    // The word waits in the queue even if nobody is reading yet, so a later interrupt read returns
    // at once.
    interrupts_->words.push_back(word);
  }
  interrupts_->ready.notify_all();
}

size_t EmulatedUsbDevice::pending_interrupts() const {
  std::lock_guard<std::mutex> lock(interrupts_->mutex);
  return interrupts_->words.size();
}

std::vector<UsbTransfer> EmulatedUsbDevice::transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {transfers_.begin(), transfers_.end()};
}

void EmulatedUsbDevice::clear_transfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.clear();
}

uint32_t EmulatedUsbDevice::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

}  // namespace tvx::wox::emulator
