#pragma once
// DDR PHY and PI programming: field access, register tables, pad drive,
// termination and VREF, board and pad presets, controller timing sets and
// automatic low power. Operations without a result return 0.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sysapi/SysapiCommon.hpp"

// Field of `width` bits (1..32) at `shift`; value bits beyond the field are dropped.
int32_t ddr_pi_write_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width, uint32_t value);
int32_t ddr_phy_write_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width, uint32_t value);
uint32_t ddr_pi_read_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width);
uint32_t ddr_phy_read_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width);
int32_t ddr_pi_write(zelio_handle dev, uint32_t index, uint32_t value);
uint32_t ddr_pi_read(zelio_handle dev, uint32_t index);
// Block 0 CTL, 1 PHY; any other block reads nothing and gives 0.
uint32_t ddr_reg_read(zelio_handle dev, uint32_t index, uint32_t block);
// PHY when phy is 1, else PI when pi is 1, else CTL.
int32_t ddr_reg_write(zelio_handle dev, uint32_t index, uint32_t value, uint32_t phy, uint32_t pi);

// One value into every entry (all eight) of a per-slice or per-set field accessor.
using DdrCopyField = int32_t (*)(zelio_handle, uint32_t, const uint32_t*, uint32_t);
int32_t ddr_write_all_copies(zelio_handle dev, DdrCopyField field, uint32_t value);

// Pure bit helpers. Insert keeps high - low + 1 bits; extract keeps high - low.
uint32_t ddr_insert_bits(uint32_t value, uint32_t word, uint32_t high, uint32_t low);
uint32_t ddr_extract_bits(uint32_t value, uint32_t high, uint32_t low);
bool ddr_is_command_code(uint32_t code);  // 0xFAB0000..0xFABFFFF

// Register tables: word 0 the pair count N, then N pairs (byte offset from
// the controller base, value). A table is refused whole, with -3 and nothing
// written, when N pairs do not fit in the words given or an offset leaves the
// DDR blocks; `ddr_reg_table_fault` says why (empty: usable).
std::string ddr_reg_table_fault(const uint32_t* words, size_t num_words);
int32_t ddr_load_reg_table(zelio_handle dev, const uint32_t* words, size_t num_words);
// The same table read word by word from device address `address`.
int32_t ddr_load_reg_table_from_device(zelio_handle dev, uint64_t address);
// Pairs a device table may hold: as many as fit in the 1 MiB configuration buffer.
inline constexpr uint32_t DDR_TABLE_MAX_PAIRS = (1024 * 1024 / 4 - 1) / 2;

// Ohms to pad codes.
uint32_t ddr_drive_code(uint32_t ohms);
uint32_t ddr_odt_code(uint32_t ohms);

int32_t ddr_set_cmd_drive(zelio_handle dev, uint32_t cs_pd, uint32_t cs_pu, uint32_t cke_pd, uint32_t cke_pu,
                          uint32_t ck_pd, uint32_t ck_pu, uint32_t ca_pd, uint32_t ca_pu);
int32_t ddr_set_cmd_drive_default(zelio_handle dev);
int32_t ddr_set_cmd_odt(zelio_handle dev, const uint32_t* ca, const uint32_t* cs, const uint32_t* ck, uint32_t soc_odt);
int32_t ddr_set_cmd_odt_default(zelio_handle dev);
int32_t ddr_set_dq_drive(zelio_handle dev, uint32_t wdq_pd, uint32_t wdq_pu, uint32_t word_a_bits4_7, uint32_t rdq_odt,
                         uint32_t wdqs_pd, uint32_t wdqs_pu, uint32_t word_b_bits4_7, uint32_t rdqs_odt);
int32_t ddr_set_dq_drive_default(zelio_handle dev);
int32_t ddr_set_odt_pair(zelio_handle dev, uint32_t ca_odt, uint32_t dq_odt);
int32_t ddr_set_odt_pair_default(zelio_handle dev);
int32_t ddr_set_rdq_drive_default(zelio_handle dev);
int32_t ddr_set_ca_vref(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range);
int32_t ddr_set_ca_vref_both(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range);
int32_t ddr_set_dq_vref(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range);
int32_t ddr_set_dq_vref_both(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range);

// Board presets.
int32_t ddr_preset_board_m75(zelio_handle dev);
int32_t ddr_preset_board_type45(zelio_handle dev);
int32_t ddr_preset_board_alt(zelio_handle dev);
int32_t ddr_pi_adjust_type45(zelio_handle dev);

// Pad presets.
int32_t ddr_set_lpddr4x(zelio_handle dev, uint32_t enable);
int32_t ddr_set_lpddrpad4x(zelio_handle dev, uint32_t enable);
int32_t ddr_set_lpddr4x_ext(zelio_handle dev, uint32_t enable);
int32_t ddr_phy_set_pad_640(zelio_handle dev);
int32_t ddr_pi_set_odt_44(zelio_handle dev);
int32_t ddr_pi_set_odt_44b(zelio_handle dev);
int32_t ddr_pi_set_mr_values_a(zelio_handle dev);
int32_t ddr_pi_set_mr_values_b(zelio_handle dev);

// Controller timing sets: b for memory part 0, a for part 1; c, d, e subsets.
int32_t ddr_ctl_timing_set_a(zelio_handle dev);
int32_t ddr_ctl_timing_set_b(zelio_handle dev);
int32_t ddr_ctl_timing_set_c(zelio_handle dev);
int32_t ddr_ctl_timing_set_d(zelio_handle dev);
int32_t ddr_ctl_timing_set_e(zelio_handle dev);

// Other presets.
int32_t ddr_phy_board_table_a(zelio_handle dev);
int32_t ddr_phy_board_table_b(zelio_handle dev);
int32_t ddr_phy_board_table_b2(zelio_handle dev);
int32_t ddr_phy_preset_dq_timing(zelio_handle dev);
int32_t ddr_phy_preset_slices_a(zelio_handle dev);
int32_t ddr_phy_preset_slices_b(zelio_handle dev);
int32_t ddr_phy_set_slice_bits_768(zelio_handle dev);
int32_t ddr_phy_set_common_fields(zelio_handle dev);
int32_t ddr_start_controller_bits(zelio_handle dev);
int32_t ddr_pi_set_bits_209(zelio_handle dev);
int32_t ddr_pi_set_440(zelio_handle dev, uint32_t value);
int32_t ddr_pi_set_105(zelio_handle dev, uint32_t value);
int32_t ddr_pi_set_24(zelio_handle dev, uint32_t value);
int32_t ddr_phy_enable_2567(zelio_handle dev);
int32_t ddr_phy_adjust_address_slice(zelio_handle dev);
// Per-slice writers with a read of the field's register in all slices after:
// PHY 111 bit 0 and PHY 137 bits 16-31.
int32_t ddr_phy_slice_field_write_111(zelio_handle dev, uint32_t enable, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_field_write_137(zelio_handle dev, uint32_t enable, const uint32_t* values, uint32_t mask);
int32_t ddr_select_memory_type(zelio_handle dev);

// Automatic low power.
int32_t ddr_ctl_set_lp_idle(zelio_handle dev, uint32_t pd_idle, uint32_t sr_idle_a, uint32_t sr_idle_b,
                            uint32_t sr_idle_c);
int32_t ddr_ctl_set_lp_enables(zelio_handle dev, uint32_t entry, uint32_t gate, uint32_t exit);
int32_t ddr_ctl_read_lp_state(zelio_handle dev);
int32_t ddr_ctl_get_lp_state(zelio_handle dev, uint32_t* out_a, uint32_t* out_b);
