#pragma once
// Bit-field writers of the PCIe controller's application registers, local
// configuration space and controller registers; region programming; the
// link state wait; the chip timer; the command-word block; register test aids.
#include <cstdint>

#include "sysapi/PcieRegisters.hpp"
#include "sysapi/SysapiCommon.hpp"

// Read-modify-write of `width` bits at `shift` (32: the whole word); the value is not masked.
int32_t pcie_app_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value);
int32_t pcie_lcfg_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value);
int32_t pcie_ctl_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value);

int32_t pcie_lcfg_set_90_bit0(zelio_handle dev);
int32_t pcie_lcfg_clear_90_bit0(zelio_handle dev);
int32_t pcie_lcfg_set_90_bit1(zelio_handle dev);
int32_t pcie_lcfg_clear_90_bit1(zelio_handle dev);
int32_t pcie_lcfg_set_118_bit3(zelio_handle dev);
int32_t pcie_lcfg_clear_118_bit3(zelio_handle dev);
int32_t pcie_lcfg_set_118_bit2(zelio_handle dev);
int32_t pcie_lcfg_clear_118_bit2(zelio_handle dev);
int32_t pcie_lcfg_set_118_bit1(zelio_handle dev);
int32_t pcie_lcfg_clear_118_bit1(zelio_handle dev);
int32_t pcie_lcfg_set_118_bit0(zelio_handle dev);
int32_t pcie_lcfg_clear_118_bit0(zelio_handle dev);
int32_t pcie_lcfg_set_fc_bits(zelio_handle dev);
int32_t pcie_lcfg_clear_fc_bits(zelio_handle dev);
int32_t pcie_app_set_198_bits(zelio_handle dev);
int32_t pcie_app_clear_198_bits(zelio_handle dev);
int32_t pcie_app_clear_e4_bit3(zelio_handle dev);
int32_t pcie_app_clear_ec_bit3(zelio_handle dev);
int32_t pcie_app_clear_f4_bit3(zelio_handle dev);
int32_t pcie_app_write_9c(zelio_handle dev, uint32_t value);
int32_t pcie_app_write_e0_field(zelio_handle dev, uint32_t value);
int32_t pcie_lcfg_enable_mem_master(zelio_handle dev);
int32_t pcie_lcfg_write_90(zelio_handle dev, uint32_t value);
int32_t pcie_app_set_18c_top_byte(zelio_handle dev);
int32_t pcie_lcfg_read_id(zelio_handle dev, uint32_t* out);
int32_t pcie_app_set_address(zelio_handle dev, uint64_t address, uint32_t n);  // n 0..2
int32_t pcie_app_write_80_bits8_11(zelio_handle dev, uint32_t value);
int32_t pcie_app_write_80_bits12_14(zelio_handle dev, uint32_t value);
int32_t pcie_app_set_80_bit7(zelio_handle dev);
int32_t pcie_app_write_80_low(zelio_handle dev, uint32_t value);    // 0..2
int32_t pcie_app_write_c0_field(zelio_handle dev, uint32_t value);  // 0..5
int32_t pcie_app_write_a8_ac_b0(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
// base, target, size exponent 10..63, region 0..7, set 0 or 2.
int32_t pcie_app_set_region(zelio_handle dev, uint64_t base, uint64_t target, uint32_t exponent, uint32_t region,
                            uint32_t set);
// wait 0: one read, -2. wait 1: reads until bits 8..10 equal the state, -2 when the wait ceiling passes first.
int32_t pcie_app_wait_state(zelio_handle dev, uint32_t state, uint32_t wait);
// Bits 5..7 of the controller BAR word 0x1088 (0..5); -3 for another backend.
int32_t pcie_bar_write_1088_field(zelio_handle dev, uint32_t value);

int32_t sys_timer_read64(zelio_handle dev, uint64_t* out);
int32_t sys_cmdword_set_ctl(zelio_handle dev, uint32_t value);
int32_t sys_cmdword_get_ctl(zelio_handle dev, uint8_t* out);
int32_t sys_cmdword_write_data(zelio_handle dev, uint32_t word0, uint32_t word1);
int32_t sys_cmdword_read_data(zelio_handle dev, uint32_t* word0, uint32_t* word1);
int32_t sys_cmdword_send(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t word0, uint32_t word1);

// Up to `count` reads, 200 ms apart (the sleep follows every read); 0 on a match, else -2.
int32_t sysapi_poll_value_200ms(zelio_handle dev, uint32_t reg, uint32_t value, uint32_t count);
int32_t sysapi_reg_rw_test(zelio_handle dev, uint32_t* mismatches, uint32_t first, uint32_t n);
int32_t sysapi_count_mismatches(uint32_t* mismatches, const uint32_t* a, const uint32_t* b, uint32_t n);
int32_t sysapi_op_unsupported(zelio_handle dev, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                              uint32_t a6);
