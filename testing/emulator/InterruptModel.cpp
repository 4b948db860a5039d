/*
 * Turns register writes and raised sources into interrupt hook calls. A raise sets the status bit
 * and runs the hooks when that bit was clear and its enable is set; enabling a pending source runs
 * them too. Semaphore requests and releases end in a raise as well, so a grant reaches the host as
 * an interrupt. Register handlers run under the chip's lock and raise takes it again, so the lock
 * must allow that on the same thread.
 */
#include "InterruptModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace intr = map::intr;

InterruptModel::InterruptModel(EmulatedChip& chip) : chip_(chip) {
  chip_.on_write(intr::status(0), intr::status(intr::NUM_GROUPS - 1),
                 [this](uint64_t addr, uint32_t old_value, uint32_t written) {
                   on_status_write(addr, old_value, written);
                 });
  chip_.on_write(intr::enable(0), intr::enable(intr::NUM_GROUPS - 1),
                 [this](uint64_t addr, uint32_t old_value, uint32_t new_value) {
                   on_enable_write(addr, old_value, new_value);
                 });
  chip_.on_write(intr::sem_request(0, 0), intr::sem_request(intr::NUM_SEM_BANKS - 1, intr::SEMS_PER_BANK - 1),
                 [this](uint64_t addr, uint32_t, uint32_t value) { on_sem_request(addr, value); });
  chip_.on_write(intr::sem_release(0, 0), intr::sem_release(intr::NUM_SEM_BANKS - 1, intr::SEMS_PER_BANK - 1),
                 [this](uint64_t addr, uint32_t, uint32_t value) { on_sem_release(addr, value); });
}

// The bus stored the written value; a status register keeps what was
// pending less the bits written as 1.
void InterruptModel::on_status_write(uint64_t addr, uint32_t old_value, uint32_t written) {
  // With 1011 pending, writing 0010 leaves 1001; sources whose bit is written as 0 stay pending.
  chip_.poke(addr, old_value & ~written);
}

// A source enabled while it is pending raises the group's output then.
void InterruptModel::on_enable_write(uint64_t addr, uint32_t old_value, uint32_t new_value) {
  const uint32_t group = static_cast<uint32_t>(addr - intr::GROUP_ENABLE) / 4;
  // Bits that were enabled before are left out, so they are not delivered twice. Enable going from
  // 0001 to 0111 with status 0101 delivers bit 2 only.
  const uint32_t rising = new_value & ~old_value & chip_.peek(intr::status(group));
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((rising >> bit) & 1u) deliver(group, bit);
  }
}

void InterruptModel::raise(uint32_t group, uint32_t bit) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const uint32_t mask = 1u << bit;
  const uint32_t status = chip_.peek(intr::status(group));
  // Set even for a disabled source, so that enabling it later can deliver it, and before the hooks
  // run, so that they see it pending.
  chip_.poke(intr::status(group), status | mask);
  // Still pending: the host has not taken the last one, and hears nothing new.
  if ((status & mask) != 0 || (chip_.peek(intr::enable(group)) & mask) == 0) return;
  deliver(group, bit);
}

void InterruptModel::deliver(uint32_t group, uint32_t bit) {
  ++delivered_;
  for (const auto& hook : hooks_) hook(group, bit);
}

bool InterruptModel::pending(uint32_t group, uint32_t bit) const {
  return ((chip_.peek(intr::status(group)) >> bit) & 1u) != 0;
}

bool InterruptModel::enabled(uint32_t group, uint32_t bit) const {
  return ((chip_.peek(intr::enable(group)) >> bit) & 1u) != 0;
}

void InterruptModel::on_interrupt(InterruptHook hook) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  hooks_.push_back(std::move(hook));
}

uint32_t InterruptModel::delivered() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return delivered_;
}

bool InterruptModel::sem_held(uint32_t bank, uint32_t sem) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return ((held_.at(bank) >> sem) & 1u) != 0;
}

// A request of a free semaphore grants it at once; one of a held semaphore
// is granted when it is released.
void InterruptModel::on_sem_request(uint64_t addr, uint32_t value) {
  if ((value & 1u) == 0) return;
  // Registers are 4 bytes apart, bank after bank: index 37 is semaphore 5 of bank 1, granted as
  // bit 5 of group 25.
  const uint32_t index = static_cast<uint32_t>(addr - intr::SEM_REQUEST) / 4;
  const uint32_t bank = index / intr::SEMS_PER_BANK;
  const uint32_t mask = 1u << (index % intr::SEMS_PER_BANK);
  if ((held_[bank] & mask) != 0) {
    // One bit, not a count: several requests made while it is held lead to one grant.
    waiting_[bank] |= mask;
    return;
  }
  held_[bank] |= mask;
  raise(intr::SEM_GRANT_GROUP + bank, index % intr::SEMS_PER_BANK);
}

void InterruptModel::on_sem_release(uint64_t addr, uint32_t value) {
  if ((value & 1u) == 0) return;
  const uint32_t index = static_cast<uint32_t>(addr - intr::SEM_RELEASE) / 4;
  const uint32_t bank = index / intr::SEMS_PER_BANK;
  const uint32_t sem = index % intr::SEMS_PER_BANK;
  const uint32_t mask = 1u << sem;
  held_[bank] &= ~mask;
  // The semaphore passes straight to the waiting request without becoming free in between. The
  // hooks hear of this grant only if the host has cleared the status bit of the earlier one.
  if ((waiting_[bank] & mask) != 0) {
    waiting_[bank] &= ~mask;
    held_[bank] |= mask;
    raise(intr::SEM_GRANT_GROUP + bank, sem);
  }
}

}  // namespace tvx::wox::emulator
