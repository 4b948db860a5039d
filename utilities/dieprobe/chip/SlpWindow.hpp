#pragma once
// The slow-peripheral window: four registers at 0x10004000 through which the
// host reaches the registers of the chip's slow blocks (I2C, clock, UART,
// block 4, the xSPI controller and units 0 to 13). Codes: 0 success, -1
// command error, -2 time-out, -3 bad argument (nothing touched); codes of
// several steps are ORed. No state is kept: two window operations must not
// run on one device at the same time.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t SLP_BLOCK_I2C = 0;
inline constexpr uint32_t SLP_BLOCK_RTC = 1;
inline constexpr uint32_t SLP_BLOCK_UART = 2;
inline constexpr uint32_t SLP_BLOCK_4 = 4;
inline constexpr uint32_t SLP_BLOCK_XSPI = 5;
inline constexpr uint32_t SLP_BLOCK_UNIT0 = 6;
inline constexpr uint32_t SLP_BLOCK_COUNT = 20;
// Status reads of one window access, and the count of every bounded poll.
inline constexpr int32_t SLP_POLL_COUNT = 4095;

int32_t slp_check_block(uint32_t block);  // 0 below 20, else -3
int32_t slp_unit_block(uint32_t unit);    // 6 + unit, or -3 beyond block 19

int32_t slp_reg_write(zelio_handle dev, uint32_t offset, uint32_t value, uint32_t block);
// The value is stored also after a time-out.
int32_t slp_reg_read(zelio_handle dev, uint32_t offset, uint32_t block, uint32_t* value);
// Reads through the window until ((value ^ expected) & mask) == 0. count -1:
// until the wait ceiling passes (-2); below -1: -3; else count + 1 reads, then -2.
int32_t slp_reg_poll(zelio_handle dev, uint32_t offset, uint32_t block, uint32_t expected, uint32_t mask,
                     int32_t count);

int32_t slp_i2c_reg_write(zelio_handle dev, uint32_t offset, uint32_t value);
int32_t slp_i2c_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value);
int32_t slp_rtc_reg_write(zelio_handle dev, uint32_t offset, uint32_t value);  // always 0
int32_t slp_rtc_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value);
int32_t slp_uart_reg_write(zelio_handle dev, uint32_t offset, uint32_t value);
int32_t slp_uart_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value);
int32_t slp_blk4_reg_write(zelio_handle dev, uint32_t offset, uint32_t value);
int32_t slp_blk4_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value);
int32_t slp_xspi_reg_write(zelio_handle dev, uint32_t offset, uint32_t value);
int32_t slp_xspi_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value);
int32_t slp_unit_reg_write(zelio_handle dev, uint32_t unit, uint32_t offset, uint32_t value);
int32_t slp_unit_reg_read(zelio_handle dev, uint32_t unit, uint32_t offset, uint32_t* value);
