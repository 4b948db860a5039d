/*
 * Brings up the DDR memory from a configuration binary, with several entry points that run
 * variants of one sequence. Each cycles the DDR domain and loads the register table, lays board,
 * rank and frequency settings over it, starts PI and controller, serves frequency requests until
 * dfi_init_complete, waits for the controller, and then trains and tests as its arguments ask.
 * Order matters because later register writes win: settings have to follow the table load and
 * precede the start. The state lives in the chip, so a run that returns early leaves behind
 * whatever it has written so far.
 */
#include "sysapi/DdrConfig.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrDump.hpp"
#include "sysapi/DdrFields.hpp"
#include "sysapi/DdrParams.hpp"
#include "sysapi/DdrPhy.hpp"
#include "sysapi/DdrRegisters.hpp"
#include "sysapi/DdrTrain.hpp"
#include "sysapi/DdrWrap.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;
namespace wrap = tvx::wox::zeldevice::sysapi::ddr::wrap;

namespace {

// The instance is a function-local static: the first call creates it and later calls share it.
const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("ddr_config");
  return instance;
}

// none and unknown differ: none is an accepted name that gets no preset, while unknown makes every
// entry point return an error.
enum class Board { colvane, m71, m73, m75, tarnel, none, unknown };

// Exact, case-sensitive.
Board board_of(const char* word) {
  // strcmp cannot take a null pointer, so a missing name is turned into unknown before the table
  // is searched.
  if (word == nullptr) return Board::unknown;
  struct Entry {
    const char* word;
    Board board;
  };
  // Two names lead to m75, so everything decided by Board::m75, such as full_cs_board, holds for
  // "quennet" as well.
  constexpr Entry BOARDS[] = {{"colvane", Board::colvane}, {"m71", Board::m71},       {"m73", Board::m73},
                              {"quennet", Board::m75},     {"m75", Board::m75},       {"tarnel", Board::tarnel},
                              {"none", Board::none}};
  for (const auto& e : BOARDS) {
    if (std::strcmp(word, e.word) == 0) return e.board;
  }
  return Board::unknown;
}

// The board's preset; tarnel's only where the entry applies it.
void apply_board_preset(zelio_handle dev, Board board, bool tarnel_preset) {
  // Callers turn unknown away before they get here, so the default branch in effect serves none.
  switch (board) {
    case Board::colvane: ddr_board_preset_colvane(dev); break;
    case Board::m71: ddr_board_preset_m71(dev); break;
    case Board::m73: ddr_board_preset_m73(dev); break;
    case Board::m75: ddr_preset_board_m75(dev); break;
    case Board::tarnel:
      // Callers that pass false write tarnel's frequency-set words themselves: PI 12, PI 13 and
      // CTL 175.
      if (tarnel_preset) ddr_board_preset_tarnel(dev);
      break;
    default: break;
  }
}

// Takes a shift and a width, unlike the bits() entries further down, which take first and last
// bit: (105, 8, 1, 1) here sets bit 8 alone.
void pi_field(zelio_handle dev, uint32_t n, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::pi(n), shift, width, value);
}
void ctl_field(zelio_handle dev, uint32_t n, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::ctl(n), shift, width, value);
}

// What keeps a configuration binary from being read whole.
std::string unreadable_reason(const char* cfg_bin) {
  // Runs after a read has already failed and serves the log message alone. The checks go from the
  // path to the file's type to its size, since st holds nothing useful until stat has succeeded.
  if (cfg_bin == nullptr) return "no path given";
  struct stat st {};
  if (::stat(cfg_bin, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // A file of exactly the buffer size still fits, hence the strict comparison.
  if (static_cast<uint64_t>(st.st_size) > DDR_CONFIG_BUFFER_BYTES) return "larger than 1 MiB";
  return "it cannot be read";
}

// Steps 1 and 2: DDR domain cycled, the binary read into the 1 MiB buffer and
// applied, then the common controller settings.
int32_t load_configuration(zelio_handle dev, const char* cfg_bin) {
  // The domain goes off and on before the file is looked at, so a run that fails on its file has
  // already cycled the DDR.
  car_set_ddr_domain(dev, 0);
  car_set_ddr_domain(dev, 1);
  std::vector<uint32_t> words;
  try {
    // The buffer is made of words and viewed as bytes for reading, which gives the table the
    // alignment that uint32_t access needs. Allocation failure becomes a return code here, so the
    // exception does not reach the caller.
    words.resize(DDR_CONFIG_BUFFER_BYTES / 4);
  } catch (const std::bad_alloc&) {
    return DDR_CFG_ALLOC_ISSUE;
  }
  size_t length = 0;
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(words.data()), DDR_CONFIG_BUFFER_BYTES);
  // The null test has to stand first: it keeps ddr_read_file from being called without a path.
  if (cfg_bin == nullptr || ddr_read_file(cfg_bin, bytes, &length) != 0) {
    ::logger()->error(std::string("cannot read the DDR configuration binary ") + (cfg_bin ? cfg_bin : "(none)") +
                      ": " + unreadable_reason(cfg_bin));
    // A file that cannot be read and a table that is refused return the same code; the log line
    // tells them apart.
    return DDR_CFG_INV_FILE;
  }
  // A refused table leaves the controller unconfigured: nothing after it can pass.
  if (const std::string fault = ddr_reg_table_fault(words.data(), length / 4); !fault.empty()) {
    ::logger()->error(std::string("DDR configuration binary ") + cfg_bin + " refused as a register table: " + fault);
    return DDR_CFG_INV_FILE;
  }
  // The byte length is cut to whole words, the same count the fault check saw: 1026 bytes give 256
  // words.
  ddr_load_reg_table(dev, words.data(), length / 4);
  ddr_ctl_common_settings(dev);
  return 0;
}


// Step 9: the LPDDR4X mode-register values.
void lpddr4x_mode_registers(zelio_handle dev) {
  // Fields written through ddr_write_all_copies get one value everywhere, while the set functions
  // take an array and a mask that picks entries from it.
  ddr_write_all_copies(dev, ddr_phy_dq_vref_start, 64);
  ddr_write_all_copies(dev, ddr_phy_dq_vref_stop, 96);
  // Eight different values, so the mask is 0xFF to take them all.
  const uint32_t mr_357[8] = {44, 4, 4, 44, 4, 44, 44, 4};
  ddr_pi_set8_357_0(dev, 1, mr_357, 0xFF);
  ddr_write_all_copies(dev, ddr_pi_set8_355_24, 18);
  // The two leading zeros are fillers: mask 0x4 is bit 2, which goes with the third entry, so just
  // the last value counts.
  const uint32_t set2_16[3] = {0, 0, 16};
  const uint32_t set2_37[3] = {0, 0, 37};
  ddr_pi_set3_203_16(dev, 1, set2_16, 0x4);
  ddr_pi_set3_203_24(dev, 1, set2_37, 0x4);
  ddr_write_all_copies(dev, ddr_pi_set8_356_16, 26);
  const uint32_t set2_12[3] = {0, 0, 12};
  const uint32_t set2_35[3] = {0, 0, 35};
  ddr_pi_set3_188_0(dev, 1, set2_12, 0x4);
  ddr_pi_set3_188_8(dev, 1, set2_35, 0x4);
  ddr_write_all_copies(dev, ddr_pi_set8_356_0, 23);
  ddr_set_lpddr4x_ext(dev, 1);
}

// PI is started before the controller, and ddr_config_bin_app keeps the same order where it sets
// the start bits by hand. All register settings have to be in place by now.
void start_pi_and_ctl(zelio_handle dev) {
  const uint32_t one = 1;
  ddr_pi_start_set(dev, 1, &one);
  ddr_ctl_start_set(dev, 1, &one);
}

// Step 12: the DDR clock from the PLL index; false for an index that is none of 0..3, 255.
bool select_ddr_clock(zelio_handle dev, int64_t use_pllidx, uint32_t* leg) {
  // Source ids are 4 x PLL + leg + 2, so 4, 8 and 12 are leg 2 of PLLs 0, 1 and 2, and 17 is 4 x 3
  // + 3 + 2, leg 3 of PLL 3. This is why *leg is 3 for index 3 and 2 for the others.
  constexpr uint32_t SOURCES[4] = {4, 8, 12, 17};
  // 255 means keep the clock source as it is; *leg is left untouched because the wait that follows
  // does not use it in that case.
  if (use_pllidx == 255) return true;
  // The range is checked on the 64-bit value before it indexes the table, so negative and very
  // large indexes are refused too.
  if (use_pllidx < 0 || use_pllidx > 3) return false;
  car_set_clock_source(dev, 0, SOURCES[use_pllidx]);
  *leg = use_pllidx == 3 ? 3 : 2;
  return true;
}

// Step 13 with dfs 0: frequency-change requests served until dfi_init_complete.
int32_t wait_dfi_serving(zelio_handle dev, int64_t use_pllidx, uint32_t leg) {
  // A request that cannot be served ends the wait at once with its error, without using up the
  // rest of the waiting time.
  DdrDfiWait how;
  how.stop_on_serve_error = true;
  return ddr_wait_dfi_init_serving(
      dev,
      [dev, use_pllidx, leg] {
        // The index is 255 or 0..3 here, since select_ddr_clock has refused the rest, so the cast
        // loses nothing. With a real PLL the service is told which PLL and leg feed the DDR clock.
        return use_pllidx == 255 ? ddr_freq_change_service(dev)
                                 : ddr_freq_change_service_bypass(dev, static_cast<uint32_t>(use_pllidx), leg);
      },
      how);
}

// Steps 12 to 14: the clock (not with dfs 1), dfi_init_complete, controller initialisation.
int32_t clock_and_waits(zelio_handle dev, int64_t use_pllidx, int64_t dfs) {
  // Stays 0 when no clock is selected, and is then not used.
  uint32_t leg = 0;
  // With dfs 1 the clock is left alone and the index is not range-checked, because it then serves
  // as a frequency-request code. In the other modes a bad index is reported here, after PI and
  // controller have been started.
  if (dfs != 1 && !select_ddr_clock(dev, use_pllidx, &leg)) return SYSAPI_BAD_ARG;
  // Only dfs 0 serves requests by PLL and leg; any other value takes the printing wait, with the
  // index as its code.
  const int32_t rc = dfs == 0 ? wait_dfi_serving(dev, use_pllidx, leg)
                              : ddr_wait_dfi_init_print(dev, static_cast<uint32_t>(use_pllidx));
  // The controller is waited for only once dfi_init_complete has come, so an error from the first
  // wait is the one reported.
  if (rc != 0) return rc;
  return ddr_wait_ctl_init_sleeping(dev);
}

// Step 17: `passes` runs of each engine; any counted error fails it. A run that
// never reports done counts as an error.
int32_t bist_passes(zelio_handle dev, int64_t passes, bool half_mask) {
  // Zero or fewer passes count as success without touching the chip.
  if (passes <= 0) return 0;
  const uint32_t zero = 0;
  ddr_ctl_163_24(dev, 1, &zero);
  // half_mask fills the second and fourth mask words with ones; otherwise all four words are 0.
  // The callers ask for it with config number 9 or 11, or half_dp 1.
  const uint32_t m = half_mask ? 0xFFFFFFFFu : 0;
  const uint32_t mask[4] = {0, m, 0, m};
  const uint32_t pattern[8] = {};
  // Sums 32-bit counts in 64 bits, so that large counts cannot wrap round to 0 and pass for
  // success.
  uint64_t errors = 0;
  // A failing run does not stop the loop. Counts of 0 and 2 followed by a run that is not done and
  // counts 0 add up to 3 errors.
  for (int64_t run = 0; run < passes; ++run) {
    uint32_t pass = 0, count = 0;
    if (ddr_ctl_bist_run(dev, 0, 29, 1, 0, pattern, 1, mask, &pass, &count) != 0) ++errors;
    errors += count;
  }
  // The PI engine is tried only after a clean controller engine, so errors is still 0 when the
  // second loop starts and the final code names the engine that failed.
  if (errors > 0) return DDR_CTL_BIST_FAIL;
  for (int64_t run = 0; run < passes; ++run) {
    uint32_t pass_a = 0, pass_b = 0, count = 0;
    if (ddr_pi_bist_run(dev, 0, 29, 1, 0, 0, 0, 0, pattern, 9, 1, mask, &pass_a, &pass_b, &count) != 0) ++errors;
    errors += count;
  }
  return errors > 0 ? DDR_PI_BIST_FAIL : 0;
}

// Sets the idle values before the enables, so that low power is not switched on with old idle
// values in place. The state reads before and after bracket the change; their results do not
// affect the run.
void auto_low_power(zelio_handle dev) {
  ddr_ctl_read_lp_state(dev);
  ddr_ctl_set_lp_idle(dev, 255, 1023, 255, 255);
  ddr_ctl_set_lp_enables(dev, 15, 7, 15);
  zelio_sleep_ms(50);
  ddr_ctl_read_lp_state(dev);
}

void rank_settings(zelio_handle dev, bool single) {
  // A single rank has its own group of settings, while two ranks need just the value 3 in bits
  // 24..25 of CTL 325.
  if (single) {
    ddr_single_rank_settings(dev);
  } else {
    ctl_field(dev, 325, 24, 2, 3);
  }
}

// Puts the same set number into PI 12 (bits 8..12) and CTL 175 (bits 0..1), which have to agree.
// The controller field has two bits, so numbers above 3 do not fit. PI 13 is written whole, not
// merged like the others.
void work_freq_fields(zelio_handle dev, uint32_t freq_set, uint32_t pi13) {
  pi_field(dev, 440, 0, 1, 1);
  // Set 2 gives 2 << 8 = 512, the number that the tarnel branch and ddr_config_bin_app write into
  // this word directly.
  pi_field(dev, 12, 8, 5, freq_set);
  ctl_field(dev, 175, 0, 2, freq_set);
  zelio_reg_write(dev, regs::pi(13), pi13);
}

void board_table_and_rank(zelio_handle dev, uint32_t selector) {
  // Bits 8, 16 and 17 are cleared while the table is written; afterwards bit 8 alone is set again
  // and 16 and 17 stay 0.
  ddr_masked_write(dev, regs::phy(2561), 0, (1u << 8) | (1u << 16) | (1u << 17));
  // Selectors other than 0 and 1 write no table, but the steps around it and the rank setup still
  // run.
  if (selector == 0) ddr_phy_board_table_a(dev);
  if (selector == 1) ddr_phy_board_table_b(dev);
  ddr_masked_write(dev, regs::phy(2561), 1u << 8, (1u << 8) | (1u << 16) | (1u << 17));
  ddr_pi_rank_setup(dev);
}

using regs::bits;
using regs::DdrBlock;
using regs::slices;
// Each entry gives block, word, first bit, last bit and value. PI words 203, 206 and 209, and
// likewise 204, 207 and 210, are one group repeated every three words, so a changed value has to
// be changed in all three.
constexpr regs::DdrWrite PAD_SETUP_BEFORE_TABLE[] = {
    bits(DdrBlock::pi, 203, 16, 22, 0x20), bits(DdrBlock::pi, 206, 16, 22, 0x20), bits(DdrBlock::pi, 209, 16, 22, 0x20),
    bits(DdrBlock::pi, 203, 24, 30, 0x2F), bits(DdrBlock::pi, 206, 24, 30, 0x2F), bits(DdrBlock::pi, 209, 24, 30, 0x2F),
    bits(DdrBlock::pi, 204, 8, 9, 3),      bits(DdrBlock::pi, 207, 8, 9, 3),      bits(DdrBlock::pi, 210, 8, 9, 3),
    bits(DdrBlock::pi, 204, 0, 3, 2),      bits(DdrBlock::pi, 207, 0, 3, 2),      bits(DdrBlock::pi, 210, 0, 3, 2),
    slices(bits(DdrBlock::phy, 81, 24, 30, 0x15)), slices(bits(DdrBlock::phy, 103, 8, 11, 10)),
    bits(DdrBlock::pi, 189, 24, 27, 2),    bits(DdrBlock::pi, 190, 0, 3, 2),      bits(DdrBlock::pi, 63, 0, 0, 1),
    bits(DdrBlock::pi, 79, 8, 8, 1),       bits(DdrBlock::ctl, 88, 24, 27, 1),    slices(bits(DdrBlock::phy, 85, 8, 11, 1)),
};
// Kept apart from the first list because the board table and rank setup go between them. CTL 176,
// 177 and 178 get the ascending numbers 0, 1 and 2 in their low halves.
constexpr regs::DdrWrite PAD_SETUP_AFTER_TABLE[] = {
    bits(DdrBlock::ctl, 176, 0, 15, 0),  bits(DdrBlock::ctl, 177, 0, 15, 1),   bits(DdrBlock::ctl, 178, 0, 15, 2),
    bits(DdrBlock::ctl, 172, 0, 3, 0),   bits(DdrBlock::ctl, 27, 16, 19, 1),   bits(DdrBlock::pi, 193, 8, 31, 0xC00),
    bits(DdrBlock::ctl, 26, 24, 28, 1),  bits(DdrBlock::pi, 29, 24, 24, 1),
};

// Decides the first training argument in the entries that do not derive it from the rank:
// ddr_config_bin_unified_pll, ddr_config_bin_app and ddr_config_with_params.
bool full_cs_board(Board board) { return board == Board::m75; }

// Declared ahead because ddr_config_bin_app calls it before its definition further down.
int32_t program_plls(zelio_handle dev, int64_t mask, int64_t pll2_freq, int64_t config_number);

// The variants' common run: board preset, PI 440 and PI 105, training preset, ranks.
void preset_start_bits_training_rank(zelio_handle dev, Board board, bool training, bool single_rank) {
  // The preset goes first, so the writes after it win wherever they touch the same bits. Passing
  // true means tarnel gets its preset here.
  apply_board_preset(dev, board, true);
  pi_field(dev, 440, 0, 1, 1);
  pi_field(dev, 105, 8, 1, 1);
  if (training) ddr_training_preset(dev);
  rank_settings(dev, single_rank);
}

// The one self-test pass (selector 1) or data check that ends a bring-up.
int32_t closing_check(zelio_handle dev, int64_t bist_en) {
  // Exactly 1 asks for the self-tests; 0 and every other value lead to the data check, so no value
  // skips testing altogether.
  if (bist_en == 1) {
    // The controller engine is tested first, and its failure is returned without running the PI
    // engine.
    if (ddr_ctl_bist_once(dev) != 0) return DDR_CTL_BIST_FAIL;
    if (ddr_pi_bist_once(dev) != 0) return DDR_PI_BIST_FAIL;
    return 0;
  }
  return ddr_data_check_mismatches(dev) != 0 ? DDR_CFG_DATA_CHECK_FAILED : 0;
}

// dfi_init_complete while requests are served with a frequency-request code, then controller init.
int32_t wait_serving_cfg(zelio_handle dev, int64_t code) {
  // No clock source is selected on this path; the code goes to the service as given, without a
  // range check.
  const auto c = static_cast<uint32_t>(code);
  if (const int32_t rc = ddr_wait_dfi_init_serving(dev, [dev, c] { return ddr_freq_change_service_cfg(dev, c); }, {});
      rc != 0) {
    return rc;
  }
  return ddr_wait_ctl_init_sleeping(dev);
}

}  // namespace

// Uses 7 for PI 13, as the dfs entry does, where ddr_config_bin_unified_pll uses 5. The result is
// 0 in all cases.
int32_t ddr_select_work_freq(zelio_handle dev, uint32_t freq_set) {
  work_freq_fields(dev, freq_set, 7);
  return 0;
}

// The order is first list, board table with rank setup, second list, so the second list has the
// last word on bits they share.
int32_t ddr_lpddr4x_pad_setup(zelio_handle dev, uint32_t selector) {
  ddr_apply(dev, PAD_SETUP_BEFORE_TABLE);
  board_table_and_rank(dev, selector);
  ddr_apply(dev, PAD_SETUP_AFTER_TABLE);
  return 0;
}

// Differs from the other serving waits by switching printing on; it does not ask to stop on a
// serving error.
int32_t ddr_wait_dfi_init_print(zelio_handle dev, uint32_t code) {
  DdrDfiWait how;
  how.print = true;
  return ddr_wait_dfi_init_serving(dev, [dev, code] { return ddr_freq_change_service_cfg(dev, code); }, how);
}

int32_t ddr_config_bin_unified(zelio_handle dev, const char* board_name, int64_t config_file, int64_t /*pll_en*/,
                               int64_t use_pllidx, int64_t bist_en, int64_t memory_part, int64_t rank,
                               int64_t workfreq, int64_t tech_16ffc_en, int64_t autolp, int64_t lpddr4x, int64_t dfs,
                               int64_t half_dp, const char* cfg_bin) {
  // Everything below writes over the loaded table, so the load has to succeed first.
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  const Board board = board_of(board_name);
  const bool tarnel = board == Board::tarnel;
  // tarnel gets its timing set whatever dfs and memory_part say. For other boards dfs 1 keeps the
  // timing that the binary brought.
  if (tarnel) {
    ddr_ctl_timing_set_e(dev);
  } else if (dfs != 1) {
    if (memory_part != 0) {
      ddr_ctl_timing_set_d(dev);
    } else {
      ddr_ctl_timing_set_c(dev);
    }
  }
  // An unknown board is refused only now, with the binary and a timing set already in the chip.
  if (board == Board::unknown) return DDR_CFG_INV_BOARD;
  apply_board_preset(dev, board, false);
  if (tarnel) {
    // ddr_insert_bits takes the high bit before the low one. 512 is 2 << 8, so PI 12 and CTL 175
    // both name frequency set 2.
    ddr_pi_write(dev, 12, ddr_insert_bits(512, ddr_pi_read(dev, 12), 15, 0));
    ddr_pi_write(dev, 13, ddr_insert_bits(5, ddr_pi_read(dev, 13), 7, 0));
    ddr_reg_write(dev, 175, ddr_insert_bits(2, ddr_reg_read(dev, 175, 0), 7, 0), 0, 0);
  } else {
    pi_field(dev, 440, 0, 1, 1);
  }
  pi_field(dev, 105, 8, 1, 1);
  if (tarnel) ddr_apply_training_defaults(dev);
  if (tech_16ffc_en == 1) {
    // With dfs nonzero the training preset is left out, but the slice field is still written.
    if (dfs == 0) ddr_training_preset(dev);
    ddr_phy_set_slice_field(dev, 2);
  }
  // tarnel is treated as single rank even when rank says otherwise.
  rank_settings(dev, rank == 1 || tarnel);
  if (lpddr4x == 1) lpddr4x_mode_registers(dev);
  // Comes after the board steps, so the requested set replaces any frequency set written before.
  // Here memory_part is passed on as the board-table selector.
  if (dfs != 0) {
    ddr_select_work_freq(dev, static_cast<uint32_t>(workfreq));
    ddr_lpddr4x_pad_setup(dev, static_cast<uint32_t>(memory_part));
  }
  // Lets the settings settle before the start.
  zelio_sleep_ms(50);
  start_pi_and_ctl(dev);
  if (const int32_t rc = clock_and_waits(dev, use_pllidx, dfs); rc != 0) return rc;
  if (tech_16ffc_en == 1) {
    if (lpddr4x == 1) {
      ddr_train_keep(dev, rank == 1 ? 0 : 1, tarnel ? 1 : 0);
    } else {
      ddr_train(dev, rank == 1 || tarnel ? 0 : 1, tarnel ? 1 : 0);
    }
  }
  // Other boards end here, which means autolp has no effect for them and bist_en only chooses the
  // kind of check.
  if (!tarnel) return closing_check(dev, bist_en);
  const bool half_mask = config_file == 9 || config_file == 11 || half_dp == 1;
  // On tarnel bist_en is a number of passes: 3 runs each engine three times, and 0 skips the test.
  if (bist_en != 0) {
    if (const int32_t rc = bist_passes(dev, bist_en, half_mask); rc != 0) return rc;
  }
  if (autolp == 1) {
    ctl_field(dev, 161, 16, 6, 8);
    auto_low_power(dev);
  }
  return 0;
}

int32_t ddr_config_bin_unified_pll(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t /*wdqupd*/,
                                   int64_t /*rxpclk*/, int64_t /*wpclk*/, int64_t /*config_file*/,
                                   int64_t /*half_dp*/, int64_t bist_en, int64_t /*pll_en*/, int64_t /*freq*/,
                                   int64_t rank, int64_t tech_16ffc_en, int64_t use_pllidx, int64_t autolp,
                                   int64_t lpddr4x, int64_t lpddrpad4x, int64_t memory_part, int64_t dbg_reg) {
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  const Board board = board_of(board_name);
  // Any memory_part other than 0 or 1 leaves the timing as the binary set it.
  if (memory_part == 0) ddr_ctl_timing_set_b(dev);
  if (memory_part == 1) ddr_ctl_timing_set_a(dev);
  if (board == Board::unknown) return DDR_CFG_INV_BOARD;
  preset_start_bits_training_rank(dev, board, tech_16ffc_en == 1, rank == 1);
  // Written only when asked for; the dfs and basic entries also write the 0.
  if (lpddr4x == 1) ddr_set_lpddr4x(dev, 1);
  if (lpddrpad4x == 1) ddr_set_lpddrpad4x(dev, 1);
  // Frequency set 2 is fixed here, as this entry has no argument for it.
  work_freq_fields(dev, 2, 5);
  ctl_field(dev, 88, 24, 4, 1);
  if (dbg_reg == 1) ddr_dump_all(dev);
  zelio_sleep_ms(50);
  zelio_sleep_ms(50);  // the starts' own settling sleep
  start_pi_and_ctl(dev);
  // The 0 stands for dfs, so the clock is selected by PLL index and requests are served until
  // initialisation completes.
  if (const int32_t rc = clock_and_waits(dev, use_pllidx, 0); rc != 0) return rc;
  if (tech_16ffc_en == 1) ddr_train(dev, full_cs_board(board) ? 1 : 0, board == Board::tarnel ? 1 : 0);
  // Its result is the run's: a failed self-test is never a configured DDR.
  const int32_t check = closing_check(dev, bist_en);
  // This and the steps below also run after a failed check, whose code is held in check until the
  // end.
  ctl_field(dev, 161, 16, 6, 8);
  if (dbg_reg == 1) ddr_dump_all(dev);
  if (autolp == 1) auto_low_power(dev);
  return check;
}

int32_t ddr_config_bin_unified_dfs(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t /*wdqupd*/,
                                   int64_t /*rxpclk*/, int64_t /*wpclk*/, int64_t /*config_file*/,
                                   int64_t /*half_dp*/, int64_t bist_en, int64_t /*pll_en*/, int64_t /*freq*/,
                                   int64_t rank, int64_t tech_16ffc_en, int64_t use_pllidx, int64_t /*autolp*/,
                                   int64_t workfreq, int64_t lpddr4x, int64_t /*lpddrpad4x*/, int64_t memory_part) {
  // Only sets 1 and 2 have a change-and-check sequence: any other set would
  // end with no check run at all, so it is refused before the chip is touched.
  if (workfreq != 1 && workfreq != 2) return DDR_CFG_INV_VAR;
  // Past this point the run has touched the chip, and a failure leaves it partly configured.
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  const Board board = board_of(board_name);
  if (board == Board::unknown) return DDR_CFG_UNKNOWN_BOARD_VARIANT;
  preset_start_bits_training_rank(dev, board, tech_16ffc_en == 1, rank == 1);
  ddr_set_lpddr4x(dev, lpddr4x == 1 ? 1 : 0);
  ddr_set_lpddrpad4x(dev, lpddr4x == 1 ? 1 : 0);
  // The run starts out in the requested set, which the two changes at the end rely on.
  work_freq_fields(dev, static_cast<uint32_t>(workfreq), 7);
  ctl_field(dev, 88, 24, 4, 1);
  board_table_and_rank(dev, static_cast<uint32_t>(memory_part));
  zelio_sleep_ms(50);
  start_pi_and_ctl(dev);
  // use_pllidx acts as a frequency-request code here, so no PLL leg is selected and 255 has no
  // special handling.
  if (const int32_t rc = wait_serving_cfg(dev, use_pllidx); rc != 0) return rc;
  if (tech_16ffc_en == 1) ddr_train(dev, rank == 1 ? 0 : 1, board == Board::tarnel ? 1 : 0);
  const auto pll = static_cast<uint32_t>(use_pllidx);
  const auto bist = static_cast<uint32_t>(bist_en);
  // Both changes run, the set asked for last; either failed check fails the run.
  const uint32_t first = workfreq == 2 ? 1 : 2;
  // The first change leaves the starting set and the second returns to it: workfreq 2 goes 2, 1, 2
  // and workfreq 1 goes 1, 2, 1. Both are therefore real changes.
  const int32_t first_check = ddr_freq_change_and_check(dev, 1, first, pll, bist);
  const int32_t last_check = ddr_freq_change_and_check(dev, 1, static_cast<uint32_t>(workfreq), pll, bist);
  return first_check != 0 ? first_check : last_check;
}

int32_t ddr_config_bin_app(zelio_handle dev, int64_t /*custom*/, const char* /*filepath*/, const char* cfg_bin,
                           const char* board_name, int64_t /*wdqupd*/, int64_t /*rxpclk*/, int64_t /*wpclk*/,
                           int64_t config_file, int64_t half_dp, int64_t bist_en, int64_t pll_en, int64_t freq,
                           int64_t /*rank*/, int64_t /*tech_16ffc_en*/, int64_t use_pllidx) {
  // The PLLs come first because the clock selected later is one of their outputs. A lock timeout
  // ends the run before the DDR domain is cycled.
  if (const int32_t rc = program_plls(dev, pll_en, freq, config_file); rc != 0) return rc;
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  const Board board = board_of(board_name);
  if (board == Board::unknown) return DDR_CFG_UNKNOWN_BOARD_VARIANT;
  apply_board_preset(dev, board, false);
  // Writes the three values that ddr_config_bin_unified keeps for tarnel, but for every board; 512
  // again means set 2.
  pi_field(dev, 12, 0, 16, 512);
  pi_field(dev, 13, 0, 8, 5);
  ctl_field(dev, 175, 0, 8, 2);
  pi_field(dev, 105, 8, 1, 1);
  ddr_apply_training_defaults(dev);
  ddr_training_preset(dev);
  ddr_write_all_copies(dev, ddr_pi_set8_355_24, 0x24);
  ddr_write_all_copies(dev, ddr_pi_set8_357_0, 4);
  ddr_set_dq_drive_default(dev);
  ddr_set_cmd_drive_default(dev);
  // Sets bit 0 of word 0 and keeps the other bits, first in PI (last argument 1) and then in the
  // controller (last argument 0).
  ddr_reg_write(dev, 0, ddr_insert_bits(1, ddr_pi_read(dev, 0), 0, 0), 0, 1);
  ddr_reg_write(dev, 0, ddr_insert_bits(1, ddr_reg_read(dev, 0, 0), 0, 0), 0, 0);
  zelio_sleep_ms(100);
  if (const int32_t rc = clock_and_waits(dev, use_pllidx, 0); rc != 0) return rc;
  // Training is unconditional in this entry; rank and tech_16ffc_en are not consulted.
  ddr_train(dev, full_cs_board(board) ? 1 : 0, board == Board::tarnel ? 1 : 0);
  // bist_en is a pass count, so 0 returns success untested. The result is kept so that the dump is
  // also made after a failure.
  const int32_t result = bist_passes(dev, bist_en, config_file == 9 || config_file == 11 || half_dp == 1);
  ddr_dump_all(dev);
  return result;
}

int32_t ddr_config_bin_basic(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t /*wdqupd*/,
                             int64_t /*rxpclk*/, int64_t /*wpclk*/, int64_t /*config_file*/, int64_t /*half_dp*/,
                             int64_t /*bist_en*/, int64_t /*pll_en*/, int64_t /*freq*/, int64_t rank,
                             int64_t tech_16ffc_en, int64_t freq_code, int64_t /*autolp*/, int64_t lpddr4x,
                             int64_t lpddrpad4x, int64_t memory_part) {
  // No memory test follows in this entry: 0 at the end means that the load and both initialisation
  // waits passed, not that data was checked.
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  if (memory_part == 0) ddr_ctl_timing_set_b(dev);
  if (memory_part == 1) ddr_ctl_timing_set_a(dev);
  // load_configuration has applied these already; applying them again lets them win over the
  // timing set just written.
  ddr_ctl_common_settings(dev);
  const Board board = board_of(board_name);
  if (board == Board::unknown) return DDR_CFG_UNKNOWN_BOARD_VARIANT;
  preset_start_bits_training_rank(dev, board, tech_16ffc_en == 1, rank == 1);
  ddr_set_lpddr4x(dev, lpddr4x == 1 ? 1 : 0);
  ddr_set_lpddrpad4x(dev, lpddrpad4x == 1 ? 1 : 0);
  ctl_field(dev, 88, 24, 4, 1);
  zelio_sleep_ms(50);
  start_pi_and_ctl(dev);
  // freq_code is handed to the request service directly, and the DDR clock source is left as it
  // was.
  if (const int32_t rc = wait_serving_cfg(dev, freq_code); rc != 0) return rc;
  if (tech_16ffc_en == 1) ddr_train(dev, rank == 1 ? 0 : 1, 1);
  return 0;
}

namespace {


// Ties a parameter-file key to the PHY field it sets.
struct SlaveDelay {
  const char* key;
  DdrCopyField field;
};
// The keys have to match the parameter file letter for letter. slave_delays_from_params walks the
// rows, so a new delay needs just a new row: eight data lines and one dm for each of read rise,
// read fall and write.
constexpr SlaveDelay SLAVE_DELAYS[] = {
    {"rddqs_dq0_rise_slave_delay", ddr_phy_rddqs_dq0_rise_delay},
    {"rddqs_dq1_rise_slave_delay", ddr_phy_rddqs_dq1_rise_delay},
    {"rddqs_dq2_rise_slave_delay", ddr_phy_rddqs_dq2_rise_delay},
    {"rddqs_dq3_rise_slave_delay", ddr_phy_rddqs_dq3_rise_delay},
    {"rddqs_dq4_rise_slave_delay", ddr_phy_rddqs_dq4_rise_delay},
    {"rddqs_dq5_rise_slave_delay", ddr_phy_rddqs_dq5_rise_delay},
    {"rddqs_dq6_rise_slave_delay", ddr_phy_rddqs_dq6_rise_delay},
    {"rddqs_dq7_rise_slave_delay", ddr_phy_rddqs_dq7_rise_delay},
    {"rddqs_dm_rise_slave_delay", ddr_phy_rddqs_dm_rise_delay},
    {"rddqs_dq0_fall_slave_delay", ddr_phy_rddqs_dq0_fall_delay},
    {"rddqs_dq1_fall_slave_delay", ddr_phy_rddqs_dq1_fall_delay},
    {"rddqs_dq2_fall_slave_delay", ddr_phy_rddqs_dq2_fall_delay},
    {"rddqs_dq3_fall_slave_delay", ddr_phy_rddqs_dq3_fall_delay},
    {"rddqs_dq4_fall_slave_delay", ddr_phy_rddqs_dq4_fall_delay},
    {"rddqs_dq5_fall_slave_delay", ddr_phy_rddqs_dq5_fall_delay},
    {"rddqs_dq6_fall_slave_delay", ddr_phy_rddqs_dq6_fall_delay},
    {"rddqs_dq7_fall_slave_delay", ddr_phy_rddqs_dq7_fall_delay},
    {"rddqs_dm_fall_slave_delay", ddr_phy_rddqs_dm_fall_delay},
    {"wrdq0_slave_delay", ddr_phy_wrdq0_delay},
    {"wrdq1_slave_delay", ddr_phy_wrdq1_delay},
    {"wrdq2_slave_delay", ddr_phy_wrdq2_delay},
    {"wrdq3_slave_delay", ddr_phy_wrdq3_delay},
    {"wrdq4_slave_delay", ddr_phy_wrdq4_delay},
    {"wrdq5_slave_delay", ddr_phy_wrdq5_delay},
    {"wrdq6_slave_delay", ddr_phy_wrdq6_delay},
    {"wrdq7_slave_delay", ddr_phy_wrdq7_delay},
    {"wrdm_slave_delay", ddr_phy_wrdm_delay},
};

uint32_t drive(const DdrParams& p, const char* key) { return ddr_drive_code(static_cast<uint32_t>(p.integer(key))); }
// Which helper applies depends on the code the field takes, not on the key's name: rdq_odt and
// rdqs_odt go through drive(), while rdq_drive goes through odt().
uint32_t odt(const DdrParams& p, const char* key) { return ddr_odt_code(static_cast<uint32_t>(p.integer(key))); }

// The drive, termination and VREF settings the parameter file names.
void program_from_params(zelio_handle dev, const DdrParams& p) {
  ddr_set_cmd_drive(dev, drive(p, "cs_pd_drive"), drive(p, "cs_pu_drive"), drive(p, "cke_pd_drive"),
                    drive(p, "cke_pu_drive"), drive(p, "ck_pd_drive"), drive(p, "ck_pu_drive"),
                    drive(p, "ca_pd_drive"), drive(p, "ca_pu_drive"));
  ddr_set_odt_pair(dev, odt(p, "ca_odt"), odt(p, "wdq_odt"));
  ddr_set_dq_drive(dev, drive(p, "wdq_pd_drive"), drive(p, "wdq_pu_drive"), 0, drive(p, "rdq_odt"),
                   drive(p, "wdqs_pd_drive"), drive(p, "wdqs_pu_drive"), 0, drive(p, "rdqs_odt"));
  // Puts the three-bit code into bits 3..5 and sets bit 0: code 6 gives 6 x 8 + 1 = 49.
  ddr_write_all_copies(dev, ddr_pi_set8_352_0, ((odt(p, "rdq_drive") & 7u) * 8u) + 1u);
  uint32_t ca[4], cs[4], ck[4];
  // Builds the keys odt_ca_0 to odt_ca_3 and the same for cs and ck. These values go in as plain
  // numbers, without a code table.
  for (int n = 0; n < 4; ++n) {
    const std::string i = std::to_string(n);
    ca[n] = static_cast<uint32_t>(p.integer("odt_ca_" + i));
    cs[n] = static_cast<uint32_t>(p.integer("odt_cs_" + i));
    ck[n] = static_cast<uint32_t>(p.integer("odt_ck_" + i));
  }
  ddr_set_cmd_odt(dev, ca, cs, ck, odt(p, "rdq_odt_ohms_mr22"));
  struct Vref {
    const char* prefix;
    int32_t (*set)(zelio_handle, uint32_t, uint32_t, uint32_t);
  };
  for (const Vref v : {Vref{"ca_vref_", ddr_set_ca_vref}, Vref{"dq_vref_", ddr_set_dq_vref}}) {
    const std::string prefix = v.prefix;
    // Anything but 1 skips this VREF and leaves what the presets wrote.
    if (p.integer(prefix + "enable") != 1) continue;
    // The conversion needs the range, because the same percentage has a different code in each
    // one.
    const int64_t range = p.integer(prefix + "range");
    v.set(dev, static_cast<uint32_t>(ddr_vref_percent_to_code(p.get(prefix + "start"), range)),
          static_cast<uint32_t>(ddr_vref_percent_to_code(p.get(prefix + "stop"), range)),
          static_cast<uint32_t>(range));
  }
  // The PHY VREF has eight start and stop pairs and a conversion of its own that takes no range.
  if (p.integer("phy_dq_vref_enable") == 1) {
    uint32_t starts[8], stops[8];
    for (int n = 0; n < 8; ++n) {
      starts[n] = static_cast<uint32_t>(ddr_phy_vref_percent_to_code(p.get("phy_dq_vref_start" + std::to_string(n))));
      stops[n] = static_cast<uint32_t>(ddr_phy_vref_percent_to_code(p.get("phy_dq_vref_stop" + std::to_string(n))));
    }
    // Mask 0xFF selects all eight entries, which is why the loop above has to fill both arrays
    // completely.
    ddr_phy_dq_vref_start(dev, 1, starts, 0xFF);
    ddr_phy_dq_vref_stop(dev, 1, stops, 0xFF);
  }
}

// Each nonzero slave delay into all slices; the slices then take them.
void slave_delays_from_params(zelio_handle dev, const DdrParams& p) {
  bool any = false;
  for (const auto& d : SLAVE_DELAYS) {
    const auto value = static_cast<uint32_t>(p.integer(d.key));
    // Zero means not given, so the field keeps its value; a delay of 0 cannot be requested through
    // the file.
    if (value == 0) continue;
    ddr_write_all_copies(dev, d.field, value);
    any = true;
  }
  // Skipped when nothing was written, since there is then nothing for the slices to take over.
  if (any) ddr_phy_apply_slice_updates(dev);
}

// PLLs by mask: 4 when any lock times out.
int32_t program_plls(zelio_handle dev, int64_t mask, int64_t pll2_freq, int64_t config_number) {
  // One row for each mask bit: the PLL it stands for and the MHz of its four legs.
  struct PllSetup {
    uint32_t bit;
    uint32_t pll;
    uint32_t f[4];
  };
  const auto f2 = static_cast<uint32_t>(pll2_freq);
  const PllSetup PLLS[] = {
      {0, 0, {550, 275, 550, 500}}, {1, 1, {500, 250, 500, 500}}, {2, 2, {f2, f2, f2, f2}}, {3, 3, {25, 25, 25, 25}}};
  bool lock_timeout = false;
  for (const auto& p : PLLS) {
    // Mask 5, for example, programs PLLs 0 and 2 and leaves 1 and 3 alone.
    if (((mask >> p.bit) & 1) == 0) continue;
    // The compound assignment evaluates its right side even after an earlier timeout, so the
    // remaining PLLs are still programmed.
    lock_timeout |= car_setup_pll(dev, p.pll, p.f[0], p.f[1], p.f[2], p.f[3], 15) == SYSAPI_TIMEOUT;
    // PLL 0 leg 2 is the DDR clock output for index 0. The setup has just switched all four legs
    // to the PLL, so the bypass has to come after it to put this leg back on the reference clock.
    if (p.pll == 0) car_set_pll_leg_bypass(dev, 1, 0, 2);
  }
  // Applies whatever the mask says and replaces any PLL 2 setting made from pll2_freq.
  if (config_number == 13) lock_timeout |= car_setup_pll(dev, 2, 250, 250, 250, 250, 15) == SYSAPI_TIMEOUT;
  return lock_timeout ? DDR_CFG_PLL_LOCK : 0;
}

}  // namespace

int32_t ddr_config_with_params(zelio_handle dev, int64_t use_file, const char* param_path, const char* cfg_bin,
                               const char* board_name, int64_t dq_vref_preset, int64_t field_a, int64_t field_b,
                               int64_t config_number, int64_t half_dp, int64_t bist_count, int64_t pll_mask,
                               int64_t pll2_freq, int64_t rank, int64_t train, int64_t use_pllidx, int64_t autolp) {
  // Stays empty without a file, yet simple_test is still looked up in it after training.
  DdrParams params;
  const bool with_file = use_file == 1;
  if (with_file) {
    // The parameter file is read before the chip is touched, so a bad path or file changes no
    // register.
    if (param_path == nullptr) return DDR_CFG_INV_FILE;
    if (const int32_t rc = ddr_read_params(param_path, params); rc != 0) return rc;
  }
  if (const int32_t rc = program_plls(dev, pll_mask, pll2_freq, config_number); rc != 0) return rc;
  if (const int32_t rc = load_configuration(dev, cfg_bin); rc != 0) return rc;
  const Board board = board_of(board_name);
  if (board == Board::unknown) return DDR_CFG_INV_BOARD;
  apply_board_preset(dev, board, true);
  pi_field(dev, 440, 0, 1, 1);
  pi_field(dev, 105, 8, 1, 1);
  if (dq_vref_preset == 1) ddr_set_dq_vref(dev, 10, 26, 1);
  // 255 stands for leave as it is; other values go to the same three bits of every data slice.
  if (field_a != 255) {
    for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) {
      ddr_field_write(dev, regs::phy_slice(93, k), 16, 3, static_cast<uint32_t>(field_a));
    }
  }
  // One value goes to fields 7, 6 and 20 bits wide, so it should fit in six bits. ddr_preset_900
  // writes the same four places with 3.
  if (field_b != 255) {
    const auto b = static_cast<uint32_t>(field_b);
    for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) ddr_field_write(dev, regs::phy_slice(88, k), 16, 7, b);
    ddr_field_write(dev, regs::phy(2088), 26, 6, b);
    ddr_field_write(dev, regs::phy(2344), 26, 6, b);
    ddr_field_write(dev, regs::phy(2666), 0, 20, b);
  }
  // Runs after the presets and the two override fields, so that settings from the file win.
  if (with_file) program_from_params(dev, params);
  // Two ranks get no write of their own here, unlike in rank_settings.
  if (rank == 1) ddr_single_rank_settings(dev);
  zelio_sleep_ms(50);
  if (train == 1) ddr_training_preset(dev);
  zelio_sleep_ms(50);
  start_pi_and_ctl(dev);
  if (const int32_t rc = clock_and_waits(dev, use_pllidx, 0); rc != 0) return rc;
  ddr_dump_all(dev);
  const bool tarnel = board == Board::tarnel;
  if (train == 1) ddr_train(dev, full_cs_board(board) ? 1 : 0, tarnel ? 1 : 0);
  ddr_dump_all(dev);
  if (config_number == 9 || half_dp == 1) ctl_field(dev, 326, 0, 1, 1);
  // Has to follow training, so that the delays from the file are laid over the trained ones and
  // not the other way round.
  if (with_file) slave_delays_from_params(dev, params);
  if (params.integer("simple_test") == 1 && ddr_data_check_mismatches(dev) != 0) return DDR_CFG_DATA_CHECK_FAILED;
  // bist_count is the number of passes of each engine, with 0 meaning no test. The dump precedes
  // the return, so a failed test leaves its registers on record.
  if (bist_count != 0) {
    const int32_t rc = bist_passes(dev, bist_count, config_number == 9 || config_number == 11 || half_dp == 1);
    ddr_dump_all(dev);
    if (rc != 0) return rc;
  }
  // Same values as auto_low_power, without its closing state read; the sleep below runs whether or
  // not this is done.
  if (autolp == 1) {
    ddr_ctl_read_lp_state(dev);
    ddr_ctl_set_lp_idle(dev, 255, 1023, 255, 255);
    ddr_ctl_set_lp_enables(dev, 15, 7, 15);
  }
  zelio_sleep_ms(50);
  return 0;
}

// Call it after changing per-slice fields such as the slave delays, as slave_delays_from_params
// does once for the whole batch.
int32_t ddr_phy_apply_slice_updates(zelio_handle dev) {
  ddr_field_write(dev, regs::phy(2643), 16, 1, 1);
  ddr_field_write(dev, regs::phy(2567), 0, 1, 1);
  return 0;
}

// Bits 0..5 count steps of 0.4 % and bit 6 picks the base, 10 % or 22 %: code 10 gives 14 %, and
// 0x4A, the same ten steps with bit 6 set, gives 26 %.
double ddr_vref_code_to_percent(uint32_t code) {
  return (code & 0x3Fu) * 0.4 + ((code & 0x40u) != 0 ? 22.0 : 10.0);
}

// Codes outside the list give 0, which ddr_phy_vref_from_termination then uses as a driver of 0
// ohms.
double ddr_drive_code_to_ohms(uint32_t code) {
  switch (code) {
    case 3: return 240;
    case 4: return 120;
    case 7: return 80;
    case 8: return 60;
    case 11: return 48;
    case 12: return 40;
    case 15: return 34.3;
    default: return 0;
  }
}

void ddr_phy_vref_from_termination(uint32_t drive_code, uint32_t numerator, uint32_t divisor, uint32_t* start,
                                   uint32_t* stop, uint32_t* range) {
  const double driver = ddr_drive_code_to_ohms(drive_code);
  // Both divisions are whole-number ones: numerator 7 and divisor 2 give 240 / 7 = 34 and then 17.
  // A zero in either counts as no termination.
  const double termination = numerator == 0 || divisor == 0 ? 0.0 : static_cast<double>((240 / numerator) / divisor);
  const double sum = driver + termination;
  // Half of the divider ratio, with a guard against dividing by 0 when neither side has a
  // resistance.
  const double r = sum == 0 ? 0.0 : termination / sum * 0.5;
  // The window reaches 2 % to either side of the computed level.
  const double low = r - 0.02, high = r + 0.02;
  // Undoes the steps of ddr_vref_code_to_percent, as fractions: base 0.1 here, 0.22 in code1, step
  // 0.004. The added 0.002 is half a step, so the cut to an integer rounds to the nearest code.
  auto code0 = [](double x) { return static_cast<uint32_t>((x - 0.1 + 0.002) / 0.004); };
  auto code1 = [](double x) { return static_cast<uint32_t>((x - 0.22 + 0.002) / 0.004); };
  // Code 50 is the top used: 0.3 in range 0 and 0.42 in range 1. Drive code 15 (34.3 ohms) against
  // 240 / 6 = 40 gives r 0.269 and a window of 0.249 to 0.289: range 0, codes 37 to 47. Code 12
  // (40 ohms) against 120 gives 0.355 to 0.395: range 1, codes 34 to 44. The window is 0.04 wide,
  // so a high end above 0.3 puts the low end above 0.25 and no case falls between the branches.
  if (low <= 0.1) {
    *range = 0;
    *start = 0;
    *stop = code0(high);
  } else if (high <= 0.3) {
    *range = 0;
    *start = code0(low);
    *stop = code0(high);
  } else if (low > 0.25 && high <= 0.42) {
    *range = 1;
    *start = code1(low);
    *stop = code1(high);
  } else if (high > 0.42) {
    *range = 1;
    *stop = 50;
    *start = code1(low);
  }
}

int32_t ddr_preset_900(zelio_handle dev, uint32_t value) {
  // Any other value writes nothing and still returns 0, so the result does not tell whether the
  // preset was applied.
  if (value != 900) return 0;
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) ddr_field_write(dev, regs::phy_slice(88, k), 16, 7, 3);
  ddr_field_write(dev, regs::phy(2088), 26, 6, 3);
  ddr_field_write(dev, regs::phy(2344), 26, 6, 3);
  ddr_field_write(dev, regs::phy(2666), 0, 20, 3);
  ddr_field_write(dev, regs::phy(2704), 0, 3, 6);
  ddr_set_cmd_drive(dev, 4, 4, 15, 15, 15, 15, 11, 11);
  ddr_set_ca_vref(dev, 9, 24, 1);
  ddr_set_dq_drive(dev, 15, 15, 0, 12, 15, 15, 0, 12);
  // 0x30 is code 6 in bits 3..5 with bit 0 clear, where program_from_params sets bit 0.
  ddr_write_all_copies(dev, ddr_pi_set8_352_0, 0x30);
  ddr_set_odt_pair(dev, 2, 6);
  // Start and stop are equal, here and in the PHY VREF below, so each range is narrowed to a
  // single code.
  ddr_set_dq_vref(dev, 4, 4, 1);
  ddr_write_all_copies(dev, ddr_phy_dq_vref_start, 0x26);
  ddr_write_all_copies(dev, ddr_phy_dq_vref_stop, 0x26);
  ddr_field_write(dev, regs::ctl(789), 16, 1, 0);
  return 0;
}

int32_t ddr_phy_reg_field_update(zelio_handle dev, uint32_t flag, uint32_t value) {
  // With any flag other than 1 the call changes nothing and still reports 0.
  if (flag == 1) ddr_field_write(dev, regs::phy(2665), 0, 3, value);
  return 0;
}
