/*
 * Configures the DDR of one device through one of three engine calls, then proves it usable by
 * writing a word and reading it back. The command line fills a RamforgeConfig in init, and run
 * takes everything from that object: device id, engine choice and engine arguments. A non-zero
 * engine code ends the run before the memory check, so DDR is touched by this tool only after the
 * engine reports success. The static registration at the end is what makes the tool known to the
 * program that hosts it.
 */
#include "Ramforge.hpp"

#include <fmt/format.h>

#include <array>
#include <iostream>

#include "DdrOptions.hpp"
#include "DdrTables.hpp"
#include "app/WoxUtility.hpp"
#include "io/ZelioBridge.hpp"
#include "sysapi/DdrConfig.hpp"

namespace tvx::wox::utils::ramforge {

namespace {

// Both durations feed only the estimate that run logs; nothing waits on them or times out by them.
constexpr int32_t kBistSeconds = 60;
constexpr int32_t kPlainSeconds = 10;
// The check's word: the first of DDR, overwritten and not restored.
constexpr uint64_t kDdrCheckAddress = 0x80000000;
// The value fills 24 bits, so the 8-wide hex format, whose width includes the 0x, prints it as
// 0xfabfab.
constexpr uint32_t kDdrCheckWord = 0xFABFAB;

// The engine's code is the index, so the order is part of the meaning: code 6 reads TVX_INV_BOARD.
// The array size is also the bound that ddr_error_table_name checks. Raising it without adding a
// name would leave a null pointer there, from which no std::string can be built.
const std::array<const char*, 10> kDdrErrorTable = {"",
                                                    "TVX_TIMEOUT",
                                                    "TVX_INV_FILE",
                                                    "TVX_INV_VAR",
                                                    "TVX_PLL_LOCK",
                                                    "TVX_ALLOC_ISSUE",
                                                    "TVX_INV_BOARD",
                                                    "TVX_DT_CHK_FAILED",
                                                    "TVX_CTL_BIST_FAIL",
                                                    "TVX_PI_BIST_FAIL"};

using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

// Handed out unchanged by get_documentation. The test of --man looks for the heading "# ramforge",
// so that line must stay.
const char* kDocumentation = R"(# ramforge

## Overview

A tool to program ddr config for both LPDDR4 and LPDDR4x parts

## Description

This utility uses the commandline to program ddr config based on the commandline arguments provided.
It takes a bin file to program the ddr config registers.
It has the capability to select which leg of pll we can select for ddr.
We have capabilty to select rank, ddr part(for 4 or 4x), autolp mode, board name and custom config file option.

Providing few working commandlines for the same.

# For single rank and pll1

    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_29.bin -b quennet -l 1 -n 1 -a 1 -g 1 -r 1

# For single rank and pll2

    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_29.bin -b quennet -l 2 -n 1 -a 1 -g 1 -r 1

# For dual rank and pll1

    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_29.bin -b quennet -l 1 -n 1 -a 1 -g 1

# For dual rank and pll2

    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_29.bin -b quennet -l 2 -n 1 -a 1 -g 1

## For DDR4x 

    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_35.bin -b m75 -l 1 -n 1 -a 1 -g 1 -r 1
    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_35.bin -b m75 -l 2 -n 1 -a 1 -g 1 -r 1
    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_35.bin -b m75 -l 1 -n 1 -a 1 -g 1
    ./ramforge_x86_64 -e 0 -d 0 -s 1 -o ddr_cfg_35.bin -b m75 -l 2 -n 1 -a 1 -g 1

# Notes

physical_id : These are multiple ways of identifying Zel-2 device in a system.
- A hardwired id from the board's GPIO straps (details to come in later releases).
- The bus id of the device: lspci shows a PCIe device as "6d:00.0", lsusb a USB device as "002.003".

## Terminology

Physical ID : the unique id of a Zel-2 chip as identifiable in the system
Dieprobe : parameters and status of a Zel-2 chip present in a system
Chip ID : the unique id read back from the chip's fuses
)";

}  // namespace

// Both ends are checked before the cast to size_t, since a negative code would otherwise become a
// huge index. Codes 10, 256 and -3 all give "Unknown error"; code 0 gives the empty first entry.
std::string ddr_error_table_name(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(kDdrErrorTable.size())) return "Unknown error";
  return kDdrErrorTable[static_cast<size_t>(code)];
}

// The closing "--" goes to stderr only; the returned text ends with the physical id.
std::string RamforgeConfig::print() const {
  std::string text = BaseAppConfig::print();
  text += fmt::format(" zel_phy_id={}", zel_phy_id);
  std::cerr << text << "--" << std::endl;
  return text;
}

// Pairs each option name with the address of its field, so a new option needs one table row and a
// field with a default. The names must match those registered by add_arguments, and the arguments
// must be parsed before this runs, as init arranges.
void RamforgeConfig::read(const std::shared_ptr<common::args::Args>& args) {
  const std::pair<const char*, std::string*> texts[] = {
      {"zel-physical-id", &zel_phy_id}, {"board_name", &board_name}, {"filepath", &filepath}, {"cfg_bin", &cfg_bin}};
  // An option that was not given yields no value and leaves the field's default standing, so a
  // given 0 stays distinct from an absent option.
  for (const auto& [key, field] : texts)
    if (const auto v = args->get_text(key)) *field = *v;
  const std::pair<const char*, int32_t*> numbers[] = {{"pll_en", &pll_en},
                                                      {"config_file", &config_file},
                                                      {"bist_en", &bist_en},
                                                      {"custom", &custom},
                                                      {"half_dp", &half_dp},
                                                      {"freq", &freq},
                                                      {"margin", &margin},
                                                      {"rxpclk", &rxpclk},
                                                      {"wpclk", &wpclk},
                                                      {"wdqupd", &wdqupd},
                                                      {"rework", &rework},
                                                      {"rank", &rank},
                                                      {"tech_16ffc_en", &tech_16ffc_en},
                                                      {"use_pllidx", &use_pllidx},
                                                      {"autolp", &autolp},
                                                      {"ddrapp", &ddrapp},
                                                      {"lpddr4x", &lpddr4x},
                                                      {"lpddrpad4x", &lpddr4xPadChanges},
                                                      {"dfs", &dfs},
                                                      {"workfreq", &workfreq},
                                                      {"memory_part", &memory_part},
                                                      {"dbg_reg", &dbg_reg}};
  for (const auto& [key, field] : numbers)
    if (const auto v = args->get_int(key)) *field = *v;
}

// The arguments are moved into the base class, so later methods reach them through the inherited
// args and not through args_in, which is empty from then on.
Ramforge::Ramforge(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in, char** argv_in)
    : BaseApp("ramforge", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("ramforge")),
      runner(std::make_shared<runner::DeviceRunner>("runner", 1)) {
  // With a limit of one, the first error line logged ends the run. The return statements after
  // error lines still matter as the plain way out, and run lifts the limit while the engine is
  // logging.
  logger::LoggerFactory::get_instance()->set_max_error_count(1);
}

// The runner goes first, while this object still holds the logger and the configuration.
Ramforge::~Ramforge() {
  runner.reset();
  logger.reset();
  config.reset();
}

void Ramforge::add_arguments() {
  // This has to come first: the check below is attached to bist_en, which must already be
  // registered to be looked up.
  memtune::add_ddr_options(*args);
  // The entries know no BIST selector beyond 0 and 1: any other value would
  // run the data check and still report the BIST as passed.
  args->get_option("bist_en")->check(CLI::IsMember({0, 1}));
}

// The configuration is created and filled only after the base class has accepted its own init,
// because read depends on the parsed arguments. The runner is prepared here and started in run.
bool Ramforge::init() {
  if (!BaseApp::init()) return false;
  BaseApp::setup();
  config = std::make_shared<RamforgeConfig>();
  config->read(args);
  runner->init();
  return true;
}

bool Ramforge::setup() {
  BaseApp::setup();
  return false;
}

bool Ramforge::run() {
  runner->run();
  // An empty result ends the run before any DDR register is touched.
  const auto device = get_device_or_log(config->zel_phy_id);
  if (!device) return false;
  auto& c = *config;
  // Normalized once, before the log line and the engine calls, so that all three entries and the
  // log see the same board name.
  c.board_name = memtune::normalize_board_name(c.board_name);
  logger->info(fmt::format("Configuring DDR now. Approxmiate time to complete: {} seconds.",
                           c.bist_en != 0 ? kBistSeconds : kPlainSeconds));
  logger->debug(fmt::format("engine arguments board_name={} cfg_bin={} use_pllidx={} bist_en={} ddrapp={} dfs={} "
                            "workfreq={} lpddr4x={} lpddrpad4x={} memory_part={} dbg_reg={}",
                            c.board_name, c.cfg_bin, c.use_pllidx, c.bist_en, c.ddrapp, c.dfs, c.workfreq, c.lpddr4x,
                            c.lpddr4xPadChanges, c.memory_part, c.dbg_reg));
  // The engine and the register calls borrow the raw pointer, while the unique_ptr owns it and
  // frees it on every return. It has to outlive the read-back at the end of this method.
  const Handle handle(device->new_sysapi_handle());
  // Declared outside the block so that the result survives it: the lifted error limit must end
  // before the tool logs its own error about this code.
  int32_t code = 0;
  {
    // As in memtune: the limit is for the tool's own lines, not the engine's.
    const common::base_zel_util::LiftedErrorLimit engine_lines;
    // ddrapp is tested first and so wins when dfs is set as well. The argument lists differ: only
    // this entry takes custom and filepath, only the DFS entry takes workfreq, and only the last
    // one takes dbg_reg. All are positional and mostly integers, so a swapped pair would compile
    // without complaint.
    if (c.ddrapp != 0) {
      code = ddr_config_bin_app(handle.get(), c.custom, c.filepath.c_str(), c.cfg_bin.c_str(), c.board_name.c_str(),
                                c.wdqupd, c.rxpclk, c.wpclk, c.config_file, c.half_dp, c.bist_en, c.pll_en, c.freq,
                                c.rank, c.tech_16ffc_en, c.use_pllidx);
    } else if (c.dfs != 0) {
      logger->info("BIN UNIFIED DFS");
      code = ddr_config_bin_unified_dfs(handle.get(), c.cfg_bin.c_str(), c.board_name.c_str(), c.wdqupd, c.rxpclk,
                                        c.wpclk, c.config_file, c.half_dp, c.bist_en, c.pll_en, c.freq, c.rank,
                                        c.tech_16ffc_en, c.use_pllidx, c.autolp, c.workfreq, c.lpddr4x,
                                        c.lpddr4xPadChanges, c.memory_part);
    } else {
      logger->info("BIN UNIFIED");
      code = ddr_config_bin_unified_pll(handle.get(), c.cfg_bin.c_str(), c.board_name.c_str(), c.wdqupd, c.rxpclk,
                                        c.wpclk, c.config_file, c.half_dp, c.bist_en, c.pll_en, c.freq, c.rank,
                                        c.tech_16ffc_en, c.use_pllidx, c.autolp, c.lpddr4x, c.lpddr4xPadChanges,
                                        c.memory_part, c.dbg_reg);
    }
  }
  // The code is printed unsigned but named from its signed value: -3 appears as 4294967293 with
  // "Unknown error".
  if (code != 0) {
    logger->error(fmt::format("Error in coniguring the DDR, the error code is {} and error is {}",
                              static_cast<uint32_t>(code), ddr_error_table_name(code)));
    return false;
  }
  // Read only for the log; the verdict rests on the value read after the write.
  const uint32_t before = zelio_reg_read(handle.get(), kDdrCheckAddress);
  logger->info(fmt::format("DDR Data before writing: {:#08x}", before));
  zelio_reg_write(handle.get(), kDdrCheckAddress, kDdrCheckWord);
  const uint32_t after = zelio_reg_read(handle.get(), kDdrCheckAddress);
  logger->info(fmt::format("DDR Data after writing: {:#08x}", after));
  if (after != kDdrCheckWord) {
    logger->error(
        fmt::format("Read back data from DDR did not match: Exp: {:#08x}, Act: {:#08x}", kDdrCheckWord, after));
    return false;
  }
  // Reached only with engine code 0. PASSED therefore means that the BIST was requested and the
  // engine reported no failure, which holds because bist_en is limited to 0 and 1.
  logger->info(fmt::format("DDR configuation successful. DDR BIST: {}", c.bist_en != 0 ? "PASSED" : "SKIPPED"));
  return true;
}

std::optional<std::string> Ramforge::get_documentation() { return std::string(kDocumentation); }

namespace {

// Constructed during static initialization, before any tool is chosen. The lambda builds a
// Ramforge only when it is called, and the name given here, not the class name, is the one
// registered.
const common::app1::ToolRegistration registration(
    "ddr_config", "Configure DDR on Zel device",
    [](std::shared_ptr<common::args::Args> args, int argc, char** argv) -> std::shared_ptr<common::app1::BaseWoxApp> {
      return std::make_shared<Ramforge>("info", std::move(args), argc, argv);
    });

}  // namespace

}  // namespace tvx::wox::utils::ramforge
