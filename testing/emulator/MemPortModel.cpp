/*
 * Emulates indirect memory access through command, data and status registers. A write to a port's
 * command register is decoded and carried out at once on a sparse map of cells, while the status
 * register shows completion after a set number of reads. Hooks and accessors share this state
 * under the chip's lock.
 */
#include "MemPortModel.hpp"

#include <mutex>

namespace tvx::wox::emulator {

namespace {

struct Array {
  uint32_t rows;
  uint32_t width;  // bits
};

struct Port {
  uint64_t command;
  uint32_t banks;
  std::vector<Array> arrays;  // empty: the port's sizes are not modelled
};

const std::array<Port, MemPortModel::PORTS>& ports() {
  static const std::array<Port, MemPortModel::PORTS> table = {{
      {0x10027074, 3, {{1088, 72}, {1056, 137}, {512, 137}}},
      {0x10037034, 39, {}},
      {0x10034010, 32, {}},
      {0x10035018, 28, {}},
      {0x100180A0, 53, {}},
      {0x100213D0, 30, {}},
      {0x1003169C, 51, {}},
      {0x10032848, 32, {}},
      {0x10004058, 11, {}},
      {0x10039010, 1, {{512, 32}}},
      {0x10003A38, 8, {{128, 2}, {128, 11}, {128, 3}, {128, 12}, {2048, 32}, {2048, 32}, {2048, 32}, {2048, 32}}},
  }};
  return table;
}

constexpr uint32_t DONE = 1u << 0;
constexpr uint32_t WRITE = 1u << 30;

}  // namespace

uint64_t MemPortModel::command_register(uint32_t port) { return ports().at(port).command; }

MemPortModel::MemPortModel(EmulatedChip& chip) : chip_(chip) {
  // Until a first valid command, status reads give 0.
  status_reads_.fill(-1);
  for (uint32_t p = 0; p < PORTS; ++p) {
    // Ports without arrays share their registers with other blocks (port 7's
    // with the streaming engine's indirect access): left to those.
    if (ports()[p].arrays.empty()) continue;
    const uint64_t command = ports()[p].command;
    chip_.on_write(command, [this, p](uint64_t, uint32_t, uint32_t word) { on_command(p, word); });
    chip_.on_read(command + 8, [this, p](uint64_t, uint32_t) { return on_status(p); });
  }
}

void MemPortModel::set_done_after(int32_t reads) { done_after_ = reads; }

std::vector<MemPortModel::Command> MemPortModel::commands() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return commands_;
}

// A cell never written reads as 0. Neither this nor set_word checks the port's sizes or records a
// command.
uint32_t MemPortModel::word(uint32_t port, uint32_t bank, uint32_t row, uint32_t column) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto it = cells_.find({port, bank, row, column});
  return it == cells_.end() ? 0 : it->second;
}

void MemPortModel::set_word(uint32_t port, uint32_t bank, uint32_t row, uint32_t column, uint32_t value) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  cells_[{port, bank, row, column}] = value;
}

// Splits the word into column, row, bank and the write bit. 0x40040062 writes bank 1, row 3,
// column 2.
void MemPortModel::on_command(uint32_t port, uint32_t word) {
  const Port& p = ports()[port];
  const uint32_t column = word & 0x1F;
  const uint32_t row = (word >> 5) & 0x1FFF;
  const uint32_t bank = (word >> 18) & 0x1FF;
  // The width is rounded up to whole 32-bit columns, so 137 bits allow columns 0 to 4. The bank
  // test must come first, as it guards the indexing of arrays.
  const bool valid = bank < p.arrays.size() && row < p.arrays[bank].rows &&
                     column < (p.arrays[bank].width + 31) / 32;
  commands_.push_back({port, word, !valid});
  if (!valid) {
    status_reads_[port] = -1;
    chip_.poke(p.command + 8, 0);
    return;
  }
  const Cell cell{port, bank, row, column};
  if ((word & WRITE) != 0) {
    // The data register is sampled now, so the host must fill it before writing the command.
    cells_[cell] = chip_.peek(p.command + 4);
  } else {
    const auto it = cells_.find(cell);
    chip_.poke(p.command + 12, it == cells_.end() ? 0 : it->second);
  }
  // Restarts the count, so a new command hides the done bit of the previous one.
  status_reads_[port] = 0;
}

uint32_t MemPortModel::on_status(uint32_t port) {
  int32_t& reads = status_reads_[port];
  if (reads < 0) return 0;
  ++reads;
  const int32_t after = done_after_;
  // With done_after_ at 3, two reads give 0, and the third and later ones give DONE. NEVER needs
  // its own test because any count is above -1.
  return after != NEVER && reads >= after ? DONE : 0;
}

}  // namespace tvx::wox::emulator
