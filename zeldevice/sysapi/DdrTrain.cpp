/*
 * Brings the DDR memory up and tests it through register reads and writes. The usual path loads
 * presets, sets the PI and controller start bits, serves frequency-change requests until the DFI
 * reports ready, waits for the controller, then trains and runs BIST. The state that counts lives
 * in the hardware, so the order of the calls matters and a later preset overrides the fields it
 * shares with an earlier one. Waits are polling loops with a limit, some sleeping between looks
 * and some reading back to back. ddr_init_from_device_table runs the path in one call,
 * ddr_full_preset and ddr_full_start split it in two, and ddr_command exposes single steps by
 * code.
 */
#include "sysapi/DdrTrain.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrDump.hpp"
#include "sysapi/DdrFields.hpp"
#include "sysapi/DdrPhy.hpp"
#include "sysapi/DdrRegisters.hpp"
#include "sysapi/DdrWrap.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;
namespace wrap = tvx::wox::zeldevice::sysapi::ddr::wrap;
using regs::DdrBlock;

namespace {

// The instance is made on first use and kept in a function-local static, so no logger is created
// during static initialisation and concurrent first calls are handled by the language.
const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("ddr_train");
  return instance;
}

bool bit_set(zelio_handle dev, uint32_t addr, uint32_t bit) { return ((zelio_reg_read(dev, addr) >> bit) & 1u) != 0; }

// The fourth argument is a width, not a last bit as in the preset helper bits(): shift 0 and width
// 23 here mean bits 0-22.
void pi_field(zelio_handle dev, uint32_t n, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::pi(n), shift, width, value);
}
void ctl_field(zelio_handle dev, uint32_t n, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::ctl(n), shift, width, value);
}
void phy_field(zelio_handle dev, uint32_t n, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::phy(n), shift, width, value);
}

// Status and acknowledge share bit positions, so a done bit seen in PI 91 is cleared by writing 1
// to the same bit of PI 92.
constexpr uint32_t PI_INT_STATUS = 91;
constexpr uint32_t PI_INT_ACK = 92;
constexpr uint32_t PI_INT_MASK = 93;
constexpr uint32_t PI_TRAIN_DONE_BIT = 12;
constexpr uint32_t PI_BIST_DONE_BIT = 13;
constexpr uint32_t PHY_CAL_STATUS = 2627;
constexpr uint32_t PHY_CAL_DONE_BIT = 23;
constexpr uint32_t CTL_INIT_STATUS = 350;
constexpr uint32_t CTL_INIT_DONE_BIT = 25;
constexpr uint32_t CTL_MR_STATUS = 351;

// Up to DDR_TRAIN_ROUNDS rounds of a sleep and a look; the last round only sleeps.
template <typename Done>
bool train_wait(Done&& done) {
  for (uint32_t round = 1; round <= DDR_TRAIN_ROUNDS; ++round) {
    zelio_sleep_ms(100);
    // Leaving before the look means N rounds give N - 1 looks, and a failure costs N times 100 ms.
    if (round == DDR_TRAIN_ROUNDS) return false;
    if (done()) return true;
  }
  // Reached only if DDR_TRAIN_ROUNDS is zero.
  return false;
}

// The settings go in first, then bit 24 of PHY 2624 starts the run, and bit 23 of PHY 2627 reports
// its end. A timeout returns 1 and skips the final write to PHY 2580. With keep_2624 the low field
// of PHY 2624 stays as an earlier preset left it; otherwise 103 replaces it, even the 101 from
// PHY_PRESET_TRAINING.
int32_t calibrate(zelio_handle dev, bool keep_2624) {
  phy_field(dev, 2639, 0, 23, 0x400000);
  if (!keep_2624) phy_field(dev, 2624, 0, 13, 103);
  zelio_reg_write(dev, regs::phy(2625), 4096);
  // The start bit shares its register with the value written above, so it has to be a field write
  // that leaves the low bits alone.
  phy_field(dev, 2624, 24, 1, 1);
  if (!train_wait([&] { return bit_set(dev, regs::phy(PHY_CAL_STATUS), PHY_CAL_DONE_BIT); })) return 1;
  phy_field(dev, 2580, 0, 1, 1);
  return 0;
}

// Says where one training kind takes its eight-bit chip-select mask and which single bit requests
// the run.
struct TrainStep {
  uint16_t cs_reg;
  uint8_t cs_shift;
  uint16_t request_reg;
  uint8_t request_bit;
};
// Order matters to train, which runs entry 0 by itself and the rest in sequence. Entries 2 and 3
// share the mask field in PI 41 and differ only in the request bit of PI 40.
constexpr std::array<TrainStep, 5> TRAIN_STEPS{{
    {60, 24, 60, 16},
    {31, 8, 31, 0},
    {41, 0, 40, 24},
    {41, 0, 40, 16},
    {75, 0, 74, 24},
}};

// The chip selects have to be in place before the request bit goes up, since the request starts
// the step.
int32_t train_step(zelio_handle dev, const TrainStep& step, uint32_t cs_mask) {
  pi_field(dev, step.cs_reg, step.cs_shift, 8, cs_mask);
  pi_field(dev, step.request_reg, step.request_bit, 1, 1);
  if (train_wait([&] { return bit_set(dev, regs::pi(PI_INT_STATUS), PI_TRAIN_DONE_BIT); })) {
    // All steps report through this one bit. Left set, it would end the next step's wait at its
    // first look.
    pi_field(dev, PI_INT_ACK, PI_TRAIN_DONE_BIT, 1, 1);
    return 0;
  }
  // On a timeout the status is read once more, the value is dropped and nothing is acknowledged.
  zelio_reg_read(dev, regs::pi(PI_INT_STATUS));
  return 1;
}

// The three copies (one per frequency set) of each training kind's 2-bit mode field.
struct Copy {
  // Also used by ddr_pi_mode_register_write to locate byte-wide fields, so the width is up to the
  // user of the struct.
  uint16_t reg;
  uint8_t shift;
};
// Rows are training kinds and columns are frequency sets. Kinds 2 and 3 interleave in PI 166 and
// 167, so a whole-word write for one would destroy the other.
constexpr std::array<std::array<Copy, 3>, 5> MODE_COPIES{{
    {{{177, 0}, {177, 8}, {177, 16}}},
    {{{159, 16}, {159, 24}, {160, 0}}},
    {{{166, 24}, {167, 8}, {167, 24}}},
    {{{166, 16}, {167, 0}, {167, 16}}},
    {{{204, 8}, {207, 8}, {210, 8}}},
}};

void set_mode_kind(zelio_handle dev, uint32_t kind, uint32_t value) {
  for (const auto& c : MODE_COPIES[kind]) pi_field(dev, c.reg, c.shift, 2, value);
}

// The three values are dropped; only the register accesses themselves take place.
void read_pi_interrupts(zelio_handle dev) {
  zelio_reg_read(dev, regs::pi(PI_INT_STATUS));
  zelio_reg_read(dev, regs::pi(PI_INT_ACK));
  zelio_reg_read(dev, regs::pi(PI_INT_MASK));
}

// Calibrates, clears old interrupts, sets all training modes to 2 and then runs the five steps.
// The results of calibrate and of the steps are not passed on: the return value is 0 even after a
// timeout, so a caller who needs to know must test the memory afterwards.
int32_t train(zelio_handle dev, uint32_t full_cs, uint32_t adjust_address_slice, bool keep) {
  calibrate(dev, keep);
  zelio_reg_read(dev, regs::phy(PHY_CAL_STATUS));
  // Bit 12 is the done bit train_step waits for, and a stale one from an earlier run would make
  // the first step look finished at once.
  pi_field(dev, PI_INT_ACK, 12, 1, 1);
  pi_field(dev, PI_INT_ACK, 24, 1, 1);
  pi_field(dev, PI_INT_ACK, 10, 1, 1);
  ddr_pi_set_training_modes(dev, 2, 2, 2, 2, 2);
  read_pi_interrupts(dev);
  zelio_reg_write(dev, regs::pi(PI_INT_MASK), 0);
  zelio_reg_write(dev, regs::pi(PI_INT_ACK), 0x01000000);
  // 0x55 selects bits 0, 2, 4 and 6, every second chip select; 0xFF selects all eight.
  const uint32_t cs_mask = full_cs != 0 ? 0xFF : 0x55;
  train_step(dev, TRAIN_STEPS[0], cs_mask);
  read_pi_interrupts(dev);
  // Placed after the first step and before the other four, so those run with the adjusted
  // address-slice values. Any argument other than 1 skips it.
  if (adjust_address_slice == 1) ddr_phy_adjust_address_slice(dev);
  for (size_t k = 1; k < TRAIN_STEPS.size(); ++k) train_step(dev, TRAIN_STEPS[k], cs_mask);
  return 0;
}

// Clears bits 0-22 of PHY 2639, the field in which calibrate later sets bit 22, so this list
// belongs before the calibration.
constexpr regs::DdrWrite PHY_PRESET_TRAINING[] = {
    regs::bits(DdrBlock::phy, 2624, 0, 12, 101),    regs::bits(DdrBlock::phy, 2610, 0, 17, 0x24FFF),
    regs::bits(DdrBlock::phy, 2611, 0, 16, 0x4FFF), regs::bits(DdrBlock::phy, 2612, 0, 16, 0x4FFF),
    regs::bits(DdrBlock::phy, 2613, 0, 17, 0x4FFF), regs::bits(DdrBlock::phy, 2614, 0, 17, 0x4FFF),
    regs::bits(DdrBlock::phy, 2616, 0, 17, 0x4FFF), regs::bits(DdrBlock::phy, 2617, 0, 17, 0x4FFF),
    regs::bits(DdrBlock::phy, 2618, 0, 17, 0x4FFF), regs::bits(DdrBlock::phy, 2619, 0, 17, 0x4FFF),
    regs::bits(DdrBlock::phy, 2639, 0, 22, 0),      regs::bits(DdrBlock::phy, 2704, 0, 2, 6),
    regs::bits(DdrBlock::phy, 2665, 0, 2, 3),
};

// Mode-register completion: CTL 351 non-zero, looked at after each 5 s sleep.
bool wait_mode_register(zelio_handle dev, const char* what) {
  // Any non-zero bit in the word ends the wait, and even an instant completion costs the first 5 s
  // sleep.
  for (uint32_t look = 0; look < DDR_MODE_REGISTER_WAIT_LOOKS; ++look) {
    zelio_sleep_ms(5000);
    if (zelio_reg_read(dev, regs::ctl(CTL_MR_STATUS)) != 0) return true;
  }
  ::logger()->error(fmt::format("mode-register {} not completed after {} looks", what, DDR_MODE_REGISTER_WAIT_LOOKS));
  return false;
}

// Eight pattern words and four mask words, because both BIST runners read exactly that many
// through the pointers.
constexpr uint32_t ZERO_PATTERN[8] = {};
constexpr uint32_t ZERO_MASK[4] = {};

// Reads `status` until `bit` is set, one sleep of 1 s after each read.
bool wait_bist_done(zelio_handle dev, uint32_t status, uint32_t bit) {
  // A run that is already finished returns here without any sleep.
  if (bit_set(dev, status, bit)) return true;
  for (uint32_t look = 0; look < DDR_BIST_WAIT_LOOKS; ++look) {
    // The state is sampled before the sleep, so success is reported a second late and nothing is
    // read after the last sleep.
    const bool done = bit_set(dev, status, bit);
    zelio_sleep_ms(1000);
    if (done) return true;
  }
  ::logger()->error("BIST did not report done");
  return false;
}

int32_t ctl_bist_system_run(zelio_handle dev, const uint32_t* mask, uint32_t* pass, uint32_t* errors) {
  return ddr_ctl_bist_run(dev, 0, 29, 1, 0, ZERO_PATTERN, 1, mask, pass, errors);
}
// The second pass flag is taken into a local and dropped, which gives both system runs the same
// three outputs for any_run_failed.
int32_t pi_bist_system_run(zelio_handle dev, const uint32_t* mask, uint32_t* pass_a, uint32_t* errors) {
  uint32_t pass_b = 0;
  return ddr_pi_bist_run(dev, 0, 29, 1, 0, 0, 0, 0, ZERO_PATTERN, 9, 1, mask, pass_a, &pass_b, errors);
}

// `count` runs with the data mask of half_dp; a run fails on a clear pass bit or any error.
template <typename Run>
bool any_run_failed(uint32_t count, uint32_t half_dp, Run&& run) {
  uint32_t mask[4];
  ddr_bist_mask(half_dp, mask);
  bool failed = false;
  // A failure does not stop the loop: all `count` runs take place and `failed` stays true once
  // set. A count of 0 reports no failure.
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t pass = 0, errors = 0;
    // The return code can be ignored because a timed-out run reports pass = 0, which counts as a
    // failure below.
    run(mask, &pass, &errors);
    failed = failed || pass == 0 || errors != 0;
  }
  return failed;
}

void clear_lp_entry_enables(zelio_handle dev) {
  const uint32_t zero = 0;
  ddr_ctl_163_24(dev, 1, &zero);
}

// Clock source of the DDR clock for one frequency change; 0 for none.
uint32_t freq_change_source(uint32_t target_set, uint32_t freq_code) {
  // A one-digit code gives the same index for both sets. In a two-digit code the tens digit serves
  // set 1 and the units digit set 2: code 23 gives index 2, source 12, for set 1 and index 3,
  // source 17, for set 2. Codes with a digit outside 1 to 3, such as 14 or 20, give 0.
  auto index = [](uint32_t code, bool tens) -> uint32_t {
    if (code >= 1 && code <= 3) return code;
    if (code >= 11 && code <= 33 && code % 10 >= 1 && code % 10 <= 3) return tens ? code / 10 : code % 10;
    return 0;
  };
  uint32_t i = 0;
  if (target_set == 1) {
    i = index(freq_code, true);
  } else if (target_set == 2) {
    i = index(freq_code, false);
  }
  constexpr uint32_t SOURCES[4] = {0, 8, 12, 17};
  // Index 0 covers unknown codes and any other target set; the caller then leaves the clock alone.
  return SOURCES[i];
}

// Up to `count` reads of the wrapper status until `bit` reads as `want`.
bool wrap_wait(zelio_handle dev, uint32_t bit, bool want, uint32_t count) {
  // Reads back to back without sleeping, so the real time depends on how long a register read
  // takes. A count of 0 fails without reading.
  for (uint64_t reads = 0; reads < count; ++reads) {
    if (bit_set(dev, wrap::STATUS, bit) == want) return true;
  }
  return false;
}

}  // namespace

int32_t ddr_phy_calibrate(zelio_handle dev) { return calibrate(dev, false); }
int32_t ddr_phy_calibrate_keep(zelio_handle dev) { return calibrate(dev, true); }

// The single-step calls do not set the training modes or clear old interrupts as train does. A
// done bit still pending from before would end their wait at the first look.
int32_t ddr_pi_train_step1(zelio_handle dev, uint32_t cs_mask) { return train_step(dev, TRAIN_STEPS[0], cs_mask); }
int32_t ddr_pi_train_step2(zelio_handle dev, uint32_t cs_mask) { return train_step(dev, TRAIN_STEPS[1], cs_mask); }
int32_t ddr_pi_train_step3(zelio_handle dev, uint32_t cs_mask) { return train_step(dev, TRAIN_STEPS[2], cs_mask); }
int32_t ddr_pi_train_step4(zelio_handle dev, uint32_t cs_mask) { return train_step(dev, TRAIN_STEPS[3], cs_mask); }
int32_t ddr_pi_train_step5(zelio_handle dev, uint32_t cs_mask) { return train_step(dev, TRAIN_STEPS[4], cs_mask); }

// Arguments a to e go to rows 0 to 4 of MODE_COPIES, each written to all three frequency sets,
// fifteen field writes in total.
int32_t ddr_pi_set_training_modes(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  const uint32_t values[5] = {a, b, c, d, e};
  for (uint32_t kind = 0; kind < 5; ++kind) set_mode_kind(dev, kind, values[kind]);
  return 0;
}

int32_t ddr_train(zelio_handle dev, uint32_t full_cs, uint32_t adjust_address_slice) {
  return train(dev, full_cs, adjust_address_slice, false);
}
// For use when a preset has already chosen the low field of PHY 2624 and calibration must not
// replace it with 103.
int32_t ddr_train_keep(zelio_handle dev, uint32_t full_cs, uint32_t adjust_address_slice) {
  return train(dev, full_cs, adjust_address_slice, true);
}

// The modes set here hold only until ddr_train, which sets all five kinds to 2 before it starts
// its steps.
int32_t ddr_training_preset(zelio_handle dev) {
  ddr_pi_set_training_modes(dev, 3, 0, 0, 0, 0);
  ddr_phy_preset_training(dev);
  ddr_phy_set_slice_field(dev, 3);
  // The four-bit fields of PI 207 and 210 lie below the mode fields at bits 8-9, so the modes
  // written above survive.
  pi_field(dev, 207, 0, 4, 15);
  pi_field(dev, 210, 0, 4, 15);
  return ddr_phy_set_slice_field80(dev);
}

int32_t ddr_phy_preset_training(zelio_handle dev) { return ddr_apply(dev, PHY_PRESET_TRAINING); }

// One value goes into fields of 7, 11 and 3 bits, so it should not exceed 7, the most the field in
// PHY 2666 can hold. Only data slices 0 to 3 are written.
int32_t ddr_phy_set_slice_field(zelio_handle dev, uint32_t value) {
  for (uint32_t slice = 0; slice < 4; ++slice) ddr_field_write(dev, regs::phy_slice(88, slice), 16, 7, value);
  for (uint32_t n : {2088u, 2344u, 2600u, 2856u}) phy_field(dev, n, 16, 11, value);
  phy_field(dev, 2666, 0, 3, value);
  return 0;
}

int32_t ddr_phy_set_slice_field80(zelio_handle dev) {
  for (uint32_t slice = 0; slice < 4; ++slice) ddr_field_write(dev, regs::phy_slice(80, slice), 24, 3, 5);
  return 0;
}

// The twelve built-in training defaults are the common settings' values.
int32_t ddr_apply_training_defaults(zelio_handle dev) { return ddr_ctl_common_settings(dev); }

// Loads the data, then the target, and raises the request bit last so that the request finds both
// in place. Returns SYSAPI_TIMEOUT if completion never shows.
int32_t ddr_mode_register_write(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t value) {
  // The byte is doubled, for example 0x34 becomes 0x3434. A value above 0xFF would mix into the
  // upper copy.
  ctl_field(dev, 208, 0, 16, value | value << 8);
  zelio_reg_read(dev, regs::ctl(208));
  // The mode register goes into bits 0-7, the chip select into bits 8-15, and bit 23 is set: mr 11
  // on cs 1 gives 0x80010B. The mask leaves the request bit 25 out.
  ddr_masked_write(dev, regs::ctl(185), mr | cs << 8 | 0x800000, 0x80FFFF);
  zelio_reg_read(dev, regs::ctl(185));
  ctl_field(dev, 185, 25, 1, 1);
  zelio_reg_read(dev, regs::ctl(185));
  return wait_mode_register(dev, "write") ? 0 : SYSAPI_TIMEOUT;
}

// Returns CTL 189 and hands CTL 187 out through `first`, which may be null. A timeout returns 0 in
// both, which cannot be told apart from a register that really reads 0.
uint32_t ddr_mode_register_read2(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t* first) {
  ctl_field(dev, 369, 0, 8, 0);
  ctl_field(dev, 360, 0, 8, 0xFF);
  ctl_field(dev, 186, 8, 8, mr);
  ctl_field(dev, 186, 16, 8, cs);
  zelio_reg_read(dev, regs::ctl(CTL_MR_STATUS));
  ctl_field(dev, 186, 24, 1, 1);
  if (!wait_mode_register(dev, "read")) {
    if (first != nullptr) *first = 0;
    return 0;
  }
  const uint32_t read_first = zelio_reg_read(dev, regs::ctl(187));
  zelio_reg_read(dev, regs::ctl(188));
  if (first != nullptr) *first = read_first;
  return zelio_reg_read(dev, regs::ctl(189));
}

uint32_t ddr_mode_register_read(zelio_handle dev, uint32_t cs, uint32_t mr) {
  return ddr_mode_register_read2(dev, cs, mr, nullptr);
}

// Does not wait for completion: it returns whatever CTL 161 holds after two more reads. The
// register number is written first without and then with bit 24, for example 0x500 and then
// 0x1000500 for mr 5.
uint32_t ddr_mode_register_quick_read(zelio_handle dev, uint32_t mr) {
  zelio_reg_write(dev, regs::ctl(257), 0x80000);
  zelio_reg_write(dev, regs::ctl(160), 0);
  zelio_reg_write(dev, regs::ctl(160), mr << 8);
  zelio_reg_write(dev, regs::ctl(160), mr << 8 | 0x1000000);
  zelio_reg_read(dev, regs::ctl(255));
  zelio_reg_read(dev, regs::ctl(256));
  return zelio_reg_read(dev, regs::ctl(161));
}

// Each of the chip selects 0 to 7 has its own data byte, cs 5 for instance in PI 525 bits 8-15.
// For a larger cs no data is written, yet the command still goes out. The return value does not
// tell whether the write has finished.
int32_t ddr_pi_mode_register_write(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t value) {
  constexpr Copy DATA_BYTES[8] = {{291, 8}, {292, 0}, {293, 0}, {294, 0}, {525, 0}, {525, 8}, {525, 16}, {525, 24}};
  if (cs < 8) pi_field(dev, DATA_BYTES[cs].reg, DATA_BYTES[cs].shift, 8, value);
  zelio_reg_write(dev, regs::pi(107), mr | cs << 8 | 0x800000);
  pi_field(dev, 107, 25, 1, 1);
  zelio_reg_read(dev, regs::pi(108));
  return 0;
}

// Reads mode registers 5 to 8 of chip select 0 and splits the last into bits 2-5 and 6-7, so 0x58
// would give 6 and 1. Each read sleeps 5 s before its first look, so expect some 20 s at best. The
// reads take place even when `out` is null.
int32_t ddr_read_device_info(zelio_handle dev, DdrDeviceInfo* out) {
  uint32_t mr[4];
  for (uint32_t k = 0; k < 4; ++k) mr[k] = ddr_mode_register_read(dev, 0, 5 + k);
  std::fflush(stdout);
  if (out != nullptr) *out = {mr[0], mr[1], mr[2], (mr[3] >> 2) & 0xF, (mr[3] >> 6) & 3};
  return 0;
}

// Serves a pending frequency change before each look, because nothing else here answers a request
// raised during initialisation. The service result is ignored, so only `count` ends a stuck wait.
// There is no sleep between rounds.
int32_t ddr_wait_dfi_init_bounded(zelio_handle dev, uint32_t freq_index, uint32_t count) {
  for (uint64_t round = 0; round < count; ++round) {
    ddr_freq_change_service_idx(dev, freq_index);
    if (wrap::DFI_INIT_COMPLETE.get(zelio_reg_read(dev, wrap::INIT_STATUS)) != 0) return 0;
    zelio_reg_read(dev, wrap::STATUS);
  }
  return DDR_FREQ_CHANGE_TIMEOUT;
}

int32_t ddr_wait_dfi_init_serving(zelio_handle dev, const std::function<int32_t()>& serve, DdrDfiWait how) {
  for (uint32_t look = 0; look < DDR_DFI_INIT_WAIT_LOOKS; ++look) {
    const int32_t rc = serve();
    // By default-style use an error from `serve` does not end the wait; stop_on_serve_error makes
    // it return that code at once.
    if (rc != 0 && how.stop_on_serve_error) return rc;
    const uint32_t status = zelio_reg_read(dev, wrap::INIT_STATUS);
    if (how.print) std::printf("dfi_init_complete = %x\n", status);
    if (wrap::DFI_INIT_COMPLETE.get(status) != 0) return 0;
    zelio_sleep_ms(500);
    // This read comes after the sleep and its value is dropped; it happens only when one of the
    // two options asks for it.
    if (how.print || how.read_status_after_sleep) zelio_reg_read(dev, wrap::STATUS);
    if (how.print) std::fflush(stdout);
  }
  if (how.print) std::fflush(stdout);
  ::logger()->error("dfi_init_complete did not come");
  return DDR_FREQ_CHANGE_TIMEOUT;
}

int32_t ddr_wait_ctl_init_sleeping(zelio_handle dev) {
  for (uint32_t look = 0; look < DDR_CTL_INIT_WAIT_LOOKS; ++look) {
    if (bit_set(dev, regs::ctl(CTL_INIT_STATUS), CTL_INIT_DONE_BIT)) return 0;
    zelio_sleep_ms(50);
  }
  ::logger()->error("DDR controller initialisation did not complete");
  return DDR_INIT_TIMEOUT;
}

// The variant without sleep or log message: its limit is a number of reads, so the time allowed
// depends on the link. A count of 0 times out at once.
int32_t ddr_wait_ctl_init(zelio_handle dev, uint32_t count) {
  for (uint64_t read = 0; read < count; ++read) {
    if (bit_set(dev, regs::ctl(CTL_INIT_STATUS), CTL_INIT_DONE_BIT)) return 0;
  }
  return DDR_INIT_TIMEOUT;
}

// Walks the wrapper through one low-power handshake: ask for the set, wait until it is ready and
// the request is pending, switch the clock, acknowledge, and wait for the request to drop and the
// done bit to rise. Each of the four waits has its own budget of `count` reads. A timeout returns
// on the spot and leaves the handshake registers as they are.
int32_t ddr_freq_change(zelio_handle dev, uint32_t target_set, uint32_t freq_code, uint32_t count) {
  ctl_field(dev, 221, 24, 1, 1);
  ctl_field(dev, 222, 0, 1, 1);
  ctl_field(dev, 222, 8, 1, 1);
  zelio_reg_write(dev, wrap::CONTROL, target_set);
  zelio_reg_write(dev, wrap::SETTING, 4);
  zelio_reg_write(dev, wrap::HANDSHAKE_ENABLE, 1);
  if (!wrap_wait(dev, 4, true, count)) return SYSAPI_TIMEOUT;
  zelio_reg_write(dev, wrap::SETTING, 4);
  zelio_reg_read(dev, wrap::STATUS);
  if (!wrap_wait(dev, 1, true, count)) return SYSAPI_TIMEOUT;
  const uint32_t source = freq_change_source(target_set, freq_code);
  // The clock may change only here, while the request is pending and not yet acknowledged.
  if (source != 0) car_set_clock_source(dev, 0, source);
  set_bits(dev, wrap::ACK, 1u);
  if (!wrap_wait(dev, 1, false, count)) return SYSAPI_TIMEOUT;
  if (!wrap_wait(dev, 3, true, count)) return SYSAPI_TIMEOUT;
  zelio_reg_read(dev, wrap::STATUS);
  zelio_reg_write(dev, wrap::HANDSHAKE_ENABLE, 0);
  // The acknowledge bit is lowered again so that the next change starts with it clear.
  clear_bits(dev, wrap::ACK, 1u);
  return 0;
}

// Needs eight pattern words, four mask words and non-null result pointers. The go bit, CTL 225 bit
// 8, is set after all settings are in. On a timeout both results are 0, so a zero error count
// means something only together with pass = 1.
int32_t ddr_ctl_bist_run(zelio_handle dev, uint32_t start, uint32_t space, uint32_t check, uint32_t mode,
                         const uint32_t* pattern, uint32_t stop, const uint32_t* mask, uint32_t* pass,
                         uint32_t* errors) {
  ctl_field(dev, 367, 16, 1, 1);
  ctl_field(dev, 358, 16, 1, 1);
  zelio_reg_write(dev, regs::ctl(227), start);
  ctl_field(dev, 228, 0, 4, 0);
  ctl_field(dev, 225, 24, 6, space);
  ctl_field(dev, 226, 0, 1, check);
  ctl_field(dev, 326, 16, 2, 0);
  ctl_field(dev, 233, 0, 3, mode);
  for (uint32_t k = 0; k < 8; ++k) zelio_reg_write(dev, regs::ctl(234 + k), pattern[k]);
  ctl_field(dev, 242, 8, 12, stop);
  for (uint32_t k = 0; k < 4; ++k) zelio_reg_write(dev, regs::ctl(229 + k), mask[k]);
  ctl_field(dev, 225, 8, 1, 1);
  const bool done = wait_bist_done(dev, regs::ctl(349), 16);
  *pass = done ? (zelio_reg_read(dev, regs::ctl(225)) >> 16) & 1u : 0;
  *errors = done ? zelio_reg_read(dev, regs::ctl(243)) & 0xFFFu : 0;
  // The go bit is dropped after a timeout as well, so the next run can raise it afresh.
  ctl_field(dev, 225, 8, 1, 0);
  ctl_field(dev, 367, 16, 1, 1);
  return done ? 0 : SYSAPI_TIMEOUT;
}

// The PI counterpart of ddr_ctl_bist_run, with the same needs for its pointers but two pass flags.
// Its settings are packed into shared registers, hence the masked writes.
int32_t ddr_pi_bist_run(zelio_handle dev, uint32_t start, uint32_t space, uint32_t check, uint32_t mode, uint32_t e,
                        uint32_t f, uint32_t g, const uint32_t* pattern, uint32_t h, uint32_t l, const uint32_t* mask,
                        uint32_t* pass_a, uint32_t* pass_b, uint32_t* errors) {
  // Clears a done bit left by an earlier run; otherwise wait_bist_done would accept it in its
  // first check.
  pi_field(dev, PI_INT_ACK, PI_BIST_DONE_BIT, 1, 1);
  zelio_reg_write(dev, regs::pi(468), start);
  pi_field(dev, 469, 0, 4, 0);
  // With the system run's space 29, check 1 and mode 0 the packed value is 0x11D.
  ddr_masked_write(dev, regs::pi(467), (space & 0xFF) | (check & 1) << 8 | (mode & 1) << 16, 0x101FF);
  ddr_masked_write(dev, regs::pi(494), (e & 7) << 8 | (f & 3) << 16 | (g & 3) << 24, 0x3030700);
  for (uint32_t k = 0; k < 8; ++k) zelio_reg_write(dev, regs::pi(495 + k), pattern[k]);
  pi_field(dev, 503, 0, 8, h);
  pi_field(dev, 474, 16, 12, l);
  for (uint32_t k = 0; k < 4; ++k) zelio_reg_write(dev, regs::pi(470 + k), mask[k]);
  // PI 466 also holds a board wiring field in bits 0-2, which the field write preserves.
  pi_field(dev, 466, 8, 1, 1);
  pi_field(dev, PI_INT_MASK, 13, 1, 0);
  pi_field(dev, PI_INT_MASK, 28, 1, 0);
  const bool done = wait_bist_done(dev, regs::pi(PI_INT_STATUS), PI_BIST_DONE_BIT);
  // One read supplies both pass flags, so they belong to the same moment.
  const uint32_t result = done ? zelio_reg_read(dev, regs::pi(466)) : 0;
  *pass_a = (result >> 16) & 1u;
  *pass_b = (result >> 17) & 1u;
  *errors = done ? zelio_reg_read(dev, regs::pi(474)) & 0xFFFu : 0;
  pi_field(dev, 466, 8, 1, 0);
  pi_field(dev, PI_INT_ACK, PI_BIST_DONE_BIT, 1, 0);
  return done ? 0 : SYSAPI_TIMEOUT;
}

// For half_dp equal to 1, mask words 1 and 3 are all ones and words 0 and 2 stay zero; any other
// value masks nothing. The caller provides room for four words.
void ddr_bist_mask(uint32_t half_dp, uint32_t* mask) {
  const uint32_t m = half_dp == 1 ? 0xFFFFFFFFu : 0;
  mask[0] = 0;
  mask[1] = m;
  mask[2] = 0;
  mask[3] = m;
}

// Judges by the pass bit alone, unlike the loop versions, which also fail on a non-zero error
// count.
int32_t ddr_ctl_bist_once(zelio_handle dev) {
  clear_lp_entry_enables(dev);
  uint32_t pass = 0, errors = 0;
  ctl_bist_system_run(dev, ZERO_MASK, &pass, &errors);
  return pass == 0 ? SYSAPI_FAIL : 0;
}

int32_t ddr_pi_bist_once(zelio_handle dev) {
  uint32_t pass = 0, errors = 0;
  pi_bist_system_run(dev, ZERO_MASK, &pass, &errors);
  return pass == 0 ? SYSAPI_FAIL : 0;
}

int32_t ddr_ctl_bist_loop(zelio_handle dev, uint32_t count, uint32_t half_dp) {
  // The low-power entry enables are cleared before the runs and not put back, so automatic low
  // power has to be set up after the test.
  clear_lp_entry_enables(dev);
  return any_run_failed(count, half_dp, [dev](const uint32_t* mask, uint32_t* pass, uint32_t* errors) {
           ctl_bist_system_run(dev, mask, pass, errors);
         })
             ? DDR_CTL_BIST_FAIL
             : 0;
}

int32_t ddr_pi_bist_loop(zelio_handle dev, uint32_t count, uint32_t half_dp) {
  return any_run_failed(count, half_dp, [dev](const uint32_t* mask, uint32_t* pass, uint32_t* errors) {
           pi_bist_system_run(dev, mask, pass, errors);
         })
             ? DDR_PI_BIST_FAIL
             : 0;
}

// Overwrites the first 4 KiB at 0x80000000, so it must not run once that memory holds live data.
// All 1024 words are written before any is read back, so a write that lands on another word's
// address shows up as a mismatch.
uint32_t ddr_data_check_mismatches(zelio_handle dev) {
  constexpr uint64_t BASE = 0x80000000ull;
  constexpr uint32_t WORDS = 1024;
  std::array<uint32_t, WORDS> written{};
  for (uint32_t k = 0; k < WORDS; ++k) {
    written[k] = static_cast<uint32_t>(std::rand());
    zelio_mem_write32(dev, BASE + 4ull * k, written[k]);
  }
  uint32_t mismatches = 0;
  for (uint32_t k = 0; k < WORDS; ++k) {
    if (zelio_mem_read32(dev, BASE + 4ull * k) != written[k]) ++mismatches;
  }
  return mismatches;
}

// The result of the frequency change itself is not looked at; the memory test that follows
// decides. With bist equal to 1 both BIST engines run, otherwise the data check does.
int32_t ddr_freq_change_and_check(zelio_handle dev, uint32_t change, uint32_t target_set, uint32_t freq_code,
                                  uint32_t bist) {
  // With this limit each wait may take over four billion reads, which in practice means waiting
  // for the hardware without a timeout.
  if (change != 0) ddr_freq_change(dev, target_set, freq_code, 0xFFFFFFFFu);
  if (bist == 1) {
    const int32_t ctl_rc = ddr_ctl_bist_once(dev);
    const int32_t pi_rc = ddr_pi_bist_once(dev);
    return ctl_rc == SYSAPI_FAIL || pi_rc == SYSAPI_FAIL ? SYSAPI_FAIL : 0;
  }
  return ddr_data_check_mismatches(dev) != 0 ? SYSAPI_FAIL : 0;
}

// The device's register table goes in first, then common settings, board wiring, training and pad
// options, each of which may override fields of the ones before. Nothing is started until all of
// them are in place. A timeout in either initialisation wait ends the sequence before training.
int32_t ddr_init_from_device_table(zelio_handle dev, uint64_t table_address, uint32_t board_type, uint32_t half_dp,
                                   uint32_t bist_count, uint32_t single_rank, uint32_t train_on, uint32_t freq_index,
                                   uint32_t autolp, uint32_t lpddr4x, uint32_t lpddrpad4x, uint32_t wait_count) {
  car_set_ddr_domain(dev, 0);
  car_set_ddr_domain(dev, 1);
  ddr_load_reg_table_from_device(dev, table_address);
  ddr_ctl_common_settings(dev);
  switch (board_type) {
    case 1: ddr_board_preset_colvane(dev); break;
    case 2: ddr_board_preset_m71(dev); break;
    case 3: ddr_board_preset_m73(dev); break;
    case 4:
    case 5: ddr_preset_board_type45(dev); break;
    case 6: ddr_board_preset_tarnel(dev); break;
    // An unknown board type is accepted and simply gets no wiring preset.
    default: break;
  }
  ddr_pi_set_440(dev, 1);
  ddr_pi_set_105(dev, 1);
  if (train_on == 1) ddr_training_preset(dev);
  if (single_rank == 1) {
    ddr_single_rank_settings(dev);
  } else {
    ctl_field(dev, 325, 24, 2, 3);
  }
  if (lpddr4x == 1) ddr_set_lpddr4x(dev, 1);
  if (lpddrpad4x == 1) ddr_set_lpddrpad4x(dev, 1);
  const uint32_t one = 1;
  ddr_pi_start_set(dev, 1, &one);
  ddr_ctl_start_set(dev, 1, &one);
  // The DFI wait has to come before the controller wait, because frequency-change requests are
  // served only inside it.
  if (const int32_t rc = ddr_wait_dfi_init_bounded(dev, freq_index, wait_count); rc != 0) return rc;
  if (const int32_t rc = ddr_wait_ctl_init(dev, wait_count); rc != 0) return rc;
  // Single rank trains with chip-select mask 0x55, anything else with 0xFF. The result is not
  // used; BIST below is what shows a bad outcome.
  if (train_on == 1) ddr_train(dev, single_rank == 1 ? 0 : 1, 0);
  if (half_dp == 1) ctl_field(dev, 326, 0, 1, 1);
  int32_t result = 0;
  // The bitwise or runs both loops even if one fails, so the result can combine both failure
  // codes.
  if (bist_count != 0) result = ddr_ctl_bist_loop(dev, bist_count, half_dp) | ddr_pi_bist_loop(dev, bist_count, half_dp);
  // Comes last because the controller BIST clears the low-power entry enables, which would undo
  // this setting.
  if (autolp == 1) {
    ddr_ctl_set_lp_idle(dev, 255, 1023, 255, 255);
    ddr_ctl_set_lp_enables(dev, 15, 7, 15);
  }
  return result;
}

namespace {

using regs::bits;
using regs::slices;
using regs::word;

constexpr regs::DdrWrite PHY_PRESET_IO[] = {
    bits(DdrBlock::phy, 2624, 0, 12, 118),  word(DdrBlock::phy, 2625, 0x8000),
    bits(DdrBlock::phy, 2641, 8, 31, 0),    word(DdrBlock::phy, 2642, 0),
    bits(DdrBlock::phy, 2665, 0, 17, 2432), bits(DdrBlock::phy, 2088, 26, 31, 0),
    bits(DdrBlock::phy, 2344, 26, 31, 0),   bits(DdrBlock::phy, 2666, 0, 19, 0),
    slices(bits(DdrBlock::phy, 88, 16, 22, 0)), bits(DdrBlock::phy, 2704, 0, 2, 4),
    slices(bits(DdrBlock::phy, 94, 0, 2, 0)),
};

// ddr_phy_preset_drive_odt applies the first four entries and the fifth separately, with the
// address slices in between. Adding or moving an entry means changing the index 4 used there.
constexpr regs::DdrWrite PHY_PRESET_DRIVE[] = {
    slices(bits(DdrBlock::phy, 80, 0, 2, 5)),        slices(bits(DdrBlock::phy, 80, 24, 26, 5)),
    slices(bits(DdrBlock::phy, 80, 8, 23, 0xCCCC)),  slices(bits(DdrBlock::phy, 81, 0, 15, 0xCCCC)),
    bits(DdrBlock::phy, 2610, 0, 17, 0x24410),
};

constexpr uint32_t PHY_2686_BLOCK[16] = {0x0003BFCC, 0x0003000C, 0x1FF,      0x1FF,      0x0001FF11, 0x01FFFF00,
                                         0x0001FFFF, 0x4011,     0x0001FF11, 0x0199FF00, 0x0001FF11, 0x0199FF00,
                                         0x0001FF11, 0x0199FF00, 0x00018011, 0x0089FF00};

void all_copies(zelio_handle dev, std::initializer_list<DdrCopyField> fields, uint32_t value) {
  for (DdrCopyField f : fields) ddr_write_all_copies(dev, f, value);
}

// The CA and DQ VREF start and stop levels of all three frequency sets.
void vref_levels(zelio_handle dev, uint32_t ca_start, uint32_t ca_stop, uint32_t dq_start, uint32_t dq_stop) {
  ddr_write_all_copies(dev, ddr_pi_set3_188_0, ca_start);
  ddr_write_all_copies(dev, ddr_pi_set3_188_8, ca_stop);
  ddr_write_all_copies(dev, ddr_pi_set3_203_16, dq_start);
  ddr_write_all_copies(dev, ddr_pi_set3_203_24, dq_stop);
}

}  // namespace

int32_t ddr_phy_preset_io(zelio_handle dev) { return ddr_apply(dev, PHY_PRESET_IO); }

int32_t ddr_phy_preset_drive_odt(zelio_handle dev) {
  ddr_apply(dev, std::span<const regs::DdrWrite>(PHY_PRESET_DRIVE, 4));
  const uint32_t addr_slices[4] = {0, 0, 0xCC, 0xCC};
  ddr_phy_addr_slice_set(dev, addr_slices);
  ddr_apply(dev, std::span<const regs::DdrWrite>(PHY_PRESET_DRIVE + 4, 1));
  ddr_phy_2686_block(dev, 1, PHY_2686_BLOCK);
  for (uint32_t i = 0; i < 8; ++i) zelio_reg_read(dev, regs::phy(2686 + i));
  for (uint32_t i = 0; i < 8; ++i) zelio_reg_read(dev, regs::phy(2696 + i));
  all_copies(dev, {ddr_pi_set8_337_24, ddr_pi_set8_346_24, ddr_pi_set8_355_24}, 0x26);  // MR11
  all_copies(dev, {ddr_pi_set8_339_0, ddr_pi_set8_348_0, ddr_pi_set8_357_0}, 0x3E);     // MR22
  all_copies(dev, {ddr_pi_set8_334_0, ddr_pi_set8_343_0, ddr_pi_set8_352_0}, 0x31);     // MR3
  // These levels are provisional when called from ddr_full_preset: ddr_preset_mr_vref_block
  // follows and sets 16, 31, 64 and 79.
  vref_levels(dev, 0x10, 0x10, 0x10, 0x10);
  return 0;
}

int32_t ddr_preset_mr_vref_block(zelio_handle dev) {
  all_copies(dev, {ddr_pi_set8_338_0, ddr_pi_set8_347_0, ddr_pi_set8_356_0}, 20);
  vref_levels(dev, 16, 31, 64, 79);
  all_copies(dev, {ddr_pi_set8_338_16, ddr_pi_set8_347_16, ddr_pi_set8_356_16}, 77);
  ddr_write_all_copies(dev, ddr_phy_dq_vref_start, 64);
  ddr_write_all_copies(dev, ddr_phy_dq_vref_stop, 86);
  return 0;
}

// Writes the same fields of PHY 97 and 2669 that the LPDDR4X_EXT list fills with 0x9A5, so
// whichever is applied last wins.
int32_t ddr_phy_preset_1958(zelio_handle dev) {
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) ddr_field_write(dev, regs::phy_slice(97, k), 16, 12, 1958);
  phy_field(dev, 2669, 0, 12, 1958);
  return 0;
}

// Prepares the registers and leaves the start to ddr_full_start. The order counts: the drive
// preset sets VREF levels that the next call replaces, and the board wiring follows the
// single-rank settings.
int32_t ddr_full_preset(zelio_handle dev) {
  ddr_phy_preset_io(dev);
  ddr_phy_preset_drive_odt(dev);
  ddr_preset_mr_vref_block(dev);
  pi_field(dev, 4, 0, 1, 1);
  ddr_phy_set_common_fields(dev);
  ddr_phy_preset_1958(dev);
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) ddr_field_write(dev, regs::phy_slice(31, k), 16, 6, 8);
  pi_field(dev, 82, 8, 3, 7);
  ddr_single_rank_settings(dev);
  ddr_board_preset_m73(dev);
  // This write and the next two use the same numbers as MEMORY_TYPE_SECOND: 5, 2 and 2.
  zelio_reg_write(dev, regs::pi(13), 5);
  pi_field(dev, 12, 8, 5, 2);
  ctl_field(dev, 175, 0, 2, 2);
  ddr_start_controller_bits(dev);
  pi_field(dev, 440, 0, 1, 1);
  ctl_field(dev, 335, 17, 1, 1);
  ctl_field(dev, 163, 24, 4, 0);
  ctl_field(dev, 161, 16, 6, 0);
  return 0;
}

// Expects the presets to be in place. It starts the PI, gives it 100 ms, starts the controller and
// then serves frequency changes until the DFI is ready. Whatever error the waits give, the caller
// sees SYSAPI_TIMEOUT.
int32_t ddr_full_start(zelio_handle dev) {
  const uint32_t one = 1;
  ddr_pi_start_set(dev, 1, &one);
  zelio_sleep_ms(100);
  ddr_ctl_start_set(dev, 1, &one);
  std::fflush(stdout);
  if (ddr_wait_dfi_init_serving(dev, [dev] { return ddr_freq_change_service(dev); }, {}) != 0) {
    return SYSAPI_TIMEOUT;
  }
  if (ddr_wait_ctl_init_sleeping(dev) != 0) return SYSAPI_TIMEOUT;
  // From here on the registers are only looked at, after initialisation is known to be complete;
  // the values read directly are dropped.
  for (uint32_t n : {2600u, 2603u, 2706u}) zelio_reg_read(dev, regs::phy(n));
  ddr_obs_phy2627(dev);
  ddr_obs_phy2571(dev);
  ddr_obs_phy2070(dev);
  ddr_obs_phy2089(dev);
  zelio_reg_read(dev, regs::pi(PI_INT_STATUS));
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) {
    zelio_reg_read(dev, regs::phy_slice(54, k));
    zelio_reg_read(dev, regs::phy_slice(52, k));
  }
  return 0;
}

namespace {

// Command 0xFAB0001: one PLL programmed by kind.
int32_t command_pll(zelio_handle dev, uint32_t kind) {
  int32_t rc = 0;
  switch (kind) {
    case 0:
      rc = car_setup_pll(dev, 0, 400, 400, 1100, 400, 15);
      car_set_pll_leg_bypass(dev, 1, 0, 2);
      break;
    case 1: rc = car_setup_pll(dev, 1, 300, 300, 300, 300, 15); break;
    case 2: rc = car_setup_pll(dev, 2, 800, 800, 800, 800, 15); break;
    case 3: rc = car_setup_pll(dev, 3, 25, 25, 25, 25, 15); break;
    default: break;
  }
  // Only a timeout turns into a failure. An unknown kind programs nothing and returns 0.
  return rc == SYSAPI_TIMEOUT ? SYSAPI_FAIL : 0;
}

// Command 0xFAB0011: dfi_init_complete while frequency-change requests are served, bounded.
int32_t command_wait_dfi(zelio_handle dev, uint32_t pll_index) {
  DdrDfiWait how;
  how.read_status_after_sleep = true;
  const int32_t rc =
      ddr_wait_dfi_init_serving(dev, [dev, pll_index] { return ddr_freq_change_service_idx(dev, pll_index); }, how);
  return rc == 0 ? 0 : SYSAPI_TIMEOUT;
}

}  // namespace

// What `kind` means depends on the code: a PLL number, a frequency index, a board variant or an
// on/off value. Most commands return 0 without regard to what the called method reports, and a
// kind that matches no case usually does nothing. Unknown codes return SYSAPI_FAIL.
int32_t ddr_command(zelio_handle dev, uint32_t code, uint32_t kind) {
  switch (code) {
    case 0xFAB0000: car_read_reset_regs(dev); return 0;
    case 0xFAB0001: return command_pll(dev, kind);
    case 0xFAB0002:
      car_set_ddr_domain(dev, 0);
      car_set_ddr_domain(dev, 1);
      return 0;
    case 0xFAB0010:
    case 0xFAB0024:
      ddr_pi_set_440(dev, 1);
      ddr_pi_set_105(dev, 1);
      return 0;
    case 0xFAB0011: return command_wait_dfi(dev, kind);
    case 0xFAB0012:
      if (kind == 0 || kind == 1) ddr_preset_board_type45(dev);
      // The adjustment changes fields the preset has just written, so it must come second.
      if (kind == 1) ddr_pi_adjust_type45(dev);
      return 0;
    case 0xFAB0013: ddr_set_lpddr4x(dev, kind); return 0;
    case 0xFAB0014: ddr_pi_set_mr_values_a(dev); return 0;
    case 0xFAB0015: ddr_pi_set_mr_values_b(dev); return 0;
    case 0xFAB0016: ddr_set_lpddrpad4x(dev, kind); return 0;
    case 0xFAB0017: ddr_pi_set_odt_44b(dev); return 0;
    case 0xFAB0020:
      ddr_ctl_set_lp_idle(dev, 255, 1023, 255, 255);
      ddr_ctl_set_lp_enables(dev, 15, 7, 15);
      return 0;
    case 0xFAB0022:
      if (kind == 1) ddr_ctl_timing_set_a(dev);
      if (kind == 0 || kind == 2) ddr_ctl_timing_set_b(dev);
      return 0;
    case 0xFAB0023: ddr_ctl_common_settings(dev); return 0;
    case 0xFAB0025: ddr_training_preset(dev); return 0;
    case 0xFAB0026:
      if (kind == 0) ddr_single_rank_settings(dev);
      if (kind == 1) ctl_field(dev, 325, 24, 2, 3);
      return 0;
    case 0xFAB0027:
      // Checked before any write, so a rejected kind leaves the registers untouched.
      if (kind != 1 && kind != 2) return SYSAPI_FAIL;
      pi_field(dev, 440, 0, 1, 1);
      pi_field(dev, 12, 8, 5, kind);
      ctl_field(dev, 175, 0, 2, kind);
      zelio_reg_write(dev, regs::pi(13), 7);
      return 0;
    case 0xFAB0030: ddr_phy_preset_slices_a(dev); return 0;
    case 0xFAB0031: ddr_phy_preset_slices_b(dev); return 0;
    default: return SYSAPI_FAIL;
  }
}

// Asserts all eight resets, holds them for 500 ms and releases them in the same order. The sleeps
// add up to 1.1 s, and the last one gives the blocks time to settle before they are used.
int32_t ddr_reset_pulse(zelio_handle dev) {
  constexpr uint32_t BITS[] = {48, 49, 50, 51, 52, 53, 46, 54};
  zelio_sleep_ms(100);
  for (uint32_t bit : BITS) car_set_reset(dev, bit, 1);
  zelio_sleep_ms(500);
  for (uint32_t bit : BITS) car_set_reset(dev, bit, 0);
  zelio_sleep_ms(500);
  return 0;
}

// Writes 0 through the same two calls that start the blocks, again PI first.
int32_t ddr_dfi_init_stop(zelio_handle dev) {
  const uint32_t zero = 0;
  ddr_pi_start_set(dev, 1, &zero);
  ddr_ctl_start_set(dev, 1, &zero);
  return 0;
}

int32_t ddr_pi_rank_setup(zelio_handle dev) {
  const uint32_t a = ddr_pi_read(dev, 12);
  const uint32_t b = ddr_pi_read(dev, 13);
  const uint32_t low = b & 7u;
  // The shift count comes from a five-bit field, so it stays within 0 to 31 and the shift is
  // always defined.
  const uint32_t n = low >> ((a >> 8) & 31u);
  const bool odd = (__builtin_popcount(low) & 1) != 0;
  // An odd number of set bits with n at most 1, or an even number with n above 1, selects the
  // first set. With low = 7 and shift 2, n is 1 and three bits are set, giving 8, 0, 0. With low =
  // 3 and shift 1, n is also 1 but two bits are set, giving 200, 1, 1.
  if ((odd && n <= 1) || (!odd && n > 1)) return ddr_ctl_set_rank_params(dev, 8, 0, 0, 1, 1, low);
  return ddr_ctl_set_rank_params(dev, 200, 1, 1, 1, 1, low);
}

// `a` goes into two neighbouring bytes, and the low three bits of `f` are spread over three
// separate flags: f = 5 sets the first and third and clears the second. ddr_freq_change later sets
// all three to 1.
int32_t ddr_ctl_set_rank_params(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                uint32_t f) {
  ctl_field(dev, 216, 16, 8, a);
  ctl_field(dev, 216, 24, 8, a);
  ctl_field(dev, 223, 24, 1, b);
  ctl_field(dev, 224, 0, 1, c);
  ctl_field(dev, 223, 8, 1, d);
  ctl_field(dev, 223, 0, 1, e);
  ctl_field(dev, 221, 24, 1, f & 1u);
  ctl_field(dev, 222, 0, 1, (f >> 1) & 1u);
  ctl_field(dev, 222, 8, 1, (f >> 2) & 1u);
  return 0;
}

namespace {
// Six registers for each address slice. The two arrays run in parallel, and the read, unpack and
// write methods all use this order, so entry k means the same delay throughout.
constexpr uint32_t ADDR_DELAY_REGS[12] = {2089, 2090, 2091, 2092, 2093, 2094, 2345, 2346, 2347, 2348, 2349, 2350};
constexpr uint32_t ADDR_DELAY_SHIFTS[12] = {16, 8, 0, 0, 0, 0, 16, 8, 0, 0, 0, 0};
}  // namespace

// Stores raw register words, not delays, and needs room for twelve; ddr_phy_unpack_addr_delays
// turns them into delays.
int32_t ddr_phy_read_addr_delays(zelio_handle dev, uint32_t* words) {
  for (uint32_t k = 0; k < 12; ++k) words[k] = zelio_reg_read(dev, regs::phy(ADDR_DELAY_REGS[k]));
  return 0;
}

// Works in place and must run only once per read, since a second pass would shift entries 0, 1, 6
// and 7 again. As an example, 0x02DB0003 from PHY 2089 becomes 0x2DB, or 731.
int32_t ddr_phy_unpack_addr_delays(uint32_t* words) {
  for (uint32_t k = 0; k < 12; ++k) {
    words[k] = ddr_extract_bits(words[k], ADDR_DELAY_SHIFTS[k] + 10, ADDR_DELAY_SHIFTS[k]);
  }
  return 0;
}

// Takes unpacked delays, not the raw words, and shifts each back into place; the masked write
// keeps the other bits of the register.
int32_t ddr_phy_write_addr_delays(zelio_handle dev, const uint32_t* values) {
  for (uint32_t k = 0; k < 12; ++k) {
    const uint32_t shift = ADDR_DELAY_SHIFTS[k];
    ddr_masked_write(dev, regs::phy(ADDR_DELAY_REGS[k]), (values[k] & 0x3FFu) << shift, 0x3FFu << shift);
  }
  return 0;
}
