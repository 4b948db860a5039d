#pragma once
// The older DDR configuration tool: one of three DDR engine entries on one
// Zel-2 device, then a write and read-back of the first word of DDR.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/BaseApp.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::ramforge {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;

class RamforgeConfig : public BaseAppConfig, public std::enable_shared_from_this<RamforgeConfig> {
 public:
  std::string print() const override;
  // The options given on the command line replace the defaults.
  void read(const std::shared_ptr<common::args::Args>& args);

  std::string zel_phy_id;
  int32_t pll_en = 0;
  int32_t config_file = 29;
  std::string board_name = "m73";
  int32_t bist_en = 1;
  int32_t custom = 0;
  int32_t half_dp = 0;
  int32_t freq = 600;
  int32_t margin = 0;
  int32_t rxpclk = 255;
  int32_t wpclk = 255;
  int32_t wdqupd = 0;
  int32_t rework = 0;
  std::string filepath;
  std::string cfg_bin = "ddr_cfg_init.bin";
  int32_t rank = 0;
  int32_t tech_16ffc_en = 0;
  int32_t use_pllidx = 255;
  int32_t autolp = 0;
  int32_t ddrapp = 0;
  int32_t lpddr4x = 0;
  // Pads unchanged and the 16 GB part unless the options say otherwise.
  int32_t lpddr4xPadChanges = 0;
  int32_t dfs = 0;
  int32_t workfreq = 1;
  int32_t memory_part = 0;
  int32_t dbg_reg = 0;
};

// The name of an engine code 0 to 9, else "Unknown error".
std::string ddr_error_table_name(int32_t code);

class Ramforge : public BaseApp, public std::enable_shared_from_this<Ramforge> {
 public:
  Ramforge(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~Ramforge() override;

  void add_arguments() override;
  bool init() override;
  bool run() override;
  bool setup() override;
  std::optional<std::string> get_documentation() override;

 private:
  std::shared_ptr<RamforgeConfig> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
};

}  // namespace tvx::wox::utils::ramforge
