// What every utility shares, run through each tool's twin: a word no option
// takes, a misspelt option above all, is refused before any device is
// touched, never passed over; and no failure, a check, a read, a value or a
// device missing, ever ends as a success.
#include <gtest/gtest.h>

#include <sstream>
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

// The last line of one stream of a run. The banner and the logger's lines
// go to standard error once the logger is set up (before that, to standard
// output), a refused command line is told on standard output.
std::string last_line(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  return last;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each row a failure its knob or input brings about: the status it ends
// with and the run's last line, written once (never again as the text of an
// exception), and never a success line before it.
TEST(EveryUtility, NoFailureEndsAsASuccess) {
  const std::string bist = "pcie_chips: 1\nctl_bist_fail: true";
  const std::string no_chip = "pcie_chips: 0";
  const std::string proxy_missing = "DM.NAMED_PIPE:string:" + std::string("/nonexistent/tensorgate.sock");
  const std::string image = "image.txt";
  // A register table the engine takes: three pairs of harmless offsets.
  const uint32_t pairs[] = {3, 0x100, 0, 0x104, 0, 0x108, 0};
  const std::pair<std::string, std::string> table{"ddr_cfg_init.bin",
                                                  std::string(reinterpret_cast<const char*>(pairs), sizeof(pairs))};
  // A USB chip whose reads of one register fail, and that chip's firmware registers.
  const auto usb_failing = [](const char* address) {
    return std::string("pcie_chips: 0\nusb_chips: 1\nusb_read_fail: [") + address + "]";
  };
  const std::string version_fails =
      usb_failing("0x10006090") + "\nstraps: [18]\nflash_booted: true\nfirmware_version: 0x40000";
  // Version 0x30000 (word 4), older than the chip's.
  const std::pair<std::string, std::string> older_image{image, "0x0 0x0 0x0 0x0 0x30000 0x1 0x2 0x3"};
  // The user's report file, which a run that reports nothing must leave as it was.
  const std::pair<std::string, std::string> users_report{"r.yaml", "keep: me\n"};
  const std::vector<std::string> to_report{"-o", "r.yaml"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> via_missing_proxy{"--configdb", "DM.CLIENT_LIB_IO:bool:true", proxy_missing};
  const struct {
    const char* tool;
    std::string knobs;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    std::string last;
    // The files must be as they were put there, byte for byte.
    bool kept = false;
    // A line the run also says, once: the failure behind the last line.
    std::string said = "";
  } cases[] = {
      // The frequency-change entry: every check reaches the status, a set it has no sequence for is refused.
      {RAMFORGE_EMU, bist, {"-e", "d:0", "-f", "1", "-w", "2"}, {table}, 255,
       "Error in coniguring the DDR, the error code is 4294967295 and error is Unknown error"},
      {RAMFORGE_EMU, bist, {"-e", "d:0", "-f", "1", "-w", "1"}, {table}, 255,
       "Error in coniguring the DDR, the error code is 4294967295 and error is Unknown error"},
      {RAMFORGE_EMU, "pcie_chips: 1", {"-e", "d:0", "-f", "1", "-w", "3"}, {table}, 255,
       "Error in coniguring the DDR, the error code is 3 and error is TVX_INV_VAR"},
      // A BIST selector outside 0 and 1 would run the data check and report the BIST passed.
      {RAMFORGE_EMU, "pcie_chips: 1", {"-e", "d:0", "-s", "2"}, {}, 1, "--bist_en: 2 not in {0,1}"},
      // No such device: 127 from every tool, error limit or not.
      {MEMTUNE_EMU, no_chip, {"-e", "d:0"}, {}, 127, "No device found"},
      {RAMFORGE_EMU, no_chip, {"-e", "d:0"}, {}, 127, "No device found"},
      {CLOCKSHAPE_EMU, no_chip, {"-e", "d:0"}, {}, 127, "No device found"},
      {POWERSTEP_EMU, no_chip, {"-e", "d:0"}, {}, 127, "No device found"},
      {DIEPROBE_EMU, no_chip, {"-e", "d:0"}, {}, 127, "No device found"},
      // A proxy that cannot be reached is no device, not a chip whose registers read 0.
      {CLOCKSHAPE_EMU, "pcie_chips: 1", {"--configdb", "DM.CLIENT_LIB_IO:bool:true", proxy_missing, "-e", "d:0"}, {},
       127, "No device found: device 0 did not come up (status 223)"},
      {MEMTUNE_EMU, "pcie_chips: 1", {"--configdb", "DM.CLIENT_LIB_IO:bool:true", proxy_missing, "-e", "d:0"}, {},
       127, "No device found: device 0 did not come up (status 223)"},
      // A read that fails half way through the report is never printed as a frequency.
      // (The link goes at the 121st transfer: after bring-up, which reads the same registers.)
      {CLOCKSHAPE_EMU, "pcie_chips: 0\nusb_chips: 1\nusb_fail_after: 120", {"-e", "d:0"}, {}, 255,
       "reading pll2: the register read of 0x10006040 failed with status 542"},
      // A divider that does not fit its four bits is refused, not cut to them.
      {CLOCKSHAPE_EMU, "pcie_chips: 1", {"-e", "d:0", "-p", "0", "--q0", "999"}, {}, 1,
       "--q0: Value 999 not in range 0 to 15"},
      // The survey reports what answered and fails when a device was left out or none was found.
      {DIEPROBE_EMU, "pcie_chips: 1\nxspi_fail: [0]", {}, {}, 255, "1 of 1 devices left out of the report"},
      {DIEPROBE_EMU, "pcie_chips: 2\nxspi_fail: [0]", {}, {}, 255, "1 of 2 devices left out of the report"},
      {DIEPROBE_EMU, "pcie_chips: 2\nxspi_fail: [0, 1]", {}, {}, 255, "2 of 2 devices left out of the report"},
      {DIEPROBE_EMU, no_chip, {}, {}, 127, "No device found"},
      {DIEPROBE_EMU, "pcie_chips: 1", {"--configdb", "DM.CLIENT_LIB_IO:bool:true", proxy_missing}, {}, 127,
       "No device found"},
      // A version read that failed is no version 0, older than any image.
      {ROMWRITER_EMU, version_fails, {"-e", "18", "-f", image}, {older_image}, 255,
       "reading the device firmware version: the register read of 0x10006090 failed with status 542"},
      // The lookup by strap id: a proxy never reached reports strap 0 and is no device.
      {ROMWRITER_EMU, "pcie_chips: 1", with(via_missing_proxy, {"-e", "0", "-f", image}), {older_image}, 127,
       "No device found: device 0 did not come up (status 223)"},
      // Failed reads are never reported as the chip's values, and leave the user's report as it was.
      {DIEPROBE_EMU, usb_failing("0x10006090"), with({"-e", "d:0"}, to_report), {users_report}, 255,
       "1 of 1 devices left out of the report", true},
      {DIEPROBE_EMU, usb_failing("0x10006090"), to_report, {users_report}, 255,
       "1 of 1 devices left out of the report", true},
      {DIEPROBE_EMU, "pcie_chips: 1\nxspi_fail: [0]", with({"-e", "d:0"}, to_report), {users_report}, 255,
       "1 of 1 devices left out of the report", true},
      {DIEPROBE_EMU, no_chip, to_report, {users_report}, 127, "No device found", true},
      {DIEPROBE_EMU, "pcie_chips: 1", with(via_missing_proxy, to_report), {users_report}, 127, "No device found",
       true},
      // The answer's read failed (the daemon gone, the chip refusing it): no status of 0 is made of it.
      {POWERSTEP_EMU, usb_failing("0x10000410"), {"-e", "d:0", "-m", "2"}, {}, 255,
       "[CTEST]: TEST FAILED Error Cnt :  1", false,
       "reading the response: the register read of 0x10000410 failed with status 542"},
      // The link (or the daemon behind it) gone at a known point of the exchange: at the push, at the poll.
      {POWERSTEP_EMU, "pcie_chips: 0\nusb_chips: 1\nusb_fail_after: 110", {"-e", "d:0", "-m", "2"}, {}, 255,
       "[CTEST]: TEST FAILED Error Cnt :  1", false,
       "pushing the request: the register write of 0x10000010 failed with status 541"},
      {POWERSTEP_EMU, "pcie_chips: 0\nusb_chips: 1\nusb_fail_after: 114", {"-e", "d:0", "-m", "2"}, {}, 255,
       "[CTEST]: TEST FAILED Error Cnt :  1", false,
       "reading the response queue: the register read of 0x10001108 failed with status 542"},
      // Bring-up reads that failed: the backend did not come up.
      {MEMTUNE_EMU, usb_failing("0x10006000"), {"-e", "d:0"}, {}, 127,
       "No device found: device 0 did not come up (status 551)"},
      {RAMFORGE_EMU, usb_failing("0x10006000"), {"-e", "d:0"}, {}, 127,
       "No device found: device 0 did not come up (status 551)"},
      {POWERSTEP_EMU, usb_failing("0x10006000"), {"-e", "d:0", "-m", "2"}, {}, 127,
       "No device found: device 0 did not come up (status 551)"},
      // Option values outside what they mean are refused, naming the option and its range.
      {CLOCKSHAPE_EMU, "pcie_chips: 1", {"-e", "d:0", "-p", "0", "-b", "999"}, {}, 1,
       "--bypass: Value 999 not in range 0 to 15"},
      {CLOCKSHAPE_EMU, "pcie_chips: 1", {"-e", "d:0", "-d", "5"}, {}, 1, "--display: 5 not in {0,1}"},
      {ROMWRITER_EMU, "pcie_chips: 1", {"-e", "18", "-f", image, "--version_check", "2"}, {older_image}, 1,
       "--version_check: 2 not in {0,1}"},
      {ROMWRITER_EMU, "pcie_chips: 1", {"-e", "18", "-f", image, "--read_back_erase", "7"}, {older_image}, 1,
       "--read_back_erase: 7 not in {0,1}"},
      {ROMWRITER_EMU, "pcie_chips: 1", {"-e", "18", "-f", image, "--debug_option", "3"}, {older_image}, 1,
       "--debug_option: 3 not in {0,1}"},
      // A refused token is shown escaped, never as the raw bytes it holds.
      {ROMWRITER_EMU, "pcie_chips: 1", {"-e", "18", "-f", image}, {{image, std::string("0x1 \x01\x1b[2J\"\\ 0x2")}},
       255, "token 1 \"\\x01\\x1b[2J\\\"\\\\\" is not a 32-bit hexadecimal number"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    SCOPED_TRACE(std::string(c.tool) + " " + words + "/ " + c.knobs);
    const auto run = utility_twin::run_probe(c.tool, c.args, c.knobs, "", "", c.files);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, c.status) << run.all();
    const std::string last_err = last_line(run.result.err), last_out = last_line(run.result.out);
    EXPECT_TRUE(ends_with(last_err, c.last) || ends_with(last_out, c.last))
        << "last lines: " << last_err << "\n" << last_out << "\n" << run.all();
    EXPECT_EQ(run.count(c.last), 1u) << run.all();
    EXPECT_FALSE(run.has("stopped by an exception")) << run.all();
    if (!c.said.empty()) {
      EXPECT_EQ(run.count(c.said), 1u) << run.all();
    }
    if (c.kept) {
      EXPECT_EQ(run.files_after, c.files) << run.all();
    }
    for (const char* success :
         {"BIST: PASSED", "configuation successful", "FREQUENCY IS", "FLASH COMPLETED", "TEST PASSED"})
      EXPECT_FALSE(run.has(success)) << "a success line: " << success << "\n" << run.all();
  }
}

}  // namespace
