/*
 * Talks to the DDR wrapper's registers: it answers the wrapper's requests for a new frequency set
 * or low-power state, and waits for or writes single fields. A request service reads the status
 * once, switches the DDR clock or a PLL to suit the requested set, raises the matching acknowledge
 * bit, waits for the pending flag to drop and then lowers the bit. The clock has to change before
 * the acknowledge, which tells the wrapper that the change has been made. The frequency and
 * low-power services return success at once when nothing is pending, so a caller can run them
 * repeatedly while it waits for something else.
 */
#include "sysapi/DdrWrap.hpp"

#include "sysapi/Car.hpp"
#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;
namespace wrap = tvx::wox::zeldevice::sysapi::ddr::wrap;

namespace {

constexpr uint32_t DDR_CLOCK = 0;
// No real source uses 0, so 0 can mean "leave the clock as it is"; select_clock then skips the
// call.
constexpr uint32_t NO_SELECT = 0;
// DDR clock sources: leg 2 of PLL 0, 1, 2 and leg 3 of PLL 3.
constexpr uint32_t SELECT_PLL0 = 4;
constexpr uint32_t SELECT_PLL1 = 8;
constexpr uint32_t SELECT_PLL2 = 12;
constexpr uint32_t SELECT_PLL3 = 17;
// By requested frequency set (or low-power state) 0, 1, 2.
constexpr uint32_t SELECT_BY_SET[3] = {SELECT_PLL0, SELECT_PLL1, SELECT_PLL2};

constexpr uint32_t LP_SLEEP_MS = 100;
constexpr uint32_t LP_ACK_SETTLE_MS = 50;
constexpr uint32_t PLL_SERVICE_POLL_MS = 100;
constexpr uint32_t SERVICE_FIRST_POLLS = 5;

void select_clock(zelio_handle dev, uint32_t source) {
  if (source != NO_SELECT) car_set_clock_source(dev, DDR_CLOCK, source);
}

uint32_t status(zelio_handle dev) { return zelio_reg_read(dev, wrap::STATUS); }

// Source id for the digit 1, 2 or 3 of a frequency-request code.
uint32_t select_for_digit(uint32_t digit) {
  switch (digit) {
    case 1: return SELECT_PLL1;
    case 2: return SELECT_PLL2;
    case 3: return SELECT_PLL3;
    default: return NO_SELECT;
  }
}

// Accepts 1 to 3 and the two-digit codes whose digits are both 1 to 3, such as 12 or 33. The units
// test rejects values inside 11 to 33 such as 14 or 20.
bool known_code(uint32_t code) {
  if (code >= 1 && code <= 3) return true;
  return code >= 11 && code <= 33 && code % 10 >= 1 && code % 10 <= 3;
}

// Reads the status until `pending` clears, `limit` reads at most, sleeping
// `sleep_ms` between reads.
bool wait_dropped(zelio_handle dev, RegField pending, uint32_t limit, uint32_t sleep_ms) {
  for (uint32_t reads = 0; reads < limit; ++reads) {
    if (pending.get(status(dev)) == 0) return true;
    // A sleep follows every failed read, the last one too, so a timeout costs `limit` sleeps.
    if (sleep_ms != 0) zelio_sleep_ms(static_cast<int32_t>(sleep_ms));
  }
  return false;
}

// Acknowledge, wait for the wrapper to drop the request, release the acknowledge.
int32_t acknowledge(zelio_handle dev, RegField ack, RegField pending, uint32_t limit, uint32_t sleep_ms) {
  ddr_field_write(dev, wrap::ACK, ack.lo, 1, 1);
  // On a timeout the acknowledge bit stays raised; it is lowered only once the request has been
  // seen to drop.
  if (!wait_dropped(dev, pending, limit, sleep_ms)) return SYSAPI_TIMEOUT;
  ddr_field_write(dev, wrap::ACK, ack.lo, 1, 0);
  return SYSAPI_OK;
}

int32_t ack_freq(zelio_handle dev) {
  return acknowledge(dev, wrap::ACK_FREQ, wrap::FREQ_PENDING, DDR_ACK_POLL_LIMIT, 0);
}

// A frequency-change service whose action is a clock select per set.
template <typename SelectFor>
int32_t serve_freq_by_select(zelio_handle dev, SelectFor select_for) {
  // Pending flag and set number come from the same read, so they belong together.
  const uint32_t s = status(dev);
  if (wrap::FREQ_PENDING.get(s) == 0) return SYSAPI_OK;
  // A set for which select_for gives NO_SELECT leaves the clock alone, but the request is still
  // acknowledged.
  select_clock(dev, select_for(wrap::FREQ_SET.get(s)));
  return ack_freq(dev);
}

// Without a limit the shared poll helper does the wait. Otherwise `count` is the number of
// back-to-back register reads, with no sleep between them.
int32_t wait_bit(zelio_handle dev, uint32_t addr, uint32_t bit, int32_t count) {
  if (count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  if (count == SYSAPI_POLL_NO_LIMIT) return sysapi_poll_reg(dev, addr, 1u << bit, 1u << bit, SYSAPI_POLL_NO_LIMIT);
  for (int32_t reads = 0; reads < count; ++reads) {
    if ((zelio_reg_read(dev, addr) >> bit) & 1u) return SYSAPI_OK;
  }
  return SYSAPI_TIMEOUT;
}

int32_t wait_ceiling_bit(zelio_handle dev, uint32_t addr, RegField bit) {
  return sysapi_poll_reg(dev, addr, bit.mask(), bit.mask(), SYSAPI_POLL_NO_LIMIT);
}

// Handshake order: enable, wait for ready, write the value, wait for done, optionally wait for DFI
// initialisation, disable. Each wait must succeed before the next step, and a timeout returns with
// the enable bit still set.
int32_t set_08(zelio_handle dev, uint32_t value, bool wait_dfi) {
  if (value > 127) return SYSAPI_BAD_ARG;
  ddr_field_write(dev, wrap::HANDSHAKE_ENABLE, 0, 1, 1);
  if (wait_ceiling_bit(dev, wrap::STATUS, wrap::SETTING_READY) != SYSAPI_OK) return SYSAPI_TIMEOUT;
  ddr_field_write(dev, wrap::SETTING, wrap::SETTING_FIELD.lo, wrap::SETTING_FIELD.width(), value);
  if (wait_ceiling_bit(dev, wrap::STATUS, wrap::SETTING_DONE) != SYSAPI_OK) return SYSAPI_TIMEOUT;
  if (wait_dfi && wait_ceiling_bit(dev, wrap::INIT_STATUS, wrap::DFI_INIT_COMPLETE) != SYSAPI_OK) {
    return SYSAPI_TIMEOUT;
  }
  ddr_field_write(dev, wrap::HANDSHAKE_ENABLE, 0, 1, 0);
  return SYSAPI_OK;
}

}  // namespace

int32_t ddr_freq_change_service(zelio_handle dev) {
  return serve_freq_by_select(dev, [](uint32_t set) { return set < 3 ? SELECT_BY_SET[set] : NO_SELECT; });
}

int32_t ddr_freq_change_service_idx(zelio_handle dev, uint32_t pll_index) {
  if (pll_index < 1 || pll_index > 3) return SYSAPI_BAD_ARG;
  // Only set 2 depends on pll_index: index 3 gives source 17 for it, while set 0 stays on source 4
  // and set 1 on source 12.
  return serve_freq_by_select(dev, [pll_index](uint32_t set) {
    if (set == 0) return SELECT_PLL0;
    if (set == 1) return SELECT_PLL2;
    if (set == 2) return select_for_digit(pll_index);
    return NO_SELECT;
  });
}

int32_t ddr_freq_change_service_cfg(zelio_handle dev, uint32_t code) {
  return serve_freq_by_select(dev, [code](uint32_t set) {
    if (set == 0) return SELECT_PLL0;
    if ((set != 1 && set != 2) || !known_code(code)) return NO_SELECT;
    // A one-digit code stands for both digits.
    const uint32_t tens = code < 10 ? code : code / 10;
    // With code 23, set 1 takes the tens digit 2 (source 12) and set 2 the units digit 3 (source
    // 17). With code 2, both sets get source 12.
    const uint32_t units = code % 10;
    return select_for_digit(set == 1 ? tens : units);
  });
}

int32_t ddr_freq_change_service_bypass(zelio_handle dev, uint32_t pll, uint32_t leg) {
  const uint32_t s = status(dev);
  if (wrap::FREQ_PENDING.get(s) == 0) return SYSAPI_OK;
  const uint32_t set = wrap::FREQ_SET.get(s);
  // Set 1 is refused before the acknowledge, so the request remains pending.
  if (set == 1) return SYSAPI_BAD_ARG;
  if (set == 0) car_set_pll_leg_bypass(dev, 1, pll, leg);
  if (set == 2) car_set_pll_leg_bypass(dev, 0, pll, leg);
  return ack_freq(dev);
}

int32_t ddr_freq_change_service_pll(zelio_handle dev) {
  const uint32_t s = status(dev);
  if (wrap::FREQ_PENDING.get(s) == 0) return SYSAPI_OK;
  const uint32_t set = wrap::FREQ_SET.get(s);
  int32_t programmed = SYSAPI_OK;
  if (set == 0) {
    programmed = car_setup_pll(dev, 2, 100, 100, 50, 100, 6);
  } else if (set == 1 || set == 2) {
    programmed = car_setup_pll(dev, 2, 1200, 1200, 600, 600, 6);
  }
  // Returning here skips both the clock select and the acknowledge, so the request is still
  // pending for the caller.
  if (programmed == SYSAPI_TIMEOUT) return SYSAPI_FAIL;
  if (set < 3) select_clock(dev, SELECT_BY_SET[set]);
  return acknowledge(dev, wrap::ACK_FREQ, wrap::FREQ_PENDING, DDR_ACK_SLEEP_POLL_LIMIT, PLL_SERVICE_POLL_MS);
}

int32_t ddr_lp_change_service(zelio_handle dev) {
  const uint32_t s = status(dev);
  if (wrap::LP_PENDING.get(s) == 0) return SYSAPI_OK;
  const uint32_t state = wrap::LP_STATE.get(s);
  select_clock(dev, state < 3 ? SELECT_BY_SET[state] : NO_SELECT);
  // Gives the new clock 100 ms before the wrapper is told of it. With the 50 ms after the
  // acknowledge, a served request takes at least 150 ms.
  zelio_sleep_ms(LP_SLEEP_MS);
  ddr_field_write(dev, wrap::ACK, wrap::ACK_LP.lo, 1, 1);
  zelio_sleep_ms(LP_ACK_SETTLE_MS);
  if (!wait_dropped(dev, wrap::LP_PENDING, DDR_ACK_SLEEP_POLL_LIMIT, LP_SLEEP_MS)) return SYSAPI_TIMEOUT;
  ddr_field_write(dev, wrap::ACK, wrap::ACK_LP.lo, 1, 0);
  return SYSAPI_OK;
}

// `count` is one budget of status reads for both phases: with a count of 20 and a request seen on
// read 2, 18 reads remain to see it drop. A count of 0 reads nothing and fails.
int32_t ddr_service_requests(zelio_handle dev, int32_t count) {
  if (count < 0) return SYSAPI_BAD_ARG;
  const auto total = static_cast<uint32_t>(count);
  uint32_t polls = 0;
  uint32_t pending = 0, index = 0, kind = 0;
  while (polls < total && polls < SERVICE_FIRST_POLLS) {
    ddr_wrap_get_request(dev, &pending, &index, &kind);
    ++polls;
    if (pending != 0) break;
  }
  if (pending == 0 || polls == SERVICE_FIRST_POLLS) return SYSAPI_FAIL;
  // Keeps the table lookup below in range; nothing has been switched or acknowledged yet.
  if (index > 2) return SYSAPI_FAIL;
  select_clock(dev, SELECT_BY_SET[index]);
  // Chosen once and kept, because the polls below overwrite `kind` and the same bit must be
  // lowered later.
  const RegField ack = kind == 0 ? wrap::ACK_FREQ : wrap::ACK_LP;
  ddr_field_write(dev, wrap::ACK, ack.lo, 1, 1);
  while (polls < total) {
    ddr_wrap_get_request(dev, &pending, &index, &kind);
    ++polls;
    if (pending == 0) {
      ddr_field_write(dev, wrap::ACK, ack.lo, 1, 0);
      return SYSAPI_OK;
    }
  }
  return SYSAPI_TIMEOUT;
}

// The controller's bit is looked at only after DFI initialisation is complete. `count` applies to
// each wait separately, so a bounded call can make up to twice that many reads.
int32_t ddr_wait_init_done(zelio_handle dev, int32_t count) {
  const int32_t rc = ddr_wrap_wait_dfi_init(dev, count);
  if (rc != SYSAPI_OK) return rc;
  return wait_bit(dev, regs::ctl(350), 25, count);
}

int32_t ddr_wrap_wait_84_bit0(zelio_handle dev, int32_t count) { return wait_bit(dev, wrap::STATUS, 0, count); }
int32_t ddr_wrap_wait_84_bit3(zelio_handle dev, int32_t count) { return wait_bit(dev, wrap::STATUS, 3, count); }
int32_t ddr_wrap_wait_84_bit4(zelio_handle dev, int32_t count) { return wait_bit(dev, wrap::STATUS, 4, count); }
int32_t ddr_wrap_wait_dfi_init(zelio_handle dev, int32_t count) { return wait_bit(dev, wrap::INIT_STATUS, 1, count); }
int32_t ddr_wrap_wait_88_bit2(zelio_handle dev, int32_t count) { return wait_bit(dev, wrap::INIT_STATUS, 2, count); }

int32_t ddr_wrap_set_00(zelio_handle dev, uint32_t bit) {
  if (bit > 1) return SYSAPI_BAD_ARG;
  ddr_field_write(dev, wrap::HANDSHAKE_ENABLE, 0, 1, bit);
  return SYSAPI_OK;
}

int32_t ddr_wrap_set_04(zelio_handle dev, uint32_t value) {
  if (value > wrap::CONTROL_FIELD.max()) return SYSAPI_BAD_ARG;
  ddr_field_write(dev, wrap::CONTROL, 0, 2, value);
  return SYSAPI_OK;
}

int32_t ddr_wrap_set_08_wait(zelio_handle dev, uint32_t value) { return set_08(dev, value, true); }
int32_t ddr_wrap_set_08(zelio_handle dev, uint32_t value) { return set_08(dev, value, false); }

int32_t ddr_wrap_write_14(zelio_handle dev, uint32_t position, uint32_t bit) {
  if (position > 5 || bit > 1) return SYSAPI_BAD_ARG;
  // Writes the whole register, so the other positions become 0: position 3 with bit 1 writes 8,
  // and bit 0 writes 0 for any position.
  zelio_reg_write(dev, wrap::BIT_CONTROLS, bit << position);
  return SYSAPI_OK;
}

int32_t ddr_wrap_write_cc(zelio_handle dev, uint32_t value) {
  if (value > wrap::SETTING_CC_FIELD.max()) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, wrap::SETTING_CC, value);
  return SYSAPI_OK;
}

int32_t ddr_wrap_set_0c_10(zelio_handle dev, uint32_t field, uint32_t bit, uint32_t selector, uint32_t value) {
  // True exactly when both `bit` and `selector` are 0 or 1; a larger value in either makes the OR
  // exceed 1.
  const bool pair_ok = (bit | selector) == 1 || (bit == 0 && selector == 0);
  if (field > 3 || value > 15 || !pair_ok) return SYSAPI_BAD_ARG;
  // The mask spans both select fields while the value fills only one, so choosing one group clears
  // the other's select.
  const uint32_t select_mask = wrap::ACK_SELECT_LOW.mask() | wrap::ACK_SELECT_HIGH.mask();
  if (selector != 0) {
    ddr_masked_write(dev, wrap::ACK, wrap::ACK_SELECT_HIGH.prep(bit), select_mask);
    // Fields are 4 bits wide: field 2 starts 8 bits above the first bit of its group.
    ddr_field_write(dev, wrap::FIELDS, wrap::FIELDS_HIGH_SET_FIRST_BIT + 4 * field, 4, value);
  } else {
    ddr_masked_write(dev, wrap::ACK, wrap::ACK_SELECT_LOW.prep(bit), select_mask);
    ddr_field_write(dev, wrap::FIELDS, 4 * field, 4, value);
  }
  return SYSAPI_OK;
}

int32_t ddr_wrap_get_84_field(zelio_handle dev, uint32_t* out, uint32_t selector) {
  if (selector > 1) return SYSAPI_BAD_ARG;
  *out = (selector == 0 ? wrap::STATUS_FIELD0 : wrap::STATUS_FIELD1).get(status(dev));
  return SYSAPI_OK;
}

// A frequency request hides a low-power one until it clears. With neither pending, `pending` is 0,
// `kind` is 1 and `index` still carries the low-power state bits, so check `pending` first.
int32_t ddr_wrap_get_request(zelio_handle dev, uint32_t* pending, uint32_t* index, uint32_t* kind) {
  const uint32_t s = status(dev);
  if (wrap::FREQ_PENDING.get(s) != 0) {
    *pending = 1;
    *index = wrap::FREQ_SET.get(s);
    *kind = 0;
  } else {
    *pending = wrap::LP_PENDING.get(s);
    *index = wrap::LP_STATE.get(s);
    *kind = 1;
  }
  return SYSAPI_OK;
}

int32_t ddr_wrap_get_lp_state(zelio_handle dev, uint32_t* pending, uint32_t* state) {
  const uint32_t s = status(dev);
  *pending = wrap::LP_PENDING.get(s);
  *state = wrap::LP_STATE.get(s);
  return SYSAPI_OK;
}

int32_t ddr_wrap_ack_lp(zelio_handle dev, uint32_t bit) {
  if (bit > 1) return SYSAPI_BAD_ARG;
  ddr_field_write(dev, wrap::ACK, wrap::ACK_LP.lo, 1, bit);
  return SYSAPI_OK;
}

int32_t ddr_wrap_ack_freq(zelio_handle dev, uint32_t value) {
  if (value > 2) return SYSAPI_BAD_ARG;
  ddr_field_write(dev, wrap::ACK, wrap::ACK_FREQ.lo, 1, value & 1u);
  return SYSAPI_OK;
}
