#pragma once
// Raw sensor readings of the statistics records as volts and degrees Celsius.
#include <cmath>
#include <cstdint>

namespace tvx::wox::client_lib::api {

inline float sensor_voltage(uint32_t raw) { return static_cast<float>(static_cast<double>(raw) * 0.000596 + 0.51106); }

// Polynomial of a 10-bit reading; the terms are summed in this order.
inline float sensor_temperature(uint32_t raw) {
  const double x = raw;
  return static_cast<float>(1.5608e-8 * std::pow(x, 3) + 1.6034e-11 * std::pow(x, 4) - 1.5089e-4 * (x * x) +
                            0.33408 * x - 62.861);
}

// The mean of the two sensors.
inline float core_voltage(uint32_t raw0, uint32_t raw1) { return (sensor_voltage(raw1) + sensor_voltage(raw0)) * 0.5f; }
inline float core_temperature(uint32_t raw0, uint32_t raw1) {
  return (sensor_temperature(raw0) + sensor_temperature(raw1)) * 0.5f;
}

}  // namespace tvx::wox::client_lib::api
