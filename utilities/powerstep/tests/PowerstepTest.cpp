// The power-state tool's twin as a subprocess: what it writes into queue 1,
// how it reads the firmware's answer, and its verdict on each kind of answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "UtilityTwin.hpp"

namespace {

using utility_twin::TwinRun;

constexpr const char* kOnePcieChip = "pcie_chips: 1";
constexpr const char* kOneUsbChip = "pcie_chips: 0\nusb_chips: 1";

struct Access {
  std::string kind;
  uint64_t addr = 0;
  uint64_t value = 0;
  uint64_t size = 0;
};

// Each log line reads as "chip", an index, the kind of access, then address and value in hex and
// size in decimal. Lines of another shape are skipped. The chip index is read but not kept, so
// with several chips their accesses would mix; the runs here have one chip.
std::vector<Access> accesses(const TwinRun& run) {
  std::vector<Access> out;
  std::istringstream in(run.access_log);
  std::string word;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string chip;
    int index = 0;
    Access a;
    if (!(fields >> chip >> index >> a.kind >> std::hex >> a.addr >> a.value >> std::dec >> a.size) || chip != "chip")
      continue;
    out.push_back(a);
  }
  return out;
}

// Keeps log order, so element i is the i-th access of that kind at the port, which the word checks
// below rely on.
std::vector<Access> at_port(const TwinRun& run, const std::string& kind, uint64_t port) {
  std::vector<Access> out;
  for (const auto& a : accesses(run))
    if (a.kind == kind && a.addr == port) out.push_back(a);
  return out;
}

// Queue 1 in the tool's port formula, base + 16 * queue: 0x10000000 + 16 and 0x10000400 + 16.
constexpr uint64_t kRequestPort = 0x10000010;
constexpr uint64_t kResponsePort = 0x10000410;

TwinRun powerstep(const std::vector<std::string>& args, const std::string& knobs = kOnePcieChip,
                  const std::string& config = "") {
  return utility_twin::run_probe(POWERSTEP_EMU, args, knobs, config.empty() ? "" : "INFO", config);
}


// Mode 1 and no option at all take no branch that sends, so both runs end after the readiness
// checks with a count of 0. The "HIF is SETUP" line shows that those checks really ran.
TEST(Powerstep, WithoutARequestNothingIsSentAndTheRunPasses) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-e", "d:0"}, {"-e", "d:0", "-m", "1"}}) {
    const auto run = powerstep(args);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("[CTEST]: TEST PASSED")) << run.all();
    EXPECT_TRUE(run.has("[CTEST]: HIF is SETUP")) << run.all();
    EXPECT_TRUE(at_port(run, "reg_write", kRequestPort).empty()) << run.access_log;
    EXPECT_TRUE(run.queue_record.empty()) << run.queue_record;
  }
}

TEST(Powerstep, EachOptionSendsItsPowerStateWithTheFirstCommandId) {
  struct Case {
    std::vector<std::string> option;
    uint32_t sent;
  };
  // `-s N` sends N + 1, while mode 2 sends 2 and mode 3 sends 1. Each case is a new process, so
  // its command counter starts over and the id is 1 every time.
  const Case cases[] = {{{"-s", "0"}, 1}, {{"-s", "3"}, 4}, {{"-m", "2"}, 2}, {{"-m", "3"}, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"-e", "d:0"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const auto run = powerstep(args);
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("[CTEST]: TEST PASSED")) << run.all();
    EXPECT_EQ(run.queue_record, "chip 0 qid 1 type 529 cmd_id 1\n");
    const auto words = at_port(run, "reg_write", kRequestPort);
    // 32 words of 4 bytes make the 128-byte request. ASSERT, because the indexing below needs the
    // elements to exist.
    ASSERT_EQ(words.size(), 32u) << run.access_log;
    EXPECT_EQ(words[0].value, 1u);                  // command id
    EXPECT_EQ(words[1].value, 0x00010211u);         // type 0x211, queue 1, a response expected
    EXPECT_EQ(words[4].value, c.sent);              // the requested state
    for (size_t i = 5; i < words.size(); ++i) EXPECT_EQ(words[i].value, 0u) << i;
    EXPECT_EQ(at_port(run, "reg_read", kResponsePort).size(), 16u);
  }
}

TEST(Powerstep, RefusedOptionsSendNothing) {
  // Outside the allowed values: the parse fails before any device access.
  const auto zero = powerstep({"-e", "d:0", "-m", "0"});
  ASSERT_TRUE(zero.result.exited);
  EXPECT_EQ(zero.result.status, 1) << zero.all();
  EXPECT_TRUE(accesses(zero).empty()) << zero.access_log;
  // 4 is one past the highest state; the largest accepted value, 3, is covered above.
  const auto five = powerstep({"-e", "d:0", "-s", "4"});
  EXPECT_EQ(five.result.status, 1) << five.all();

  // Each value is allowed by itself, so parsing succeeds and the refusal comes from `run`, after
  // the readiness checks. Its exit code -1 arrives as 255, since the system keeps the low eight
  // bits.
  const auto both = powerstep({"-e", "d:0", "-m", "2", "-s", "1"});
  ASSERT_TRUE(both.result.exited);
  EXPECT_EQ(both.result.status, 255) << both.all();
  EXPECT_TRUE(both.has("ERROR, mode and state not supporte together")) << both.all();
  EXPECT_TRUE(at_port(both, "reg_write", kRequestPort).empty());

  // A selector that finds no device picks none.
  const auto none = powerstep({"-e", "7", "-m", "2"});
  EXPECT_EQ(none.result.status, 255) << none.all();
  EXPECT_TRUE(none.has("device handle error")) << none.all();
  EXPECT_TRUE(at_port(none, "reg_write", kRequestPort).empty());
}

// The answer has the request's type, 529 (0x211), so `decode_state_response` handles it and hands
// the status 5 back as the count.
TEST(Powerstep, AFailedStatusIsTheErrorCount) {
  const std::string knob_file = "answers:\n  - type: 529\n    action: negative_status\n    value: 5\n";
  zel::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool starts. `dir` has to outlive the run, which gets the file by its path.
  std::ofstream(dir.path() / "fw.yaml") << knob_file;
  const auto run = powerstep({"-e", "d:0", "-m", "2"},
                             std::string(kOnePcieChip) + "\nfirmware_knobs: " + (dir.path() / "fw.yaml").string());
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 255) << run.all();
  // The logger puts a space between arguments, and std::hex takes a place of its own without
  // printing, so three spaces stand before the 5: one from the text and two separators.
  EXPECT_TRUE(run.has("[CTEST]: ERROR PS Reponse   5")) << run.all();
  EXPECT_TRUE(run.has("[CTEST]: TEST FAILED Error Cnt :  5")) << run.all();
}

// The answer's type picks the decoder, not the request's: here a state request is answered with
// 0x210, where 0xFAB0FAB0 means success and 0 does not.
TEST(Powerstep, AStatusAnswerPassesOnlyWithItsSuccessWord) {
  const auto good = powerstep({"-e", "d:0", "-m", "3"},
                              std::string(kOnePcieChip) + "\nsbp_answer: {type: 0x210, status: 0xFAB0FAB0}");
  ASSERT_TRUE(good.result.exited);
  EXPECT_EQ(good.result.status, 0) << good.all();
  EXPECT_TRUE(good.has("[CTEST]: CMD_TYPE   210")) << good.all();
  EXPECT_TRUE(good.has("[CTEST]: PS Response Data Status :   fab0fab0")) << good.all();

  const auto bad =
      powerstep({"-e", "d:0", "-m", "3"}, std::string(kOnePcieChip) + "\nsbp_answer: {type: 0x210, status: 0}");
  EXPECT_EQ(bad.result.status, 255) << bad.all();
  EXPECT_TRUE(bad.has("[CTEST]: ERROR PS Reponse:  0")) << bad.all();
  // A failed answer whose status is 0 still fails the run.
  EXPECT_TRUE(bad.has("[CTEST]: TEST FAILED Error Cnt :  1")) << bad.all();
  const auto five =
      powerstep({"-e", "d:0", "-m", "3"}, std::string(kOnePcieChip) + "\nsbp_answer: {type: 0x210, status: 5}");
  EXPECT_EQ(five.result.status, 255) << five.all();
  EXPECT_TRUE(five.has("[CTEST]: TEST FAILED Error Cnt :  5")) << five.all();

  // 0x212 matches neither decoder, so the answer fails with a count of 1 even though its status is
  // 0.
  const auto other =
      powerstep({"-e", "d:0", "-m", "3"}, std::string(kOnePcieChip) + "\nsbp_answer: {type: 0x212, status: 0}");
  EXPECT_EQ(other.result.status, 255) << other.all();
  EXPECT_TRUE(other.has("[CTEST]: ERROR Invalid Response Type")) << other.all();
  EXPECT_TRUE(other.has("[CTEST]: TEST FAILED Error Cnt :  1")) << other.all();
}

// Three ways to get no usable answer, each counted as 1: nothing arrives, the id differs, or the
// queue field differs.
TEST(Powerstep, SilenceAndAnswersToAnotherRequestFail) {
  zel::testing::TempDir dir;
  std::ofstream(dir.path() / "drop.yaml") << "answers:\n  - type: 529\n    action: drop\n";
  std::ofstream(dir.path() / "stray.yaml") << "answers:\n  - type: 529\n    action: stray_id\n    value: 7\n";
  // The poll ends at the layer's wait ceiling (virtual time in the twin).
  const auto silent = powerstep({"-e", "d:0", "-m", "2"}, std::string(kOnePcieChip) + "\nfirmware_knobs: " +
                                                               (dir.path() / "drop.yaml").string());
  ASSERT_TRUE(silent.result.exited);
  EXPECT_EQ(silent.result.status, 255) << silent.all();
  EXPECT_TRUE(silent.has("[CTEST]: No HIF response")) << silent.all();
  EXPECT_TRUE(silent.has("[CTEST]: Pushed HIF rsp occ :  0")) << silent.all();
  EXPECT_TRUE(silent.has("[CTEST]: TEST FAILED Error Cnt :  1")) << silent.all();

  const auto stray = powerstep({"-e", "d:0", "-m", "2"}, std::string(kOnePcieChip) + "\nfirmware_knobs: " +
                                                              (dir.path() / "stray.yaml").string());
  EXPECT_EQ(stray.result.status, 255) << stray.all();
  EXPECT_TRUE(stray.has("does not match the request: CMD_ID 7 sent 1 QID_ID 1 sent 1")) << stray.all();
  EXPECT_TRUE(stray.has("[CTEST]: TEST FAILED Error Cnt :  1")) << stray.all();

  // The id 1 matches here, so the queue field alone causes the rejection. The record is still read
  // from queue 1's port, the one the tool polls.
  const auto other_queue = powerstep({"-e", "d:0", "-m", "2"}, std::string(kOnePcieChip) + "\nsbp_answer: {qid: 3}");
  EXPECT_EQ(other_queue.result.status, 255) << other_queue.all();
  EXPECT_TRUE(other_queue.has("does not match the request: CMD_ID 1 sent 1 QID_ID 3 sent 1")) << other_queue.all();
}

// 128 / 16 = 8 writes and 64 / 16 = 4 reads through the buffer calls. With no PCIe chip, d:0
// selects the USB one, and its interface type switches the tool to the wide path.
TEST(Powerstep, UsbMovesTheRecordsInSixteenBytePieces) {
  const auto run = powerstep({"-e", "d:0", "-m", "2"}, kOneUsbChip);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  const auto writes = at_port(run, "buf_write", kRequestPort);
  const auto reads = at_port(run, "buf_read", kResponsePort);
  ASSERT_EQ(writes.size(), 8u) << run.access_log;
  ASSERT_EQ(reads.size(), 4u) << run.access_log;
  for (const auto& a : writes) EXPECT_EQ(a.size, 16u);
  for (const auto& a : reads) EXPECT_EQ(a.size, 16u);
  EXPECT_TRUE(at_port(run, "reg_write", kRequestPort).empty());
  EXPECT_EQ(run.queue_record, "chip 0 qid 1 type 529 cmd_id 1\n");
}

TEST(Powerstep, AChipNotReadySendsNothing) {
  struct Case {
    const char* knob;
    const char* line;
  };
  // 0x1234 differs from the ready word 0xFAB0, so the first check fails. Host status 2 sets the
  // ACL bit without the interface bit, so the second fails. Both make `check_ready` return 1, and
  // `run` adds 1, hence the count of 2.
  const Case cases[] = {{"boot_handshake: 0x1234", "[CTEST]: SBP Ready"},
                        {"host_status: 2", "[CTEST]: HIF is not SETUP. Exiting..."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    const auto run = powerstep({"-e", "d:0", "-m", "2"}, std::string(kOnePcieChip) + "\n" + c.knob);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 255) << run.all();
    EXPECT_TRUE(run.has("[CTEST]: TEST FAILED Error Cnt :  2")) << run.all();
    EXPECT_TRUE(at_port(run, "reg_write", kRequestPort).empty());
    EXPECT_TRUE(run.queue_record.empty());
  }
  // Not ready at boot: the ready line is never written.
  const auto booting = powerstep({"-e", "d:0", "-m", "2"}, std::string(kOnePcieChip) + "\nboot_handshake: 0x1234");
  EXPECT_FALSE(booting.has("[CTEST]: SBP Ready")) << booting.all();
}

TEST(Powerstep, HelpManualAndAMalformedSection) {
  const auto help = powerstep({"-h"});
  EXPECT_EQ(help.result.status, 0);
  EXPECT_TRUE(help.has("--mode")) << help.all();
  EXPECT_TRUE(help.has("--zel-physical-id")) << help.all();
  const auto man = powerstep({"--man", "-e", "d:0"});
  EXPECT_EQ(man.result.status, 0) << man.all();
  EXPECT_TRUE(man.has("# Powerstep")) << man.all();
  // The manual needs none of the options a run needs.
  const auto bare_man = powerstep({"--man"});
  EXPECT_EQ(bare_man.result.status, 0) << bare_man.all();
  EXPECT_TRUE(bare_man.has("# Powerstep")) << bare_man.all();

  // A list where a mapping is expected makes `decode` throw; `init` logs the file and section and
  // returns false, and the request port must stay untouched.
  const auto bad = powerstep({"-e", "d:0", "-m", "2"}, kOnePcieChip, "info: [1, 2]\n");
  ASSERT_TRUE(bad.result.exited);
  EXPECT_EQ(bad.result.status, 255) << bad.all();
  EXPECT_TRUE(bad.has("tool.yaml: section \"info\" is not a mapping")) << bad.all();
  EXPECT_TRUE(at_port(bad, "reg_write", kRequestPort).empty());
}

}  // namespace
