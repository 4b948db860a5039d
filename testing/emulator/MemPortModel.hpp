#pragma once
// The eleven memory ports of the emulated chip: per port a command register,
// write-data (+4), status (+8, bit 0 done) and read-data (+12) registers over
// arrays of banks of rows of 32-bit columns. Ports 0, 9 and 10 carry their
// arrays; ports 1 to 8 are not modelled (their sizes are not known, and their
// registers are left to the blocks that share them). A command outside a
// port's arrays is refused: recorded, its status never done.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class MemPortModel {
 public:
  static constexpr uint32_t PORTS = 11;
  static constexpr int32_t NEVER = -1;

  struct Command {
    uint32_t port;
    uint32_t word;
    bool refused;
  };

  explicit MemPortModel(EmulatedChip& chip);

  static uint64_t command_register(uint32_t port);
  // Knob: the status read after a command that is the first to show done (1: at once; NEVER).
  void set_done_after(int32_t reads);

  std::vector<Command> commands() const;
  uint32_t word(uint32_t port, uint32_t bank, uint32_t row, uint32_t column) const;
  void set_word(uint32_t port, uint32_t bank, uint32_t row, uint32_t column, uint32_t value);

 private:
  using Cell = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
  void on_command(uint32_t port, uint32_t word);
  uint32_t on_status(uint32_t port);

  EmulatedChip& chip_;
  std::atomic<int32_t> done_after_{1};
  // Guarded by the chip's lock (hooks run under it).
  std::array<int32_t, PORTS> status_reads_{};  // since the last command; -1: no command or refused
  std::vector<Command> commands_;
  std::map<Cell, uint32_t> cells_;
};

}  // namespace tvx::wox::emulator
