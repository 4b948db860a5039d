#pragma once
// DDR controller programming: the masked update that every DDR operation
// rests on, CTL access, the controller's common and chip-select settings,
// board presets, the services of the wrapper's frequency-change and
// low-power requests, the wrapper's controls and waits, the DDR resets and
// the controller dumps. Functions return 0, -1, -2 or -3 as the chip system
// interface does; values outside their ranges give -3 before any access.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sysapi/DdrRegisters.hpp"
#include "sysapi/SysapiCommon.hpp"

// register = (value & mask) | (old & ~mask): one read and one write.
int32_t ddr_masked_write(zelio_handle dev, uint32_t addr, uint32_t value, uint32_t mask);
int32_t ddr_ctl_write(zelio_handle dev, uint32_t index, uint32_t value);
int32_t ddr_ctl_read(zelio_handle dev, uint32_t index, uint32_t* out);
// base^exponent modulo 2^32; 0 for base 0.
uint32_t ddr_pow(uint32_t base, uint32_t exponent);

// Settings and board presets; each returns 0.
int32_t ddr_ctl_common_settings(zelio_handle dev);
int32_t ddr_single_rank_settings(zelio_handle dev);
int32_t ddr_single_rank_settings_05(zelio_handle dev);
int32_t ddr_phy_slice_defaults(zelio_handle dev);
int32_t ddr_board_preset_tarnel(zelio_handle dev);
int32_t ddr_board_preset_colvane(zelio_handle dev);
int32_t ddr_board_preset_colvane_alt(zelio_handle dev);
int32_t ddr_board_preset_m71(zelio_handle dev);
int32_t ddr_board_preset_m73(zelio_handle dev);

// Controller fields.
int32_t ddr_ctl_set_field_154(zelio_handle dev, uint32_t value);                       // 0..127
int32_t ddr_ctl_set_fields_163_165(zelio_handle dev, uint32_t value, uint32_t selector);  // 0..127, 0..3
int32_t ddr_ctl_set_bit_167_25(zelio_handle dev);
int32_t ddr_sys_set_50f4_bit0(zelio_handle dev, uint32_t bit);  // 0 or 1
// Mode-register read request for register `mode_register` of the chip
// selects in `cs`; -2 when the controller does not complete it within
// DDR_MODE_REGISTER_POLL_LIMIT reads.
int32_t ddr_ctl_mode_register_peek(zelio_handle dev, uint32_t mode_register, uint32_t cs);
inline constexpr uint32_t DDR_MODE_REGISTER_POLL_LIMIT = 10000;

// DDR resets 46 and 48..54.
int32_t ddr_reset_reassert(zelio_handle dev);
int32_t ddr_set_resets(zelio_handle dev, uint32_t value);      // 0 or 1
int32_t ddr_set_resets_alt(zelio_handle dev, uint32_t value);  // 48..53 first, then 46 and 54
int32_t ddr_sys_read_a0b0(zelio_handle dev, uint32_t* out, uint32_t n);  // n 0..3
int32_t ddr_sys_read_735c(zelio_handle dev, uint32_t* out);

// Text dumps of CTL 0..797 into the layer's dump directory: "ctl_log_<parity>_<sequence>"
// and "ctl_log_<tag>_<parity>_<sequence>", one process-wide counter each.
// The tag keeps letters, digits, '-', '_' and '.'; anything else becomes '_'.
// A file that cannot be created (or a symlink in its place) is logged and the dump gives 0.
int32_t ddr_ctl_dump(zelio_handle dev);
int32_t ddr_ctl_dump_named(zelio_handle dev, const char* tag);
// Both controller dump sequences start at 0 again (a new bring-up run of a
// tool, a test's own numbering).
void ddr_ctl_dump_restart_counters();
// Copies CTL 0..797 to consecutive device words from *address and advances it by 3192.
int32_t ddr_ctl_save(zelio_handle dev, uint64_t* address);

namespace tvx::wox::zeldevice::sysapi {

// Masked update of the field of `width` bits at `shift` (width 32 allowed).
void ddr_field_write(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width, uint32_t value);
// The dump tag with everything but letters, digits, '-', '_' and '.' turned into '_'.
std::string ddr_dump_tag(const char* tag);
// Writes "<label> <n>=0x<value>" for the `count` registers from `base` into the file `name` of
// the dump directory, never through a symlink; false (logged) when the file cannot be created.
bool ddr_write_dump_file(zelio_handle dev, const std::string& name, const char* label, uint32_t base,
                         uint32_t count);
// Applies preset writes in order; 0.
int32_t ddr_apply(zelio_handle dev, std::span<const ddr::DdrWrite> writes);

}  // namespace tvx::wox::zeldevice::sysapi
