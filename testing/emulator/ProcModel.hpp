#pragma once
// Processor control of the emulated chip: a run state per processor, derived
// from its reset, clock-enable and domain bits and its run-stall bit, and a
// hook that fires when a processor starts running (for firmware responders).
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

enum class RunState { held, stalled, running };

class ProcModel {
 public:
  // Runs under the chip's lock, on the thread whose write started the
  // processor; it may peek and poke the chip.
  using StartedHook = std::function<void(uint32_t proc_id, uint64_t start_address)>;

  explicit ProcModel(EmulatedChip& chip);

  RunState state(uint32_t proc_id) const;
  // The start address the processor's registers hold (0 for the rwcp).
  uint64_t start_address(uint32_t proc_id) const;
  void on_started(StartedHook hook);
  // Starts seen per processor since construction.
  uint32_t starts(uint32_t proc_id) const;

 private:
  RunState compute(uint32_t proc_id) const;
  void update();

  EmulatedChip& chip_;
  // Guarded by the chip's lock.
  std::array<RunState, 13> states_{};
  std::array<uint32_t, 13> starts_{};
  std::vector<StartedHook> hooks_;
};

}  // namespace tvx::wox::emulator
