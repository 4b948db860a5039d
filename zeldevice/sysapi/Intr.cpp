/*
 * Reads, clears and enables interrupt bits held as 32-bit status and enable words per group, and
 * routes a group's bit to an entry of one of two route sets. The exported functions are thin: they
 * check the group or source range, then pass on to the helpers in the unnamed namespace, which
 * check the bit or entry and do the register access. A route is built from two places, a selector
 * word that names the source and a run of words per entry whose bits are set one at a time. No
 * state is kept here, so what a call sees comes from the device registers.
 */
#include "sysapi/Intr.hpp"

#include "sysapi/IntrRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::intr;

namespace {

constexpr uint32_t MAX_BIT = 31;
constexpr uint32_t ALL = 0xFFFFFFFF;

bool bad_bit(uint32_t bit) { return bit > MAX_BIT; }
// The modulo keeps the shift defined for a bit of 32 or more: 33 reads bit 1. Callers that want
// such a value refused must test it with bad_bit first.
uint32_t bit_of(uint32_t word, uint32_t bit) { return (word >> (bit % 32)) & 1u; }

// The bit and the refusal share the return value, so a caller has to compare with SYSAPI_BAD_ARG
// before using the result as 0 or 1.
int32_t get_group_bit(zelio_handle dev, uint32_t reg, uint32_t bit) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  return static_cast<int32_t>(bit_of(zelio_reg_read(dev, reg), bit));
}

int32_t clear_status(zelio_handle dev, uint32_t group, uint32_t bit) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  // Status bits are cleared by writing a one to them. The word is deliberately not read first:
  // writing back the other pending ones would clear those too.
  zelio_reg_write(dev, regs::group_status(group), 1u << bit);
  return SYSAPI_OK;
}

int32_t change_enable(zelio_handle dev, uint32_t group, uint32_t bit, uint32_t on) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  // Only one bit may change here. A plain write of 1 << bit, as for the status word, would replace
  // the enables of the other 31 bits.
  write_bit(dev, regs::group_enable(group), bit, on);
  return SYSAPI_OK;
}

// Adds the group limit that change_enable leaves to its callers; the macro-made functions skip it
// because their group is a fixed number.
int32_t enable_up_to(zelio_handle dev, uint32_t max_group, uint32_t group, uint32_t bit, uint32_t on) {
  if (group > max_group) return SYSAPI_BAD_ARG;
  return change_enable(dev, group, bit, on);
}

int32_t clear_all(zelio_handle dev, uint32_t group) {
  zelio_reg_write(dev, regs::group_status(group), ALL);
  return SYSAPI_OK;
}

// Builds the new trigger word from the status of TRIGGER_GROUP, not from the trigger register's
// own content. With status 0x5, adding bit 1 writes 0x7 and removing bit 0 writes 0x4.
int32_t trigger_from_group13(zelio_handle dev, uint32_t bit, bool add) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  const uint32_t status = zelio_reg_read(dev, regs::group_status(regs::TRIGGER_GROUP));
  zelio_reg_write(dev, regs::TRIGGER, add ? status | (1u << bit) : status & ~(1u << bit));
  return SYSAPI_OK;
}

// The entry's first word, or 0 after refusing the entry or set.
uint32_t route_entry(uint32_t entry, uint32_t set) {
  // The set is tested first so that ROUTE_SETS is not indexed past its second element. Callers
  // treat 0 as a refusal, which relies on no real entry lying at address 0.
  if (set > 1 || entry >= regs::ROUTE_SETS[set].entries) return 0;
  return regs::ROUTE_SETS[set].entry_base + regs::ROUTE_STRIDE * entry;
}

// Selectors sit in an array of their own, one word per entry, so route_entry serves only as the
// range check. The value is group * 32 plus the low five bits of bit: group 8, bit 3 gives 259
// before the mask is applied.
int32_t route_selector(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t group, uint32_t bit) {
  if (route_entry(entry, set) == 0) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::ROUTE_SETS[set].selector_base + 4 * entry,
                  (group * 32 + (bit & MAX_BIT)) & regs::ROUTE_SELECTOR_MASK);
  return SYSAPI_OK;
}

// Kinds A and C: unit 0..1, subgroup 0..2, subgroup 2 has only bit 0.
int32_t route_unit_subgroup(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t subgroup,
                            uint32_t bit, uint32_t max_bit, uint32_t first_group) {
  if (unit > 1 || subgroup > 2 || bit > max_bit || (subgroup == 2 && bit != 0)) return SYSAPI_BAD_ARG;
  // Each unit takes three consecutive groups. For kind A, whose first group is 2, unit 1 with
  // subgroup 2 gives 3 + 2 + 2 = group 7.
  return route_selector(dev, entry, set, 3 * unit + subgroup + first_group, bit);
}

int32_t route_word_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t word, uint32_t bit, uint32_t on) {
  const uint32_t first = route_entry(entry, set);
  // The entry address is computed before this test but used only after it, since first is 0 for a
  // refused entry or set.
  if (first == 0 || word >= regs::ROUTE_WORDS || bad_bit(bit)) return SYSAPI_BAD_ARG;
  write_bit(dev, first + 4 * word, bit, on);
  return SYSAPI_OK;
}

// With the unit ranges checked below, kind A covers groups 2..7, kind B 8..15 and kind C 17..22.
// Groups 0, 1, 16 and 23 have setters of their own, so a changed first group must not run into a
// neighbour.
constexpr uint32_t KIND_A_FIRST_GROUP = 2;
constexpr uint32_t KIND_B_FIRST_GROUP = 8;
constexpr uint32_t KIND_C_FIRST_GROUP = 17;

}  // namespace

int32_t intr_get_status_bit(zelio_handle dev, uint32_t group, uint32_t bit, uint32_t* out) {
  // On refusal *out is left untouched, so the caller must look at the return value before using
  // it.
  if (group > regs::MAX_GENERIC_GROUP) return SYSAPI_BAD_ARG;
  *out = bit_of(zelio_reg_read(dev, regs::group_status(group)), bit);
  return SYSAPI_OK;
}

int32_t intr_clear_status_bit(zelio_handle dev, uint32_t group, uint32_t bit) {
  if (group > regs::MAX_GENERIC_GROUP) return SYSAPI_BAD_ARG;
  return clear_status(dev, group, bit);
}

// Writes all ones to eleven status words in turn, which drops whatever is pending in groups 0 to
// 10, including bits the caller has not looked at.
int32_t intr_clear_status_0_10(zelio_handle dev) {
  for (uint32_t g = 0; g <= 10; ++g) clear_all(dev, g);
  return SYSAPI_OK;
}

int32_t intr_get_enable_bit(zelio_handle dev, uint32_t group, uint32_t bit, uint32_t* out) {
  if (group > regs::MAX_GENERIC_GROUP || bad_bit(bit)) return SYSAPI_BAD_ARG;
  *out = bit_of(zelio_reg_read(dev, regs::group_enable(group)), bit);
  return SYSAPI_OK;
}

int32_t intr_enable_bit(zelio_handle dev, uint32_t group, uint32_t bit) {
  return enable_up_to(dev, regs::MAX_GENERIC_GROUP, group, bit, 1);
}
int32_t intr_disable_bit(zelio_handle dev, uint32_t group, uint32_t bit) {
  return enable_up_to(dev, regs::MAX_GENERIC_GROUP, group, bit, 0);
}
// Differs from intr_enable_bit only in the limit, MAX_GROUP instead of MAX_GENERIC_GROUP.
int32_t intr_enable(zelio_handle dev, uint32_t group, uint32_t bit) {
  return enable_up_to(dev, regs::MAX_GROUP, group, bit, 1);
}
int32_t intr_disable(zelio_handle dev, uint32_t group, uint32_t bit) {
  return enable_up_to(dev, regs::MAX_GROUP, group, bit, 0);
}

// Replaces the whole trigger word with value, without merging in the group status as the two
// single-bit functions do.
int32_t intr_set_trigger(zelio_handle dev, uint32_t value) {
  zelio_reg_write(dev, regs::TRIGGER, value);
  return SYSAPI_OK;
}

int32_t intr_trigger_bit(zelio_handle dev, uint32_t bit) { return trigger_from_group13(dev, bit, true); }
int32_t intr_untrigger_bit(zelio_handle dev, uint32_t bit) { return trigger_from_group13(dev, bit, false); }

// The caller must pass an index that exists, as the address is formed directly from it: index 2
// reads OUTPUT + 8.
int32_t intr_get_output_word(zelio_handle dev, uint32_t index, uint32_t* out) {
  *out = zelio_reg_read(dev, regs::OUTPUT + 4 * index);
  return SYSAPI_OK;
}

#define INTR_DEFINE_ENABLES(prefix, group)                                                                     \
  int32_t prefix##_get_enable(zelio_handle dev, uint32_t bit) {                                                \
    return get_group_bit(dev, regs::group_enable(group), bit);                                                 \
  }                                                                                                            \
  int32_t prefix##_enable(zelio_handle dev, uint32_t bit) { return change_enable(dev, group, bit, 1); }       \
  int32_t prefix##_disable(zelio_handle dev, uint32_t bit) { return change_enable(dev, group, bit, 0); }
// Expands INTR_DEFINE_ENABLES inside itself, so both macros must stay defined until the last group
// below has been generated.
#define INTR_DEFINE_GROUP(prefix, group)                                                                       \
  int32_t prefix##_get_status(zelio_handle dev, uint32_t bit) {                                                \
    return get_group_bit(dev, regs::group_status(group), bit);                                                 \
  }                                                                                                            \
  int32_t prefix##_clear_all(zelio_handle dev) { return clear_all(dev, group); }                              \
  int32_t prefix##_clear(zelio_handle dev, uint32_t bit) { return clear_status(dev, group, bit); }            \
  INTR_DEFINE_ENABLES(prefix, group)
// Group 21 gets only the three enable functions; the other groups in this list also get status and
// clear functions.
INTR_DEFINE_GROUP(intr11, 11)
INTR_DEFINE_GROUP(host_intr, 12)
INTR_DEFINE_GROUP(intr13, 13)
INTR_DEFINE_GROUP(intr14, 14)
INTR_DEFINE_GROUP(intr15, 15)
INTR_DEFINE_GROUP(intr16, 16)
INTR_DEFINE_GROUP(intr17, 17)
INTR_DEFINE_GROUP(intr18, 18)
INTR_DEFINE_GROUP(intr19, 19)
INTR_DEFINE_GROUP(intr20, 20)
INTR_DEFINE_ENABLES(intr21, 21)
INTR_DEFINE_GROUP(intr22, 22)
INTR_DEFINE_GROUP(intr23, 23)
#undef INTR_DEFINE_GROUP
#undef INTR_DEFINE_ENABLES

int32_t intr18_read_status(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, regs::group_status(18));
  return SYSAPI_OK;
}

int32_t intr_route_clear(zelio_handle dev, uint32_t entry, uint32_t set) {
  const uint32_t first = route_entry(entry, set);
  if (first == 0) return SYSAPI_BAD_ARG;
  // The bound is ROUTE_CLEARED_WORDS, not the ROUTE_WORDS limit used by route_word_bit, so the two
  // constants have to be considered together when the entry layout changes.
  for (uint32_t w = 0; w < regs::ROUTE_CLEARED_WORDS; ++w) zelio_reg_write(dev, first + 4 * w, 0);
  return SYSAPI_OK;
}

// bit_value is limited by ROUTE_MAX_BIT_VALUE rather than by 31, and route_selector then keeps
// only its low five bits.
int32_t intr_route_set_source(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t group, uint32_t bit_value) {
  if (group > regs::ROUTE_MAX_SOURCE_GROUP || bit_value > regs::ROUTE_MAX_BIT_VALUE) return SYSAPI_BAD_ARG;
  return route_selector(dev, entry, set, group, bit_value);
}

int32_t intr_route_set_source_a(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t subgroup,
                                uint32_t bit) {
  return route_unit_subgroup(dev, entry, set, unit, subgroup, bit, MAX_BIT, KIND_A_FIRST_GROUP);
}

// The low five bits of packed are the bit and the rest is the subgroup: 37 means subgroup 1, bit
// 5, which for unit 1 selects group 6. 64 is accepted as subgroup 2, bit 0, while 65 and above are
// refused.
int32_t intr_route_set_source_a_packed(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t packed) {
  return intr_route_set_source_a(dev, entry, set, unit, packed >> 5, packed & MAX_BIT);
}

int32_t intr_route_set_source_b(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t bit) {
  if (unit > 7 || bit > 3) return SYSAPI_BAD_ARG;
  // One group per unit, with bits 0..3: unit 7, bit 3 gives group 15 and the selector 483 before
  // masking.
  return route_selector(dev, entry, set, unit + KIND_B_FIRST_GROUP, bit);
}

int32_t intr_route_set_source_c(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t subgroup,
                                uint32_t bit) {
  return route_unit_subgroup(dev, entry, set, unit, subgroup, bit, 7, KIND_C_FIRST_GROUP);
}

// Uses the same packing as kind A, but bits stop at 7, so the accepted values have gaps: 7 is
// subgroup 0, bit 7, 8 to 31 are refused, and 32 starts subgroup 1.
int32_t intr_route_set_source_c_packed(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t unit, uint32_t packed) {
  return intr_route_set_source_c(dev, entry, set, unit, packed >> 5, packed & MAX_BIT);
}

int32_t intr_route_set_source_23(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit) {
  // This check is needed because route_selector would not refuse a larger bit but cut it to five
  // bits and route another source.
  if (bit > 7) return SYSAPI_BAD_ARG;
  return route_selector(dev, entry, set, 23, bit);
}

int32_t intr_route_set_source_0(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  return route_selector(dev, entry, set, 0, bit);
}

int32_t intr_route_set_source_1(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit) {
  if (bad_bit(bit)) return SYSAPI_BAD_ARG;
  return route_selector(dev, entry, set, 1, bit);
}

// Goes through the general setter, so it follows that function's wider bit_value limit instead of
// the 0..31 check used for groups 0 and 1.
int32_t intr_route_set_source_16(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit_value) {
  return intr_route_set_source(dev, entry, set, 16, bit_value);
}

int32_t intr_route_set_bit(zelio_handle dev, uint32_t e, uint32_t s, uint32_t bit) { return route_word_bit(dev, e, s, 0, bit, 1); }
int32_t intr_route_clear_bit(zelio_handle dev, uint32_t e, uint32_t s, uint32_t bit) { return route_word_bit(dev, e, s, 0, bit, 0); }
// The bit 11 and bit 12 functions take no bit, so they can fail only on a bad entry or set.
int32_t intr_route_set_bit11(zelio_handle dev, uint32_t e, uint32_t s) { return route_word_bit(dev, e, s, 0, regs::ROUTE_WORD0_BIT11, 1); }
int32_t intr_route_clear_bit11(zelio_handle dev, uint32_t e, uint32_t s) { return route_word_bit(dev, e, s, 0, regs::ROUTE_WORD0_BIT11, 0); }
int32_t intr_route_set_bit12(zelio_handle dev, uint32_t e, uint32_t s) { return route_word_bit(dev, e, s, 0, regs::ROUTE_WORD0_BIT12, 1); }
int32_t intr_route_clear_bit12(zelio_handle dev, uint32_t e, uint32_t s) { return route_word_bit(dev, e, s, 0, regs::ROUTE_WORD0_BIT12, 0); }

// Generates a set and clear pair for a fixed word of the entry. The number is pasted into the name
// and also passed as the word index, so the two cannot drift apart.
#define INTR_DEFINE_ROUTE_WORD(n)                                                                      \
  int32_t intr_route_set_word##n##_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit) { \
    return route_word_bit(dev, entry, set, n, bit, 1);                                                 \
  }                                                                                                    \
  int32_t intr_route_clear_word##n##_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t bit) { \
    return route_word_bit(dev, entry, set, n, bit, 0);                                                 \
  }
INTR_DEFINE_ROUTE_WORD(1)
INTR_DEFINE_ROUTE_WORD(2)
INTR_DEFINE_ROUTE_WORD(3)
INTR_DEFINE_ROUTE_WORD(4)
INTR_DEFINE_ROUTE_WORD(5)
INTR_DEFINE_ROUTE_WORD(6)
INTR_DEFINE_ROUTE_WORD(7)
INTR_DEFINE_ROUTE_WORD(8)
INTR_DEFINE_ROUTE_WORD(9)
INTR_DEFINE_ROUTE_WORD(10)
INTR_DEFINE_ROUTE_WORD(11)
#undef INTR_DEFINE_ROUTE_WORD

int32_t intr_route_set_high_word_bit(zelio_handle dev, uint32_t index, uint32_t entry, uint32_t set, uint32_t bit) {
  // Keeps the access to the four words starting at ROUTE_HIGH_WORD. Note that index comes before
  // entry and set in the parameter list, and that swapping them would still compile.
  if (index > 3) return SYSAPI_BAD_ARG;
  return route_word_bit(dev, entry, set, regs::ROUTE_HIGH_WORD + index, bit, 1);
}

int32_t intr_route_clear_high_word_bit(zelio_handle dev, uint32_t index, uint32_t entry, uint32_t set, uint32_t bit) {
  if (index > 3) return SYSAPI_BAD_ARG;
  return route_word_bit(dev, entry, set, regs::ROUTE_HIGH_WORD + index, bit, 0);
}

// The word comes from the caller here, and route_word_bit refuses it when it reaches ROUTE_WORDS.
int32_t intr_route_set_any_word_bit(zelio_handle dev, uint32_t entry, uint32_t set, uint32_t word, uint32_t bit) {
  return route_word_bit(dev, entry, set, word, bit, 1);
}

// Zeroes all 32 bits of the word without reading it, so nothing of its earlier content is kept.
int32_t sys_clear_word_79d4(zelio_handle dev) {
  zelio_reg_write(dev, regs::SYS_WORD_79D4, 0);
  return SYSAPI_OK;
}

int32_t sys_clear_word_79d8(zelio_handle dev) {
  zelio_reg_write(dev, regs::SYS_WORD_79D8, 0);
  return SYSAPI_OK;
}
