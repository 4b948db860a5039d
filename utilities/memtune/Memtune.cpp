/*
 * Turns a command line into one call of the DDR engine and the engine's code into success or
 * failure. add_arguments narrows the shared options to the values accepted here, init copies the
 * parsed ones into config, and run opens the device, translates the board name and makes the call.
 * init has to come before run, which dereferences config. The constructor sets the process's error
 * limit to 1, so an error line ends the run by throwing, except while the engine works.
 */
#include "Memtune.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/WoxUtility.hpp"
#include "sysapi/DdrConfig.hpp"

namespace tvx::wox::utils::memtune {

namespace {

// Estimates for the log line in run only; nothing waits for them or enforces them.
constexpr int32_t kBistSeconds = 60;
constexpr int32_t kPlainSeconds = 10;

using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

// The manual that --man prints. It is a raw string, so everything up to the closing parenthesis
// and quote is output as it stands, C++ comments included.
const char* kDocumentation = R"(# memtune

## Overview

A tool to program ddr config for both LPDDR4 and LPDDR4x parts.

## Description

- This utility uses the commandline to program ddr config based on the commandline arguments provided. 
- It takes a bin file to program the ddr config registers.
- It has the capability to select which leg of pll we can select for ddr.
- We have capabilty to select rank, ddr part(for 4 or 4x), autolp mode, board name and custom config file option.

### Configuration Updates

- Added configurations for LPDDR4_CFG, LPDDR4x_./ddrCFG, AutoLP and Tarnel.
- **Use respective configurations:**
  - **Tarnel:** CFG27
  - **All Other Boards:** CFG35

### Command-Line Arguments

- Pll options 1/2/3
  - **900MHz:** -l 2
  - **1000MHz:** -l 1
  - **1066MHz:** -l 3
- For memory size 16G/8G
  - **16G:** -m 0
  - **8G:** -m 1
- For rank single/dual
  - **Dual Rank:** -r 0
  - **Single Rank:** -r 1

#### **LPDDR4 Configuration**

```sh
./memtune_x86_64 -e 0 -s 1 -g 1 -l <1/2/3> -w 2 -f 0 -b <m75/quennet>  -u 0 -n 0 -m <0/1> -r <0/1> -o ddr_cfg35.bin
```

#### **LPDDR4x Configuration**

```sh
./memtune_x86_64 -e 0 -s 1 -g 1 -l <1/2/3> -w 2 -f 0 -b <m75/quennet>  -u 0 -n 1 -m <0/1> -r <0/1> -o ddr_cfg35.bin
```

#### **Tarnel Configuration**

##### **USB Endpoint**

```sh
./memtune_aarch64 -e 2 -b m77 -o ddr_cfg27.bin -l <1/2/3> -s 1 -g 1 -d 0 -f 0 -r 1
```

##### **PCIE Endpoint**

```sh
./memtune_aarch64 -e <0/1> -b m77 -o ddr_cfg27.bin -l <1/2/3> -s 1 -g 1 -d 0 -f 0 -r 1
```

#### **Sample Working arguments**

Providing few working commandlines for the same.

##### For LPDDR4X, quennet, 16G, single rank at 1066MHz 

```sh
./memtune_x86_64 -e 0 -s 1 -g 1 -l 3 -w 2 -f 0 -b quennet -u 0 -n 1 -m 0 -r 1 -o ddr_cfg_35.bin
```

##### For LPDDR4, dorvale board (m75), 8G, dual rank at 1000MHz

```sh
./memtune_x86_64 -e 0 -s 1 -g 1 -l 1 -w 2 -f 0 -b m75 -u 0 -n 0 -m 1 -r 0 -o ddr_cfg35.bin
```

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

// Also writes the text to standard error, with two dashes appended that the returned string does
// not have.
std::string MemtuneConfig::print() const {
  std::string text = BaseAppConfig::print();
  text += fmt::format(" zel_phy_id={}", zel_phy_id);
  std::cerr << text << "--" << std::endl;
  return text;
}

// Each table pairs a long option name with the field it fills, so a new option needs a row here as
// well as its registration. Key and field may differ, as zel-physical-id and zel_phy_id do.
void MemtuneConfig::read(const std::shared_ptr<common::args::Args>& args) {
  const std::pair<const char*, std::string*> texts[] = {
      {"zel-physical-id", &zel_phy_id}, {"board_name", &board_name}, {"filepath", &filepath}, {"cfg_bin", &cfg_bin}};
  for (const auto& [key, field] : texts)
    if (const auto v = args->get_text(key)) *field = *v;
  const std::pair<const char*, int32_t*> numbers[] = {
      {"pll_en", &pll_en},   {"config_file", &config_file},     {"bist_en", &bist_en},       {"custom", &custom},
      {"half_dp", &half_dp}, {"freq", &freq},                   {"rank", &rank},             {"tech_16ffc_en", &tech_16ffc_en},
      {"use_pllidx", &use_pllidx}, {"autolp", &autolp},         {"lpddr4x", &lpddr4x},       {"dfs", &dfs},
      {"workfreq", &workfreq}, {"memory_part", &memory_part}};
  // The test is for presence, not for a nonzero value: "-s 0" replaces the default bist_en of 1
  // with 0.
  for (const auto& [key, field] : numbers)
    if (const auto v = args->get_int(key)) *field = *v;
}

Memtune::Memtune(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in, char** argv_in)
    : BaseApp("memtune", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("memtune")),
      runner(std::make_shared<runner::DeviceRunner>("runner", 1)) {
  // The limit sits on the factory's single instance, so it covers the process and not just this
  // tool's logger.
  logger::LoggerFactory::get_instance()->set_max_error_count(1);
}

// Lets go of the runner first, while the logger and config are still held. The explicit order
// keeps this so even if the fields are reordered in the header.
Memtune::~Memtune() {
  runner.reset();
  logger.reset();
  config.reset();
}

// The options must be registered before get_option can find them. The lists are checked at the
// parse, so a bad value is refused before a device is opened.
void Memtune::add_arguments() {
  add_ddr_options(*args);

  // These are the keys of board_index_by_name. A board added here alone would pass the parse and
  // then reach the engine as "unknown".
  args->get_option("board_name")->check(CLI::IsMember({"quennet", "m71", "m73", "m75", "m77"}));
  for (const char* name : {"bist_en", "half_dp", "rank", "tech_16ffc_en"})
    args->get_option(name)->check(CLI::IsMember({0, 1}));
  // The default of 255 is not in the list, so the engine gets it only when -l is left out.
  args->get_option("use_pllidx")->check(CLI::IsMember({1, 2, 3}));
  for (const char* name : {"autolp", "lpddr4x", "lpddrpad4x", "dfs"}) args->get_option(name)->check(CLI::IsMember({0, 1}));
  args->get_option("workfreq")->check(CLI::IsMember({1, 2, 3}));
  for (const char* name : {"memory_part", "dbg_reg"}) args->get_option(name)->check(CLI::IsMember({0, 1}));
  // Shared with ramforge, which acts on them; the unified engine has no use for them.
  for (const char* name : {"ddrapp", "lpddrpad4x", "dbg_reg"}) {
    CLI::Option* option = args->get_option(name);
    option->description(option->get_description() + " (accepted, no effect in memtune)");
  }
}

bool Memtune::init() {
  if (!BaseApp::init()) return false;
  // The qualified call bypasses the override below, which returns false whatever the base does.
  BaseApp::setup();
  config = std::make_shared<MemtuneConfig>();
  config->read(args);
  runner->init();
  return true;
}

bool Memtune::setup() {
  BaseApp::setup();
  return false;
}

bool Memtune::run() {
  runner->run();
  const auto device = get_device_or_log(config->zel_phy_id);
  if (!device) return false;
  auto& c = *config;
  // Must happen once, before the log line and the call that use it: m77 becomes tarnel, but tarnel
  // is not a board code and a second pass would make it unknown.
  c.board_name = normalize_board_name(c.board_name);
  logger->info(fmt::format("Configuring DDR now. Approxmiate time to complete: {} seconds.",
                           c.bist_en != 0 ? kBistSeconds : kPlainSeconds));
  logger->info("UNIFIED CFG BIN LOADING");
  // MemtuneTest matches this text from the function name through memory_part, so renaming or
  // reordering those fields breaks its checks.
  logger->debug(fmt::format("ddr_config_bin_unified board_name={} config_file={} pll_en={} use_pllidx={} bist_en={} "
                            "memory_part={} rank={} workfreq={} tech_16ffc_en={} autolp={} lpddr4x={} dfs={} "
                            "half_dp={} cfg_bin={}",
                            c.board_name, c.config_file, c.pll_en, c.use_pllidx, c.bist_en, c.memory_part, c.rank,
                            c.workfreq, c.tech_16ffc_en, c.autolp, c.lpddr4x, c.dfs, c.half_dp, c.cfg_bin));
  // Owns the heap-allocated shared_ptr that the engine borrows as a raw pointer; it is deleted
  // when run returns, after the call is over.
  const Handle handle(device->new_sysapi_handle());
  int32_t code = 0;
  {
    // An engine line must not stop the engine half way; its code is reported below either way.
    const common::base_zel_util::LiftedErrorLimit engine_lines;
    // The numbers are passed by position and share one type, so two swapped arguments would still
    // compile.
    code = ddr_config_bin_unified(handle.get(), c.board_name.c_str(), c.config_file, c.pll_en, c.use_pllidx,
                                  c.bist_en, c.memory_part, c.rank, c.workfreq, c.tech_16ffc_en, c.autolp, c.lpddr4x,
                                  c.dfs, c.half_dp, c.cfg_bin.c_str());
  }
  if (code == 0) {
    // A failed BIST comes back as a nonzero code, such as 256, so code 0 with bist_en set means it
    // passed.
    logger->info(fmt::format("DDR configuation successful. DDR BIST: {}", c.bist_en != 0 ? "PASSED" : "SKIPPED"));
    return true;
  }
  logger->error(
      fmt::format("Error in configuring the DDR, the error code is {} and error is {}", code, ddr_error_name(code)));
  return false;
}

std::optional<std::string> Memtune::get_documentation() { return std::string(kDocumentation); }

namespace {

// Built during static initialization, so linking this file in is what offers the tool to the
// framework; the factory creates the Memtune later, from the arguments it is handed.
const common::app1::ToolRegistration registration(
    "ddr_config", "Configure DDR on Zel device",
    [](std::shared_ptr<common::args::Args> args, int argc, char** argv) -> std::shared_ptr<common::app1::BaseWoxApp> {
      return std::make_shared<Memtune>("info", std::move(args), argc, argv);
    });

}  // namespace

}  // namespace tvx::wox::utils::memtune
