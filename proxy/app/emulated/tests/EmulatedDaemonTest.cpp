// tensorgate_emulated as a user runs it: emulated chips found by the real
// discovery and brought up behind the real PCIe backend, the daemon's exit on
// SIGINT and without devices, and the chips' sysfs tree.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The folders whose names start with the temporary tree's prefix.
size_t temporary_trees() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().rfind("fake_sysfs_", 0) == 0) ++n;
  return n;
}

TEST(EmulatedDaemon, NoChipWithExitOnNoDeviceEndsWith253) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
  daemon.extra_args = {"--chips", "0"};
  daemon.exit_on_no_device = true;
  daemon.start();
  EXPECT_EQ(daemon.wait_exit(), 253) << daemon.log();
  EXPECT_THAT(daemon.log(), HasSubstr("Exiting Proxy as no devices enumerated."));
  EXPECT_FALSE(fs::exists(daemon.pid_file()));
}

TEST(EmulatedDaemon, TheSysfsTree) {
  // A chosen folder holds the tree and keeps it; a temporary one goes at exit.
  zel::testing::TempDir dir;
  const fs::path chosen = dir / "tree";
  {
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = {"--chips", "3", "--sysfs-root", chosen.string()};
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
  }
  for (const char* location : {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}) {
    const fs::path function = chosen / "devices/pci0000:00/0000:00:01.0" / location;
    EXPECT_TRUE(fs::exists(function / "vendor")) << function;
  }
  {
    // Not an empty folder: refused before anything is served.
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = {"--sysfs-root", chosen.string()};
    daemon.start();
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_THAT(daemon.log(), HasSubstr("not an empty folder"));
  }
  const size_t before = temporary_trees();
  {
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
  }
  EXPECT_EQ(temporary_trees(), before);
}

TEST(EmulatedDaemon, HelpNamesTheEmulationOptions) {
  zel::testing::TempDir dir;
  const fs::path out = dir / "help.txt";
  const std::string command = std::string(TENSORGATE_EMULATED_BINARY) + " --help > " + out.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* option : {"--chips", "--sysfs-root", "--knob-file"}) EXPECT_THAT(text, HasSubstr(option));
}

}  // namespace
