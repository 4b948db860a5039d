/*
 * Registers the device selector and the DDR arguments on a parser the caller owns, so tools that
 * share them offer the same names and help. The long names double as lookup keys: a tool fetches a
 * parsed value, or the option itself, by that spelling. Allowed values are not enforced here;
 * Memtune::add_arguments attaches its own lists afterwards.
 */
#include "DdrOptions.hpp"

namespace tvx::wox::utils::memtune {

namespace {
const char* kPhysicalIdHelp =
    "Zel device physical idIf specified, corresponding Zel-2 device information is reported. Else all the connected "
    "devices' information is reported.(default: 0)";
}  // namespace

// A command line that gives none of these still parses, so defaults belong to the caller:
// MemtuneConfig keeps its own value for an option left out.
void add_ddr_options(common::args::Args& args) {
  args.add_argument<std::string>("e", "zel-physical-id", kPhysicalIdHelp, false);
  args.add_argument<std::string>("b", "board_name", "board_name options : quennet, m71, m73, m75, m77,", false);
  args.add_argument<int32_t>("s", "bist_en", "bist_en 0: run without bist, 1: run with bist enabled", false);
  args.add_argument<int32_t>("d", "half_dp", "half_dp 0: full datapath, 1: half datapath", false);
  args.add_argument<std::string>("o", "cfg_bin", "cfg_bin", false);
  args.add_argument<int32_t>("r", "rank", "rank, rank of the board: 1: single rank, 0: dual rank", false);
  args.add_argument<int32_t>("g", "tech_16ffc_en", "tech_16ffc_en node, default: 1", false);
  args.add_argument<int32_t>("l", "use_pllidx",
                              "train ddr at this frequency,1 for 1000Mhz,2 for 900Mhz,3 for 1066Mhz ", false);
  args.add_argument<int32_t>("u", "autolp", "autolow power:1, nolowpower:0 ", false);
  args.add_argument<int32_t>("c", "ddrapp", "ddr app configuration sequence", false);
  args.add_argument<int32_t>("n", "lpddr4x", "enable lpddr4x mode :1, disable:0", false);
  args.add_argument<int32_t>("a", "lpddrpad4x", "enable lpddrpad4x mode :1, 0", false);
  args.add_argument<int32_t>("f", "dfs", "enable dfs mode, dfs: 0 disable dfs, 1: enable dfs", false);
  args.add_argument<int32_t>("w", "workfreq", "workfrequencies to run at", false);
  args.add_argument<int32_t>("m", "memory_part", "memory part options: m:0 for 16GB, m:1 for 8GB", false);
  // The empty first argument means no short form, so this one is given as --dbg_reg.
  args.add_argument<int32_t>("", "dbg_reg", "dump_registers_option", false);
}

}  // namespace tvx::wox::utils::memtune
