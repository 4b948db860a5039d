#pragma once
// What the boot firmware and the chip show of a Zel-2 device's identity and
// state, gathered into one record of 26 words for the chip-information report.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

struct zel_chip_status {
  uint32_t valid;                   // 1
  uint32_t chip_id;                 // 0x1000A000
  uint32_t reserved0[2];            // all ones
  uint32_t strap_id;                // bits 0-4 of 0x10006070
  uint32_t pcie_present;            // bit 5 of 0x10006070 clear
  uint32_t usb_present;             // bit 6 clear
  uint32_t ddr_present;             // bit 7 clear
  uint32_t sys_clock_mhz;           // clock table entry 0
  uint32_t nnp_clock_mhz;           // entry 6
  uint32_t ddr_clock_mhz;           // entry 11
  uint32_t cp_clock_mhz;            // entry 2
  uint32_t reserved1[2];            // all ones
  uint32_t temperature_code[3];     // bits 16-25 of 0x1000608C
  uint32_t voltage_code[3];         // 0x1000A028, or 0x1002E29C on older firmware
  uint32_t last_power_state;        // bits 12-15 of 0x1000608C (newer firmware)
  uint32_t current_power_state;     // bits 8-11
  uint32_t boot_ok;                 // 0x10006084 reads 0xFAB0
  uint32_t life_cycle;              // 0x1002C540
  uint32_t grade;                   // 0x10006088 & 0x40
  uint32_t firmware_version;        // 0x10006090: major 16-31, minor 8-15, patch 0-7
};
static_assert(sizeof(zel_chip_status) == 26 * sizeof(uint32_t));

inline constexpr uint32_t CHIP_STRAP = 0x10006070;
inline constexpr uint32_t CHIP_BOOT_STATUS = 0x10006084;
inline constexpr uint32_t CHIP_HOST_STATUS = 0x10006088;
inline constexpr uint32_t CHIP_PVT_STATUS = 0x1000608C;
inline constexpr uint32_t CHIP_FIRMWARE_VERSION = 0x10006090;
inline constexpr uint32_t CHIP_VOLTAGE = 0x1000A028;
inline constexpr uint32_t CHIP_VOLTAGE_OLD = 0x1002E29C;
inline constexpr uint32_t CHIP_BOOTED = 0xFAB0;
// Firmware after this version shows the power states and the newer voltage register.
inline constexpr uint32_t CHIP_LAST_OLD_FIRMWARE = 0x2213;
inline constexpr uint32_t CHIP_HOST_IF_ENABLED = 1u << 0;
inline constexpr uint32_t CHIP_INDUSTRIAL = 1u << 6;

// 0, or the code of the chip identification read (the rest then unfilled).
int32_t sys_read_chip_status(zelio_handle dev, zel_chip_status* status);
