/*
 * Gives the drivers of the chip's slow peripherals as free functions on a device handle, with no
 * driver object to set up or keep. The I2C, UART, clock and unit calls end in accesses through the
 * one window declared in SlpWindow.hpp, so calls on one device must follow each other and not run
 * at the same time. The wrapper calls at the end bypass that window. Results that are read come
 * back through pointers, while the return value carries only the code.
 */
#pragma once
// Drivers of the other slow peripherals: the I2C controller, the UART, the
// real-time clock (BCD), units 0 to 13 through the window, and the wrapper
// registers that the host writes directly. Codes as the window's.
#include <cstdint>

#include "chip/SlpWindow.hpp"

// I2C.
int32_t slp_i2c_configure(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                          uint32_t g, uint32_t h);
int32_t slp_i2c_set_target(zelio_handle dev, uint32_t address);
int32_t slp_i2c_write_data(zelio_handle dev, uint32_t byte);
int32_t slp_i2c_read_data(zelio_handle dev, uint32_t* word);
int32_t slp_i2c_dump_registers(zelio_handle dev);
int32_t slp_i2c_clear_status(zelio_handle dev);
// One transaction a byte, the 16-bit register address counting up.
int32_t slp_i2c_write(zelio_handle dev, uint32_t device, uint32_t reg, const uint8_t* bytes, uint32_t length);
// Follows the same pattern as the write: with reg 0x10 and length 3 the registers 0x10, 0x11 and
// 0x12 are visited in three transactions. A failure part of the way can therefore come after
// earlier bytes were already transferred.
int32_t slp_i2c_read(zelio_handle dev, uint32_t device, uint32_t reg, uint8_t* buffer, uint32_t length);

// UART.
int32_t slp_uart_set_mode(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                          uint32_t g, uint32_t h);
int32_t slp_uart_set_mode_high(zelio_handle dev, uint32_t a);
int32_t slp_uart_set_control(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                             uint32_t f, uint32_t g, uint32_t h, uint32_t l);
int32_t slp_uart_control_sequence_1(zelio_handle dev);
int32_t slp_uart_control_sequence_2(zelio_handle dev);
int32_t slp_uart_set_reg8_all(zelio_handle dev);
int32_t slp_uart_set_reg24(zelio_handle dev, uint32_t value);
int32_t slp_uart_zero_reg24(zelio_handle dev);  // always 0
// Test the result of this one where it matters that the register was really cleared; the call
// above cannot tell.
int32_t slp_uart_zero_reg24_checked(zelio_handle dev);
int32_t slp_uart_read_reg20(zelio_handle dev, uint32_t* word);
int32_t slp_uart_fifo_write(zelio_handle dev, uint32_t byte);
int32_t slp_uart_fifo_read(zelio_handle dev, uint32_t* word);
// The answer is in flag. The return value is the code of the access, so a 0 does not mean "not
// ready".
int32_t slp_uart_tx_ready(zelio_handle dev, uint32_t* flag);
int32_t slp_uart_rx_ready(zelio_handle dev, uint32_t* flag);
int32_t slp_uart_wait_tx_space(zelio_handle dev);
int32_t slp_uart_wait_status_bit2(zelio_handle dev);
int32_t slp_uart_read_byte_status(zelio_handle dev, uint32_t* word);
int32_t slp_uart_send(zelio_handle dev, const uint8_t* bytes, uint32_t length);
// Indices that find the FIFO empty are left unwritten.
int32_t slp_uart_receive(zelio_handle dev, uint8_t* buffer, uint32_t length);

// Real-time clock.
int32_t slp_rtc_set_control(zelio_handle dev, uint32_t a, uint32_t b);
int32_t slp_rtc_set_reg4(zelio_handle dev, uint32_t value);
// The clock holds BCD, in which decimal 59 is stored as 0x59 and not as 0x3B.
int32_t slp_rtc_write_time(zelio_handle dev, uint32_t hours, uint32_t minutes, uint32_t seconds,
                           uint32_t hundredths);
int32_t slp_rtc_write_date(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                           uint32_t weekday);
int32_t slp_rtc_check_valid(zelio_handle dev);
int32_t slp_rtc_set_time(zelio_handle dev, uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t hundredths);
int32_t slp_rtc_set_date(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                         uint32_t weekday);
// Takes the date first and the time second, with the weekday between them.
int32_t slp_rtc_set_date_time(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                              uint32_t weekday, uint32_t hours, uint32_t minutes, uint32_t seconds,
                              uint32_t hundredths);
int32_t slp_rtc_get_time(zelio_handle dev, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                         uint32_t* hundredths);
int32_t slp_rtc_get_date(zelio_handle dev, uint32_t* century, uint32_t* year, uint32_t* month, uint32_t* day,
                         uint32_t* weekday);
// Gives the time first and the date second, the reverse of slp_rtc_set_date_time. All nine
// pointers have the same type, so the compiler does not catch a swapped list.
int32_t slp_rtc_get_date_time(zelio_handle dev, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                              uint32_t* hundredths, uint32_t* century, uint32_t* year, uint32_t* month,
                              uint32_t* day, uint32_t* weekday);

// Units.
int32_t slp_unit_configure(zelio_handle dev, uint32_t unit, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                           uint32_t f, uint32_t g, uint32_t h, uint32_t l);

// Wrapper registers (direct register access; results always 0).
int32_t slp_wrap_start(zelio_handle dev);
int32_t slp_wrap_set_flag(zelio_handle dev, uint32_t a);
// The last two values are 64 bits wide, the first five 32.
int32_t slp_wrap_read_values(zelio_handle dev, uint32_t* v0, uint32_t* v1, uint32_t* v2, uint32_t* v3, uint32_t* v4,
                             uint64_t* v5, uint64_t* v6);
// As the result is 0 in every case, it says nothing about whether the channel number was a good
// one; the caller has to know.
int32_t slp_wrap_set_channel_values(zelio_handle dev, uint32_t channel, uint64_t value1, uint64_t value2);
int32_t slp_wrap_set_channel_bit0(zelio_handle dev, uint32_t channel, uint32_t b);
int32_t slp_wrap_set_channel_bit1(zelio_handle dev, uint32_t channel, uint32_t b);
int32_t slp_wrap_set_channel_bit2(zelio_handle dev, uint32_t channel, uint32_t b);
int32_t slp_wrap_set_channel_bit3(zelio_handle dev, uint32_t channel, uint32_t b);
int32_t slp_wrap_set_ctrl_bit0(zelio_handle dev, uint32_t a);
int32_t slp_wrap_set_ctrl_bit1(zelio_handle dev, uint32_t a);
// The slot comes last here, while the channel calls take their number right after the handle.
// Integer conversions let a wrong order compile.
int32_t slp_wrap_set_slot_values(zelio_handle dev, uint64_t value1, uint64_t value2, uint64_t value3, uint32_t slot);
