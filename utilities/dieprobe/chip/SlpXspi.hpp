#pragma once
// The xSPI controller (window block 5) and the serial NOR flash behind it:
// flash commands through the command registers, waits, erases, the
// identification read, command and direct work modes, the direct window at
// 0x14000000 and the controller's bring-up out of reset. Codes as the window's.
#include <cstdint>

#include "chip/SlpWindow.hpp"

// 128 bits; word 0 holds bits 0 to 31.
struct xspi_command_word {
  uint32_t word[4];
};

inline constexpr uint32_t SLP_XSPI_FLASH_BASE = 0x14000000;
inline constexpr uint32_t SLP_XSPI_FLASH_SIZE = 0x2000000;
inline constexpr uint32_t SLP_XSPI_MODE_DIRECT = 0;
inline constexpr uint32_t SLP_XSPI_MODE_COMMAND = 1;
inline constexpr uint32_t SLP_XSPI_RESET_LINE = 60;
// Status passes of the flash-ready wait.
inline constexpr uint32_t SLP_XSPI_READY_PASSES = 1000000;

int32_t slp_xspi_get_boot_status(zelio_handle dev);
int32_t slp_xspi_ctrl_init(zelio_handle dev);
// The same bring-up with other wrapper set-ups.
int32_t slp_xspi_ctrl_init_v2(zelio_handle dev);
int32_t slp_xspi_ctrl_init_v3(zelio_handle dev);
int32_t slp_xspi_ctrl_init_v4(zelio_handle dev);
int32_t slp_xspi_wait_idle(zelio_handle dev);
int32_t slp_xspi_set_ctrl_work_mode(zelio_handle dev, uint32_t mode);
int32_t slp_xspi_remap(zelio_handle dev);  // always 0
int32_t slp_xspi_remap_checked(zelio_handle dev);

// ORs value << (position & 31) into the word holding the position; unmasked.
int32_t slp_xspi_cmd_set_field(xspi_command_word* cmd, uint32_t value, uint32_t position);
// Writes words 0..3 and starts the command; on success the word is zeroed.
int32_t slp_xspi_send_cmd(zelio_handle dev, xspi_command_word* cmd);
// Fields at bits 124, 118, 117, 116, 108, 107, 104, 100, 99, 96, 92, 88, 80,
// 72, 64, 56, 48, 40, 32, 24, 16, 8 and 0, each masked to 8 bits.
int32_t slp_xspi_send_cmd_fields(zelio_handle dev, uint32_t f124, uint32_t f118, uint32_t f117, uint32_t f116,
                                 uint32_t f108, uint32_t f107, uint32_t f104, uint32_t f100, uint32_t f99,
                                 uint32_t f96, uint32_t f92, uint32_t f88, uint32_t f80, uint32_t f72, uint32_t f64,
                                 uint32_t f56, uint32_t f48, uint32_t f40, uint32_t f32, uint32_t f24, uint32_t f16,
                                 uint32_t f8, uint32_t f0);
int32_t slp_xspi_wait_cmd_done(zelio_handle dev);
// The command status word, or the failed read's code.
int32_t slp_xspi_cmd_status(zelio_handle dev);
int32_t slp_xspi_cmd_error(uint32_t status);  // -1 with bit 14, else 0
// -2 when the flash is still busy after the last pass. Leaves command mode on.
int32_t slp_xspi_wait_flash_ready(zelio_handle dev);
int32_t slp_xspi_write_enable(zelio_handle dev);
int32_t slp_xspi_quad_enable(zelio_handle dev);
int32_t slp_xspi_unprotect(zelio_handle dev, uint32_t chip_select, uint32_t kind);
int32_t slp_xspi_prepare_write(zelio_handle dev);  // always 0
// Erases carry three address bytes: addresses from 0x15000000 up give -3.
int32_t slp_xspi_sector_erase(zelio_handle dev, uint32_t address);
int32_t slp_xspi_winbond_block_erase(zelio_handle dev, uint32_t address, uint32_t size);  // 1: 64 KiB, 0: 32 KiB
int32_t slp_xspi_chip_erase(zelio_handle dev);
int32_t slp_xspi_read_jedec_id(zelio_handle dev, uint8_t* out12);
int32_t slp_xspi_read_transfer_info(zelio_handle dev, uint32_t* info, uint32_t* size, uint32_t* address,
                                    uint32_t* high_address);
// Counts of interrupt bits cleared, or a failure code.
int32_t slp_xspi_direct_read(zelio_handle dev, uint32_t address, uint32_t length, void* out);
int32_t slp_xspi_direct_write(zelio_handle dev, uint32_t address, uint32_t length, const void* data);
int32_t slp_xspi_clear_irq_status(zelio_handle dev);
int32_t slp_xspi_start_autoconfig(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                  uint32_t f, uint32_t g, uint32_t h);
int32_t slp_xspi_wait_autoconfig(zelio_handle dev);
int32_t slp_xspi_autoconfig_failed(zelio_handle dev);
int32_t slp_xspi_autoconfig(zelio_handle dev, uint32_t chip_select);
// Number of failed steps (0 to 3), or a failure code.
int32_t slp_xspi_setup_flash(zelio_handle dev, uint32_t chip_select);
int32_t slp_xspi_setup_flash_check(zelio_handle dev, uint32_t chip_select);
