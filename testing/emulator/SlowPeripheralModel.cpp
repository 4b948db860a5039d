/*
 * Emulates the slow peripherals by hooking chip register accesses. A write to the window's command
 * register is decoded into a block and an offset, and the access runs at once; the status register
 * only delays when the host sees it as done. xSPI commands go through run_command, which either
 * acts on the flash immediately or parks an opcode until a later data phase fetches its bytes. The
 * flash can also be reached through its own address range, where the work mode decides what
 * appears. Register values live in one map keyed by block and offset. Delays are counted in status
 * reads, not time, so a host that stops polling makes no progress.
 */
#include "SlowPeripheralModel.hpp"

#include <algorithm>
#include <cstring>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

// The window.
constexpr uint64_t WINDOW_COMMAND = 0x10004000;
constexpr uint64_t WINDOW_WRITE_DATA = 0x10004004;
constexpr uint64_t WINDOW_STATUS = 0x10004008;
constexpr uint64_t WINDOW_READ_DATA = 0x1000400C;
constexpr uint32_t WINDOW_WRITE = 0x10000;
constexpr uint32_t BLOCK_SHIFT = 17;

// The controller's set-up, read when its reset line is released.
constexpr uint64_t WRAP_0 = 0x1000401C;
constexpr uint64_t WRAP_2 = 0x10004024;
constexpr uint64_t WRAP_3 = 0x10004028;
constexpr uint64_t WRAP_5 = 0x10004030;
constexpr uint64_t WRAP_6 = 0x10004034;
constexpr uint32_t XSPI_RESET_BIT = 60 - 32;  // in reset word 1

enum Block : uint32_t { I2C = 0, RTC = 1, UART = 2, XSPI = 5 };

// xSPI registers (offsets without bit 31, which aliases them).
constexpr uint32_t CMD_START = 0x00;
constexpr uint32_t CMD_WORD0 = 0x04;
constexpr uint32_t CMD_STATUS = 0x44;
constexpr uint32_t CTRL_STATUS = 0x100;
constexpr uint32_t IRQ_STATUS = 0x110;
constexpr uint32_t WORK_MODE = 0x230;
constexpr uint32_t XFER_SIZE = 0x240;
constexpr uint32_t XFER_INFO = 0x244;
constexpr uint32_t XFER_ADDR = 0x24C;
constexpr uint32_t XFER_HIGH = 0x250;
constexpr uint32_t AUTOCONFIG = 0x260;
constexpr uint32_t DIRECT_SETTING = 0x398;
constexpr uint32_t DIRECT_BASE = 0x39C;

constexpr uint32_t CMD_DONE = 1u << 15;
constexpr uint32_t CMD_ERROR = 1u << 14;
constexpr uint32_t CTRL_DIRECT_DONE = 1u << 3;
constexpr uint32_t CTRL_BUSY = 1u << 7;
constexpr uint32_t CTRL_INITIALISED = 1u << 16;
constexpr uint32_t IRQ_TRANSFER_REQUEST = 1u << 21;
constexpr uint32_t IRQ_DIRECT_READ = 1u << 24;
constexpr uint32_t IRQ_DIRECT_WRITE = 1u << 25;

constexpr uint32_t TYPE_DATA_PHASE = 0x7F;

// Flash opcodes.
constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_ERASE_4K = 0x20;
constexpr uint8_t OP_ERASE_32K = 0x52;
constexpr uint8_t OP_ERASE_64K = 0xD8;
constexpr uint8_t OP_ERASE_CHIP = 0xC7;
constexpr uint8_t OP_WRITE_STATUS = 0x01;
constexpr uint8_t OP_WRITE_STATUS2 = 0x31;
constexpr uint8_t OP_PROGRAM = 0x02;
constexpr uint8_t OP_READ = 0x03;

// The block sits in the upper half, so equal offsets in different blocks never collide and
// on_reset_word can pick out one block's registers with a shift by 32.
constexpr uint64_t key(uint32_t block, uint32_t offset) { return (uint64_t{block} << 32) | offset; }

// Tells whether a condition still holds and uses up one read of it. Starting from 2 it gives true,
// true, then false; FOREVER is left untouched and stays true. Call it exactly once per emulated
// status read, since each call changes the counter.
bool countdown(int32_t& left) {
  if (left == SlowPeripheralModel::FOREVER) return true;
  if (left > 0) {
    --left;
    return true;
  }
  return false;
}

}  // namespace

// The hooks capture this, so the model must stay at one address while the chip can call them. A
// controller whose reset bit is already clear at construction counts as initialised without the
// set-up check that on_reset_word makes.
SlowPeripheralModel::SlowPeripheralModel(EmulatedChip& chip)
    : chip_(chip), jedec_{0xEF, 0x40, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0} {
  chip_.on_write(WINDOW_COMMAND, [this](uint64_t, uint32_t, uint32_t value) { on_window_command(value); });
  chip_.on_read(WINDOW_STATUS, [this](uint64_t, uint32_t value) { return on_window_status(value); });
  chip_.on_write(map::car::RESET[1], [this](uint64_t, uint32_t old_value, uint32_t new_value) {
    on_reset_word(old_value, new_value);
  });
  chip_.on_read(FLASH_BASE, FLASH_BASE + FLASH_SIZE - 1, [this](uint64_t addr, uint32_t) { return on_flash_read(addr); });
  chip_.on_write(FLASH_BASE, FLASH_BASE + FLASH_SIZE - 1,
                 [this](uint64_t addr, uint32_t, uint32_t value) { on_flash_write(addr, value); });
  // Power-on: the controller held in reset (with the reset word), the window idle.
  initialised_ = ((chip_.peek(map::car::RESET[1]) >> XSPI_RESET_BIT) & 1u) == 0;
}

// Window.

void SlowPeripheralModel::on_window_command(uint32_t command) {
  // Counts down to the chosen access: with 2, the next access passes and the one after stalls.
  // Reaching 0 disarms the stall, so a later command works again and replaces the FOREVER left in
  // window_pending_.
  if (stall_at_ > 0 && --stall_at_ == 0) {
    window_pending_ = FOREVER;
    return;
  }
  const uint32_t block = (command >> BLOCK_SHIFT) & 0x1F;
  const uint32_t offset = command & 0x8000FFFFu;
  if ((command & WINDOW_WRITE) != 0) {
    block_write(block, offset, chip_.peek(WINDOW_WRITE_DATA));
  } else {
    // The result is in place before the status reads done; the delay set below affects only the
    // status.
    chip_.poke(WINDOW_READ_DATA, block_read(block, offset));
  }
  window_pending_ = window_delay_.load();
}

uint32_t SlowPeripheralModel::on_window_status(uint32_t) { return countdown(window_pending_) ? 0 : 1; }

uint32_t SlowPeripheralModel::block_read(uint32_t block, uint32_t offset) {
  switch (block) {
    case XSPI: return xspi_read(offset & 0xFFFF);
    case I2C: return i2c_read(offset & 0xFFFF);
    case UART: return uart_read(offset & 0xFFFF);
    case RTC:
      // The status is computed, so a value written to this offset is stored but does not show
      // here. Other clock registers fall through to plain storage.
      if ((offset & 0xFFFF) == 44) return rtc_invalid_ ? 0 : 3;
      [[fallthrough]];
    default: {
      const auto it = regs_.find(key(block, offset & 0xFFFF));
      return it == regs_.end() ? 0 : it->second;
    }
  }
}

void SlowPeripheralModel::block_write(uint32_t block, uint32_t offset, uint32_t value) {
  switch (block) {
    case XSPI: xspi_write(offset & 0xFFFF, value); return;
    case I2C: i2c_write(offset & 0xFFFF, value); return;
    case UART: uart_write(offset & 0xFFFF, value); return;
    default: regs_[key(block, offset & 0xFFFF)] = value;
  }
}

// xSPI controller.

uint32_t SlowPeripheralModel::xspi_read(uint32_t offset) {
  // Indexing creates a missing register as 0, which is also its value after a reset.
  uint32_t value = regs_[key(XSPI, offset)];
  if (offset == CTRL_STATUS) {
    // Both bits come from model state, so whatever was stored in them is dropped first. Each read
    // of this register uses up one busy read.
    value &= ~(CTRL_BUSY | CTRL_INITIALISED);
    if (initialised_) value |= CTRL_INITIALISED;
    if (countdown(controller_busy_)) value |= CTRL_BUSY;
  }
  return value;
}

void SlowPeripheralModel::xspi_write(uint32_t offset, uint32_t value) {
  // The reference stays valid while run_command adds other registers, because std::map insertions
  // do not move existing elements.
  auto& reg = regs_[key(XSPI, offset)];
  switch (offset) {
    case CMD_START: run_command(); return;
    // Writing 1 clears a bit: 0x01200000 stored and 0x00200000 written leaves 0x01000000.
    case IRQ_STATUS: reg &= ~value; return;
    case AUTOCONFIG:
      reg = value;
      // Bit 2 appears on both outcomes and bit 3 is added on failure. An uninitialised controller
      // sets neither, so a host waiting for the result sees no end.
      if ((value & 1u) != 0 && initialised_) reg |= autoconfig_fails_ ? 0xCu : 0x4u;
      return;
    default:
      reg = value;
      // Four consecutive words are also kept as the command: offset 0x0C, for instance, is (0x0C -
      // 0x04) / 4 = word 2. run_command reads this copy, not regs_.
      if (offset >= CMD_WORD0 && offset < CMD_WORD0 + 16) command_[(offset - CMD_WORD0) / 4] = value;
  }
}

// Runs the command words gathered by xspi_write. A read takes two starts: type 1 only parks its
// opcode, and a following start of type 0x7F collects the bytes in data_phase. Other types act on
// the flash at once. The status is cleared first so that a done bit from the previous command
// cannot be mistaken for this one's.
void SlowPeripheralModel::run_command() {
  auto& status = regs_[key(XSPI, CMD_STATUS)];
  status = 0;
  if (!initialised_) return;  // a controller in reset starts nothing: the done bit never comes
  const uint32_t* w = command_;
  const uint32_t type = w[0] & 0x7F;
  if (type == TYPE_DATA_PHASE) {
    data_phase(w);
    return;
  }
  const uint8_t opcode = static_cast<uint8_t>((w[2] >> 16) & 0xFF);
  const uint32_t address_bytes = (w[2] >> 28) & 0xF;
  uint32_t address = 0;
  // The address is spread over two words with its lowest byte first. With three address bytes,
  // w[0] = 0x56000000 and w[1] = 0x1234 give 0x56, then 0x34 << 8, then 0x12 << 16, which is
  // 0x123456. Bytes beyond the stated count stay 0.
  if (address_bytes >= 1) address |= (w[0] >> 24) & 0xFF;
  if (address_bytes >= 2) address |= (w[1] & 0xFF) << 8;
  if (address_bytes >= 3) address |= ((w[1] >> 8) & 0xFF) << 16;
  // Logged before the failure check, so a command that is made to fail still appears in
  // flash_commands().
  commands_.push_back({opcode, address, address_bytes});
  if (std::find(failing_opcodes_.begin(), failing_opcodes_.end(), opcode) != failing_opcodes_.end()) {
    status = CMD_DONE | CMD_ERROR;
    // Without a parked opcode, a data phase that follows the failed command yields zeros instead
    // of an earlier command's data.
    pending_opcode_ = 0;
    return;
  }
  pending_opcode_ = type == 1 ? opcode : 0;
  if (type != 1) flash_command(opcode, address, address_bytes, w);
  status = CMD_DONE;
}

// Builds the flash status with busy in bit 0 and write-enabled in bit 1. This is the only place
// where busy_left_ counts down, so an erase or program finishes only as the host polls the status.
uint32_t SlowPeripheralModel::flash_status_byte() {
  uint32_t s = wel_ ? 2u : 0u;
  if (countdown(busy_left_)) s |= 1u;
  return s;
}

void SlowPeripheralModel::flash_command(uint8_t opcode, uint32_t address, uint32_t, const uint32_t* w) {
  // Compared with 0, not tested as positive, because FOREVER is -1 and must count as busy.
  const bool busy = busy_left_ != 0;
  switch (opcode) {
    case OP_WRITE_ENABLE:
      if (!busy) wel_ = true;
      return;
    case OP_ERASE_4K:
    case OP_ERASE_32K:
    case OP_ERASE_64K:
    case OP_ERASE_CHIP: {
      // A flash that is busy or not write-enabled ignores an erase.
      if (busy || !wel_) return;
      // The latch is used up by each accepted erase or program, so the host must send a write
      // enable before every one.
      wel_ = false;
      const uint32_t size = opcode == OP_ERASE_4K ? 0x1000 : opcode == OP_ERASE_32K ? 0x8000 : 0x10000;
      if (opcode == OP_ERASE_CHIP) {
        flash_.clear();
      } else {
        // The address is rounded down to the block that holds it: a 4 KiB erase at 0x12345 clears
        // 0x12000 to 0x12FFF.
        erase(address & ~(size - 1), size);
      }
      ++erases_;
      busy_left_ = flash_busy_reads_.load();
      return;
    }
    case OP_WRITE_STATUS:
    case OP_WRITE_STATUS2:
      // The written status value is not kept; the command's effect here is to use up the latch.
      if (!busy) wel_ = false;
      return;
    case OP_PROGRAM: {
      if (busy || !wel_) return;
      wel_ = false;
      const uint32_t count = (w[2] >> 24) & 0xF;
      const uint8_t bytes[2] = {static_cast<uint8_t>((w[0] >> 8) & 0xFF), static_cast<uint8_t>((w[0] >> 16) & 0xFF)};
      // The command words carry two data bytes at most, so a larger count is cut to 2.
      for (uint32_t i = 0; i < count && i < 2; ++i) {
        const uint32_t off = address + i;
        uint32_t word = flash_word(off & ~3u);
        const uint32_t shift = 8 * (off & 3u);
        // The mask keeps the other three bytes as they are and ANDs the new one in. At offset 5
        // the shift is 8, so only bits 8 to 15 of the word at offset 4 can change.
        word &= ~(uint32_t{0xFF} << shift) | (uint32_t{bytes[i]} << shift);
        program_word(off & ~3u, word);
      }
      busy_left_ = flash_busy_reads_.load();
      return;
    }
    default: return;
  }
}

// Delivers the bytes of the parked opcode, either packed into the command status or left in
// transfer_ for reading through the flash range. An opcode without a case here gives zeros. The
// opcode is dropped afterwards, so one read command serves one data phase.
void SlowPeripheralModel::data_phase(const uint32_t* w) {
  auto& status = regs_[key(XSPI, CMD_STATUS)];
  const uint32_t count = (w[1] >> 16) & 0xFF;
  const bool into_status = ((w[0] >> 24) & 1u) != 0;
  std::vector<uint8_t> data(count, 0);
  switch (pending_opcode_) {
    case OP_READ_STATUS:
      if (count > 0) data[0] = static_cast<uint8_t>(flash_status_byte());
      break;
    case OP_READ_ID:
      for (uint32_t i = 0; i < count && i < jedec_.size(); ++i) data[i] = jedec_[i];
      break;
    case OP_READ:
      for (uint32_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(flash_word(i & ~3u) >> (8 * (i & 3u)));
      break;
    default: break;
  }
  pending_opcode_ = 0;
  if (into_status) {
    uint32_t value = 0;
    // Only two bytes fit above the done bit. A flash status of 0x03 comes back as 0x00038000: the
    // value in bits 16 to 23 and done in bit 15.
    for (uint32_t i = 0; i < count && i < 2; ++i) value |= uint32_t{data[i]} << (8 * i);
    status = CMD_DONE | (value << 16);
    return;
  }
  transfer_ = data;
  // Padded to whole words, 5 bytes becoming 8, so that on_flash_read can copy the last partial
  // word. The size register below still reports the unpadded count.
  transfer_.resize((transfer_.size() + 3) & ~size_t{3}, 0);
  regs_[key(XSPI, XFER_SIZE)] = count;
  regs_[key(XSPI, XFER_INFO)] = 1;
  regs_[key(XSPI, XFER_ADDR)] = 0;
  regs_[key(XSPI, XFER_HIGH)] = 0;
  regs_[key(XSPI, IRQ_STATUS)] |= IRQ_TRANSFER_REQUEST;
  status = CMD_DONE;
}

// Flash.

void SlowPeripheralModel::erase(uint32_t offset, uint32_t size) {
  for (uint32_t page = offset / PAGE; page < (offset + size) / PAGE; ++page) flash_.erase(page);
}

// Reads one word with the stuck bits laid over it. The offset must be a multiple of 4, since
// stuck_ is keyed that way and the copy must not run past its page. A mask of 0x0F with value 0x05
// turns an erased word into 0xFFFFFFF5.
uint32_t SlowPeripheralModel::flash_word(uint32_t offset) const {
  uint32_t word = 0xFFFFFFFF;
  const auto it = flash_.find(offset / PAGE);
  if (it != flash_.end()) std::memcpy(&word, it->second->data() + offset % PAGE, 4);
  const auto s = stuck_.find(offset);
  if (s != stuck_.end()) word = (word & ~s->second.first) | (s->second.second & s->second.first);
  return word;
}

void SlowPeripheralModel::program_word(uint32_t offset, uint32_t value) {
  // A page comes into being on its first write and must start as all ones, or the AND below would
  // leave zeros.
  auto& page = flash_[offset / PAGE];
  if (!page) page = std::make_unique<Page>(PAGE, 0xFF);
  uint32_t word;
  std::memcpy(&word, page->data() + offset % PAGE, 4);
  word &= value;  // programming only clears bits
  std::memcpy(page->data() + offset % PAGE, &word, 4);
}

// Bit 5 of the work mode selects command mode; a missing register means direct mode, which is
// therefore the state after a reset. The flash hooks call this while the chip's lock is held, so
// ChipMutex must allow the same thread to lock it again.
bool SlowPeripheralModel::direct_mode() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto it = regs_.find(key(XSPI, WORK_MODE));
  return it == regs_.end() || ((it->second >> 5) & 1u) == 0;
}

uint32_t SlowPeripheralModel::on_flash_read(uint64_t addr) {
  const uint32_t offset = static_cast<uint32_t>(addr - FLASH_BASE) & ~3u;
  if (!direct_mode()) {
    // Command mode: the window shows the data a transfer left.
    const uint32_t at = offset - regs_[key(XSPI, XFER_ADDR)];
    uint32_t word = 0;
    // A word past the end of the transfer reads 0.
    if (at + 4 <= transfer_.size()) std::memcpy(&word, transfer_.data() + at, 4);
    return word;
  }
  if (!initialised_ || regs_[key(XSPI, DIRECT_BASE)] != FLASH_BASE) return 0;  // window not mapped
  regs_[key(XSPI, IRQ_STATUS)] |= IRQ_DIRECT_READ;
  return flash_word(offset);
}

// Direct writes are dropped silently unless the range is mapped. Unlike the program command, they
// neither need the write-enable latch nor make the flash busy.
void SlowPeripheralModel::on_flash_write(uint64_t addr, uint32_t value) {
  if (!direct_mode() || !initialised_ || regs_[key(XSPI, DIRECT_BASE)] != FLASH_BASE) return;
  if (busy_left_ != 0) return;  // a flash still erasing takes no data
  program_word(static_cast<uint32_t>(addr - FLASH_BASE) & ~3u, value);
  regs_[key(XSPI, CTRL_STATUS)] |= CTRL_DIRECT_DONE;
  regs_[key(XSPI, IRQ_STATUS)] |= IRQ_DIRECT_WRITE;
}

// Holding reset only marks the controller as down; the work happens on the change from held to
// released. So the set-up registers must be written before the release, and a later write to them
// has no effect until the next reset. Flash contents, the write-enable latch and the flash's busy
// count survive.
void SlowPeripheralModel::on_reset_word(uint32_t old_value, uint32_t new_value) {
  const bool was_held = ((old_value >> XSPI_RESET_BIT) & 1u) != 0;
  const bool held = ((new_value >> XSPI_RESET_BIT) & 1u) != 0;
  if (held) {
    initialised_ = false;
    return;
  }
  if (!was_held) return;
  // Out of reset: the controller comes up only with the set-up it expects.
  const bool setup_ok = chip_.peek(WRAP_0) == 0x02000000 && chip_.peek(WRAP_2) == 0x80000101 &&
                        (chip_.peek(WRAP_3) & 0xFFFF) == 0x0404 && chip_.peek(WRAP_5) == 0x13 &&
                        chip_.peek(WRAP_6) == 0xF3F;
  for (auto it = regs_.begin(); it != regs_.end();) {
    // erase returns the next iterator, so the walk never touches a removed element.
    it = (it->first >> 32) == XSPI ? regs_.erase(it) : std::next(it);
  }
  transfer_.clear();
  pending_opcode_ = 0;
  initialised_ = setup_ok;
}

// I2C: a target with 16-bit register addresses behind the controller.

uint32_t SlowPeripheralModel::i2c_read(uint32_t offset) {
  if (offset == 12 && !i2c_.empty() && i2c_.back().read && i2c_.back().sent.size() >= 2) {
    const auto& t = i2c_.back();
    const uint32_t reg = (uint32_t{t.sent[0]} << 8) | t.sent[1];
    return i2c_target_byte(t.target, reg);
  }
  return regs_[key(I2C, offset)];
}

void SlowPeripheralModel::i2c_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0:
      // A transaction with nothing sent and no read mark is reused, so writing 0x2C0E twice does
      // not log an empty one.
      if (value == 0x2C0E && (i2c_.empty() || !i2c_.back().sent.empty() || i2c_.back().read)) i2c_.push_back({});
      if (value == 0x2C0F && !i2c_.empty()) i2c_.back().read = true;
      break;
    case 8:
      if (!i2c_.empty()) {
        auto& t = i2c_.back();
        t.target = value & 0xFF;
        // The store to the target happens here, so the address and data bytes must be sent before
        // the target is written. Target 0x50 with 0x12, 0x34, 0xAB sent puts 0xAB at key 0x501234;
        // bytes after the third are logged but not stored.
        if (!t.read && t.sent.size() >= 3) {
          i2c_memory_[(uint64_t{t.target} << 16) | (uint32_t{t.sent[0]} << 8) | t.sent[1]] = t.sent[2];
        }
      }
      break;
    case 12:
      if (!i2c_.empty()) i2c_.back().sent.push_back(static_cast<uint8_t>(value));
      break;
    case 16: regs_[key(I2C, 16)] &= ~value; return;  // write 1 to clear
    // Clears bits in the register at offset 32, then also records the written value at offset 36.
    case 36: regs_[key(I2C, 32)] &= ~value; break;
    default: break;
  }
  regs_[key(I2C, offset)] = value;
}

// UART.

uint32_t SlowPeripheralModel::uart_read(uint32_t offset) {
  switch (offset) {
    case 44: {
      uint32_t s = 1u << 2;
      if (uart_rx_.empty()) s |= 1u << 1;
      if (countdown(uart_tx_full_)) s |= 1u << 14;
      return s;
    }
    // Reading the data register removes the byte together with its status, so the status at offset
    // 72 must be read first.
    case 48: {
      if (uart_rx_.empty()) return 0;
      const uint8_t b = uart_rx_.front().first;
      uart_rx_.pop_front();
      return b;
    }
    case 72: return uart_rx_.empty() ? 0 : uart_rx_.front().second;
    default: return regs_[key(UART, offset)];
  }
}

void SlowPeripheralModel::uart_write(uint32_t offset, uint32_t value) {
  if (offset == 48) {
    // Sent bytes go to the log alone: block_reg() does not show them, and they are accepted even
    // while the status reports full.
    uart_tx_.push_back(static_cast<uint8_t>(value));
    return;
  }
  regs_[key(UART, offset)] = value;
}

// Knobs and test side.

void SlowPeripheralModel::set_controller_busy_reads(int32_t reads) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  controller_busy_ = reads;
}

void SlowPeripheralModel::stall_window_access(uint32_t nth) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  stall_at_ = nth;
}

void SlowPeripheralModel::set_uart_tx_full_reads(int32_t reads) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  uart_tx_full_ = reads;
}

void SlowPeripheralModel::fail_opcode(uint8_t opcode) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // Opcodes are only added, so a failure lasts for the model's lifetime.
  failing_opcodes_.push_back(opcode);
}

void SlowPeripheralModel::set_jedec(std::vector<uint8_t> bytes) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // Shorter lists are padded with zeros and longer ones cut to 12 bytes.
  bytes.resize(12, 0);
  jedec_ = std::move(bytes);
}

void SlowPeripheralModel::stick_bits(uint32_t offset, uint32_t mask, uint32_t value) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // Keyed by the word's offset, so a second call for the same word replaces the first mask instead
  // of adding to it.
  stuck_[offset & ~3u] = {mask, value};
}

void SlowPeripheralModel::uart_receive(const std::vector<uint8_t>& bytes, uint32_t byte_status) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  for (uint8_t b : bytes) uart_rx_.emplace_back(b, byte_status);
}

std::vector<FlashCommand> SlowPeripheralModel::flash_commands() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return commands_;
}

void SlowPeripheralModel::clear_flash_commands() {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  commands_.clear();
}

std::vector<uint8_t> SlowPeripheralModel::uart_sent() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return uart_tx_;
}

std::vector<I2cTransaction> SlowPeripheralModel::i2c_transactions() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return i2c_;
}

uint8_t SlowPeripheralModel::i2c_target_byte(uint32_t target, uint32_t reg) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto it = i2c_memory_.find((uint64_t{target} << 16) | (reg & 0xFFFF));
  return it == i2c_memory_.end() ? 0 : it->second;
}

void SlowPeripheralModel::set_i2c_target_byte(uint32_t target, uint32_t reg, uint8_t value) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  i2c_memory_[(uint64_t{target} << 16) | (reg & 0xFFFF)] = value;
}

// Gives the stored value without side effects: computed bits such as busy are absent and no
// countdown moves.
uint32_t SlowPeripheralModel::block_reg(uint32_t block, uint32_t offset) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto it = regs_.find(key(block, offset & 0xFFFF));
  return it == regs_.end() ? 0 : it->second;
}

// Stores directly, so nothing is triggered: no command starts, and xSPI command words set this way
// do not reach command_.
void SlowPeripheralModel::set_block_reg(uint32_t block, uint32_t offset, uint32_t value) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  regs_[key(block, offset & 0xFFFF)] = value;
}

void SlowPeripheralModel::peek_flash(uint32_t offset, uint8_t* out, uint64_t size) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  for (uint64_t i = 0; i < size; ++i) {
    const uint32_t at = offset + static_cast<uint32_t>(i);
    // Goes through flash_word, so stuck bits show here as they do to the host.
    out[i] = static_cast<uint8_t>(flash_word(at & ~3u) >> (8 * (at & 3u)));
  }
}

// Replaces bytes outright and can turn 0 bits back into 1, which program_word cannot. Stuck bits
// still win when the word is read.
void SlowPeripheralModel::poke_flash(uint32_t offset, const uint8_t* data, uint64_t size) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  for (uint64_t i = 0; i < size; ++i) {
    const uint32_t at = offset + static_cast<uint32_t>(i);
    auto& page = flash_[at / PAGE];
    if (!page) page = std::make_unique<Page>(PAGE, 0xFF);
    (*page)[at % PAGE] = data[i];
  }
}

// Not counted in erases(), and it leaves the latch, the busy count and the stuck bits alone.
void SlowPeripheralModel::erase_all() {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  flash_.clear();
}

std::vector<std::pair<uint32_t, uint32_t>> SlowPeripheralModel::written_words() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // The map is ordered, so offsets come out ascending. Stuck bits on a page that was never written
  // are not reported.
  for (const auto& [page, bytes] : flash_) {
    for (uint32_t at = 0; at < PAGE; at += 4) {
      const uint32_t word = flash_word(page * PAGE + at);
      if (word != 0xFFFFFFFF) out.emplace_back(page * PAGE + at, word);
    }
  }
  return out;
}

uint32_t SlowPeripheralModel::erases() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return erases_;
}

bool SlowPeripheralModel::controller_initialised() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return initialised_;
}

bool SlowPeripheralModel::write_enabled() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return wel_;
}

}  // namespace tvx::wox::emulator
