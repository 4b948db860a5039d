// Streaming-engine auxiliary registers over the emulated chip: the record
// log with its stop, idle wait, sleep and record walk on the virtual clock,
// the command and map registers, window tables, status groups and control
// words. Addresses and values are worked out by hand from the register map.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "EmulatedDevice.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "TempDir.hpp"
#include "TraceAssert.hpp"
#include "VirtualClock.hpp"
#include "sysapi/TseAux.hpp"

namespace {

using namespace tvx::wox::emulator;

// Runs the auxiliary register calls against an emulated chip and checks the exact order, address
// and value of the register writes they cause. The log tests also place 16-byte records in
// emulated memory and follow them into the caller's table or a file. Most tests poke registers or
// memory first, make the calls, and then compare the access log, clearing it between phases so
// that a comparison covers the latest calls alone. Clearing drops the log but keeps register
// contents, so later expectations build on earlier writes.
constexpr uint64_t LOG_CONTROL = 0x10031690;
constexpr uint64_t LOG_STATUS = 0x10031694;
constexpr uint64_t LOG_BASE = 0x80010000;

// A 16-byte record: type, value B at 3..6, value A at 7..10, index at 11..14.
std::vector<uint8_t> record(uint8_t type, uint32_t b, uint32_t a, uint32_t index) {
  // Bytes no field covers, 1, 2 and 15, hold 0xEE, so a read at a wrong offset gives a visibly
  // wrong value. The 32-bit fields start at odd offsets, which is why they are copied with memcpy
  // and not stored through a pointer.
  std::vector<uint8_t> r(16, 0xEE);
  r[0] = type;
  std::memcpy(&r[3], &b, 4);
  std::memcpy(&r[7], &a, 4);
  std::memcpy(&r[11], &index, 4);
  return r;
}

// 0xFFFFFF is the largest size that fits in 24 bits. The refused call comes first so that the
// empty log can be checked before the accepted call writes to it.
TEST(TseAux, LogSizeLimit) {
  EmulatedDevice d;
  EXPECT_EQ(tse_log_set_size(d.dev(), 0x1000000), -3);
  EXPECT_TRUE(no_access(*d.chip));
  EXPECT_EQ(tse_log_set_size(d.dev(), 0xFFFFFF), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032420, 0xFFFFFF}}));
}

TEST(TseAux, LogStartWritesInOrder) {
  EmulatedDevice d;
  d.chip->poke(0x100316AC, 0x6000);  // the queue engines' bits 13..14
  // The address is split into a low word, 0x3456789A, and a high word, 0x12. The 0x5 is placed
  // from bit 16 up and merged with the poked 0x6000 to give 0x56000. The last three arguments are
  // packed one per byte, so 1, 2, 3 become 0x010203, and that control word is written last, after
  // address and size are in place.
  EXPECT_EQ(tse_log_start(d.dev(), 0x5, 0x123456789A, 0x400, 1, 2, 3), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032418, 0x3456789A},
                                   {0x1003241C, 0x12},
                                   {0x10032420, 0x400},
                                   {0x100316AC, 0x56000},
                                   {0x10031690, 0x010203}}));
  d.chip->clear_log();
  // The control register still holds 0x56000 from the first start. This variant adds bit 15,
  // giving 0x5E000, and leaves the earlier 0x5 standing. A refused size shows in the return value
  // but does not stop the remaining writes, so a non-zero result does not mean the chip was left
  // untouched.
  EXPECT_NE(tse_log_start_with_flag(d.dev(), 7, 0x80000000, 0x1000000, 64, 0, 1), 0) << "the size is refused";
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032418, 0x80000000},
                                   {0x1003241C, 0},
                                   {0x100316AC, 0x5E000},
                                   {0x10031690, 0x400001}}))
      << "the size is skipped and the rest still written";
}

TEST(TseAux, CommandMapAndMaskWords) {
  EmulatedDevice d;
  const uint16_t value = 0x1234;
  // The command word carries the value in its low 16 bits, 1 at bit 16, 3 at bit 21 and bit 31
  // set: 0x80000000 + 0x600000 + 0x10000 + 0x1234 = 0x80611234.
  EXPECT_EQ(tse_cmd_write(d.dev(), 3, 1, &value), 0);
  EXPECT_EQ(tse_cmd_clear(d.dev()), 0);
  EXPECT_EQ(tse_map_set_entry(d.dev(), 5, 17, 2), 0);
  EXPECT_EQ(tse_map_set_word(d.dev(), 0xABCD, 3), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1003274C, 0x80611234}, {0x1003274C, 0}, {0x100320D4, 17}, {0x10031FBC, 0xABCD}}));

  d.chip->clear_log();
  // Each refused call puts one argument at its limit and leaves the others at 0, so the refusal
  // can be tied to that argument.
  EXPECT_EQ(tse_map_set_entry(d.dev(), 32, 0, 0), -3);
  EXPECT_EQ(tse_map_set_entry(d.dev(), 0, 32, 0), -3);
  EXPECT_EQ(tse_map_set_entry(d.dev(), 0, 0, 4), -3);
  EXPECT_EQ(tse_map_set_word(d.dev(), 0, 4), -3);
  EXPECT_TRUE(no_access(*d.chip));

  // Keeping bit 4 means ANDing the word with 0x10: 0x31 becomes 0x10 and 0x21 becomes 0. Word 2
  // lies 8 bytes past the first. A new device per round keeps each log down to a single write.
  for (const auto& [word, written] : {std::pair{0x31u, 0x10u}, std::pair{0x21u, 0x0u}}) {
    EmulatedDevice e;
    e.chip->poke(0x10032794 + 8, word);
    EXPECT_EQ(tse_mask_keep_bit(e.dev(), 4, 2), 0);
    EXPECT_TRUE(writes_are(*e.chip, {{0x1003279C, written}})) << std::hex << word;
  }
}

TEST(TseAux, WindowTablesAndControlBits) {
  EmulatedDevice d;
  // Each 64-bit bound goes out as two words, low half first, so the range takes four consecutive
  // registers.
  EXPECT_EQ(tse_window_a_set_range(d.dev(), 1, 0x1100000022, 0x3300000044), 0);
  EXPECT_EQ(tse_window_b_set_flag2(d.dev(), 31, 1), 0);
  // Flag values are cut to their lowest bit, so 2 counts as 0. The register already holds 0xC from
  // the call before, and clearing flag 0 writes the same 0xC again; taking 2 as true would have
  // given 0xD.
  EXPECT_EQ(tse_window_b_set_flag0(d.dev(), 31, 2), 0);  // low bit 0
  EXPECT_EQ(tse_window_a_enable(d.dev(), 0), 0);
  EXPECT_EQ(tse_window_b_ctl2_bit0(d.dev(), 3), 0);
  EXPECT_EQ(tse_window_a_ctl_bit1(d.dev(), 1), 0);
  // Table A entry 1 at 0x10032450; table B entry 31 control at 0x100328F8 + 620 + 16.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032450, 0x22},
                                   {0x10032454, 0x11},
                                   {0x10032458, 0x44},
                                   {0x1003245C, 0x33},
                                   {0x10032B74, 0xC},
                                   {0x10032B74, 0xC},
                                   {0x1003244C, 0x8},
                                   {0x10032B7C, 0x1},
                                   {0x1003257C, 0x2}}));
}

TEST(TseAux, StatusGroupReadsEachWideValueTwiceAtOneAddress) {
  EmulatedDevice d;
  const uint64_t group1 = 0x10032BD8 + 80;
  for (uint32_t i = 0; i < 5; ++i) d.chip->poke(group1 + 4 * i, 0x100 + i);
  // The chip hands out a wide value through one address, low half on the first read and high half
  // on the second. Two scripted values per address make the order visible: swapped reads would
  // give 0x1111111122222222.
  d.chip->script_reads(group1 + 20, {0x11111111, 0x22222222});
  d.chip->script_reads(group1 + 24, {0x33333333, 0x44444444});
  uint32_t w[5] = {};
  uint64_t v0 = 0;
  uint64_t v1 = 0;
  EXPECT_EQ(tse_status_group_read_n(d.dev(), &w[0], &w[1], &w[2], &w[3], &w[4], &v0, &v1, 1), 0);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(w[i], 0x100 + i);
  EXPECT_EQ(v0, 0x2222222211111111u);
  EXPECT_EQ(v1, 0x4444444433333333u);
  // Without this the counts below would still include accesses of the first call. The form without
  // an index reads its own group, with the first word at 0x10032714 and the first wide value 20
  // bytes further on.
  d.chip->clear_log();
  EXPECT_EQ(tse_status_group_read(d.dev(), &w[0], &w[1], &w[2], &w[3], &w[4], &v0, &v1), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10032728), 2u);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10032714), 1u);
}

TEST(TseAux, RegionAuxAndControlWords) {
  EmulatedDevice d;
  // The third word keeps the low 24 bits of 0x12123456 and carries 0xAB, the top byte of the first
  // argument, in place of 0x12.
  EXPECT_EQ(tse_region_set(d.dev(), 0xAB00001234567890, 0x12123456), 0);
  EXPECT_EQ(tse_aux_init_27c0(d.dev()), 0);
  EXPECT_EQ(tse_aux_write_2750(d.dev(), 9), 0);
  EXPECT_EQ(tse_aux_set_240c_bit0(d.dev(), 1), 0);
  EXPECT_EQ(tse_aux_set_2414(d.dev()), 0);
  EXPECT_EQ(tse_aux_clear_2414(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032738, 0x34567890},
                                   {0x1003273C, 0xAB000012},
                                   {0x10032740, 0xAB123456},
                                   {0x100327C0, 0xFFFFFFFF},
                                   {0x100327C4, 0xFFFFFFFF},
                                   {0x100327C8, 0x80},
                                   {0x10032750, 9},
                                   {0x1003240C, 1},
                                   {0x10032414, 1},
                                   {0x10032414, 0}}));

  d.chip->poke(0x100316AC, 0xFFFF803C);
  d.chip->clear_log();
  // The field sits at bits 2..5, so 5 becomes 0x14 and replaces the old 0x3C. Bit 12 is set as
  // well, which turns 0xFFFF803C into 0xFFFF9014. The next three calls work on that result: bit 15
  // goes off, comes back on, and a 0 for the high bits leaves those already set in place.
  EXPECT_EQ(tse_ctrl_set_field2(d.dev(), 0x15), 0);   // low 4 bits: 5
  EXPECT_EQ(tse_ctrl_write_bit15(d.dev(), 0), 0);
  EXPECT_EQ(tse_ctrl_write_bit15_byte(d.dev(), 0x101), 0);
  EXPECT_EQ(tse_ctrl_set_high_bits(d.dev(), 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100316AC, 0xFFFF9014}, {0x100316AC, 0xFFFF1014}, {0x100316AC, 0xFFFF9014},
                                   {0x100316AC, 0xFFFF9014}}));
  d.chip->poke(0x100316AC, 0);
  EXPECT_EQ(tse_ctrl_write_bit15(d.dev(), 3), 0);
  EXPECT_EQ(d.chip->peek(0x100316AC), 0x18000u) << "every bit of the value shifted in";
}

TEST(TseAux, ReductionResults) {
  EmulatedDevice d;
  d.chip->poke(0x10032428, 1);
  d.chip->poke(0x1003242C, 2);
  d.chip->poke(0x10032430, 3);
  uint32_t r[3] = {};
  EXPECT_EQ(tse_reduce_get_r0(d.dev(), &r[0]), 0);
  EXPECT_EQ(tse_reduce_get_r1(d.dev(), &r[1]), 0);
  EXPECT_EQ(tse_reduce_get_r2(d.dev(), &r[2]), 0);
  // Each result gets its own decimal digit, so one comparison also catches results that were
  // swapped.
  EXPECT_EQ(r[0] + 10 * r[1] + 100 * r[2], 321u);
}

// With a count of 0 there is nothing to read, yet the log has to be stopped with 0x407F00, found
// idle and given its 10 seconds. The log is started first so that the stop acts on a running one,
// and the ten seconds pass on the virtual clock.
TEST(TseAuxLog, CollectWithNoRecordsStillStopsWaitsAndSleeps) {
  ScopedVirtualClock clock;
  EmulatedDevice d;
  ASSERT_EQ(tse_log_start(d.dev(), 0, LOG_BASE, 0x100, 1, 2, 3), 0);
  EXPECT_NE(d.chip->peek(LOG_STATUS) & 0xFF, 0u) << "running";
  d.chip->clear_log();
  uint32_t table[1][2] = {};
  EXPECT_EQ(tse_log_collect(d.dev(), LOG_BASE, 0, table, 1, 0, 100), 0);
  const auto writes = register_writes(*d.chip);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (RegWrite{LOG_CONTROL, 0x407F00}));
  EXPECT_GE(d.chip->count(AccessKind::reg_read, LOG_STATUS), 1u);
  EXPECT_EQ(clock.clock().sleeps(), 1u);
  EXPECT_EQ(clock.clock().slept(), std::chrono::seconds(10));
  EXPECT_EQ(d.chip->count(AccessKind::buf_read, LOG_BASE), 0u);
}

// Of four records two are stored: the second has type 28, and the third has index 4, one past a
// table of 4, which is skipped with a log line instead of ending the walk. A row holds value A
// first and then B, the reverse of their order in the record.
TEST(TseAuxLog, CollectStoresType29RecordsAndSkipsIndicesOutsideTheTable) {
  ScopedVirtualClock clock;
  ScopedNoLogLimits no_limits;
  LogCapture log;
  EmulatedDevice d;
  const std::vector<std::vector<uint8_t>> records = {
      record(29, 0xB1, 0xA1, 1), record(28, 0xB2, 0xA2, 0), record(29, 0xB3, 0xA3, 4), record(29, 0xB4, 0xA4, 3)};
  for (size_t i = 0; i < records.size(); ++i) d.chip->poke_memory(LOG_BASE + 16 * i, records[i].data(), 16);
  uint32_t table[4][2] = {};
  EXPECT_EQ(tse_log_collect(d.dev(), LOG_BASE, 4, table, 4, 1, -1), 0);
  const uint32_t expected[4][2] = {{0, 0}, {0xA1, 0xB1}, {0, 0}, {0xA4, 0xB4}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i][0], expected[i][0]) << i;
    EXPECT_EQ(table[i][1], expected[i][1]) << i;
  }
  EXPECT_NE(log.text().find("index 4 outside the table of 4 entries"), std::string::npos) << log.text();
}

TEST(TseAuxLog, LogThatNeverGoesIdle) {
  // A 50 ms ceiling bounds the wait without a read limit, which a stuck log could otherwise keep
  // going.
  ScopedVirtualClock clock(std::chrono::milliseconds(50));
  EmulatedDevice d;
  d.chip->tse().set_log_stuck(true);
  EXPECT_EQ(tse_log_wait_idle(d.dev(), 3), -2);
  // A count of 3 gives four reads, the first one plus three retries, the same rule as the plain
  // register poll.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, LOG_STATUS), 4u);
  uint32_t table[1][2] = {};
  EXPECT_EQ(tse_log_collect(d.dev(), LOG_BASE, 1, table, 1, 0, -1), -2) << "no limit ends at the wait ceiling";
  EXPECT_EQ(clock.clock().sleeps(), 0u) << "no sleep after a time-out";
  EXPECT_EQ(tse_log_save(d.dev(), LOG_BASE, "unused", 0, 5), -2);
  d.chip->clear_log();
  // The 2 in the next-to-last argument is refused, where 0 and 1 are accepted elsewhere. Both
  // calls must fail before they touch the chip, so not even the stop is written.
  EXPECT_EQ(tse_log_collect(d.dev(), LOG_BASE, 1, table, 1, 2, 0), -3);
  EXPECT_EQ(tse_log_wait_idle(d.dev(), -2), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

// A record count beyond what the log's size field can describe (all ones
// from a function off the bus) saves nothing instead of reading 2^32 records.
TEST(TseAuxLog, SaveRefusesACountNoLogHolds) {
  ScopedNoLogLimits no_limits;
  zel::testing::TempDir dir;
  EmulatedDevice d;
  const auto path = dir / "log.bin";
  // 0x100000 records: one more than a log of 0xFFFFFF bytes holds.
  for (const uint32_t count : {0xFFFFFFFFu, 0x100000u}) {
    // The record count comes from this register. 0x100000 records of 16 bytes need 0x1000000
    // bytes, one more than the size field can express. The check comes before the file is created,
    // so a refused count leaves no empty file behind.
    d.chip->poke(0x100325A4, count);
    d.chip->clear_log();
    EXPECT_EQ(tse_log_save(d.dev(), LOG_BASE, path.c_str(), 0, 5), -1) << count;
    EXPECT_FALSE(std::filesystem::exists(path)) << count;
    EXPECT_EQ(d.chip->count(AccessKind::buf_read, LOG_BASE), 0u) << count;
  }
}

TEST(TseAuxLog, SaveWritesTheCountedRecords) {
  zel::testing::TempDir dir;
  EmulatedDevice d;
  const auto a = record(1, 2, 3, 4);
  const auto b = record(5, 6, 7, 8);
  d.chip->poke_memory(LOG_BASE, a.data(), 16);
  d.chip->poke_memory(LOG_BASE + 16, b.data(), 16);
  d.chip->poke(0x100325A4, 2);
  const auto path = dir / "log.bin";
  ASSERT_EQ(tse_log_save(d.dev(), LOG_BASE, path.c_str(), 0, 10), 0);
  std::ifstream in(path, std::ios::binary);
  // Braces still choose the iterator-range constructor here, because stream iterators cannot
  // convert to bytes.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(bytes, expected);

  ScopedNoLogLimits no_limits;
  LogCapture log;
  // The parent folder does not exist and is not created, so opening the file fails and the call
  // returns -1.
  EXPECT_EQ(tse_log_save(d.dev(), LOG_BASE, (dir / "missing" / "log.bin").c_str(), 0, 10), -1);
  EXPECT_NE(log.text().find("cannot create log file"), std::string::npos);
}

}  // namespace
