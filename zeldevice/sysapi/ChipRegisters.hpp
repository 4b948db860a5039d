/*
 * Names addresses and inclusive bit ranges, so that a reader can fetch a register whole and then
 * cut single fields out of it.
 */
#pragma once
// Chip registers that several device blocks read: identity, boot status,
// firmware version and the sensor words.
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::chip {

inline constexpr uint32_t STRAP = 0x10006070;
// Takes in bit 4, which the clock-and-reset block also reads alone as its mode bit: car_get_mode
// gives 4 when it is set, else 5.
inline constexpr RegField STRAP_ID{0, 4};

inline constexpr uint32_t BOOT_STATUS = 0x10006088;
inline constexpr RegField BOOT_CHECK_PASSED = bit_field(0);
inline constexpr RegField BOOT_INDUSTRIAL_PART = bit_field(6);
inline constexpr RegField BOOT_SOFT_RESET_COUNT{24, 31};

inline constexpr uint32_t THERMAL = 0x1000608C;
inline constexpr RegField THERMAL_STATE{8, 11};
// Ten bits wide, so a raw code runs from 0 to 1023, as VOLTAGE_CODE does.
inline constexpr RegField TEMPERATURE_CODE{16, 25};

inline constexpr uint32_t FIRMWARE_VERSION = 0x10006090;
inline constexpr RegField FIRMWARE_PATCH{0, 7};
inline constexpr RegField FIRMWARE_MINOR{8, 15};
inline constexpr RegField FIRMWARE_MAJOR{16, 31};

inline constexpr uint32_t CHIP_ID = 0x1000A000;

inline constexpr uint32_t VOLTAGE = 0x1000A028;
inline constexpr RegField VOLTAGE_CODE{0, 9};

}  // namespace tvx::wox::zeldevice::sysapi::chip
