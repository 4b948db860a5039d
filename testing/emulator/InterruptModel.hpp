#pragma once
// Interrupt groups and semaphores of the emulated chip: 29 groups with
// write-one-to-clear status and plain enable registers, sources raised by the
// chip's blocks, an "interrupt" hook for the backends that deliver it to the
// host, and four banks of 32 semaphores whose grants show in groups 24..27.
// A source is delivered when it becomes pending and enabled: raised while
// its pending bit is still set it is not delivered again until the host
// clears that bit; enabled while pending it is delivered then.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class InterruptModel {
 public:
  // Runs under the chip's lock, on the thread whose access raised the source;
  // it may peek and poke the chip but must not wait for another thread that
  // accesses the chip.
  using InterruptHook = std::function<void(uint32_t group, uint32_t bit)>;

  explicit InterruptModel(EmulatedChip& chip);

  // Sets status bit `bit` of `group`; calls the interrupt hooks when the
  // source is enabled and was not pending.
  void raise(uint32_t group, uint32_t bit);
  bool pending(uint32_t group, uint32_t bit) const;
  bool enabled(uint32_t group, uint32_t bit) const;
  void on_interrupt(InterruptHook hook);
  // Interrupts delivered through the hooks since construction.
  uint32_t delivered() const;

  // Semaphore bank/sem currently granted to its requester.
  bool sem_held(uint32_t bank, uint32_t sem) const;

 private:
  void on_status_write(uint64_t addr, uint32_t old_value, uint32_t written);
  void on_enable_write(uint64_t addr, uint32_t old_value, uint32_t new_value);
  void deliver(uint32_t group, uint32_t bit);
  void on_sem_request(uint64_t addr, uint32_t value);
  void on_sem_release(uint64_t addr, uint32_t value);

  EmulatedChip& chip_;
  // Guarded by the chip's lock.
  std::vector<InterruptHook> hooks_;
  uint32_t delivered_ = 0;
  std::array<uint32_t, 4> held_{};     // bit per semaphore
  std::array<uint32_t, 4> waiting_{};  // requested while held
};

}  // namespace tvx::wox::emulator
