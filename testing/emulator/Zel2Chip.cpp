/*
 * Assembles the chip from its part models, seeds the identity registers and adds the rules that
 * span several parts. The processor model asks this class whether a started processor would find
 * firmware, which depends on the image in memory and on the copies the streaming engine still has
 * pending.
 */
#include "Zel2Chip.hpp"

#include <array>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace chip = map::chip;

Zel2Chip::Zel2Chip(const Zel2Identity& identity) : car_(*this), proc_(*this), interrupts_(*this), hif_(*this, interrupts_),
      mailboxes_(*this),
      mcp_boot_(*this, proc_, mailboxes_),
      tse_(*this),
      ddr_(*this),
      thermal_(*this),
      slow_(*this),
      pvt_(*this),
      memports_(*this),
      boot_mailbox_(*this) {
  // These run after the part models are constructed, so an identity value replaces whatever a
  // model stored in the same register.
  poke(chip::STRAP, identity.strap);
  poke(chip::CHIP_ID, identity.chip_id);
  poke(chip::BOOT_STATUS, identity.boot_status);
  poke(chip::FIRMWARE_VERSION, identity.firmware_version);
  poke(chip::THERMAL, identity.thermal);
  poke(chip::VOLTAGE, identity.voltage);
  poke(chip::BOOT_HANDSHAKE, identity.boot_handshake);
  poke(chip::OLD_VOLTAGE, identity.old_voltage);
  // An NNP let run while a copy into the local memories still runs runs a
  // half-written image.
  for (uint32_t id = map::proc::FIRST_NNP; id <= map::proc::LAST_NNP; ++id) {
    on_write(map::proc::PROCS[id].control, [this](uint64_t, uint32_t old_value, uint32_t new_value) {
      const uint32_t stall = 1u << map::proc::RUN_STALL_BIT;
      // Only the change of the stall bit from 1 to 0 counts; writing 0 again to a running NNP adds
      // nothing.
      if ((old_value & stall) != 0 && (new_value & stall) == 0 && tse_.copies_in_flight() > 0) ++nnp_early_starts_;
    });
  }
  proc_.set_start_check([this](uint32_t proc_id, uint64_t start) { return finds_firmware(proc_id, start); });
}

// A processor runs what its memory holds where it starts: memory nobody
// wrote reads 0, and a start elsewhere than its image runs no firmware.
bool Zel2Chip::finds_firmware(uint32_t proc_id, uint64_t start_address) const {
  namespace memory = map::memory;
  if (proc_id == map::proc::MCP0) return start_address == memory::MCP_IMAGE && holds_image(memory::MCP_IMAGE);
  if (proc_id == map::proc::VPU0) return start_address == memory::VPU_IMAGE && holds_image(memory::VPU_IMAGE);
  if (proc_id >= map::proc::FIRST_NNP && proc_id <= map::proc::LAST_NNP) {
    // Local memories lie back to back in processor order, so the third NNP's starts two sizes
    // above the first's.
    const uint64_t local = memory::NNP_LOCAL + (proc_id - map::proc::FIRST_NNP) * memory::NNP_LOCAL_SIZE;
    // A pending descriptor in any stream fails the check, even one unrelated to this NNP. Both the
    // instruction and data images must be present; the start address is not compared.
    return tse_.copies_in_flight() == 0 && holds_image(local + memory::NNP_IRAM_LOCAL) &&
           holds_image(local + memory::NNP_DRAM_LOCAL);
  }
  // Other processors have no image check and count as finding firmware.
  return true;
}

// The first words of an image; a written image of all-zero first words
// would not be one the processor could run.
bool Zel2Chip::holds_image(uint64_t addr) const {
  std::array<uint8_t, 64> head{};
  peek_memory(addr, head.data(), head.size());
  for (uint8_t byte : head) {
    if (byte != 0) return true;
  }
  return false;
}

// True only when MCP0, VPU0 and every NNP run firmware; one missing NNP is enough for false.
bool Zel2Chip::runs_models() const {
  if (!proc_.runs_firmware(map::proc::MCP0) || !proc_.runs_firmware(map::proc::VPU0)) return false;
  for (uint32_t id = map::proc::FIRST_NNP; id <= map::proc::LAST_NNP; ++id) {
    if (!proc_.runs_firmware(id)) return false;
  }
  return true;
}

uint32_t Zel2Chip::nnp_early_starts() const {
  std::lock_guard<ChipMutex> lock(mutex());
  return nnp_early_starts_;
}

void Zel2Chip::set_strap(uint32_t value) { poke(chip::STRAP, value); }

void Zel2Chip::set_chip_id(uint32_t value) { poke(chip::CHIP_ID, value); }

void Zel2Chip::set_boot_status(uint32_t value) { poke(chip::BOOT_STATUS, value); }

void Zel2Chip::set_firmware_version(uint32_t value) { poke(chip::FIRMWARE_VERSION, value); }

// Both fields go into one poke that replaces the whole word, so neither can be changed while
// keeping the other.
void Zel2Chip::set_thermal(uint32_t temperature_code, uint32_t thermal_field) {
  poke(chip::THERMAL, chip::TEMPERATURE_CODE.at(temperature_code) | chip::THERMAL_STATE.at(thermal_field));
}

void Zel2Chip::set_voltage(uint32_t voltage_code) { poke(chip::VOLTAGE, chip::VOLTAGE_CODE.at(voltage_code)); }

}  // namespace tvx::wox::emulator
