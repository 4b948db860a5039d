#include "Zel2Chip.hpp"

#include "sysapi/ChipRegisters.hpp"

namespace tvx::wox::emulator {

namespace chip = zeldevice::sysapi::chip;

Zel2Chip::Zel2Chip(const Zel2Identity& identity) : car_(*this), proc_(*this), interrupts_(*this), hif_(*this, interrupts_),
      mailboxes_(*this),
      mcp_boot_(proc_, mailboxes_),
      tse_(*this),
      ddr_(*this),
      thermal_(*this) {
  poke(chip::STRAP, identity.strap);
  poke(chip::CHIP_ID, identity.chip_id);
  poke(chip::BOOT_STATUS, identity.boot_status);
  poke(chip::FIRMWARE_VERSION, identity.firmware_version);
  poke(chip::THERMAL, identity.thermal);
  poke(chip::VOLTAGE, identity.voltage);
}

void Zel2Chip::set_strap(uint32_t value) { poke(chip::STRAP, value); }

void Zel2Chip::set_boot_status(uint32_t value) { poke(chip::BOOT_STATUS, value); }

void Zel2Chip::set_firmware_version(uint32_t value) { poke(chip::FIRMWARE_VERSION, value); }

void Zel2Chip::set_thermal(uint32_t temperature_code, uint32_t thermal_field) {
  poke(chip::THERMAL, chip::TEMPERATURE_CODE.prep(temperature_code) | chip::THERMAL_STATE.prep(thermal_field));
}

void Zel2Chip::set_voltage(uint32_t voltage_code) { poke(chip::VOLTAGE, chip::VOLTAGE_CODE.prep(voltage_code)); }

}  // namespace tvx::wox::emulator
