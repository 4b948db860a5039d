#pragma once
// Processor control of the emulated chip: a run state per processor, derived
// from its reset, clock-enable and domain bits and its run-stall bit, and a
// hook that fires when a processor starts running (for firmware responders).
// The MCPs, NNPs and VPUs take the order their registers require: the
// start-load bit latches the start-address registers as they are when it is
// written, the processor takes the latched address when its resets are
// released, and a release before its domain and clocks are up, or of its
// second reset bit before its first, leaves it unable to run until it is
// held in reset again. A processor runs firmware only when its start found
// what the start check asks of it (where its image begins, the image in its
// memory); held or stalled again, it runs none until it is started again.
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
  // Runs under the chip's lock when a running processor is held or stalled.
  using StoppedHook = std::function<void(uint32_t proc_id)>;
  // Whether a processor starting at `start_address` finds its firmware;
  // asked under the chip's lock as it starts, before the started hooks run.
  using StartCheck = std::function<bool(uint32_t proc_id, uint64_t start_address)>;

  explicit ProcModel(EmulatedChip& chip);

  RunState state(uint32_t proc_id) const;
  // The address the processor took at its last release (0 for the rwcp).
  uint64_t start_address(uint32_t proc_id) const;
  // Releases out of order since construction.
  uint32_t wedged_releases(uint32_t proc_id) const;
  void on_started(StartedHook hook);
  void on_stopped(StoppedHook hook);
  // Without a check every start finds its firmware.
  void set_start_check(StartCheck check);
  // Running since a start that found its firmware.
  bool runs_firmware(uint32_t proc_id) const;
  // Starts seen per processor since construction.
  uint32_t starts(uint32_t proc_id) const;

 private:
  struct Control {
    uint64_t latched = 0;  // what the start-load bit took
    uint64_t taken = 0;    // what the processor took at its release
    bool wedged = false;
    uint32_t wedged_releases = 0;
  };

  RunState compute(uint32_t proc_id) const;
  void update();
  void on_reset_write(uint32_t word, uint32_t old_value, uint32_t new_value);
  void on_control_write(uint32_t proc_id, uint32_t new_value);
  uint64_t start_registers(uint32_t proc_id) const;

  EmulatedChip& chip_;
  // Guarded by the chip's lock.
  std::array<RunState, 13> states_{};
  std::array<uint32_t, 13> starts_{};
  std::array<Control, 13> controls_{};
  std::array<bool, 13> runs_firmware_{};
  std::vector<StartedHook> hooks_;
  std::vector<StoppedHook> stopped_hooks_;
  StartCheck start_check_;
};

}  // namespace tvx::wox::emulator
