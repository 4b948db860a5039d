#pragma once
// The USB function of an emulated Zel-2 chip: it decodes the 12-byte command
// record on endpoint 0x01, serves the data phase on 0x02/0x82 against the
// chip's registers (4-byte exchanges), FIFO ports and memory (buffers), and
// hands out interrupt messages on 0x81. Knobs make phases, the open, the
// claim, the reset and the serial string fail; every transfer is recorded.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChipMap.hpp"
#include "EmulatedChip.hpp"
#include "io/UsbApi.hpp"

namespace tvx::wox::emulator {

struct UsbIdentity {
  uint16_t vendor = map::usb::VENDOR_ID;
  uint16_t product = map::usb::PRODUCT_ID;
  std::optional<std::string> serial = std::string("11112223");  // none: unreadable
  uint8_t bus = 2;
  uint8_t port = 4;
  uint8_t address = 7;
};

struct UsbTransfer {
  uint8_t endpoint;
  int length;        // bytes asked for
  int result;        // what the transfer returned
  uint32_t control;  // command records: the control word
  uint64_t address;  // command records: the chip address
};

class EmulatedUsbDevice {
 public:
  static constexpr uint8_t SERIAL_INDEX = 3;
  static constexpr int NEVER = -1;
  static constexpr size_t kTransferLogLimit = 8192;

  EmulatedUsbDevice(std::shared_ptr<EmulatedChip> chip, const UsbIdentity& identity);

  EmulatedChip& chip() { return *chip_; }
  UsbIdentity identity() const;
  // Bumped by every re-enumeration: listing entries of older ones are gone.
  uint64_t generation() const;

  // Bus side.
  int transfer(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned int timeout_ms);
  int string_descriptor(uint8_t index, unsigned char* data, int length) const;
  // False when this listing should not show the device (and counts it down).
  bool take_listing();
  int open_result() const;
  int claim_result() const;
  int reset();

  // Knobs. The command (data) phase fails with `error` after `successes`
  // more successful ones; NEVER clears it.
  void fail_command_after(int successes, int error = zeldevice::io::USB_ERROR_IO);
  void fail_data_after(int successes, int error = zeldevice::io::USB_ERROR_IO);
  // Data phases of reads whose range covers `address` fail with an I/O
  // error, as a transfer over a bad link does (repeatable: one per address).
  void fail_reads_covering(uint64_t address);
  // The next data phases move this many bytes fewer than asked (0: none).
  void set_short_data(int missing);
  void set_serial(std::optional<std::string> serial);
  void set_absent_for_listings(int listings);
  // A new device address on the same bus and port.
  void reenumerate(uint8_t new_address);
  void set_open_error(int error);   // 0: opens succeed
  void set_claim_error(int error);  // 0: claims succeed
  void set_reset_error(int error);  // 0: resets succeed

  // A message queued on endpoint 0x81. On a Zel2Chip the device queues
  // 0xA2015C5C by itself whenever the chip delivers the host-interface
  // response interrupt (group 12 bit 29, raised while enabled).
  void post_interrupt(uint32_t word);
  size_t pending_interrupts() const;

  std::vector<UsbTransfer> transfers() const;
  void clear_transfers();
  uint32_t resets() const;

 private:
  struct Command {
    bool read;
    uint32_t size;
    uint64_t address;
  };
  static bool take(int& countdown);
  int serve_command(const unsigned char* data, int length, UsbTransfer& record);
  int serve_data(bool read, unsigned char* data, int length, int* transferred);
  int serve_interrupt(unsigned char* data, int length, int* transferred, unsigned int timeout_ms);
  void remember(const UsbTransfer& record);

  // Endpoint 0x81's messages, with a lock of their own: the chip's interrupt
  // hook queues into it under the chip's lock, which data phases take
  // while holding the device's lock.
  struct InterruptPipe {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<uint32_t> words;
  };

  std::shared_ptr<EmulatedChip> chip_;
  mutable std::mutex mutex_;
  std::shared_ptr<InterruptPipe> interrupts_ = std::make_shared<InterruptPipe>();
  UsbIdentity identity_;
  uint64_t generation_ = 0;
  std::optional<Command> pending_;
  int command_countdown_ = NEVER;
  int command_error_ = 0;
  int data_countdown_ = NEVER;
  int data_error_ = 0;
  int short_data_ = 0;
  std::vector<uint64_t> failing_read_addresses_;
  int absent_listings_ = 0;
  int open_error_ = 0;
  int claim_error_ = 0;
  int reset_error_ = 0;
  uint32_t resets_ = 0;
  std::deque<UsbTransfer> transfers_;  // the latest kTransferLogLimit
};

}  // namespace tvx::wox::emulator
