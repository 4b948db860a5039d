#pragma once
// The DDR configuration tool: one run of the DDR engine on one Zel-2 device
// with the options given, and its result by code and name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DdrOptions.hpp"
#include "DdrTables.hpp"
#include "app/BaseApp.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::memtune {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;

class MemtuneConfig : public BaseAppConfig, public std::enable_shared_from_this<MemtuneConfig> {
 public:
  std::string print() const override;
  // The options given on the command line replace the defaults.
  void read(const std::shared_ptr<common::args::Args>& args);

  std::string zel_phy_id;
  int32_t pll_en = 0;
  int32_t config_file = 29;
  std::string board_name = "m75";
  int32_t bist_en = 1;
  int32_t custom = 0;
  int32_t half_dp = 0;
  int32_t freq = 600;
  std::string filepath;
  std::string cfg_bin = "ddr_cfg_init.bin";
  int32_t rank = 0;
  int32_t tech_16ffc_en = 0;
  int32_t use_pllidx = 255;
  int32_t autolp = 0;
  int32_t lpddr4x = 0;
  int32_t dfs = 0;
  int32_t workfreq = 1;
  // The 16 GB part unless the option says otherwise.
  int32_t memory_part = 0;
};

class Memtune : public BaseApp, public std::enable_shared_from_this<Memtune> {
 public:
  Memtune(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~Memtune() override;

  void add_arguments() override;
  bool init() override;
  bool run() override;
  bool setup() override;
  std::optional<std::string> get_documentation() override;

 private:
  std::shared_ptr<MemtuneConfig> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
};

}  // namespace tvx::wox::utils::memtune
