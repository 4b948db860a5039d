/*
 * Declares the setters through which a caller changes DDR register fields on the device given by
 * `dev`. They work in one direction: the value pointers are const and the result is always 0, so a
 * caller can neither read a field back nor tell a skipped write from a done one. The state they
 * share is the registers themselves, where several fields can sit in one word, and a field write
 * leaves its neighbours alone. The calls differ in how a target is picked: by slice or copy mask,
 * by selector, or not at all. ddr_phy_addr_slice_set and the two training-group switches have no
 * write flag, so a call to them takes effect without one.
 */
#pragma once
// Named field accessors of the DDR PHY, PI and controller. Every accessor
// returns 0 and writes only when bit 0 of `write` is set; the per-slice and
// per-set forms then write entry k (slice k, copy k) only when bit k of
// `mask` is set, in entry order, one masked update each. Values wider than
// the field keep to the field.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Per data slice: values[8], entry k for slice k.
int32_t ddr_phy_slice_97_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// `values` is indexed by slice number and is not packed to match the mask. With write 1 and mask
// 0x05, values[0] goes to slice 0 and values[2] to slice 2, while values[1] is skipped. A mask of
// 0 changes nothing, and so does write 2, because bit 0 of it is clear.
int32_t ddr_phy_slice_14_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// The training-group switches also set PHY 82 bits 8-9, to 3 or 0, so where both reach the same
// slice the later call decides what the field holds.
int32_t ddr_phy_slice_82_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_97_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// Start and stop are set by separate calls, so between the two a slice holds the new start beside
// the old stop. Use the same mask in both calls to keep the pair matched in every slice touched.
int32_t ddr_phy_dq_vref_start(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_dq_vref_stop(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_88_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_93_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_80_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_81_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// The names 80_0, 80_8 and 80_24 differ only in the bit position. Because the updates are masked,
// setting one of these fields keeps what the other two hold, and a caller need not merge them
// first.
int32_t ddr_phy_slice_80_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_80_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_103_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_103_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_31_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_104_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_30_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_119_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_106_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_106_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_133_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_35_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_34_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_35_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_34_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_36_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_106_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_36_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// The DQ number is fixed by the function and the slice by the array index, so a table laid out
// slice by slice has to be turned round first. The delay for DQ5 of slice 2, for example, goes in
// values[2] of ddr_phy_wrdq5_delay with mask 0x04.
int32_t ddr_phy_wrdq0_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq1_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq2_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq3_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq4_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq5_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq6_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_wrdq7_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// Data mask has its own delay, apart from the eight DQ ones. Moving the write delays of a whole
// slice therefore takes nine calls, this one included, with the same mask bit set in each.
int32_t ddr_phy_wrdm_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_107_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_108_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_32_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_32_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_32_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_134_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_129_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_130_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// Read delays are split by DQS edge as well as by DQ, so one DQ needs both its rise and its fall
// call. Setting only one edge leaves the other at its earlier delay.
int32_t ddr_phy_rddqs_dq0_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq1_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq2_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq3_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq4_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq5_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq6_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq7_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// Fall-edge entries use the same slice index as the rise-edge ones, so a single mask serves both
// calls for a DQ, but the values are independent and come from separate arrays.
int32_t ddr_phy_rddqs_dq0_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq1_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq2_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq3_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq4_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq5_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq6_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dq7_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_89_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_89_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// With the two data mask calls added to the sixteen for DQ0 to DQ7, a full set of read delays for
// a slice takes eighteen calls.
int32_t ddr_phy_rddqs_dm_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_rddqs_dm_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_32_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_85_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_85_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_86_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_86_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_86_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_86_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_87_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_31_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_87_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_87_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_87_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_94_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_88_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_phy_slice_88_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);

// Per set: values[3] or values[8], entry i for copy i.
int32_t ddr_pi_set3_188_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// Here a mask bit picks a copy of the field, not a data slice. The set3 arrays hold three entries,
// so bits 0 to 2 are the usable ones: 0x7 writes all three copies, and 0x4 writes copy 2 from
// values[2].
int32_t ddr_pi_set3_188_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_203_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_203_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_177_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_166_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_166_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set3_204_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// These take eight entries, so mask 0xFF covers every copy. The signature is the same as for the
// set3 functions and the pointer carries no length, so the compiler will not notice a three-entry
// array passed here; the set3 or set8 in the name is the guide to the array size.
int32_t ddr_pi_set8_338_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_347_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_356_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
// 338_16, 347_16 and 356_16 are three separate fields with eight copies each. One call reaches
// only its own field, so a change meant for all three needs three calls, each with its own values.
int32_t ddr_pi_set8_338_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_347_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_356_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_339_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_348_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_357_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_337_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_334_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_343_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_352_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_346_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);
int32_t ddr_pi_set8_355_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask);

// Single fields: one value.
int32_t ddr_phy_2669_0(zelio_handle dev, uint32_t write, const uint32_t* value);
// There is no mask here, so bit 0 of `write` alone decides whether the value is stored.
int32_t ddr_pi_68_16(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_68_8(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_72_24(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_68_24(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_74_0(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_74_8(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_82_8(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_phy_2665_0(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_phy_2666_0(zelio_handle dev, uint32_t write, const uint32_t* value);
// The whole-word writer ddr_phy_2686_block ends at PHY 2703, so it does not cover word 2704.
int32_t ddr_phy_2704_0(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_13_0(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_pi_12_8(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_ctl_175_0(zelio_handle dev, uint32_t write, const uint32_t* value);
// `write` is the gate and `*value` is the data. Write 1 with a value of 0 stores 0 in the field,
// whereas write 0 leaves the field as it was whatever the value is.
int32_t ddr_pi_start_set(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_ctl_start_set(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_phy_2624_0(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_phy_2626_8(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_ctl_163_24(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_ctl_161_16(zelio_handle dev, uint32_t write, const uint32_t* value);
int32_t ddr_phy_2610_0(zelio_handle dev, uint32_t write, const uint32_t* value);

// PHY 2088 (values[0], selector bit 0) and PHY 2344 (values[1], selector bit 1), bits 26-31 or 8-10.
int32_t ddr_phy_2088_26(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t selector);
// The selector takes the place of the mask, and values[] keeps fixed positions: selector 2 writes
// values[1] to PHY 2344 and skips values[0], and selector 3 writes both words. Bits 8-10 hold 0 to
// 7, and bits 26-31 of the sister function hold 0 to 63. Neither range overlaps bits 0-7, which
// ddr_phy_addr_slice_set writes in the same two words, so these calls do not undo one another.
int32_t ddr_phy_2088_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t selector);
// No write flag: PHY 2053 bit 0, PHY 2309 bit 0, PHY 2088 bits 0-7, PHY 2344 bits 0-7 from record[4].
int32_t ddr_phy_addr_slice_set(zelio_handle dev, const uint32_t* record);
// Whole words: record[0..7] to PHY 2686..2693, record[8..15] to PHY 2696..2703.
int32_t ddr_phy_2686_block(zelio_handle dev, uint32_t write, const uint32_t* record);
// The training-group switches: 1 (enable) or 0 (disable) in every copy; PHY 82 bits 8-9 get 3 or 0.
int32_t ddr_pi_train_group_enable(zelio_handle dev);
// Writes the fixed value 0 to the switches and does not save what they held, so a later enable
// call sets them all to its own fixed values and does not bring back a mixed setting.
int32_t ddr_pi_train_group_disable(zelio_handle dev);
