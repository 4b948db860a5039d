#pragma once
// The three on-chip PVT sensors: configuration words, data words (a 10-bit
// code, ready when the word shifted right by 10 is exactly 1), single and
// masked measurements, and the conversions of codes to volts and degrees.
// Codes: 0 success, -2 a measurement not ready in time, -3 a bad argument
// (nothing written).
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t PVT_SENSORS = 3;
inline constexpr uint32_t PVT_CONFIG_BASE = 0x10005000;  // + 4 x sensor
inline constexpr uint32_t PVT_DATA_BASE = 0x1000500C;    // + 4 x sensor
inline constexpr uint32_t PVT_CONTROL = 0x100050D8;
inline constexpr uint32_t PVT_MAX_VALUE = 2047;

// Unrounded, in the evaluation order of the sensor's calibration.
float pvt_voltage_from_code(uint32_t code);
float pvt_temperature_from_code(uint32_t code);

int32_t pvt_read_data(zelio_handle dev, uint32_t* word, uint32_t sensor);
int32_t pvt_configure(zelio_handle dev, uint32_t sensor, uint32_t value, uint32_t channel, uint32_t voltage_mode,
                      uint32_t run);
int32_t pvt_enable(zelio_handle dev);
// kind 1 voltage, 2 process value on `channel`, 0 and 3 temperature; all three left running.
int32_t pvt_set_mode_all(zelio_handle dev, uint32_t kind, uint32_t channel);
// Reads each sensor's data without configuring it.
int32_t pvt_read_all(zelio_handle dev, int32_t count, uint32_t* codes3);
// One measurement; the sensor is left stopped.
int32_t pvt_measure_temperature(zelio_handle dev, uint32_t sensor, uint32_t* code, int32_t count);
int32_t pvt_measure_voltage(zelio_handle dev, uint32_t sensor, uint32_t* code, int32_t count);
int32_t pvt_measure_process(zelio_handle dev, uint32_t sensor, uint32_t channel, uint32_t* code, int32_t count);
// The sensors of the mask in order; entries of other sensors are left as they are.
int32_t pvt_measure_temperatures(zelio_handle dev, uint32_t mask, uint32_t* codes3, int32_t count);
int32_t pvt_measure_voltages(zelio_handle dev, uint32_t mask, uint32_t* codes3, int32_t count);
int32_t pvt_measure_processes(zelio_handle dev, uint32_t mask, uint32_t channel, uint32_t* codes3, int32_t count);

int32_t pvt_set_ctrl_bit0(zelio_handle dev);
int32_t pvt_clear_ctrl_bit0(zelio_handle dev);
int32_t pvt_set_ctrl_bit1(zelio_handle dev);
int32_t pvt_clear_ctrl_bit1(zelio_handle dev);
int32_t pvt_set_data0_pattern1(zelio_handle dev);
int32_t pvt_set_data0_pattern2(zelio_handle dev);
int32_t pvt_clear_data0(zelio_handle dev);
