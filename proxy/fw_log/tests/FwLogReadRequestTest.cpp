/*
 * Runs the firmware log reader against rings that an emulated firmware writes, and compares the
 * text files it produces with lines built by hand. A test usually fills a ring through
 * FwLogWriter, lets execute() poll until consumed() reaches a target, and then reads the file
 * under fw_log. Where timing matters, the after_read hook writes more messages or stops the reader
 * between two of its reads, all on one thread, so the interleaving is the same on each run. Other
 * tests call the decoding, naming and table parsing functions directly, without a chip.
 */
#include "fw_log/FwLogReadRequest.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FwLogFixture.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"

namespace {

using tvx::wox::emulator::AccessKind;
using tvx::wox::emulator::FwLogWriter;
using tvx::wox::emulator::ScopedVirtualClock;
using tvx::wox::runner::FwLogReadRequest;
using namespace zel::testing;

constexpr uint32_t kRing = FwLogWriter::kL2Base + 0x400;  // processor 0's L2 ring

// Runs the reader until it has consumed `target` messages; the idle sleeps are virtual.
zt_status_code run_until(FwLogReadRequest& reader, uint32_t target) {
  ScopedVirtualClock clock;
  uint64_t rounds = 0;
  // execute() goes on while the predicate returns true. The cap on rounds ends a reader that never
  // reaches the target, so the test fails on its contents and does not hang.
  return reader.execute([&] { return reader.consumed() < target && ++rounds < 200000; });
}

std::vector<uint64_t> message_reads(const tvx::wox::emulator::EmulatedChip& chip) {
  std::vector<uint64_t> addrs;
  for (const auto& a : chip.log()) {
    // Messages are 64 bytes long while the ring's context is read with 44, so the size alone
    // separates message reads from polls of the context.
    if (a.kind == AccessKind::buf_read && a.size == 64) addrs.push_back(a.addr);
  }
  return addrs;
}

// Covers messages first up to but not including end: expected_lines(4, 20) gives 16 lines, n=0x4
// to n=0x13.
std::vector<std::string> expected_lines(uint32_t first, uint32_t end) {
  std::vector<std::string> lines;
  for (uint32_t k = first; k < end; ++k) lines.push_back(decoded(fmt::format("{:#x}", k)));
  return lines;
}

TEST(FwLogReadRequestTest, TheDrainReadsTheRingFromItsOldestKeptMessage) {
  struct Case {
    uint32_t count;
    uint32_t first_kept;
    std::vector<uint32_t> slots;  // slot of each read, in order
  };
  // Message k sits in slot k % 16. After 20 messages, 16 to 19 have replaced 0 to 3, so the oldest
  // one kept is 4, in slot 4, and the read order ends with slots 0 to 3.
  const Case cases[] = {
      {5, 0, {0, 1, 2, 3, 4}},
      // wrapped: 16 kept, starting at the slot written next, wrapping after message 15
      {20, 4, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    FwLogFixture f;
    FwLogWriter writer(*f.chip, 0, false, kRing, 16);
    for (uint32_t k = 0; k < c.count; ++k) writer.write(message(k));
    // Drops the accesses logged so far, so that the log compared below holds the reader's own.
    f.chip->clear_log();

    FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
    EXPECT_EQ(run_until(reader, c.count), ZT_SUCCESS);
    EXPECT_EQ(reader.consumed(), c.count);

    std::vector<uint64_t> want;
    for (uint32_t slot : c.slots) want.push_back(kRing + 64ull * slot);
    // Comparing the whole address list also shows that no slot is read twice and no overwritten
    // message is fetched.
    EXPECT_EQ(message_reads(*f.chip), want);
    EXPECT_EQ(read_lines(f.dir / "fw_log" / "mcp0_log.txt"), expected_lines(c.first_kept, c.count));
  }
}

TEST(FwLogReadRequestTest, MessagesWrittenDuringTheDrainAndLaterAllAppear) {
  FwLogFixture f;
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  for (uint32_t k = 0; k < 5; ++k) writer.write(message(k));
  int reads = 0;
  f.scripted->after_read = [&](uint64_t, uint64_t size) {
    // The count goes up only for 64-byte reads, because && skips the increment for others. The
    // test below relies on this and must not increment again.
    if (size == 64 && ++reads == 2) {
      for (uint32_t k = 5; k < 8; ++k) writer.write(message(k));  // while the drain runs
    }
    // By the eighth read messages 0 to 7 have been fetched, so the 12 new ones fit into the 16
    // slots without overwriting an unread one; 16 to 19 land in slots 0 to 3.
    if (size == 64 && reads == 8) {
      for (uint32_t k = 8; k < 20; ++k) writer.write(message(k));  // later, wrapping the ring
    }
  };
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  run_until(reader, 20);
  EXPECT_EQ(read_lines(f.dir / "fw_log" / "mcp0_log.txt"), expected_lines(0, 20));
}

TEST(FwLogReadRequestTest, AFirmwareThatOvertakesTheReaderMakesItJumpToTheOldestKeptMessage) {
  FwLogFixture f;
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  for (uint32_t k = 0; k < 3; ++k) writer.write(message(k));
  int reads = 0;
  f.scripted->after_read = [&](uint64_t, uint64_t size) {
    // Forty messages arrive at once after the third read, which makes 43 in all. The ring keeps
    // the last 16, 27 to 42, and messages 3 to 26 are lost to the reader.
    if (size == 64 && ++reads == 3) {
      for (uint32_t k = 3; k < 43; ++k) writer.write(message(k));
    }
  };
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  run_until(reader, 43);
  // The file therefore goes from message 2 straight to message 27, with no line to mark the gap.
  auto want = expected_lines(0, 3);
  const auto kept = expected_lines(27, 43);
  want.insert(want.end(), kept.begin(), kept.end());
  EXPECT_EQ(read_lines(f.dir / "fw_log" / "mcp0_log.txt"), want);
}

// An idle ring is polled ever less often, up to a 10 ms pause; the next
// message brings the short pause back.
TEST(FwLogReadRequestTest, AnIdleRingIsPolledLessOftenUntilAMessageComes) {
  FwLogFixture f;
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  ScopedVirtualClock clock;
  std::vector<int64_t> pauses_us;
  int64_t slept = 0;
  // The predicate runs between polls, so the growth of the virtual clock since its last call is
  // the pause just taken. The clock counts nanoseconds, and the division by 1000 gives
  // microseconds.
  reader.execute([&] {
    const int64_t now = clock.clock().slept().count();
    if (now != slept) pauses_us.push_back((now - slept) / 1000);
    slept = now;
    // After ten empty polls one message arrives.
    if (pauses_us.size() == 10 && reader.consumed() == 0) writer.write(message(0));
    return pauses_us.size() < 14;
  });
  EXPECT_EQ(reader.consumed(), 1u);
  // The pause doubles from 100 us; after 6400 the next would be 12800 and is held at 10000. The
  // message after the tenth pause starts the series again at 100, and the predicate ends the run
  // at 14 pauses.
  EXPECT_EQ(pauses_us, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000,  //
                                             100, 200, 400, 800}));
}

TEST(FwLogReadRequestTest, ARingWithoutALimitIsEmptyUntilItGetsOne) {
  FwLogFixture f;
  FwLogWriter writer(*f.chip, 0, false, kRing, 0);
  writer.skip(5);  // a count but no limit
  int ctx_reads = 0;
  f.scripted->after_read = [&](uint64_t, uint64_t size) {
    // A read of 44 bytes is a poll of the context. For 49 of them the ring has a count of 5 but
    // limit 0; the limit and two real messages come right after the fiftieth.
    if (size == 44 && ++ctx_reads == 50) {
      writer.set_limit(16);
      writer.write(message(5));
      writer.write(message(6));
    }
  };
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  run_until(reader, 7);
  // Messages 0..4 were never in the ring's slots: what they hold is read as written (zeros).
  const auto lines = read_lines(f.dir / "fw_log" / "mcp0_log.txt");
  ASSERT_GE(lines.size(), 2u);
  // Only the last two lines are compared, since the slots of the five skipped messages hold no
  // written message.
  EXPECT_EQ(lines[lines.size() - 2], decoded("0x5"));
  EXPECT_EQ(lines.back(), decoded("0x6"));
}

TEST(FwLogReadRequestTest, UnmatchedAndUndecodableMessagesBecomeTextAndReadingGoesOn) {
  FwLogFixture f;
  {
    std::ofstream lines(f.dir / "log_info" / "mcp0_lines.txt", std::ios::app);
    // Appended to the fixture's table, whose 64 lines stay usable. The unclosed brace makes this
    // format impossible to decode.
    lines << "2b 7 broken {} {\n";
  }
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  writer.write(message(0, 0xdef));   // another firmware build
  // The fixture's table has line indexes 0 to 63 for file 0x1a, so 100 finds no entry although the
  // commit matches. It shows up as 0x64 in the expected text.
  writer.write(message(1, kCommit, 100));  // a line the table lacks
  auto bad = message(2);
  bad.file_index = 0x2b;
  bad.line_index = 7;
  writer.write(bad);
  writer.write(message(3));
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  run_until(reader, 4);
  const std::string text = read_text(f.dir / "fw_log" / "mcp0_log.txt");
  const std::string not_matched =
      "ERROR message not matched \n input version file/ firmware may be out of sync \n file index read= 0x1a \n"
      " line index =0x0 git_commit_file=0xabc git_commit=0xdef\n"
      "ERROR message not matched \n input version file/ firmware may be out of sync \n file index read= 0x1a \n"
      " line index =0x64 git_commit_file=0xabc git_commit=0xabc\n";
  // A format that is found but cannot be decoded is written as it stands, followed by the four
  // values in hexadecimal, so no data is lost.
  const std::string raw = " broken {} { 0x2 0x0 0xdead00003fc00000 0xffffffffffffffff\n";
  // Message 3 is decoded normally after three bad ones, which shows that none of them ends the
  // reading.
  EXPECT_EQ(text, not_matched + raw + decoded("0x3") + "\n");
}

TEST(FwLogReadRequestTest, FormatTextsDecodeByTheirLastFourPlaceholders) {
  tvx::wox::fw_log::FwLogMsg m;
  m.byte0 = 9;
  m.git_commit = 0x10;
  m.word16 = 0x20;
  m.word8 = 0x30;
  m.values[0] = 0x40;
  m.values[1] = 0x3F800000;  // 1.0f
  m.values[2] = 0x50;
  m.values[3] = 0xC0000000;  // -2.0f
  struct Case {
    const char* format;
    const char* text;
  };
  // Arguments are taken in the order byte0, git_commit, word16, word8, then the value texts. In
  // the first case the header prints as 9, 16, 32, 48, run together as 9163248. A value under an f
  // placeholder is its low 32 bits as a float with four decimals, whatever precision the format
  // asks for; otherwise it is hexadecimal. In the six-placeholder case v= starts with word16 and
  // word8, so only two values still fit.
  const Case cases[] = {
      {"{}{}{}{} {} {:.1f} {} {:f}", "9163248 0x40 1.0000 0x50 -2.0000"},
            // six: the last four still take the values' texts in order after the header arguments
      {" h={:>3}|{:#x} v={}{}{}{}", " h=  9|0x10 v=32480x400x3f800000"},
      // fewer than four placeholders, an unclosed one, a '{' inside one, a stray '}', a bad header spec
      {"only {} {}", "only {} {} 0x40 0x3f800000 0x50 0xc0000000"},
      {"a {} {} {} {", "a {} {} {} { 0x40 0x3f800000 0x50 0xc0000000"},
      {"{{}{}{}{}", "{{}{}{}{} 0x40 0x3f800000 0x50 0xc0000000"},
      {"} {}{}{}{}", "} {}{}{}{} 0x40 0x3f800000 0x50 0xc0000000"},
      {"{:q}{}{}{}{}{}{}{}", "{:q}{}{}{}{}{}{}{} 0x40 0x3f800000 0x50 0xc0000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FwLogReadRequest::decode(c.format, m), c.text) << c.format;
  }
}

TEST(FwLogReadRequestTest, OutputNamesFollowTheProcessorAndTheRing) {
  struct Case {
    uint32_t proc;
    bool ddr;
    const char* out_dir;
    const char* path;
  };
  const Case cases[] = {
      {0, false, "", "fw_log/mcp0_log.txt"},        {12, true, "D/", "D/rwcp_log_ddr.txt"},
      {3, false, "./fw_log/x/", "./fw_log/x/nnp1_log.txt"}, {11, true, "", "fw_log/vpu1_log_ddr.txt"},
      {13, false, "o/", "o/sbp_log.txt"},
  };
  for (const auto& c : cases) {
    // No device is needed here: the name is settled by the constructor's arguments, so a null IO
    // will do.
    FwLogReadRequest reader(nullptr, c.proc, "./log_info", c.ddr, c.out_dir);
    // An empty directory argument means fw_log/. Any other is put in front of the name as it is,
    // so it has to bring its own trailing slash.
    EXPECT_EQ(reader.output_path(), c.path);
  }
  EXPECT_EQ(FwLogReadRequest::lines_file(5), "/nnp0_lines.txt");
  EXPECT_EQ(FwLogReadRequest::lines_file(10), "/vpu0_lines.txt");
  // Processor 13 is the last one with a name; for 14 the result is an empty string.
  EXPECT_EQ(FwLogReadRequest::lines_file(14), "");
}

TEST(FwLogReadRequestTest, TheDdrRingIsReadIntoItsOwnFile) {
  FwLogFixture f;
  constexpr uint32_t proc = 2;  // nnp0
  FwLogWriter writer(*f.chip, proc, true, FwLogWriter::kDdrBase + proc * FwLogWriter::kDdrPerProc, 65536);
  FwLogWriter l2(*f.chip, proc, false, FwLogWriter::kL2Base, 16);
  // If the reader took the wrong ring, message 7 would appear in the output in place of 0 to 2.
  l2.write(message(7));  // the L2 ring is not read
  for (uint32_t k = 0; k < 3; ++k) writer.write(message(k));
  FwLogReadRequest reader(f.io(), proc, "./log_info", true, "./fw_log/");
  run_until(reader, 3);
  EXPECT_EQ(read_lines(f.dir / "fw_log" / "nnp0_log_ddr.txt"), expected_lines(0, 3));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "fw_log" / "nnp0_log.txt"));
}

TEST(FwLogReadRequestTest, MissingBuildFilesGiveCommitZeroAndNotMatchedLines) {
  FwLogFixture f;
  LogCapture log;
  std::filesystem::remove(f.dir / "log_info" / "GIT_COMMIT");
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  writer.write(message(4, 0));  // commit 0 matches the missing commit file
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  run_until(reader, 1);
  EXPECT_EQ(read_lines(f.dir / "fw_log" / "mcp0_log.txt"),
            (std::vector<std::string>{" [1|0|2|3] n=0x4 a=0x0 f=1.5000 z=0xffffffffffffffff"}));
  EXPECT_TRUE(log.contains("Error opening file for reading!  ./log_info/GIT_COMMIT")) << log.text();
}

TEST(FwLogReadRequestTest, LinesFilesStopAtTheFirstUnreadableFileIndex) {
  TempDir dir;
  // File indexes are hexadecimal and line indexes decimal. The format starts right behind the line
  // index, so its leading blank or tab belongs to it. The entry after zz is well formed and must
  // still be left out.
  std::ofstream(dir / "l.txt") << "1a 5 first {}\nff 65535\tsecond\nzz 6 never\n1a 7 never\n";
  bool opened = false;
  const auto lines = FwLogReadRequest::read_lines((dir / "l.txt").string(), opened);
  EXPECT_TRUE(opened);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].file_index, 0x1au);
  EXPECT_EQ(lines[0].line_index, 5u);
  EXPECT_EQ(lines[0].format, " first {}");
  EXPECT_EQ(lines[1].file_index, 0xffu);
  EXPECT_EQ(lines[1].line_index, 65535u);
  EXPECT_EQ(lines[1].format, "\tsecond");
}

TEST(FwLogReadRequestTest, AStopDuringTheDrainEndsItAfterAWholeLine) {
  FwLogFixture f;
  FwLogWriter writer(*f.chip, 0, false, kRing, 16);
  for (uint32_t k = 0; k < 10; ++k) writer.write(message(k));
  FwLogReadRequest reader(f.io(), 0, "./log_info", false, "");
  f.scripted->after_read = [&](uint64_t, uint64_t size) {
    // consumed() is still 2 while the third message is being read, so the stop arrives in the
    // middle of that message. Its line is finished all the same, and message 3 is not written.
    if (size == 64 && reader.consumed() == 2) reader.stop();  // from the reader's own thread, between two reads
  };
  EXPECT_EQ(reader.execute(), ZT_SUCCESS);
  EXPECT_EQ(read_text(f.dir / "fw_log" / "mcp0_log.txt"), decoded("0x0") + "\n" + decoded("0x1") + "\n" +
                                                              decoded("0x2") + "\n");
}

TEST(FwLogReadRequestTest, AnUnknownProcessorEndsTheReaderWithAnError) {
  FwLogFixture f;
  LogCapture log;
  FwLogReadRequest reader(f.io(), 0xFFFFFFFFu, "./log_info", false, "");
  EXPECT_NE(reader.execute(), ZT_SUCCESS);
  // The processor number is logged as a signed value, so 0xFFFFFFFF appears as -1.
  EXPECT_TRUE(log.contains("Invalid Proc_id -1")) << log.text();
}

}  // namespace
