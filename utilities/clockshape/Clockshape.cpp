/*
 * Programs, bypasses or re-divides one PLL of a Zel-2 chip from command-line options, then prints
 * the legs of the four PLLs and the clocks fed by them. Control goes from add_arguments() through
 * init(), which fills the config, to run(), which finds the device and hands a watched register
 * handle to configure_pll(). The config and that handle are what the steps share: after its
 * accesses, a step asks access_failed() whether one went wrong and stops there if so. The report
 * comes last and reads the chip again, so it shows the settings just written.
 */
#include "Clockshape.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/WoxUtility.hpp"
#include "io/WatchedZelIO.hpp"
#include "sysapi/Car.hpp"

namespace tvx::wox::utils::clockshape {

namespace {

// Output dividers q0..q3 of each PLL: four bits each from bit 15.
constexpr uint32_t kDividerRegisters[4] = {0x10006000, 0x10006008, 0x1000603C, 0x10006044};
// Leg n's field starts at bit 15 + 4n: leg 0 takes bits 15 to 18, leg 3 bits 27 to 30.
constexpr uint32_t kDividerShift = 15;
constexpr uint32_t kDividerBits = 4;
constexpr uint32_t kDividerMask = (1u << kDividerBits) - 1;
constexpr uint32_t kPllCount = 4;
constexpr uint32_t kLegCount = 4;
// Bits 0-2: the DDR clock's source; bits 5-6: the L2M clock's.
constexpr uint32_t kClockSourceRegister = 0x10006010;
constexpr uint32_t kDdrSourceMask = 0x7;
constexpr uint32_t kL2mSourceMask = 0x3u << 5;
// Must match the defaults in ClockshapeConfig, since a step is skipped when its option still holds
// this value. kReadFailed has the same number but is a return code, never an option's value.
constexpr int32_t kNotGiven = -1;
constexpr int32_t kBadIndex = -3;
constexpr int32_t kReadFailed = -1;

using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

const char* kPhysicalIdHelp =
    "Zel device physical idIf specified, corresponding Zel-2 device information is reported. Else all the connected "
    "devices' information is reported.(default: 0)";

const char* kDocumentation = R"(# clockshape

## Overview

PLL Tool

## Description

This utility enables gives the information of the current frequencies of each subsystem.
Program all the pll and pll legs by giving frequencies of each leg.
Controlability to modify dividers of the pll legs without changing the VCO.
Controlability of Putting each leg into bypass.

Example commandlines for the same

    ./clockshape_x86_64 -e 0 -p 0 -d 1      --> to display the programmed pll values of each legs.
    ./clockshape_x86_64 -e 0 -p 0 -b 5      --> to put few legs of pll 0 into bypass.
    ./clockshape_x86_64 -e 0 -p 0 --q0 2    --> change divider of leg 0 of pll 0

# Notes

physical_id : These are multiple ways of identifying Zel-2 device in a system.
- A hardwired id from the board's GPIO straps (details to come in later releases).
- The bus id of the device: lspci shows a PCIe device as "6d:00.0", lsusb a USB device as "002.003".

## Terminology

Physical ID : the unique id of a Zel-2 chip as identifiable in the system
Dieprobe : parameters and status of a Zel-2 chip present in a system
Chip ID : the unique id read back from the chip's fuses
)";

// Whether an access behind the handle failed since the last look: said once,
// at error level, naming `what` was being done. A plain backend (no watch)
// has nothing to tell.
bool access_failed(zelio_handle handle, logger::LoggerFacade& log, const std::string& what) {
  // The cast succeeds for the handle run() builds. With any other backend this function returns
  // false even after a failed access, so callers must keep the wrapper to have failures noticed.
  const auto watched = std::dynamic_pointer_cast<zeldevice::WatchedZelIO>(*handle);
  if (!watched) return false;
  return watched->failed(log, what);
}

}  // namespace

// Starts from 2, so the result is 2 wherever car_pow2 stores nothing; a field of 3 gives 8.
uint32_t post_divider_factor(uint32_t field) {
  uint32_t factor = 2;
  car_pow2(field, &factor);
  return factor;
}

// The trailing "--" goes only to stderr; the returned text does not have it.
std::string ClockshapeConfig::print() const {
  std::string text = BaseAppConfig::print();
  text += fmt::format(" zel_phy_id={}", zel_phy_id);
  std::cerr << text << "--" << std::endl;
  return text;
}

// An option without a value leaves its field untouched, which keeps -1 as the sign of "not given".
// The keys must equal the long names registered in add_arguments().
void ClockshapeConfig::read(const std::shared_ptr<common::args::Args>& args) {
  if (const auto v = args->get_text("zel-physical-id")) zel_phy_id = *v;
  const std::pair<const char*, int32_t*> numbers[] = {
      {"display", &display}, {"pll_idx", &pll_idx}, {"l0_freq", &l0_freq}, {"l1_freq", &l1_freq},
      {"l2_freq", &l2_freq}, {"l3_freq", &l3_freq}, {"bypass", &bypass},   {"q0_div", &q0_div},
      {"q1_div", &q1_div},   {"q2_div", &q2_div},   {"q3_div", &q3_div},   {"pll_clk_sel", &pll_clk_sel}};
  for (const auto& [key, field] : numbers)
    if (const auto v = args->get_int(key)) *field = *v;
}

Clockshape::Clockshape(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in,
                       char** argv_in)
    : BaseApp("clockshape", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("clockshape")),
      runner(std::make_shared<runner::DeviceRunner>("ClockshapeRunner", 1)) {}

// Releases the members in the reverse of their declaration order, as the language would do by
// itself, and before BaseApp's destructor runs.
Clockshape::~Clockshape() {
  runner.reset();
  logger.reset();
  config.reset();
}

void Clockshape::add_arguments() {
  args->add_argument<std::string>("e", "zel-physical-id", kPhysicalIdHelp, false);
  args->add_argument<int32_t>("d", "display", "display the pll information", false);
  args->add_argument<int32_t>("p", "pll_idx", "pll_idx\t which pll idx you want to modify", false);
  args->add_argument<int32_t>("b", "bypass", "bypass\tSet which particular legs to bypass", false);
  args->add_argument<int32_t>("w", "l0_freq", "l0_freq\t0th leg of the specified pll idx", false);
  args->add_argument<int32_t>("x", "l1_freq", "l1_freq\t1st leg of the specified pll idx", false);
  args->add_argument<int32_t>("y", "l2_freq", "l2_freq\t2nd leg of the specified pll idx", false);
  args->add_argument<int32_t>("z", "l3_freq", "l3_freq\t3rd leg of the specified pll idx", false);
  args->add_argument<int32_t>("c", "pll_clk_sel",
                              "pll_clk_sel\tFor the pll to bypass few legs after programming by giving freqs", false);
  // The short name brings a dash of its own, so the option is typed --q0, as in the manual. CLI11
  // takes a single dash only for one-character names.
  args->add_argument<int32_t>("-q0", "q0_div", "q0_div\t0th leg divider of given pll idx", false);
  args->add_argument<int32_t>("-q1", "q1_div", "q1_div\t1st leg divider of given pll idx", false);
  args->add_argument<int32_t>("-q2", "q2_div", "q2_div\t2nd leg divider of given pll idx", false);
  args->add_argument<int32_t>("-q3", "q3_div", "q3_div\t3rd leg divider of given pll idx", false);
  // A divider is a four-bit field: a larger value would be cut to its low bits unseen.
  for (const char* name : {"q0_div", "q1_div", "q2_div", "q3_div"})
    args->get_option(name)->check(CLI::Range(0, static_cast<int32_t>(kDividerMask)));
  // One bit per leg, and the clock tree printed or not: higher bits or other values would be dropped unseen.
  args->get_option("bypass")->check(CLI::Range(0, 15));
  args->get_option("display")->check(CLI::IsMember({0, 1}));
}

bool Clockshape::init() {
  if (!BaseApp::init()) return false;
  // Qualified on purpose of the call: the override below returns false, while init() needs just
  // the base class's work. The config is read after it and must exist before run(), which
  // dereferences it unchecked.
  BaseApp::setup();
  config = std::make_shared<ClockshapeConfig>();
  config->read(args);
  runner->init();
  return true;
}

bool Clockshape::setup() {
  BaseApp::setup();
  return false;
}

// The handle is a pointer to a shared_ptr owned by this function, so it is valid only until
// configure_pll() returns and must not be kept by anything it calls.
bool Clockshape::run() {
  runner->run();
  const auto device = get_device_or_log(config->zel_phy_id);
  if (!device) return false;
  // Watched: a read that failed is never printed as a frequency.
  const Handle handle(
      new std::shared_ptr<zeldevice::IZelIO>(std::make_shared<zeldevice::WatchedZelIO>(device->get_io())));
  // A failed step is a failed run: its lines alone would leave the exit status at 0.
  return configure_pll(handle.get()) == 0;
}

int32_t Clockshape::configure_pll(zelio_handle handle) {
  const auto& c = *config;
  // An index that was not given wraps from -1 to 4294967295. That number then appears in the
  // "skipping" lines, and the bound check before the divider access catches it.
  const auto pll = static_cast<uint32_t>(c.pll_idx);
  // Programming needs every leg: a missing one would reach the PLL as 4294967295 MHz.
  if (c.l0_freq == kNotGiven || c.l1_freq == kNotGiven || c.l2_freq == kNotGiven || c.l3_freq == kNotGiven) {
    logger->info(fmt::format("skipping pll{} freq config", pll));
  } else {
    logger->info(fmt::format("setting pll{} freq", pll));
    if (car_setup_pll(handle, pll, static_cast<uint32_t>(c.l0_freq), static_cast<uint32_t>(c.l1_freq),
                      static_cast<uint32_t>(c.l2_freq), static_cast<uint32_t>(c.l3_freq),
                      static_cast<uint32_t>(c.pll_clk_sel)) != 0) {
      logger->info("[CTEST][ZT_INIT] pll couldn't lock");
      return 1;
    }
    // A zero return alone does not let the run go on: a failed access seen by the watch also ends
    // it, before bypass or dividers are touched.
    if (access_failed(handle, *logger, fmt::format("setting pll{} freq", pll))) return 1;
  }

  if (c.bypass == kNotGiven) {
    logger->info(fmt::format("skipping pll{} bypass ", pll));
  } else {
    // Each leg is set, not just those with a 1 bit. A bypass of 5 (binary 0101) turns bypass on
    // for legs 0 and 2 and off for legs 1 and 3; 0 turns it off for all four.
    for (int32_t leg = 0; leg < static_cast<int32_t>(kLegCount); ++leg) {
      const uint32_t bit = (static_cast<uint32_t>(c.bypass) >> leg) & 1u;
      logger->info(fmt::format("setting pll{} out{} bypass={} ", pll, leg, bit));
      if (car_set_pll_leg_bypass(handle, bit, pll, static_cast<uint32_t>(leg)) != 0) {
        logger->info("[CTEST][ZT_INIT] pll bypass failed");
        return 1;
      }
      if (access_failed(handle, *logger, fmt::format("setting pll{} out{} bypass", pll, leg))) return 1;
    }
  }

  const int32_t dividers[kLegCount] = {c.q0_div, c.q1_div, c.q2_div, c.q3_div};
  bool any_divider = false;
  for (const int32_t d : dividers) any_divider = any_divider || d != kNotGiven;
  if (!any_divider) {
    logger->info(fmt::format("skipping Branch Dividers for PLL {} ", pll));
  } else if (pll >= kPllCount) {
    // The index selects an entry of kDividerRegisters below, so anything above 3 has to stop here.
    logger->info(fmt::format("Invalid PLL index {}", pll));
    return 1;
  } else {
    // One read and one write serve all the given dividers, so they take effect together and the
    // register's other bits keep their values.
    uint32_t word = zelio_reg_read(handle, kDividerRegisters[pll]);
    // The other dividers are written back as read: never from a failed read.
    if (access_failed(handle, *logger, fmt::format("reading the dividers of pll{}", pll))) return 1;
    for (uint32_t leg = 0; leg < kLegCount; ++leg) {
      if (dividers[leg] == kNotGiven) continue;
      const uint32_t shift = kDividerShift + kDividerBits * leg;
      // For --q0 2 the shift is 15: the mask clears 0x78000 and 0x10000 is put in. The chip
      // divides by the field plus one, so a VCO of 500 gives 166 on that leg.
      word = (word & ~(kDividerMask << shift)) | ((static_cast<uint32_t>(dividers[leg]) & kDividerMask) << shift);
    }
    zelio_reg_write(handle, kDividerRegisters[pll], word);
    if (access_failed(handle, *logger, fmt::format("writing the dividers of pll{}", pll))) return 1;
  }

  // Either failure code of the report, -3 or -1, becomes 1 here. The display option defaults to 1,
  // so the report is left out only on request.
  if (c.display == 1 && car_get_clktree(handle) != 0) return 1;
  return 0;
}

int32_t Clockshape::report_pll(zelio_handle handle, uint32_t pll, std::array<uint32_t, 4>& legs) {
  if (pll >= kPllCount) return kBadIndex;
  uint32_t exponent = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0, fb = 0, ref = 0, range = 0;
  car_get_pll_config(handle, pll, &exponent, &q0, &q1, &q2, &q3, &fb, &ref, &range);
  // Integer arithmetic, each division rounding down. With fb 39, ref 1 and exponent 1 it is 2000 /
  // 2 / 2 = 500.
  const uint32_t vco = (50 * fb + 50) / (ref + 1) / post_divider_factor(exponent);
  legs = {0, 0, 0, 0};
  car_get_pll_freqs(handle, pll, &legs[0], &legs[1], &legs[2], &legs[3]);
  // One check covers both car calls above. When it fails, the caller must not use legs, which may
  // be partly filled.
  if (access_failed(handle, *logger, fmt::format("reading pll{}", pll))) return kReadFailed;
  // The tests match this text letter for letter, "Ou1" included, so a change here needs one there.
  logger->info(fmt::format("[SYSAPI_CAR]: PLL{} VCO is {} Out0 {} Ou1 {} Out2 {} Out3 {}", pll, vco, legs[0], legs[1],
                           legs[2], legs[3]));
  return 0;
}

int32_t Clockshape::car_get_clktree(zelio_handle handle) {
  std::array<std::array<uint32_t, 4>, kPllCount> p{};
  // All four PLLs are read before any tree line is logged, because the tree draws on each of them.
  // If PLL 3 fails, the lines of PLLs 0 to 2 are already out but no tree follows.
  for (uint32_t pll = 0; pll < kPllCount; ++pll) {
    if (const int32_t rc = report_pll(handle, pll, p[pll]); rc != 0) return rc;
  }
  const uint32_t source = zelio_reg_read(handle, kClockSourceRegister);
  if (access_failed(handle, *logger, "reading the clock sources")) return kReadFailed;
  uint32_t ddr = 0;
  switch (source & kDdrSourceMask) {
    case 0:
      ddr = p[0][2];
      logger->info("[car_get_clktree]: ---------- DDR is using PLL0_OUT2");
      break;
    case 1:
      ddr = p[1][2];
      logger->info("[car_get_clktree]: ---------- DDR is using PLL1_OUT2");
      break;
    case 2:
      ddr = p[2][2];
      logger->info("[car_get_clktree]: ---------- DDR is using PLL2_OUT2");
      break;
    // Values 3 to 7 all land here, and this source uses leg 3 where the other cases use leg 2.
    default:
      ddr = p[3][3];
      logger->info("[car_get_clktree]: ---------- DDR is using PLL3_OUT3");
      break;
  }
  uint32_t l2m = 0;
  // Either bit is enough: 0x20, 0x40 and 0x60 all select PLL 1.
  if ((source & kL2mSourceMask) != 0) {
    l2m = p[1][3];
    logger->info("[car_get_clktree]: ---------- L2M is using PLL1_OUT3");
  } else {
    l2m = p[0][3];
    logger->info("[car_get_clktree]: ---------- L2M is using PLL0_OUT3");
  }
  // Indexed as p[PLL][leg]. The MCP and VPU clocks share legs of PLL 1, so changing one changes
  // the other. Only DDR and L2M depend on the source register; the rest are fixed here.
  const std::pair<const char*, uint32_t> tree[] = {
      {"SYS_CLK", p[0][0]}, {"USB_CLK", p[0][1]},        {"MCP_CLK", p[1][0]}, {"MCP_UNCORE_CLK", p[1][1]},
      {"VPU_CLK", p[1][0]}, {"VPU_UNCORE_CLK", p[1][1]}, {"NNP_CLK", p[2][0]}, {"PCIE_CLK", p[2][3]},
      {"APB_CLK", p[3][0]}, {"XSPI_CLK", p[3][1]},       {"SBP_CLK", p[3][2]}, {"DDR_CLK", ddr},
      {"L2M_CLK", l2m}};
  for (const auto& [name, mhz] : tree)
    logger->info(fmt::format("[car_get_clktree]: ---------- {} FREQUENCY IS {}", name, mhz));
  return 0;
}

std::optional<std::string> Clockshape::get_documentation() { return std::string(kDocumentation); }

namespace {

// Built during static initialisation, so the tool is registered before main starts. The app itself
// is created only when the factory is called.
const common::app1::ToolRegistration registration(
    "clockshape", "Configure and read Zel PLL",
    [](std::shared_ptr<common::args::Args> args, int argc, char** argv) -> std::shared_ptr<common::app1::BaseWoxApp> {
      return std::make_shared<Clockshape>("info", std::move(args), argc, argv);
    });

}  // namespace

}  // namespace tvx::wox::utils::clockshape
