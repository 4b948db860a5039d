#pragma once
// The slow-peripheral block of the emulated chip: the indirect window of four
// registers through which the host reaches its blocks, the xSPI controller
// with the NOR flash behind it (seen at 0x14000000 in direct mode), the I2C
// controller with a register-addressed target behind it, the real-time
// clock, the UART and the plain units. The wrapper registers beside the
// window are plain chip registers; the controller reads its set-up from them
// when its reset line is released.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

// A command the flash saw: its opcode and the 24-bit address it carried.
struct FlashCommand {
  uint8_t opcode;
  uint32_t address;
  uint32_t address_bytes;
};

struct I2cTransaction {
  uint32_t target;
  std::vector<uint8_t> sent;  // bytes written to the data register
  bool read = false;
};

class SlowPeripheralModel {
 public:
  static constexpr uint64_t FLASH_BASE = 0x14000000;
  static constexpr uint64_t FLASH_SIZE = 32ull << 20;
  static constexpr int32_t FOREVER = -1;

  // Installs the hooks on `chip`, which must outlive the model.
  explicit SlowPeripheralModel(EmulatedChip& chip);

  // Knob: the window's status reads 0 this many times after each access
  // before it reads 1 (FOREVER: never done).
  void set_window_delay(int32_t reads) { window_delay_ = reads; }
  // Knob: the window ends the n-th access from now (1 = the next) with a
  // status that never reads done; the access does not reach its block.
  void stall_window_access(uint32_t nth);
  // Knob: the controller reads busy (bit 7) this many status reads (FOREVER).
  void set_controller_busy_reads(int32_t reads);
  // Knob: the flash is busy this many status reads after each erase or
  // program (FOREVER: it never finishes).
  void set_flash_busy_reads(int32_t reads) { flash_busy_reads_ = reads; }
  // Knob: commands with this opcode end with the error bit, doing nothing.
  void fail_opcode(uint8_t opcode);
  // Knob: the identification bytes the flash answers (up to 12).
  void set_jedec(std::vector<uint8_t> bytes);
  // Knob: the word at this flash offset keeps `mask`'s bits at `value`
  // whatever is erased or programmed.
  void stick_bits(uint32_t offset, uint32_t mask, uint32_t value);
  // Knob: the automatic configuration ends with its failed bit.
  void set_autoconfig_fails(bool fails) { autoconfig_fails_ = fails; }
  // Knob: the clock's status never reports both valid bits.
  void set_rtc_invalid(bool invalid) { rtc_invalid_ = invalid; }
  // Bytes that arrive at the UART, each with the byte status the channel shows for it.
  void uart_receive(const std::vector<uint8_t>& bytes, uint32_t byte_status = 0);
  // Knob: the transmitter reports itself full (bit 14) this many status reads.
  void set_uart_tx_full_reads(int32_t reads);

  // What the blocks saw (test side).
  std::vector<FlashCommand> flash_commands() const;
  void clear_flash_commands();
  std::vector<uint8_t> uart_sent() const;
  std::vector<I2cTransaction> i2c_transactions() const;
  uint8_t i2c_target_byte(uint32_t target, uint32_t reg) const;
  void set_i2c_target_byte(uint32_t target, uint32_t reg, uint8_t value);
  uint32_t block_reg(uint32_t block, uint32_t offset) const;
  void set_block_reg(uint32_t block, uint32_t offset, uint32_t value);
  // Flash contents, bypassing the controller.
  void peek_flash(uint32_t offset, uint8_t* out, uint64_t size) const;
  void poke_flash(uint32_t offset, const uint8_t* data, uint64_t size);
  void erase_all();
  // Every word that does not read erased, by offset: what a flash keeps
  // between two processes (written pages only).
  std::vector<std::pair<uint32_t, uint32_t>> written_words() const;
  // Erases since creation, by size (4 KiB, 32 KiB, 64 KiB, whole chip).
  uint32_t erases() const;
  bool controller_initialised() const;
  bool direct_mode() const;
  bool write_enabled() const;

 private:
  static constexpr uint32_t PAGE = 4096;
  using Page = std::vector<uint8_t>;

  void on_window_command(uint32_t command);
  uint32_t on_window_status(uint32_t stored);
  uint32_t block_read(uint32_t block, uint32_t offset);
  void block_write(uint32_t block, uint32_t offset, uint32_t value);
  uint32_t xspi_read(uint32_t offset);
  void xspi_write(uint32_t offset, uint32_t value);
  void run_command();
  void flash_command(uint8_t opcode, uint32_t address, uint32_t address_bytes, const uint32_t* words);
  void data_phase(const uint32_t* words);
  void erase(uint32_t offset, uint32_t size);
  uint32_t flash_word(uint32_t offset) const;
  void program_word(uint32_t offset, uint32_t value);
  uint32_t on_flash_read(uint64_t addr);
  void on_flash_write(uint64_t addr, uint32_t value);
  void on_reset_word(uint32_t old_value, uint32_t new_value);
  uint32_t i2c_read(uint32_t offset);
  void i2c_write(uint32_t offset, uint32_t value);
  uint32_t uart_read(uint32_t offset);
  void uart_write(uint32_t offset, uint32_t value);
  uint32_t flash_status_byte();

  EmulatedChip& chip_;
  std::atomic<int32_t> window_delay_{0};
  std::atomic<int32_t> flash_busy_reads_{0};
  std::atomic<bool> autoconfig_fails_{false};
  std::atomic<bool> rtc_invalid_{false};
  // Everything below is guarded by the chip's lock (hooks run under it).
  uint32_t stall_at_ = 0;
  int32_t window_pending_ = 0;  // status reads before done; FOREVER: never
  std::map<uint64_t, uint32_t> regs_;  // (block << 32) | offset
  uint32_t command_[4] = {};
  uint8_t pending_opcode_ = 0;  // the instruction a data phase belongs to
  int32_t busy_left_ = 0;
  int32_t controller_busy_ = 0;
  bool initialised_ = false;
  bool wel_ = false;
  std::vector<uint8_t> failing_opcodes_;
  std::vector<uint8_t> jedec_;
  std::vector<uint8_t> transfer_;  // data left for the transfer window
  std::map<uint32_t, std::unique_ptr<Page>> flash_;  // unwritten pages read erased
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> stuck_;
  std::vector<FlashCommand> commands_;
  uint32_t erases_ = 0;
  // I2C.
  std::vector<I2cTransaction> i2c_;
  std::map<uint64_t, uint8_t> i2c_memory_;  // (target << 16) | register
  // UART.
  std::deque<std::pair<uint8_t, uint32_t>> uart_rx_;
  std::vector<uint8_t> uart_tx_;
  int32_t uart_tx_full_ = 0;
};

}  // namespace tvx::wox::emulator
