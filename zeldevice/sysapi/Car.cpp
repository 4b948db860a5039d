/*
 * Drives the clock, reset, power-domain and PLL registers of a device. Small helpers check an
 * index and touch one bit or field; the public setters bind them to a register, and the unit,
 * domain and PLL sequences are built from those setters. Sequences mostly OR their return codes,
 * so a failed step does not stop the later ones. For PLLs, car_setup_pll derives dividers from
 * frequencies, car_write_pll programs them, and car_get_pll_freqs turns the registers back into
 * frequencies.
 */
#include "sysapi/Car.hpp"

#include <atomic>

#include "sysapi/CarRegisters.hpp"
#include "sysapi/Proc.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::car;

namespace {

// Process-wide, shared by all devices; set before PLLs are programmed.
std::atomic<uint32_t> ref_clock_mhz{regs::DEFAULT_REF_CLOCK_MHZ};

// Treats three 32-bit registers as one row of bits: bit 58 is bit 26 of word 1, bit 69 is bit 5 of
// word 2. max_bit must stay below 96, or the word index would leave the array.
int32_t set_bit_in_words(zelio_handle dev, const std::array<uint32_t, 3>& words, uint32_t max_bit, uint32_t bit,
                         uint32_t value) {
  if (bit > max_bit || value > 1) return SYSAPI_BAD_ARG;
  write_bit(dev, words[bit / 32], bit % 32, value);
  return SYSAPI_OK;
}

// On a bad bit number *out is left untouched, so callers must look at the return code before using
// it.
int32_t get_bit_in_words(zelio_handle dev, const std::array<uint32_t, 3>& words, uint32_t max_bit, uint32_t* out,
                         uint32_t bit) {
  if (bit > max_bit) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, words[bit / 32]) >> (bit % 32)) & 1u;
  return SYSAPI_OK;
}

int32_t set_domain_bit(zelio_handle dev, uint32_t addr, uint32_t domain, uint32_t value) {
  if (domain >= regs::NUM_DOMAINS || value > 1) return SYSAPI_BAD_ARG;
  write_bit(dev, addr, domain, value);
  return SYSAPI_OK;
}

// The bit itself is the return value, 0 or 1, and shares it with the error code for a domain out
// of range.
int32_t get_domain_bit(zelio_handle dev, uint32_t addr, uint32_t domain) {
  if (domain >= regs::NUM_DOMAINS) return SYSAPI_BAD_ARG;
  return static_cast<int32_t>((zelio_reg_read(dev, addr) >> domain) & 1u);
}

int32_t check_ready_bit(zelio_handle dev, uint32_t bit) {
  return (zelio_reg_read(dev, regs::DOMAIN_READY) >> bit) & 1u ? SYSAPI_OK : SYSAPI_FAIL;
}

// Changes a whole group in one call; the groups all lie in the first reset word, so bits outside
// the mask are not part of the change.
int32_t set_group(zelio_handle dev, RegField group, bool assert) {
  if (assert) {
    set_bits(dev, regs::RESET[0], group.mask());
  } else {
    clear_bits(dev, regs::RESET[0], group.mask());
  }
  return SYSAPI_OK;
}

// A unit inside a power domain: the domain comes up before its clocks and
// resets, and goes down after them.
template <size_t N>
int32_t domain_unit(zelio_handle dev, uint32_t domain, const std::array<uint32_t, N>& bits, uint32_t on) {
  int32_t rc = SYSAPI_OK;
  if (on != 0) {
    rc |= car_domain_hold_off(dev, domain);
    rc |= car_domain_gate_off(dev, domain);
    // All clocks of the unit are on before the first reset is released, so no part leaves reset
    // without its clock.
    for (uint32_t bit : bits) rc |= car_clock_on(dev, bit);
    for (uint32_t bit : bits) rc |= car_deassert_reset(dev, bit);
  } else {
    // The reverse of the way up: everything is in reset before a clock stops, and the domain is
    // gated and held last.
    for (uint32_t bit : bits) rc |= car_assert_reset(dev, bit);
    for (uint32_t bit : bits) rc |= car_clock_off(dev, bit);
    rc |= car_domain_gate_on(dev, domain);
    rc |= car_domain_hold_on(dev, domain);
  }
  return rc;
}

int32_t plain_unit(zelio_handle dev, uint32_t bit, uint32_t on) {
  if (on != 0) return car_clock_on(dev, bit) | car_deassert_reset(dev, bit);
  return car_assert_reset(dev, bit) | car_clock_off(dev, bit);
}

int32_t nnp_procs_reset(zelio_handle dev, uint32_t on) {
  int32_t rc = SYSAPI_OK;
  // Counts through the ids, so PROC_ID_NNP0 to PROC_ID_NNP7 must be consecutive.
  for (uint32_t id = PROC_ID_NNP0; id <= PROC_ID_NNP7; ++id) rc |= proc_reset(dev, id, on);
  return rc;
}

template <size_t N>
int32_t lookup(const std::array<uint32_t, N>& table, uint32_t index) {
  // Table entry and error code share the return value; the index check keeps the read inside the
  // table.
  return index < N ? static_cast<int32_t>(table[index]) : SYSAPI_BAD_ARG;
}

bool valid_pll_leg(uint32_t pll, uint32_t leg) { return pll < regs::NUM_PLLS && leg < regs::NUM_LEGS; }

uint32_t leg_bypass_mask(uint32_t leg) { return 1u << (regs::PLL_CTL_BYPASS_FIRST_BIT + leg); }

// Checks the domain before shifting, then moves both the expected value and the mask to its bit.
// The value has to be 0 or 1: for domain 3, waiting for 1 compares 0x8 under mask 0x8.
int32_t poll_domain_bit(zelio_handle dev, uint32_t addr, uint32_t domain, uint32_t value, int32_t count) {
  if (domain >= regs::NUM_DOMAINS) return SYSAPI_BAD_ARG;
  return sysapi_poll_reg(dev, addr, value << domain, 1u << domain, count);
}

int32_t write_divider_pair(zelio_handle dev, uint32_t addr, uint32_t first, uint32_t second) {
  // The second value goes to the upper half and the first to the lower: 3 and 2 give 0x00020003.
  // Bits above 16 are dropped from both, so neither can spill into the other.
  zelio_reg_write(dev, addr, second * 65536u + (first & 0xFFFFu));
  return SYSAPI_OK;
}

}  // namespace

int32_t car_set_reset(zelio_handle dev, uint32_t bit, uint32_t value) {
  return set_bit_in_words(dev, regs::RESET, regs::MAX_RESET_BIT, bit, value);
}
int32_t car_assert_reset(zelio_handle dev, uint32_t bit) { return car_set_reset(dev, bit, 1); }
int32_t car_deassert_reset(zelio_handle dev, uint32_t bit) { return car_set_reset(dev, bit, 0); }
int32_t car_get_reset(zelio_handle dev, uint32_t* out, uint32_t bit) {
  return get_bit_in_words(dev, regs::RESET, regs::MAX_RESET_BIT, out, bit);
}

int32_t car_set_clock_enable(zelio_handle dev, uint32_t bit, uint32_t value) {
  return set_bit_in_words(dev, regs::CLOCK_ENABLE, regs::MAX_CLOCK_ENABLE_BIT, bit, value);
}
int32_t car_clock_on(zelio_handle dev, uint32_t bit) { return car_set_clock_enable(dev, bit, 1); }
int32_t car_clock_off(zelio_handle dev, uint32_t bit) { return car_set_clock_enable(dev, bit, 0); }
int32_t car_get_clock_enable(zelio_handle dev, uint32_t* out, uint32_t bit) {
  return get_bit_in_words(dev, regs::CLOCK_ENABLE, regs::MAX_CLOCK_ENABLE_BIT, out, bit);
}
// Replaces all 32 enables of the word at once, unlike the setters above, which change a single
// bit; units whose bits are 0 in the value lose their clock.
int32_t car_write_clock_enable_word(zelio_handle dev, uint32_t word, uint32_t value) {
  if (word >= regs::CLOCK_ENABLE.size()) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::CLOCK_ENABLE[word], value);
  return SYSAPI_OK;
}

int32_t car_set_aux_control(zelio_handle dev, uint32_t bit, uint32_t value) {
  return set_bit_in_words(dev, regs::AUX_CONTROL, regs::MAX_AUX_CONTROL_BIT, bit, value);
}

int32_t car_set_domain_hold(zelio_handle dev, uint32_t domain, uint32_t value) {
  return set_domain_bit(dev, regs::DOMAIN_HOLD, domain, value);
}
int32_t car_set_domain_gate(zelio_handle dev, uint32_t domain, uint32_t value) {
  return set_domain_bit(dev, regs::DOMAIN_GATE, domain, value);
}
int32_t car_domain_hold_on(zelio_handle dev, uint32_t domain) { return car_set_domain_hold(dev, domain, 1); }
int32_t car_domain_hold_off(zelio_handle dev, uint32_t domain) { return car_set_domain_hold(dev, domain, 0); }
int32_t car_domain_gate_on(zelio_handle dev, uint32_t domain) { return car_set_domain_gate(dev, domain, 1); }
int32_t car_domain_gate_off(zelio_handle dev, uint32_t domain) { return car_set_domain_gate(dev, domain, 0); }
int32_t car_get_domain_hold(zelio_handle dev, uint32_t domain) { return get_domain_bit(dev, regs::DOMAIN_HOLD, domain); }
int32_t car_get_domain_gate(zelio_handle dev, uint32_t domain) { return get_domain_bit(dev, regs::DOMAIN_GATE, domain); }

int32_t car_domain_request_on(zelio_handle dev, uint32_t domain) {
  if (domain >= regs::NUM_DOMAINS) return SYSAPI_BAD_ARG;
  // The request bits do not begin at bit 0 as the hold and gate bits do, hence the offset, and
  // hence no use of set_domain_bit.
  write_bit(dev, regs::DOMAIN_REQUEST, regs::DOMAIN_REQUEST_FIRST_BIT + domain, 1);
  return SYSAPI_OK;
}
int32_t car_domain_request_off(zelio_handle dev, uint32_t domain) {
  if (domain >= regs::NUM_DOMAINS) return SYSAPI_BAD_ARG;
  write_bit(dev, regs::DOMAIN_REQUEST, regs::DOMAIN_REQUEST_FIRST_BIT + domain, 0);
  return SYSAPI_OK;
}

int32_t car_get_strap_bit(zelio_handle dev, uint32_t* out, uint32_t bit) {
  if (bit > regs::MAX_STRAP_BIT) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, regs::STRAP) >> bit) & 1u;
  return SYSAPI_OK;
}

int32_t car_get_mode(zelio_handle dev, uint32_t* out) {
  uint32_t bit = 0;
  // Strap bit set means mode 4, clear means mode 5.
  car_get_strap_bit(dev, &bit, regs::STRAP_MODE_BIT);
  *out = bit != 0 ? 4 : 5;
  return SYSAPI_OK;
}

int32_t car_check_ready_bit17(zelio_handle dev) { return check_ready_bit(dev, 17); }
int32_t car_check_ready_bit18(zelio_handle dev) { return check_ready_bit(dev, 18); }
int32_t car_check_ready_bit19(zelio_handle dev) { return check_ready_bit(dev, 19); }

int32_t car_assert_proc_resets(zelio_handle dev) { return set_group(dev, regs::PROC_RESETS, true); }
int32_t car_deassert_proc_resets(zelio_handle dev) { return set_group(dev, regs::PROC_RESETS, false); }
int32_t car_assert_nnp_resets(zelio_handle dev) { return set_group(dev, regs::NNP_RESETS, true); }
int32_t car_deassert_nnp_resets(zelio_handle dev) { return set_group(dev, regs::NNP_RESETS, false); }
int32_t car_assert_mcp_resets(zelio_handle dev) { return set_group(dev, regs::MCP_RESETS, true); }
int32_t car_deassert_mcp_resets(zelio_handle dev) { return set_group(dev, regs::MCP_RESETS, false); }
int32_t car_assert_vpu_resets(zelio_handle dev) { return set_group(dev, regs::VPU_RESETS, true); }
int32_t car_deassert_vpu_resets(zelio_handle dev) { return set_group(dev, regs::VPU_RESETS, false); }

int32_t car_clear_resets(zelio_handle dev) {
  zelio_reg_write(dev, regs::RESET[0], 0);
  zelio_reg_write(dev, regs::RESET[1], 0);
  // The third word is not simply zeroed: the bits under CLEAR_RESETS_KEEP stay as they were read.
  zelio_reg_write(dev, regs::RESET[2], zelio_reg_read(dev, regs::RESET[2]) & regs::CLEAR_RESETS_KEEP.mask());
  return SYSAPI_OK;
}

int32_t car_release_all_resets(zelio_handle dev) {
  int32_t rc = SYSAPI_OK;
  // These units leave reset before the processors are touched.
  for (uint32_t bit : regs::RELEASE_ALL_FIRST) rc |= car_deassert_reset(dev, bit);
  // The processors go through a full assert before they are released.
  rc |= car_assert_mcp_resets(dev);
  rc |= car_assert_nnp_resets(dev);
  rc |= car_deassert_mcp_resets(dev);
  rc |= car_deassert_nnp_resets(dev);
  // Released last, once the processor groups are out of reset.
  for (uint32_t bit : regs::RWCP_RESETS) rc |= car_deassert_reset(dev, bit);
  return rc;
}

int32_t car_enable_unit58(zelio_handle dev, uint32_t on) {
  // Domain 0 with two units in one sequence; the "_only" variant below leaves unit 69 alone but
  // still switches the whole domain.
  return domain_unit(dev, 0, std::array<uint32_t, 2>{58, 69}, on);
}
int32_t car_enable_unit55(zelio_handle dev, uint32_t on) {
  return domain_unit(dev, 1, std::array<uint32_t, 2>{55, 68}, on);
}
int32_t car_enable_unit58_only(zelio_handle dev, uint32_t on) {
  return domain_unit(dev, 0, std::array<uint32_t, 1>{58}, on);
}
int32_t car_enable_unit55_only(zelio_handle dev, uint32_t on) {
  return domain_unit(dev, 1, std::array<uint32_t, 1>{55}, on);
}
int32_t car_enable_unit24(zelio_handle dev, uint32_t on) { return plain_unit(dev, 24, on); }
int32_t car_enable_unit32(zelio_handle dev, uint32_t on) { return plain_unit(dev, 32, on); }
int32_t car_enable_unit33(zelio_handle dev, uint32_t on) { return plain_unit(dev, 33, on); }
int32_t car_enable_unit34(zelio_handle dev, uint32_t on) { return plain_unit(dev, 34, on); }
int32_t car_enable_unit35(zelio_handle dev, uint32_t on) { return plain_unit(dev, 35, on); }
int32_t car_enable_unit36(zelio_handle dev, uint32_t on) { return plain_unit(dev, 36, on); }
int32_t car_enable_unit61(zelio_handle dev, uint32_t on) { return plain_unit(dev, 61, on); }

// Covers units 35 and 36 and the processors; the subsystem call below switches units 33, 32 and 24
// before them.
int32_t car_enable_nnp_cluster(zelio_handle dev, uint32_t on) {
  int32_t rc = car_enable_unit35(dev, on);
  rc |= car_enable_unit36(dev, on);
  return rc | nnp_procs_reset(dev, on);
}

int32_t car_enable_nnp_subsystem(zelio_handle dev, uint32_t on) {
  int32_t rc = car_enable_unit33(dev, on);
  rc |= car_enable_unit32(dev, on);
  rc |= car_enable_unit24(dev, on);
  rc |= car_enable_unit35(dev, on);
  rc |= car_enable_unit36(dev, on);
  // The processors come last in both directions, after the units have been switched, and get the
  // same `on` value.
  return rc | nnp_procs_reset(dev, on);
}

int32_t car_cycle_nnp_subsystem(zelio_handle dev) {
  return car_enable_nnp_subsystem(dev, 0) | car_enable_nnp_subsystem(dev, 1);
}

int32_t car_set_ddr_domain(zelio_handle dev, uint32_t on) {
  if (on != 0) {
    const int32_t rc = car_domain_hold_off(dev, regs::DDR_DOMAIN) | car_domain_gate_off(dev, regs::DDR_DOMAIN);
    // Clears the whole word, so every reset from bit 32 to 63 is released, including those of
    // units 55, 58 and 61. It follows the hold and gate steps, because the domain has to be up
    // first.
    zelio_reg_write(dev, regs::RESET[1], 0);
    return rc;
  }
  // Resets go on before the domain is gated and held. This is a full write as well: bits outside
  // DDR_DOMAIN_OFF_RESETS become 0.
  zelio_reg_write(dev, regs::RESET[1], regs::DDR_DOMAIN_OFF_RESETS);
  return car_domain_gate_on(dev, regs::DDR_DOMAIN) | car_domain_hold_on(dev, regs::DDR_DOMAIN);
}

int32_t car_map_domain_a(uint32_t index) { return lookup(regs::MAP_DOMAIN_A, index); }
int32_t car_map_domain_b(uint32_t index) { return lookup(regs::MAP_DOMAIN_B, index); }
int32_t car_map_proc_domain(uint32_t index) { return lookup(regs::MAP_PROC_DOMAIN, index); }
int32_t car_map_proc_identity(uint32_t index) { return lookup(regs::MAP_PROC_IDENTITY, index); }

// Finds one PLL output that all four legs can divide down to their frequency. For 800, 400, 200
// and 100 MHz the common multiple is 800; the VCO goes from 1600 to 3200 with exponent 2, the
// feedback divider is 3200 * 3 / 50 - 1 = 191, and the legs get 0, 1, 3 and 7.
int32_t car_setup_pll(zelio_handle dev, uint32_t pll, uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3,
                      uint32_t leg_enable_mask) {
  const uint32_t freqs[4] = {f0, f1, f2, f3};
  // A leg of 0 MHz has no divider; its multiple of 0 would never reach the VCO range.
  for (uint32_t f : freqs) {
    if (f == 0) return SYSAPI_BAD_ARG;
  }
  uint32_t lcm = f0;
  for (uint32_t k = 1; k < 4; ++k) car_lcm(lcm, freqs[k], &lcm);
  uint64_t vco = uint64_t{lcm} * 2;
  uint32_t exponent = 1;
  // Each doubling is matched by one exponent step, so vco stays lcm * 2^exponent and the output
  // after the exponent is still the common multiple.
  while (vco < 3000) {
    vco *= 2;
    ++exponent;
  }
  // Reached when the first doubling already overshoots: a common multiple of 3500 gives 7000.
  // Smaller ones stop between 3000 and 5998.
  if (vco > 6000) return SYSAPI_BAD_ARG;
  const auto vco32 = static_cast<uint32_t>(vco);
  // Divider fields hold the divisor minus one, so the 2 stands for a reference divided by 3. The
  // feedback value is rounded down: a VCO of 3010 gives 180 steps of 50/3 MHz, which is 3000.
  return car_write_pll(dev, pll, 1, 2, vco32 * 3 / 50 - 1, lcm / f0 - 1, lcm / f1 - 1, lcm / f2 - 1, lcm / f3 - 1,
                       exponent, leg_enable_mask);
}

int32_t car_write_pll(zelio_handle dev, uint32_t pll, uint32_t range_code, uint32_t ref_div, uint32_t fb_div,
                      uint32_t leg0_div, uint32_t leg1_div, uint32_t leg2_div, uint32_t leg3_div, uint32_t exponent,
                      uint32_t leg_enable_mask) {
  const uint32_t leg_divs[4] = {leg0_div, leg1_div, leg2_div, leg3_div};
  // Each value is checked against the width of its field before a register is touched, so none can
  // run into a neighbouring field.
  if (pll >= regs::NUM_PLLS || range_code > regs::PLL_CTL_RANGE.max() || exponent > regs::PLL_CTL_EXPONENT.max() ||
      ref_div > regs::PLL_REF_DIV.max() || fb_div > regs::PLL_FB_DIV.max() || leg_enable_mask > 15) {
    return SYSAPI_BAD_ARG;
  }
  for (uint32_t div : leg_divs) {
    if (div > regs::PLL_LEG_DIV[0].max()) return SYSAPI_BAD_ARG;
  }
  const auto& r = regs::PLL[pll];

  // The legs stay on the reference clock until the PLL has locked.
  for (uint32_t leg = 0; leg < regs::NUM_LEGS; ++leg) car_set_pll_leg_bypass(dev, 1, pll, leg);
  // Read after the bypasses were set, so this copy carries them, and the later writes built from
  // it keep every leg bypassed.
  const uint32_t control = zelio_reg_read(dev, r.control);
  zelio_reg_write(dev, r.control, control | regs::PLL_CTL_HOLD);

  uint32_t input_range = 0;
  // The range code follows the reference after its divider: 50 MHz with ref_div 2 gives 16 MHz and
  // code 2.
  if (car_pll_range_code(ref_clock_mhz.load() / (ref_div + 1), &input_range) != SYSAPI_OK) return SYSAPI_BAD_ARG;

  uint32_t config = zelio_reg_read(dev, r.config) & regs::PLL_CONFIG_KEEP.mask();
  config |= regs::PLL_REF_DIV.prep(ref_div) | regs::PLL_FB_DIV.prep(fb_div);
  for (uint32_t leg = 0; leg < regs::NUM_LEGS; ++leg) config |= regs::PLL_LEG_DIV[leg].prep(leg_divs[leg]);
  zelio_reg_write(dev, r.config, config);

  uint32_t programmed = regs::PLL_CTL_RANGE.replace(control, input_range);
  programmed = regs::PLL_CTL_EXPONENT.replace(programmed, exponent) | regs::PLL_CTL_PROGRAM.mask();
  // Range and exponent are written while hold is still set; the next write differs only in
  // dropping hold, so the PLL starts with its settings complete.
  zelio_reg_write(dev, r.control, programmed | regs::PLL_CTL_HOLD);
  zelio_reg_write(dev, r.control, programmed & ~regs::PLL_CTL_HOLD);

  const uint32_t lock = 1u << (regs::PLL_LOCK_FIRST_BIT + pll);
  const int32_t locked = sysapi_poll_reg(dev, regs::PLL_LOCK_STATUS, lock, lock, SYSAPI_POLL_NO_LIMIT);
  // Without a lock the legs stay on bypass, and the caller gets the result of the poll.
  if (locked != SYSAPI_OK) return locked;

  // Only enabled legs leave bypass: mask 0b0101 switches legs 0 and 2 to the PLL and keeps 1 and 3
  // bypassed.
  for (uint32_t leg = 0; leg < regs::NUM_LEGS; ++leg) {
    car_set_pll_leg_bypass(dev, ((leg_enable_mask >> leg) & 1u) ? 0 : 1, pll, leg);
  }
  return SYSAPI_OK;
}

int32_t car_set_pll_leg_bypass(zelio_handle dev, uint32_t value, uint32_t pll, uint32_t leg) {
  if (!valid_pll_leg(pll, leg)) return SYSAPI_BAD_ARG;
  const uint32_t addr = regs::PLL[pll].control;
  write_bit(dev, addr, regs::PLL_CTL_BYPASS_FIRST_BIT + leg, value & 1u);
  // Reads the register back after the write and drops the value, so one access to the same address
  // follows every bypass change.
  zelio_reg_read(dev, addr);
  return SYSAPI_OK;
}

int32_t car_get_pll_leg_bypass(zelio_handle dev, uint32_t* out, uint32_t pll, uint32_t leg) {
  if (!valid_pll_leg(pll, leg)) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, regs::PLL[pll].control) & leg_bypass_mask(leg)) != 0 ? 1 : 0;
  return SYSAPI_OK;
}

// Sets several legs with a single register write. Bits in `mask` pick the legs, `values` holds
// their new state: values 0b0010 with mask 0b0011 clears leg 0, sets leg 1 and leaves 2 and 3
// alone.
int32_t car_set_pll_leg_bypass_mask(zelio_handle dev, uint32_t pll, uint32_t values, uint32_t mask) {
  if (pll >= regs::NUM_PLLS || values > 15 || mask > 15) return SYSAPI_BAD_ARG;
  const uint32_t addr = regs::PLL[pll].control;
  const uint32_t selected = regs::PLL_CTL_BYPASS.prep(mask);
  zelio_reg_write(dev, addr, (zelio_reg_read(dev, addr) & ~selected) | (regs::PLL_CTL_BYPASS.prep(values) & selected));
  return SYSAPI_OK;
}

int32_t car_set_pll_control_bit0(zelio_handle dev, uint32_t pll, uint32_t value) {
  if (pll >= regs::NUM_PLLS) return SYSAPI_BAD_ARG;
  update_field(dev, regs::PLL[pll].control, regs::PLL_CTL_BIT0, value & 1u);
  return SYSAPI_OK;
}

int32_t car_set_pll_hold(zelio_handle dev, uint32_t pll, uint32_t on) {
  if (pll >= regs::NUM_PLLS) return SYSAPI_BAD_ARG;
  // Only exactly 1 sets hold; every other value, also 2 or more, clears it.
  if (on == 1) {
    set_bits(dev, regs::PLL[pll].control, regs::PLL_CTL_HOLD);
  } else {
    clear_bits(dev, regs::PLL[pll].control, regs::PLL_CTL_HOLD);
  }
  return SYSAPI_OK;
}

int32_t car_get_pll_lock(zelio_handle dev, uint32_t pll, uint32_t* out) {
  if (pll >= regs::NUM_PLLS) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, regs::PLL_LOCK_STATUS) >> (regs::PLL_LOCK_FIRST_BIT + pll)) & 1u;
  return SYSAPI_OK;
}

// Gives the raw field, which is one less than the divisor: 3 means divide by 4.
int32_t car_get_pll_divider(zelio_handle dev, uint32_t pll, uint32_t leg, uint32_t* out) {
  if (!valid_pll_leg(pll, leg)) return SYSAPI_BAD_ARG;
  *out = read_field(dev, regs::PLL[pll].config, regs::PLL_LEG_DIV[leg]);
  return SYSAPI_OK;
}

int32_t car_set_pll_divider(zelio_handle dev, uint32_t pll, uint32_t leg, uint32_t value) {
  if (pll >= regs::NUM_PLLS || leg > 15) return SYSAPI_BAD_ARG;
  const uint32_t addr = regs::PLL[pll].config;
  uint32_t config = zelio_reg_read(dev, addr);
  // Leg numbers from NUM_LEGS to 15 are accepted, but the register is then written back with the
  // value just read.
  if (leg < regs::NUM_LEGS) config = regs::PLL_LEG_DIV[leg].replace(config, value & 15u);
  zelio_reg_write(dev, addr, config);
  return SYSAPI_OK;
}

int32_t car_get_pll_config(zelio_handle dev, uint32_t pll, uint32_t* exponent, uint32_t* leg0_div, uint32_t* leg1_div,
                           uint32_t* leg2_div, uint32_t* leg3_div, uint32_t* fb_div, uint32_t* ref_div,
                           uint32_t* range_code) {
  if (pll >= regs::NUM_PLLS) return SYSAPI_BAD_ARG;
  // Two reads feed all eight outputs: the dividers come from the config register, exponent and
  // range from control.
  const uint32_t config = zelio_reg_read(dev, regs::PLL[pll].config);
  const uint32_t control = zelio_reg_read(dev, regs::PLL[pll].control);
  *exponent = regs::PLL_CTL_EXPONENT.get(control);
  *leg0_div = regs::PLL_LEG_DIV[0].get(config);
  *leg1_div = regs::PLL_LEG_DIV[1].get(config);
  *leg2_div = regs::PLL_LEG_DIV[2].get(config);
  *leg3_div = regs::PLL_LEG_DIV[3].get(config);
  *fb_div = regs::PLL_FB_DIV.get(config);
  *ref_div = regs::PLL_REF_DIV.get(config);
  *range_code = regs::PLL_CTL_RANGE.get(control);
  return SYSAPI_OK;
}

// Reverses car_setup_pll. With fb 191, ref 2 and exponent 2 the output is 9600 / 3 / 4 = 800 MHz,
// and leg dividers 0, 1, 3 and 7 give 800, 400, 200 and 100. A bypassed leg reports
// BYPASS_FREQ_MHZ whatever its divider says.
int32_t car_get_pll_freqs(zelio_handle dev, uint32_t pll, uint32_t* f0, uint32_t* f1, uint32_t* f2, uint32_t* f3) {
  if (pll >= regs::NUM_PLLS) return SYSAPI_BAD_ARG;
  uint32_t exponent = 0, fb = 0, ref = 0, range = 0;
  uint32_t divs[4] = {};
  car_get_pll_config(dev, pll, &exponent, &divs[0], &divs[1], &divs[2], &divs[3], &fb, &ref, &range);
  uint32_t divisor = 0;
  car_pow2(exponent, &divisor);
  const uint32_t out = (50 * fb + 50) / (ref + 1) / divisor;
  uint32_t* legs[4] = {f0, f1, f2, f3};
  int32_t rc = SYSAPI_OK;
  for (uint32_t leg = 0; leg < regs::NUM_LEGS; ++leg) {
    uint32_t bypassed = 0;
    rc = car_get_pll_leg_bypass(dev, &bypassed, pll, leg);
    *legs[leg] = bypassed != 0 ? regs::BYPASS_FREQ_MHZ : out / (divs[leg] + 1);
  }
  return rc;
}

// Reads every PLL once and then maps clocks to legs by table. The caller's array must have room
// for NUM_CLOCKS entries.
int32_t car_get_clock_freqs(zelio_handle dev, uint32_t* freqs) {
  uint32_t legs[regs::NUM_PLLS][regs::NUM_LEGS] = {};
  int32_t rc = SYSAPI_OK;
  for (uint32_t pll = 0; pll < regs::NUM_PLLS; ++pll) {
    rc = car_get_pll_freqs(dev, pll, &legs[pll][0], &legs[pll][1], &legs[pll][2], &legs[pll][3]);
  }
  const uint32_t ddr_select = regs::DDR_CLOCK_SOURCE.get(zelio_reg_read(dev, regs::CLOCK_SOURCE));
  for (uint32_t i = 0; i < regs::CLOCK_TABLE.size(); ++i) {
    freqs[i] = legs[regs::CLOCK_TABLE[i].pll][regs::CLOCK_TABLE[i].leg];
  }
  const auto& ddr = regs::DDR_CLOCK_OUTPUTS[ddr_select < 3 ? ddr_select : 3];
  // Written after the table loop, because the DDR clock's leg depends on the selector register;
  // selector values of 3 and above use the last entry.
  freqs[regs::DDR_CLOCK_INDEX] = legs[ddr.pll][ddr.leg];
  return rc;
}

int32_t car_get_clock_freq(zelio_handle dev, uint32_t index, uint32_t* out) {
  if (index >= regs::NUM_CLOCKS) return SYSAPI_BAD_ARG;
  // The full set is read even for one clock, so a call costs the register reads of all PLLs.
  uint32_t freqs[regs::NUM_CLOCKS] = {};
  const int32_t rc = car_get_clock_freqs(dev, freqs);
  *out = freqs[index];
  return rc;
}

int32_t car_set_clock_source(zelio_handle dev, uint32_t clock, uint32_t source_id) {
  const uint32_t select = zelio_reg_read(dev, regs::CLOCK_SOURCE);
  // This bounds the id in general; whether this clock can use the source is decided by the search
  // below, and a source not in its list writes nothing.
  if (clock >= regs::CLOCK_SELECTORS.size() || source_id > regs::MAX_CLOCK_SOURCE_ID) return SYSAPI_BAD_ARG;
  const auto& selector = regs::CLOCK_SELECTORS[clock];
  for (uint32_t i = 0; i < selector.num_choices; ++i) {
    if (selector.choices[i].id == source_id) {
      // Built from the value read at the top, so the selections of the other clocks are kept.
      zelio_reg_write(dev, regs::CLOCK_SOURCE, selector.field.replace(select, selector.choices[i].field_value));
      zelio_reg_read(dev, regs::CLOCK_SOURCE);
      return SYSAPI_OK;
    }
  }
  return SYSAPI_BAD_ARG;
}

int32_t car_set_ref_clock(zelio_handle, uint32_t mhz) {
  // The handle is ignored: the value counts for all devices, and a PLL already programmed is not
  // changed by it.
  ref_clock_mhz.store(mhz);
  return SYSAPI_OK;
}

int32_t car_read_pll_status(zelio_handle dev) {
  zelio_reg_read(dev, regs::PLL_LOCK_STATUS);
  return SYSAPI_OK;
}

int32_t car_wait_domain_ack(zelio_handle dev, uint32_t domain, uint32_t value, int32_t count) {
  // Domains 0..2 acknowledge with 1 whatever the caller waits for.
  const uint32_t expected = domain <= 2 ? 1 : (value & 1u);
  // For domain 1 a caller's 0 is replaced by 1, while for domain 5 it stays 0 and the wait is for
  // the bit to clear.
  return poll_domain_bit(dev, regs::DOMAIN_ACK, domain, expected, count);
}

int32_t car_wait_domain_idle(zelio_handle dev, uint32_t domain, int32_t count) {
  return poll_domain_bit(dev, regs::DOMAIN_BUSY, domain, 0, count);
}

int32_t car_wait_domain_ready(zelio_handle dev, uint32_t domain, int32_t count) {
  return poll_domain_bit(dev, regs::DOMAIN_READY, domain, 1, count);
}

// Drops the request and raises it again, then waits until the domain is no longer busy and after
// that until it is ready. The monitor words are read between the steps and their values not used.
// A timeout does not end the sequence; it shows in the combined code.
int32_t car_domain_request_cycle(zelio_handle dev, uint32_t domain, int32_t count) {
  if (domain >= regs::NUM_DOMAINS) return SYSAPI_BAD_ARG;
  uint32_t monitor[regs::NUM_MONITOR_WORDS] = {};
  int32_t rc = car_domain_request_off(dev, domain);
  rc |= car_get_monitor_words(dev, monitor);
  rc |= car_domain_request_on(dev, domain);
  rc |= car_get_monitor_words(dev, monitor);
  rc |= car_wait_domain_idle(dev, domain, count);
  rc |= car_get_monitor_words(dev, monitor);
  rc |= car_wait_domain_ready(dev, domain, count);
  // These three bits are checked whichever domain was cycled, so a missing one makes the result
  // differ from success.
  rc |= car_check_ready_bit18(dev);
  rc |= car_check_ready_bit17(dev);
  rc |= car_check_ready_bit19(dev);
  return rc;
}

int32_t car_domain_release(zelio_handle dev, uint32_t domain, uint32_t request_domain, int32_t ack_count,
                           int32_t cycle_count, uint32_t run_cycle) {
  int32_t rc = car_domain_hold_off(dev, domain);
  // The acknowledge is awaited between releasing hold and opening the gate. For domains 0 to 2 the
  // 0 passed here becomes a wait for 1.
  rc |= car_wait_domain_ack(dev, domain, 0, ack_count);
  rc |= car_domain_gate_off(dev, domain);
  // The requested domain is passed separately and may differ from the one just released.
  if (run_cycle != 0) rc |= car_domain_request_cycle(dev, request_domain, cycle_count);
  return rc;
}

// Performs the reads only; the values are dropped, as in car_read_reset_regs below.
int32_t car_read_domain_regs(zelio_handle dev) {
  zelio_reg_read(dev, regs::DOMAIN_HOLD);
  zelio_reg_read(dev, regs::DOMAIN_GATE);
  zelio_reg_read(dev, regs::DOMAIN_ACK);
  return SYSAPI_OK;
}

int32_t car_read_reset_regs(zelio_handle dev) {
  for (uint32_t addr : regs::CLOCK_ENABLE) zelio_reg_read(dev, addr);
  for (uint32_t addr : regs::RESET) zelio_reg_read(dev, addr);
  return SYSAPI_OK;
}

int32_t car_set_monitor_word(zelio_handle dev, uint32_t word, uint32_t value) {
  if (word >= regs::NUM_MONITOR_WORDS) return SYSAPI_BAD_ARG;
  // Monitor words are consecutive 32-bit registers, 4 bytes apart, which is why the word number is
  // checked first.
  zelio_reg_write(dev, regs::MONITOR_WORD0 + 4 * word, value);
  return SYSAPI_OK;
}

int32_t car_get_monitor_word(zelio_handle dev, uint32_t word, uint32_t* out) {
  if (word >= regs::NUM_MONITOR_WORDS) return SYSAPI_BAD_ARG;
  *out = zelio_reg_read(dev, regs::MONITOR_WORD0 + 4 * word);
  return SYSAPI_OK;
}

// `out` needs room for NUM_MONITOR_WORDS values.
int32_t car_get_monitor_words(zelio_handle dev, uint32_t* out) {
  for (uint32_t word = 0; word < regs::NUM_MONITOR_WORDS; ++word) car_get_monitor_word(dev, word, &out[word]);
  return SYSAPI_OK;
}

int32_t car_wait_monitor_word0(zelio_handle dev, uint32_t value, int32_t count) {
  zelio_reg_read(dev, regs::MONITOR_WORD0);
  // The full mask compares all 32 bits, so the word must equal the value exactly.
  return sysapi_poll_reg(dev, regs::MONITOR_WORD0, value, 0xFFFFFFFFu, count);
}

int32_t car_set_divider_pair(zelio_handle dev, uint32_t first, uint32_t second) {
  return write_divider_pair(dev, regs::DIVIDER_PAIR, first, second);
}

int32_t car_set_divider_pair2(zelio_handle dev, uint32_t first, uint32_t second) {
  return write_divider_pair(dev, regs::DIVIDER_PAIR2, first, second);
}

int32_t car_set_rate_divider(zelio_handle dev, uint32_t rate) {
  // Rate 0 gives divider 0 instead of a division by zero. The sum runs in 64 bits so that doubling
  // a large rate cannot wrap; 115200 gives 25000000 / 230400, rounded down to 108.
  const uint32_t divider = rate == 0 ? 0 : static_cast<uint32_t>(25000000ull / (2ull * rate));
  for (uint32_t addr : regs::RATE_DIVIDER) zelio_reg_write(dev, addr, divider);
  return SYSAPI_OK;
}

int32_t car_set_ctl_field(zelio_handle dev, uint32_t value) {
  // Writes the register outright, without reading it first, so flags set earlier are not carried
  // over; the flag setters below add to what is there.
  zelio_reg_write(dev, regs::CTL_FLAGS, regs::CTL_FIELD.prep(value & 7u));
  return SYSAPI_OK;
}

int32_t car_set_ctl_flag(zelio_handle dev, uint32_t flag) {
  if (flag > regs::MAX_CTL_FLAG) return SYSAPI_BAD_ARG;
  set_bits(dev, regs::CTL_FLAGS, 1u << flag);
  return SYSAPI_OK;
}

int32_t car_set_ctl_flags_4_8(zelio_handle dev) {
  set_bits(dev, regs::CTL_FLAGS, regs::CTL_FLAGS_4_8.mask());
  return SYSAPI_OK;
}

// Inputs 0 and 1 both give 2, and 5 gives 32. The shift is made only below 64, where it is
// defined; from 32 on the narrowing leaves 0.
int32_t car_pow2(uint32_t n, uint32_t* out) {
  *out = n < 2 ? 2 : static_cast<uint32_t>(n < 64 ? (uint64_t{1} << n) : 0);
  return SYSAPI_OK;
}

int32_t car_lcm(uint32_t a, uint32_t b, uint32_t* out) {
  const uint32_t smaller = a < b ? a : b;
  uint32_t gcd = 1;
  // Tries divisors downwards from the smaller number, so the first hit is the greatest: 800 and
  // 300 stop at 100 and give 2400. The cost grows with the smaller input. If one input is 0 the
  // loop is skipped and the result is 0.
  for (uint32_t i = smaller; i >= 2; --i) {
    if (a % i == 0 && b % i == 0) {
      gcd = i;
      break;
    }
  }
  *out = static_cast<uint32_t>(uint64_t{a} * b / gcd);
  return SYSAPI_OK;
}

int32_t car_pll_range_code(uint32_t mhz, uint32_t* out) {
  struct Range {
    uint32_t low, high, code;
  };
  // The bounds are inclusive and join without gaps for whole MHz from 7 to 200, so the order of
  // the rows does not matter.
  static constexpr Range ranges[] = {{7, 11, 1},   {12, 18, 2},  {19, 30, 3},  {31, 50, 4},
                                     {51, 80, 5}, {81, 130, 6}, {131, 200, 7}};
  for (const auto& r : ranges) {
    if (mhz >= r.low && mhz <= r.high) {
      *out = r.code;
      return SYSAPI_OK;
    }
  }
  *out = 0xDEAD;
  return SYSAPI_BAD_ARG;
}
