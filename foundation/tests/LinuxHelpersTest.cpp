/*
 * Runs real shell commands through exec_and_get_output and checks the collected text, then tests
 * the kernel module lookup. The lookup reads a prepared list in the format of /proc/modules, so
 * its results don't depend on the running kernel; the public functions are called just with a
 * module name that doesn't exist.
 */
#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "utils/linux_helpers.hpp"
#include "utils/proc.hpp"

namespace lh = tvx::wox::utils::linux_helpers;
using tvx::wox::utils::proc::exec_and_get_output;
using zel::testing::TempDir;

TEST(ExecAndGetOutput, CollectsStandardOutput) {
  struct Case {
    const char* cmd;
    std::string out;
  };
  std::string numbers;
  // Adds up to 18 + 270 + 1604 = 1892 bytes, which takes 15 pieces of at most 127 bytes.
  for (int i = 1; i <= 500; ++i) numbers += std::to_string(i) + "\n";
  // The expected text with a zero byte needs an explicit length, since building a string from the
  // literal alone would stop after "a".
  const Case cases[] = {
      {"printf 'a\\nb'", "a\nb"},
      {"true", ""},
      {"echo kept; exit 3", "kept\n"},          // the exit status is not reported
      {"echo out; echo err >&2", "out\n"},       // standard error is not collected
      {"seq 1 500", numbers},                    // many 127-byte pieces
      {"printf 'a\\000b'", std::string("a\0b", 3)},  // zero bytes are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(exec_and_get_output(c.cmd), c.out);
  }
}

TEST(ExecAndGetOutput, NullCommandThrows) {
  EXPECT_THROW(exec_and_get_output(nullptr), std::runtime_error);
}

TEST(KernelModules, LookupMatchesWholeNamesOnly) {
  TempDir tmp;
  const auto list = (tmp / "modules").string();
  // The temporary stream closes at the end of the statement, so the list is complete on disk
  // before the first lookup.
  std::ofstream(list) << "nvme_core 204800 3 nvme, Live 0xffffffffc0a00000\n"
                         "xxhash_generic 16384 0 - Live 0x0000000000000000\n"
                         "tun 61440 2 - Live 0xffffffffc0b4e000 (E)\n";
  struct Case {
    const char* name;
    bool listed;
  };
  // The first field of a line alone counts as the name: "Live" stands in every line and "nvme," in
  // the first, yet neither is listed.
  const Case cases[] = {
      {"nvme_core", true}, {"xxhash_generic", true}, {"tun", true},
      {"nvme", false},      // a prefix of a loaded module
      {"xxhash_generic2", false}, {"", false}, {"Live", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lh::detail::kernel_module_listed_in(list, c.name), c.listed);
  }
  // An unreadable list means "not listed", not an error.
  EXPECT_FALSE(lh::detail::kernel_module_listed_in((tmp / "missing").string(), "tun"));
}

TEST(KernelModules, AbsentModuleIsNeitherInstalledNorRemoved) {
  // A name no kernel carries; nothing is removed (and /proc/modules may be absent).
  const std::string name = "zel_no_such_module_0x5a";
  EXPECT_FALSE(lh::kernel_module_check_is_installed(name));
  EXPECT_FALSE(lh::kernel_module_rmmod_if_installed(name));
}
