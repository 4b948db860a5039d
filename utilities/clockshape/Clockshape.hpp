#pragma once
// The PLL tool: programs, bypasses or re-divides one PLL of one Zel-2
// device, and reports the legs of all four PLLs and the clock tree.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/BaseApp.hpp"
#include "io/ZelioBridge.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::clockshape {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;

// -1 means not given, for every PLL field.
class ClockshapeConfig : public BaseAppConfig, public std::enable_shared_from_this<ClockshapeConfig> {
 public:
  std::string print() const override;
  // The options given on the command line replace the defaults.
  void read(const std::shared_ptr<common::args::Args>& args);

  std::string zel_phy_id;
  int32_t display = 1;
  int32_t pll_idx = -1;
  int32_t l0_freq = -1;
  int32_t l1_freq = -1;
  int32_t l2_freq = -1;
  int32_t l3_freq = -1;
  int32_t bypass = -1;
  int32_t q0_div = -1;
  int32_t q1_div = -1;
  int32_t q2_div = -1;
  int32_t q3_div = -1;
  int32_t pll_clk_sel = 15;
};

// 2 for a post-divider field of 0 or 1, else 2 to the power of the field.
uint32_t post_divider_factor(uint32_t field);

class Clockshape : public BaseApp, public std::enable_shared_from_this<Clockshape> {
 public:
  Clockshape(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~Clockshape() override;

  void add_arguments() override;
  bool init() override;
  bool run() override;
  bool setup() override;
  std::optional<std::string> get_documentation() override;

  // 0 when every step ran, 1 when one failed (the steps before it stay applied).
  int32_t configure_pll(zelio_handle handle);
  // 0, -3 for an index above 3 (nothing read), or -1 when a read failed (nothing printed).
  int32_t report_pll(zelio_handle handle, uint32_t pll, std::array<uint32_t, 4>& legs);
  // 0, or the first failed report's code (no tree then).
  int32_t car_get_clktree(zelio_handle handle);

 private:
  std::shared_ptr<ClockshapeConfig> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
};

}  // namespace tvx::wox::utils::clockshape
