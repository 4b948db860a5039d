// What every utility shares on its command line, run through each tool's
// twin: a word no option takes, a misspelt option above all, is refused
// before any device is touched, never passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UtilityTwin.hpp"

namespace {

TEST(EveryUtility, RefusesAWordNoOptionTakes) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* words;
  } cases[] = {
      {MEMTUNE_EMU, {"-e", "d:0", "--bist-en", "0"}, "--bist-en 0"},
      {RAMFORGE_EMU, {"-e", "d:0", "--dfs_mode", "1"}, "--dfs_mode 1"},
      {DIEPROBE_EMU, {"-e", "d:0", "extra"}, "extra"},
      {ROMWRITER_EMU, {"-e", "0", "-f", "image.txt", "--versioncheck", "0"}, "--versioncheck 0"},
      {POWERSTEP_EMU, {"-e", "d:0", "-S", "1"}, "-S 1"},
      {CLOCKSHAPE_EMU, {"-e", "d:0", "-q0", "1"}, "-q0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto run = utility_twin::run_probe(c.tool, c.args, "pcie_chips: 1");
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 1) << run.all();
    EXPECT_EQ(run.count(std::string("unknown arguments: ") + c.words + " (see --help)"), 1u) << run.all();
    EXPECT_EQ(run.count("failed to parse commandline args"), 1u) << run.all();
    EXPECT_EQ(run.access_log.find("chip "), std::string::npos) << run.access_log;
    EXPECT_FALSE(run.has("PASSED")) << run.all();
  }
}

}  // namespace
