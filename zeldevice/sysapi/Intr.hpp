#pragma once
// Interrupt groups and routing of the system-control block. Groups have a
// write-one-to-clear status and an enable register; group 12 is the host's
// (bit 29: host-interface responses). Functions return 0 or -3 (a bad index,
// nothing accessed); single-bit getters store the bit through `out`.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Generic, groups 0..11.
int32_t intr_get_status_bit(zelio_handle dev, uint32_t group, uint32_t bit, uint32_t* out);  // bit modulo 32
int32_t intr_clear_status_bit(zelio_handle dev, uint32_t group, uint32_t bit);
int32_t intr_clear_status_0_10(zelio_handle dev);
int32_t intr_get_enable_bit(zelio_handle dev, uint32_t group, uint32_t bit, uint32_t* out);
int32_t intr_enable_bit(zelio_handle dev, uint32_t group, uint32_t bit);
int32_t intr_disable_bit(zelio_handle dev, uint32_t group, uint32_t bit);
// Any group 0..28.
int32_t intr_enable(zelio_handle dev, uint32_t group, uint32_t bit);
int32_t intr_disable(zelio_handle dev, uint32_t group, uint32_t bit);
int32_t intr_set_trigger(zelio_handle dev, uint32_t value);
// Group 13's status with the bit added or removed, to the trigger register.
int32_t intr_trigger_bit(zelio_handle dev, uint32_t bit);
int32_t intr_untrigger_bit(zelio_handle dev, uint32_t bit);
int32_t intr_get_output_word(zelio_handle dev, uint32_t index, uint32_t* out);  // no check

// Per group: status bit, clear all, clear, enable bit, enable, disable. The
// two bit getters return the bit itself (0 or 1), or -3.
#define INTR_DECLARE_GROUP(prefix)                                                 \
  int32_t prefix##_get_status(zelio_handle dev, uint32_t bit);                     \
  int32_t prefix##_clear_all(zelio_handle dev);                                    \
  int32_t prefix##_clear(zelio_handle dev, uint32_t bit);                          \
  int32_t prefix##_get_enable(zelio_handle dev, uint32_t bit);                     \
  int32_t prefix##_enable(zelio_handle dev, uint32_t bit);                         \
  int32_t prefix##_disable(zelio_handle dev, uint32_t bit);
INTR_DECLARE_GROUP(intr11)
INTR_DECLARE_GROUP(host_intr)  // group 12
INTR_DECLARE_GROUP(intr13)
INTR_DECLARE_GROUP(intr14)
INTR_DECLARE_GROUP(intr15)
INTR_DECLARE_GROUP(intr16)
INTR_DECLARE_GROUP(intr17)
INTR_DECLARE_GROUP(intr18)
INTR_DECLARE_GROUP(intr19)
INTR_DECLARE_GROUP(intr20)
INTR_DECLARE_GROUP(intr22)
INTR_DECLARE_GROUP(intr23)
#undef INTR_DECLARE_GROUP
int32_t intr18_read_status(zelio_handle dev, uint32_t* out);  // the whole word
int32_t intr21_get_enable(zelio_handle dev, uint32_t bit);
int32_t intr21_enable(zelio_handle dev, uint32_t bit);
int32_t intr21_disable(zelio_handle dev, uint32_t bit);

// Routing: set 0 entries 0..3, set 1 entries 0..15; every function checks both.
int32_t intr_route_clear(zelio_handle dev, uint32_t entry, uint32_t set);  // words 0..11
// Selector = (group x 32 + (bit & 31)) & 0x3FF.
int32_t intr_route_set_source(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t group, uint32_t bit_value);
int32_t intr_route_set_source_a(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t subgroup,
                                uint32_t bit);
int32_t intr_route_set_source_a_packed(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t packed);
int32_t intr_route_set_source_b(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t bit);
int32_t intr_route_set_source_c(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t subgroup,
                                uint32_t bit);
int32_t intr_route_set_source_c_packed(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t packed);
int32_t intr_route_set_source_23(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_set_source_0(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_set_source_1(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_set_source_16(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit_value);
int32_t intr_route_set_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);  // word 0
int32_t intr_route_clear_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_set_bit11(zelio_handle dev, uint32_t entry, uint32_t set);
int32_t intr_route_clear_bit11(zelio_handle dev, uint32_t entry, uint32_t set);
int32_t intr_route_set_bit12(zelio_handle dev, uint32_t entry, uint32_t set);
int32_t intr_route_clear_bit12(zelio_handle dev, uint32_t entry, uint32_t set);
#define INTR_DECLARE_ROUTE_WORD(n)                                                                    \
  int32_t intr_route_set_word##n##_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit); \
  int32_t intr_route_clear_word##n##_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit);
INTR_DECLARE_ROUTE_WORD(1)
INTR_DECLARE_ROUTE_WORD(2)
INTR_DECLARE_ROUTE_WORD(3)
INTR_DECLARE_ROUTE_WORD(4)
INTR_DECLARE_ROUTE_WORD(5)
INTR_DECLARE_ROUTE_WORD(6)
INTR_DECLARE_ROUTE_WORD(7)
INTR_DECLARE_ROUTE_WORD(8)
INTR_DECLARE_ROUTE_WORD(9)
INTR_DECLARE_ROUTE_WORD(10)
INTR_DECLARE_ROUTE_WORD(11)
#undef INTR_DECLARE_ROUTE_WORD
// Word 12 + index (index 0..3).
int32_t intr_route_set_high_word_bit(zelio_handle dev, uint32_t index, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_clear_high_word_bit(zelio_handle dev, uint32_t index, uint32_t entry, uint32_t set, uint32_t bit);
int32_t intr_route_set_any_word_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t word, uint32_t bit);

// Write 0 to 0x100079D4 / 0x100079D8.
int32_t sys_clear_word_79d4(zelio_handle dev);
int32_t sys_clear_word_79d8(zelio_handle dev);
