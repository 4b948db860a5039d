/*
 * Fills one chip-information record from status registers, the strap word, the clock table and the
 * life-cycle word of the boot mailbox. The firmware version is read first, since it decides which
 * voltage register holds the code and whether the power states are decoded. Once the chip id has
 * been read, nothing else ends the function early.
 */
#include "chip/ChipStatus.hpp"

#include "chip/BootMailbox.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Pcie.hpp"

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFF;
constexpr uint32_t CODE_MASK = 0x3FF;
constexpr uint32_t CLOCKS = 12;

// Bits first to last, both included, moved down to bit 0: 16 to 25 shifts by 16 and masks with (1
// << 10) - 1 = 0x3FF. The span must stay below 32 bits to keep the shift defined.
uint32_t field(uint32_t word, uint32_t first, uint32_t last) {
  return (word >> first) & ((1u << (last - first + 1)) - 1);
}

}  // namespace

int32_t sys_read_chip_status(zelio_handle dev, zel_chip_status* status) {
  const uint32_t version = zelio_reg_read(dev, CHIP_FIRMWARE_VERSION);
  const uint32_t boot = zelio_reg_read(dev, CHIP_BOOT_STATUS);
  const uint32_t host = zelio_reg_read(dev, CHIP_HOST_STATUS);

  status->valid = 1;
  const int32_t rc = sys_read_chip_id(dev, &status->chip_id);
  if (rc != SYSAPI_OK) return rc;

  const uint32_t pvt = zelio_reg_read(dev, CHIP_PVT_STATUS);
  const uint32_t temperature = field(pvt, 16, 25);
  uint32_t voltage = 0;
  // Both states stay 0 on older firmware.
  uint32_t last_state = 0;
  uint32_t current_state = 0;
  if (version > CHIP_LAST_OLD_FIRMWARE) {
    last_state = field(pvt, 12, 15);
    current_state = field(pvt, 8, 11);
    voltage = zelio_reg_read(dev, CHIP_VOLTAGE) & CODE_MASK;
  } else {
    voltage = zelio_reg_read(dev, CHIP_VOLTAGE_OLD) & CODE_MASK;
  }
  // One reading serves all three entries.
  for (uint32_t i = 0; i < 3; ++i) {
    status->temperature_code[i] = temperature;
    status->voltage_code[i] = voltage;
  }
  status->last_power_state = last_state;
  status->current_power_state = current_state;

  const uint32_t strap = zelio_reg_read(dev, CHIP_STRAP);
  status->strap_id = field(strap, 0, 4);
  status->pcie_present = field(strap, 5, 5) == 0 ? 1 : 0;
  status->usb_present = field(strap, 6, 6) == 0 ? 1 : 0;
  status->ddr_present = field(strap, 7, 7) == 0 ? 1 : 0;

  uint32_t clocks[CLOCKS] = {};
  car_get_clock_freqs(dev, clocks);
  status->sys_clock_mhz = clocks[0];
  status->nnp_clock_mhz = clocks[6];
  status->ddr_clock_mhz = clocks[11];
  status->cp_clock_mhz = clocks[2];

  status->reserved0[0] = status->reserved0[1] = ALL_ONES;
  status->reserved1[0] = status->reserved1[1] = ALL_ONES;
  status->boot_ok = boot == CHIP_BOOTED ? 1 : 0;
  status->life_cycle = bootmb_read_life_cycle(dev);
  status->grade = host & CHIP_INDUSTRIAL;
  status->firmware_version = zelio_reg_read(dev, CHIP_FIRMWARE_VERSION);
  return SYSAPI_OK;
}
