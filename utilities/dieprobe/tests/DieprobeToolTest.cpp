// The chip-information tool's twin (and over the proxy its release program)
// as a subprocess: which devices are reported, the YAML report against a
// hand-written one, the logged table, and the runs that end with 255.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "TempDir.hpp"
#include "UtilityTwin.hpp"

namespace {

using utility_twin::TwinRun;

// A run in a folder of the test's own, so that what the tool left there can be looked at.
class DieprobeTwin : public ::testing::Test {
 protected:
  TwinRun run(const std::vector<std::string>& args, const std::string& knobs, const std::string& level = "",
              const std::string& exe = DIEPROBE_EMU) {
    std::vector<std::string> words{exe};
    std::vector<std::string> environment;
    if (!level.empty()) {
      std::ofstream(dir.path() / "tool.yaml") << "logger:\n  sink_type: console\n  default_log_level: " << level
                                              << "\n";
      words.insert(words.end(), {"--config", (dir.path() / "tool.yaml").string()});
    }
    if (!knobs.empty()) {
      // Booted chips: the flash controller is up, so the flash answers its identification.
      std::ofstream(dir.path() / "emu.yaml") << knobs << "\nflash_booted: true\n";
      environment.push_back("ZEL_UTILITY_EMU=" + (dir.path() / "emu.yaml").string());
    }
    words.insert(words.end(), args.begin(), args.end());
    TwinRun result;
    result.result = zel::testing::run_child(exe, words, dir.path(), environment);
    return result;
  }
  std::string report() const { return (dir.path() / "report.yaml").string(); }
  // Files the run left in its folder besides the ones the test wrote.
  std::vector<std::string> left_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // The framework keeps its random seed beside the program's work.
      if (name != "tool.yaml" && name != "emu.yaml" && name != "random_seed" && name != "access.txt") {
        names.push_back(name);
      }
    }
    return names;
  }

  zel::testing::TempDir dir;
};

// The rows of the device table: "| Dieprobe | <number>, strap:<id> |".
std::vector<std::string> device_rows(const TwinRun& run) {
  std::vector<std::string> rows;
  const std::string text = run.all();
  const std::regex row(R"(\| Dieprobe \| ([0-9]+, strap:[0-9]+) *\|)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
    rows.push_back((*it)[1]);
  }
  return rows;
}

TEST_F(DieprobeTwin, WithoutOptionsEveryChipIsARowAndNoFileIsWritten) {
  const auto r = run({}, "pcie_chips: 1\nusb_chips: 1\nstraps: [4, 9]");
  ASSERT_TRUE(r.result.exited);
  EXPECT_EQ(r.result.status, 0) << r.all();
  EXPECT_EQ(device_rows(r), (std::vector<std::string>{"0, strap:4", "1, strap:9"})) << r.all();
  EXPECT_TRUE(r.has("dieprobe for the devices connected\n")) << r.all();
  EXPECT_TRUE(r.has("| if_type                     | PCIE ")) << r.all();
  EXPECT_TRUE(r.has("| if_type                     | USB ")) << r.all();
  EXPECT_TRUE(left_files().empty());
  // The table leaves jtag_present empty and shows neither the second sensors nor their voltages.
  const std::string text = r.all();
  const std::regex empty_jtag(R"(\| jtag_present +\| +\|)");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), empty_jtag), std::sregex_iterator()), 2)
      << text;
  EXPECT_FALSE(r.has("dev_temp2"));
  EXPECT_FALSE(r.has("voltage3"));
  EXPECT_EQ(r.count("| last power state            | NA "), 2u) << r.all();
}

TEST_F(DieprobeTwin, OneChipByItsPhysicalIdGivesTheHandWrittenReport) {
  const auto r = run({"-e", "3", "-o", report()}, "pcie_chips: 1\nusb_chips: 2\nstraps: [3, 5, 3]");
  ASSERT_TRUE(r.result.exited);
  EXPECT_EQ(r.result.status, 0) << r.all();
  // The PCIe chip is the first in the list with strap 3.
  EXPECT_EQ(device_rows(r), (std::vector<std::string>{"0, strap:3"})) << r.all();
  EXPECT_EQ(utility_twin::read_text(report()), utility_twin::read_text(GOLDEN_DIR "/strap3_pcie_chip.yaml"));
  // Every value is a text, also the numeric-looking ones, and the keys keep their order.
  const YAML::Node doc = YAML::LoadFile(report());
  ASSERT_EQ(doc.size(), 1u);
  const YAML::Node device = doc["device_0"];
  ASSERT_TRUE(device.IsMap());
  EXPECT_EQ(device.size(), 29u);
  EXPECT_EQ(device["jtag_present"].as<std::string>(), "1");
  EXPECT_EQ(device["dev_temp2"].as<std::string>(), "");
  EXPECT_EQ(device["chip_id"].as<std::string>(), "Zel2 A02 ");
}

TEST_F(DieprobeTwin, SelectorsByIndexAndThoseThatFindNothing) {
  const auto by_index = run({"-e", "d:1", "-o", report()}, "pcie_chips: 1\nusb_chips: 1");
  EXPECT_EQ(by_index.result.status, 0) << by_index.all();
  EXPECT_EQ(device_rows(by_index), (std::vector<std::string>{"1, strap:18"})) << by_index.all();
  const YAML::Node doc = YAML::LoadFile(report());
  EXPECT_EQ(doc["device_0"]["if_type"].as<std::string>(), "USB");
  EXPECT_EQ(doc["device_0"]["bus_id"].as<std::string>(), "2:1:1");
  std::filesystem::remove(report());

  for (const std::string selector : {"7", "d:5"}) {
    SCOPED_TRACE(selector);
    const auto none = run({"-e", selector, "-o", report()}, "pcie_chips: 1\nusb_chips: 1");
    ASSERT_TRUE(none.result.exited);
    EXPECT_EQ(none.result.status, 255) << none.all();
    EXPECT_TRUE(none.has("No device found, quitting.")) << none.all();
    EXPECT_FALSE(none.has("dieprobe for the devices connected"));
    EXPECT_FALSE(std::filesystem::exists(report()));
  }
}

TEST_F(DieprobeTwin, TheChipBehindTheAuxiliaryBoardOverJtag) {
  // The board's chip is the third in the access log, after the PCIe and USB chips.
  const auto r = run({"-e", "jtag", "-o", report()},
                     "pcie_chips: 1\nusb_chips: 1\nstraps: [4, 5]\naux_boards: 1\naccess_log: access.txt");
  ASSERT_TRUE(r.result.exited);
  EXPECT_EQ(r.result.status, 0) << r.all();
  EXPECT_EQ(device_rows(r), (std::vector<std::string>{"0, strap:18"})) << r.all();
  const YAML::Node doc = YAML::LoadFile(report());
  EXPECT_EQ(doc["device_0"]["if_type"].as<std::string>(), "JTAG");
  EXPECT_EQ(doc["device_0"]["chip_id"].as<std::string>(), "Zel2 A02 ");
  const std::string log = utility_twin::read_text(dir.path() / "access.txt");
  // The life-cycle word is read by the request only.
  EXPECT_NE(log.find("chip 2 reg_read 0x1002c540"), std::string::npos) << log;
  EXPECT_EQ(log.find("chip 0 reg_read 0x1002c540"), std::string::npos);
  EXPECT_EQ(log.find("chip 1 reg_read 0x1002c540"), std::string::npos);
}

TEST_F(DieprobeTwin, AFailingChipIsLeftOutAndTheNextTakesItsNumber) {
  // PCIe chips come in the order of the sysfs walk; USB chips in bus order.
  const std::string knobs = "pcie_chips: 1\nusb_chips: 2\nxspi_fail: [1]\nstraps: [1, 2, 3]";
  const auto r = run({"-o", report()}, knobs);
  ASSERT_TRUE(r.result.exited);
  // The others are reported; the run still fails, naming how many were left out.
  EXPECT_EQ(r.result.status, 255) << r.all();
  EXPECT_EQ(r.count("1 of 3 devices left out of the report"), 1u) << r.all();
  EXPECT_EQ(r.count("Could not get proper info from device"), 1u) << r.all();
  EXPECT_TRUE(r.has("Could not get proper info from device 1. device may be in bad state")) << r.all();
  EXPECT_EQ(device_rows(r), (std::vector<std::string>{"0, strap:1", "1, strap:3"})) << r.all();
  const YAML::Node doc = YAML::LoadFile(report());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["device_0"]["chip_physical_id"].as<std::string>(), "1");
  EXPECT_EQ(doc["device_1"]["chip_physical_id"].as<std::string>(), "3");
  EXPECT_EQ(doc["device_1"]["bus_id"].as<std::string>(), "2:2:2");

  // The one chip asked for fails: the run reports no device and fails, saying so once, and
  // leaves the report of the run before as it was.
  const std::string before = utility_twin::read_text(report());
  const auto selected = run({"-e", "2", "-o", report()}, knobs);
  EXPECT_EQ(selected.result.status, 255) << selected.all();
  EXPECT_EQ(selected.count("Could not get proper info from device"), 1u) << selected.all();
  EXPECT_TRUE(selected.has("Could not get proper info from device 2. device may be in bad state"));
  EXPECT_TRUE(selected.has("1 of 1 devices left out of the report")) << selected.all();
  EXPECT_TRUE(device_rows(selected).empty());
  EXPECT_EQ(utility_twin::read_text(report()), before);
}

// The survey's report holds what answered, and its status says whether that
// is every device: one failing chip of two, each of one, none at all, a proxy
// that cannot be reached.
TEST_F(DieprobeTwin, ASurveyThatLeavesADeviceOutOrFindsNoneFails) {
  const auto one_of_two = run({"-o", report()}, "pcie_chips: 2\nstraps: [6, 7]\nxspi_fail: [0]");
  ASSERT_TRUE(one_of_two.result.exited);
  EXPECT_EQ(one_of_two.result.status, 255) << one_of_two.all();
  EXPECT_EQ(one_of_two.count("Could not get proper info from device"), 1u) << one_of_two.all();
  EXPECT_TRUE(one_of_two.has("1 of 2 devices left out of the report")) << one_of_two.all();
  EXPECT_EQ(device_rows(one_of_two), (std::vector<std::string>{"0, strap:7"})) << one_of_two.all();
  YAML::Node doc = YAML::LoadFile(report());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["device_0"]["chip_physical_id"].as<std::string>(), "7");

  // A run that reports no device leaves the report before it as it was.
  const std::string before = utility_twin::read_text(report());
  const auto only = run({"-o", report()}, "pcie_chips: 1\nxspi_fail: [0]");
  EXPECT_EQ(only.result.status, 255) << only.all();
  EXPECT_TRUE(only.has("1 of 1 devices left out of the report")) << only.all();
  EXPECT_EQ(utility_twin::read_text(report()), before);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", report()},
        std::vector<std::string>{"-o", report(), "--configdb", "DM.CLIENT_LIB_IO:bool:true",
                                 "DM.NAMED_PIPE:string:" + (dir.path() / "no_daemon.sock").string()}}) {
    SCOPED_TRACE(args.size());
    const auto none = run(args, args.size() == 2 ? "pcie_chips: 0" : "pcie_chips: 1");
    ASSERT_TRUE(none.result.exited);
    EXPECT_EQ(none.result.status, 127) << none.all();
    EXPECT_EQ(none.count("No device found"), 1u) << none.all();
    EXPECT_TRUE(device_rows(none).empty());
    EXPECT_EQ(utility_twin::read_text(report()), before);
  }
}

TEST_F(DieprobeTwin, AReportThatCannotBeWrittenEndsWith255AndSaysWhy) {
  const std::string missing = (dir.path() / "no" / "such" / "report.yaml").string();
  const auto r = run({"-o", missing}, "pcie_chips: 1");
  ASSERT_TRUE(r.result.exited);
  EXPECT_EQ(r.result.status, 255) << r.all();
  EXPECT_TRUE(r.has("cannot write " + missing + ": No such file or directory")) << r.all();
  EXPECT_EQ(device_rows(r).size(), 1u);  // the table is still logged
  const auto folder = run({"-o", dir.path().string()}, "pcie_chips: 1");
  EXPECT_EQ(folder.result.status, 255) << folder.all();
  EXPECT_TRUE(folder.has("cannot write " + dir.path().string() + ": Is a directory")) << folder.all();
  // A link, dangling or not, is refused and what it points to left alone.
  const auto target = dir.path() / "elsewhere.yaml";
  const auto link = dir.path() / "report_link.yaml";
  std::filesystem::create_symlink(target, link);
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    if (!dangling) std::ofstream(target) << "kept\n";
    const auto linked = run({"-o", link.string()}, "pcie_chips: 1");
    EXPECT_EQ(linked.result.status, 255) << linked.all();
    EXPECT_TRUE(linked.has("cannot write " + link.string() + ": Too many levels of symbolic links")) << linked.all();
    EXPECT_EQ(std::filesystem::exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(utility_twin::read_text(target), "kept\n");
    }
  }
}

TEST_F(DieprobeTwin, TheIdentificationBytesAtDebugLevel) {
  const auto r = run({"-e", "d:0"}, "pcie_chips: 1", "DEBUG");
  EXPECT_EQ(r.result.status, 0) << r.all();
  EXPECT_EQ(r.count("jedec id read: "), 32u) << r.all();
  // 0xEF 0x40 0x19, then zeros.
  EXPECT_EQ(r.count("jedec id read:  239"), 1u);
  EXPECT_EQ(r.count("jedec id read:  0\n"), 29u) << r.all();
  EXPECT_TRUE(r.has("BOOT SUCCESS"));
  EXPECT_TRUE(r.has("HIF IS ENABLED"));
}

TEST_F(DieprobeTwin, HelpManualAndABadOption) {
  const auto help = run({"-h"}, "pcie_chips: 1");
  EXPECT_EQ(help.result.status, 0);
  EXPECT_TRUE(help.has("--zel-physical-id")) << help.all();
  EXPECT_TRUE(help.has("--output-file")) << help.all();
  const auto man = run({"--man"}, "pcie_chips: 1");
  EXPECT_EQ(man.result.status, 0);
  EXPECT_TRUE(man.has("# Dieprobe")) << man.all();
  EXPECT_TRUE(man.has("Chip ID : ")) << man.all();
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-e"}, {"--zzz"}, {"-e", "3", "extra"}}) {
    const auto bad = run(words, "pcie_chips: 1");
    EXPECT_EQ(bad.result.status, 1) << words.back() << "\n" << bad.all();
  }
  EXPECT_TRUE(run({"--zzz"}, "pcie_chips: 1").has("unknown arguments: --zzz"));
  EXPECT_TRUE(left_files().empty());
}

TEST_F(DieprobeTwin, ThroughTheProxyNoBufferMovesSoTheFlashMakerIsNotKnown) {
  zel::testing::TempDir daemon_dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, daemon_dir.path());
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "2"};
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::vector<std::string> proxy = {"--configdb", "DM.CLIENT_LIB_IO:bool:true",
                                          "DM.NAMED_PIPE:string:" + daemon.socket_path()};
  std::vector<std::string> all = proxy;
  all.insert(all.end(), {"-o", report()});
  const auto r = run(all, "", "", DIEPROBE);
  EXPECT_EQ(r.result.status, 0) << r.all() << daemon.log();
  EXPECT_EQ(device_rows(r), (std::vector<std::string>{"0, strap:18"})) << r.all();
  const YAML::Node doc = YAML::LoadFile(report());
  EXPECT_EQ(doc["device_0"]["flash_mfr"].as<std::string>(), "NA");
  EXPECT_EQ(doc["device_0"]["chip_id"].as<std::string>(), "Zel2 A02 ");

  std::vector<std::string> selected = proxy;
  selected.insert(selected.end(), {"-e", "18"});
  const auto one = run(selected, "", "", DIEPROBE);
  EXPECT_EQ(one.result.status, 0) << one.all();
  EXPECT_EQ(device_rows(one), (std::vector<std::string>{"0, strap:18"})) << one.all();
  daemon.stop();
}

}  // namespace
