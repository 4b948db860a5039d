/*
 * Runs three on-chip sensors, each with one configuration word and one data word, and converts
 * their 10-bit codes to volts and degrees. A single measurement stops the sensor, starts it in the
 * wanted mode, polls its data word and stops it again; the masked forms repeat this sensor by
 * sensor. pvt_set_mode_all and pvt_read_all split that work, the first leaving the sensors running
 * and the second just polling. The measurements do not call pvt_enable, which handles the reset
 * line and the clock divider.
 */
#include "chip/Pvt.hpp"

#include <cmath>

#include "sysapi/Car.hpp"

namespace {

using tvx::wox::zeldevice::sysapi::clear_bits;
using tvx::wox::zeldevice::sysapi::set_bits;

constexpr uint32_t CODE_MASK = 0x3FF;
constexpr uint32_t READY_SHIFT = 10;
constexpr uint32_t VOLTAGE_MODE_SHIFT = 11;
constexpr uint32_t CHANNEL_SHIFT = 12;
constexpr uint32_t RUN_SHIFT = 14;
constexpr uint32_t MAX_CHANNEL = 3;
constexpr uint32_t MAX_PROCESS_CHANNEL = 2;
constexpr uint32_t PVT_RESET_LINE = 45;
constexpr uint32_t PVT_CLOCK_DIVIDER = 9;
constexpr uint32_t DATA0_PATTERN1 = 0xFF7FFE03;
constexpr uint32_t DATA0_PATTERN2 = 0xFF7FFFC3;

uint32_t config_address(uint32_t sensor) { return PVT_CONFIG_BASE + 4 * sensor; }
uint32_t data_address(uint32_t sensor) { return PVT_DATA_BASE + 4 * sensor; }

// At most `count` reads; the ready word, or none.
bool wait_ready(zelio_handle dev, uint32_t sensor, int32_t count, uint32_t* word) {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t value = zelio_reg_read(dev, data_address(sensor));
    // The bits above bit 10 must be clear too: 0x5A3 >> 10 is 1, ready with code 0x1A3, while
    // 0xDA3 >> 10 is 3 and is read again.
    if ((value >> READY_SHIFT) == 1) {
      *word = value;
      return true;
    }
  }
  return false;
}

int32_t measure(zelio_handle dev, uint32_t sensor, uint32_t channel, uint32_t voltage_mode, uint32_t* code,
                int32_t count) {
  if (sensor >= PVT_SENSORS) return SYSAPI_BAD_ARG;
  // Run bit 0 first, so a sensor left running by pvt_set_mode_all is stopped before its mode
  // changes. Codes are merged with OR, so a refusal is not lost behind a later 0.
  int32_t rc = pvt_configure(dev, sensor, 0, 0, 0, 0);
  rc |= pvt_configure(dev, sensor, 0, channel, voltage_mode, 1);
  uint32_t word = 0;
  const bool ready = wait_ready(dev, sensor, count, &word);
  // Stopped either way: a measurement never leaves its sensor running.
  rc |= pvt_configure(dev, sensor, 0, 0, 0, 0);
  // A time-out takes precedence over rc and leaves the caller's code unwritten.
  if (!ready) return SYSAPI_TIMEOUT;
  *code = word & CODE_MASK;
  return rc;
}

template <typename One>
int32_t measure_mask(uint32_t mask, uint32_t* codes3, One&& one) {
  // Mask bits from 3 up are ignored and an empty mask succeeds without a register access. The
  // first failure ends the loop, is reported as -2 whatever its own code, and leaves the codes
  // already stored in place.
  for (uint32_t sensor = 0; sensor < PVT_SENSORS; ++sensor) {
    if ((mask & (1u << sensor)) == 0) continue;
    uint32_t code = 0;
    if (one(sensor, &code) != SYSAPI_OK) return SYSAPI_TIMEOUT;
    codes3[sensor] = code;
  }
  return SYSAPI_OK;
}

}  // namespace

// This unit is built without floating-point contraction: the fused steps are
// the explicit fma calls, nothing else.
float pvt_voltage_from_code(uint32_t code) {
  // The mask drops the ready bit, so a whole data word may be passed. Code 512 gives 512 x
  // 0.000596 + 0.51106, about 0.816.
  const double x = static_cast<double>(code & CODE_MASK);
  return static_cast<float>(std::fma(x, 0.000596, 0.51106));
}

float pvt_temperature_from_code(uint32_t code) {
  const double x = static_cast<double>(code & CODE_MASK);
  const double x2 = x * x;
  const double x3 = x2 * x;
  // The polynomial is 1.6034e-11 x^4 + 1.5608e-8 x^3 - 1.5089e-4 x^2 + 0.33408 x - 62.861, summed
  // from the cubic term on. Regrouping it can change the last bits through rounding. Code 0 gives
  // -62.861 and code 512 about 71.83.
  double p = 1.5608e-8 * x2 * x;
  p = std::fma(x, 1.6034e-11 * x3, p);
  p = std::fma(x, -1.5089e-4 * x, p);
  p = std::fma(x, 0.33408, p);
  return static_cast<float>(p - 62.861);
}

int32_t pvt_read_data(zelio_handle dev, uint32_t* word, uint32_t sensor) {
  if (sensor >= PVT_SENSORS) return SYSAPI_BAD_ARG;
  *word = zelio_reg_read(dev, data_address(sensor));
  return SYSAPI_OK;
}

int32_t pvt_configure(zelio_handle dev, uint32_t sensor, uint32_t value, uint32_t channel, uint32_t voltage_mode,
                      uint32_t run) {
  if (value > PVT_MAX_VALUE || sensor >= PVT_SENSORS || channel > MAX_CHANNEL || voltage_mode > 1) {
    return SYSAPI_BAD_ARG;
  }
  // The value limit of 2047 keeps it within bits 0 to 10, below the voltage mode bit. Just the low
  // bit of run counts. A voltage run on channel 0 gives 0x800 | 0x4000 = 0x4800; process channel 2
  // gives 0x2000 | 0x4000 = 0x6000.
  const uint32_t word = value | (voltage_mode << VOLTAGE_MODE_SHIFT) | (channel << CHANNEL_SHIFT) |
                        ((run & 1u) << RUN_SHIFT);
  zelio_reg_write(dev, config_address(sensor), word);
  return SYSAPI_OK;
}

int32_t pvt_enable(zelio_handle dev) {
  // The operator | does not short-circuit, so both calls are made even when one fails.
  return car_deassert_reset(dev, PVT_RESET_LINE) | car_set_divider_pair(dev, PVT_CLOCK_DIVIDER, PVT_CLOCK_DIVIDER);
}

int32_t pvt_set_mode_all(zelio_handle dev, uint32_t kind, uint32_t channel) {
  // The channel is checked for every kind, though kind 2 alone uses it.
  if (kind > 3 || channel > MAX_CHANNEL) return SYSAPI_BAD_ARG;
  uint32_t voltage_mode = 0;
  uint32_t selected = 0;
  if (kind == 1) {
    voltage_mode = 1;
  } else if (kind == 2) {
    selected = channel;
  }
  int32_t rc = SYSAPI_OK;
  for (uint32_t sensor = 0; sensor < PVT_SENSORS; ++sensor) {
    rc |= pvt_configure(dev, sensor, 0, 0, 0, 0);
    rc |= pvt_configure(dev, sensor, 0, selected, voltage_mode, 1);
  }
  return rc;
}

int32_t pvt_read_all(zelio_handle dev, int32_t count, uint32_t* codes3) {
  for (uint32_t sensor = 0; sensor < PVT_SENSORS; ++sensor) {
    uint32_t word = 0;
    // The count applies to each sensor anew. On a time-out the codes of earlier sensors are
    // already stored.
    if (!wait_ready(dev, sensor, count, &word)) return SYSAPI_TIMEOUT;
    codes3[sensor] = word & CODE_MASK;
  }
  return SYSAPI_OK;
}

int32_t pvt_measure_temperature(zelio_handle dev, uint32_t sensor, uint32_t* code, int32_t count) {
  return measure(dev, sensor, 0, 0, code, count);
}

int32_t pvt_measure_voltage(zelio_handle dev, uint32_t sensor, uint32_t* code, int32_t count) {
  return measure(dev, sensor, 0, 1, code, count);
}

int32_t pvt_measure_process(zelio_handle dev, uint32_t sensor, uint32_t channel, uint32_t* code, int32_t count) {
  // Channel 3 is refused here although pvt_configure accepts it.
  if (channel > MAX_PROCESS_CHANNEL) return SYSAPI_BAD_ARG;
  return measure(dev, sensor, channel, 0, code, count);
}

int32_t pvt_measure_temperatures(zelio_handle dev, uint32_t mask, uint32_t* codes3, int32_t count) {
  return measure_mask(mask, codes3,
                      [&](uint32_t sensor, uint32_t* code) { return pvt_measure_temperature(dev, sensor, code, count); });
}

int32_t pvt_measure_voltages(zelio_handle dev, uint32_t mask, uint32_t* codes3, int32_t count) {
  return measure_mask(mask, codes3,
                      [&](uint32_t sensor, uint32_t* code) { return pvt_measure_voltage(dev, sensor, code, count); });
}

int32_t pvt_measure_processes(zelio_handle dev, uint32_t mask, uint32_t channel, uint32_t* codes3, int32_t count) {
  return measure_mask(mask, codes3, [&](uint32_t sensor, uint32_t* code) {
    return pvt_measure_process(dev, sensor, channel, code, count);
  });
}

int32_t pvt_set_ctrl_bit0(zelio_handle dev) {
  set_bits(dev, PVT_CONTROL, 1u << 0);
  return SYSAPI_OK;
}

int32_t pvt_clear_ctrl_bit0(zelio_handle dev) {
  clear_bits(dev, PVT_CONTROL, 1u << 0);
  return SYSAPI_OK;
}

int32_t pvt_set_ctrl_bit1(zelio_handle dev) {
  set_bits(dev, PVT_CONTROL, 1u << 1);
  return SYSAPI_OK;
}

int32_t pvt_clear_ctrl_bit1(zelio_handle dev) {
  clear_bits(dev, PVT_CONTROL, 1u << 1);
  return SYSAPI_OK;
}

// The two patterns and the clear go to the word that is read as sensor 0's data.
int32_t pvt_set_data0_pattern1(zelio_handle dev) {
  zelio_reg_write(dev, PVT_DATA_BASE, DATA0_PATTERN1);
  return SYSAPI_OK;
}

int32_t pvt_set_data0_pattern2(zelio_handle dev) {
  zelio_reg_write(dev, PVT_DATA_BASE, DATA0_PATTERN2);
  return SYSAPI_OK;
}

int32_t pvt_clear_data0(zelio_handle dev) {
  zelio_reg_write(dev, PVT_DATA_BASE, 0);
  return SYSAPI_OK;
}
