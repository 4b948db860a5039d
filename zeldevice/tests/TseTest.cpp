// Streaming-engine stream side over the emulated chip: pushes, checks, queue
// registers, packet-id waits, enable masks, the indirect port and transfers
// run by the emulated engine. Addresses, words and memory contents are worked
// out by hand from the register map and the descriptor layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "VirtualClock.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseDesc.hpp"
#include "sysapi/TseTestKit.hpp"

namespace {

using namespace tvx::wox::emulator;
using Desc = std::array<uint8_t, 96>;

// Packet id last reported for stream 0. Stream s is at + 4 * s.
constexpr uint64_t ROB_PKT_ID = 0x10030FEC;

// Byte i holds i, under the given type and stream.
Desc counting(uint8_t type, uint8_t stream) {
  // With counting bytes, a word that is swapped, skipped or sent twice shows up in the write list.
  // The packet id in bytes 5..8 becomes 0x08070605.
  Desc d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  d[0] = type;
  d[1] = stream;
  return d;
}

// Follows a descriptor from the port writes to the packet id the engine reports, first for a
// 96-byte copy and then for a 32-byte type on the second port array.
TEST(Tse, Type4PushIsSixChunksAtOnePort) {
  EmulatedDevice d;
  const Desc desc = counting(4, 5);
  // A chunk size of 16 only groups the words. The port still sees 24 writes of 4 bytes at one
  // address, 0x10030000 + 16 * 5.
  ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), 5), 0);
  // 96 bytes: six 16-byte blocks, each four words at the stream's port 0x10030050.
  std::vector<RegWrite> golden = {{0x10030050, 0x03020504}};
  for (uint32_t k = 1; k < 24; ++k) {
    // Little-endian words of the counting bytes. Word 0 is given above because type 4 and stream 5
    // replace its two low bytes.
    golden.push_back({0x10030050, (4 * k) | (4 * k + 1) << 8 | (4 * k + 2) << 16 | (4 * k + 3) << 24});
  }
  EXPECT_TRUE(writes_are(*d.chip, golden));
  // The 24 words must add up to exactly one descriptor for the engine.
  EXPECT_EQ(d.chip->tse().descriptors_run(), 1u);
  // A copy takes its time: the first look at the stream's packet id sees it running.
  EXPECT_EQ(d.chip->read32(ROB_PKT_ID + 4 * 5), 0u);
  // The first read returned 0 and this one returns the id, so the two reads have to stay in this
  // order.
  EXPECT_EQ(d.chip->read32(ROB_PKT_ID + 4 * 5), 0x08070605u);
  EXPECT_EQ(d.chip->tse().transfers_oversized(), 1u) << "its counting bytes make gigabytes of geometry";
  EXPECT_EQ(d.chip->peek(ROB_PKT_ID + 4 * 5), 0x08070605u) << "the engine reports the packet id of bytes 5..8";

  d.chip->clear_log();
  // The chunk size is checked before the first word goes out. A refusal halfway would leave the
  // engine with part of a descriptor.
  EXPECT_EQ(tse_push_desc(d.dev(), 12, desc.data(), 5), -3);
  EXPECT_TRUE(no_access(*d.chip));

  // A 32-byte type in 8-byte chunks through the second port array.
  const Desc map = counting(8, 2);
  d.chip->clear_log();
  // Port and stream are separate here: the words go to port 3 at 0x10030400 + 16 * 3, but the
  // packet id appears under stream 2, taken from byte 1 of the descriptor.
  ASSERT_EQ(tse_push_desc_port2(d.dev(), 8, map.data(), 3), 0);
  const auto writes = register_writes(*d.chip);
  // 32 bytes make four 8-byte chunks of two words each.
  ASSERT_EQ(writes.size(), 8u);
  for (const auto& w : writes) EXPECT_EQ(w.addr, 0x10030430u);
  EXPECT_EQ(d.chip->peek(ROB_PKT_ID + 4 * 2), 0x08070605u);
}

// Each call has an argument outside its range and must return -3 without a register or memory
// access. Most are one step past the limit, such as threshold 768, row offset 256, row count 257
// and stream 64.
TEST(Tse, RefusedArgumentsTouchNothing) {
  EmulatedDevice d;
  // Three descriptors to choose from: type 2 is a transfer, type 6 is refused as a type, and type
  // 8 is valid but not a transfer. The last is needed for calls that accept only transfers.
  const Desc transfer = counting(2, 0);
  const Desc six = counting(6, 0);
  const Desc map = counting(8, 0);
  uint32_t out = 0;
  // Each entry pairs a label for the failure message with a call that takes only the device
  // handle, so one loop can run them all.
  const std::vector<std::pair<const char*, std::function<int32_t(zelio_handle)>>> calls = {
      {"chunk 12", [&](zelio_handle h) { return tse_push_desc(h, 12, transfer.data(), 0); }},
      {"chunk 0 before a bad type", [&](zelio_handle h) { return tse_push_desc(h, 0, six.data(), 0); }},
      {"type 6", [&](zelio_handle h) { return tse_push_desc(h, 4, six.data(), 0); }},
      {"stream 64", [&](zelio_handle h) { return tse_push_desc(h, 4, transfer.data(), 64); }},
      {"port2 4", [&](zelio_handle h) { return tse_push_desc_port2(h, 4, transfer.data(), 4); }},
      {"chunk push 2", [&](zelio_handle h) { return tse_push_chunk(h, 2, transfer.data(), 0); }},
      {"write mode 2", [&](zelio_handle h) { return tse_write_desc(h, transfer.data(), 0x80000000, 2); }},
      {"write words type 6", [&](zelio_handle h) { return tse_write_desc_words(h, six.data()); }},
      {"ready count -2", [](zelio_handle h) { return tse_wait_ready(h, -2); }},
      {"hi thr 768", [](zelio_handle h) { return desc_queue_set_hi_thr(h, 0, 768); }},
      {"lo thr 768", [](zelio_handle h) { return desc_queue_set_lo_thr(h, 0, 768); }},
      {"row offset 256", [](zelio_handle h) { return desc_queue_set_row_offset(h, 0, 256); }},
      {"row count 257", [](zelio_handle h) { return desc_queue_set_row_count(h, 0, 257); }},
      {"occ stream 64", [&](zelio_handle h) { return desc_queue_get_occ_count(h, 64, &out); }},
      {"rob row off 256", [](zelio_handle h) { return rob_queue_set_row_off(h, 0, 256); }},
      {"rob row count stream 64", [](zelio_handle h) { return rob_queue_set_row_count(h, 64, 1); }},
      {"wait pkt count -2", [](zelio_handle h) { return rob_queue_wait_pkt_id(h, 0, 1, 0, -2); }},
      {"wait pkt stream 64", [](zelio_handle h) { return rob_queue_wait_pkt_id(h, 64, 1, 0, 0); }},
      {"wait pkt b count -2", [](zelio_handle h) { return tse_wait_pkt_b(h, 0, 1, 0, -2); }},
      {"check pkt c stream 64", [](zelio_handle h) { return tse_check_pkt_c(h, 64, 1, 0); }},
      {"enable stream 64", [](zelio_handle h) { return tse_enable_stream(h, 64); }},
      {"ctx mask 256", [](zelio_handle h) { return tse_set_ctx_enable_mask(h, 256); }},
      {"ctx 8", [](zelio_handle h) { return tse_enable_ctx(h, 8); }},
      {"indirect count -2", [](zelio_handle h) { return tse_indirect_write(h, 0, 0, -2); }},
      {"fill seed 256", [&](zelio_handle h) { return tse_check_strided_fill(h, transfer.data(), 256, 0); }},
      {"fill mode 2", [&](zelio_handle h) { return tse_check_strided_fill(h, transfer.data(), 1, 2); }},
      {"copy of type 8", [&](zelio_handle h) { return tse_check_copy(h, map.data(), 0); }},
      {"pattern of type 6", [&](zelio_handle h) { return tse_check_dst_pattern(h, six.data(), 1, 0); }},
  };
  for (const auto& [name, call] : calls) {
    // Emptied before each call, so that an access is blamed on the right entry.
    d.chip->clear_log();
    EXPECT_EQ(call(d.dev()), -3) << name;
    EXPECT_TRUE(no_access(*d.chip)) << name;
  }
}

// Two checks of different strictness: one accepts any known descriptor type, the other only types
// that move data. Types 9 and 30 tell them apart, passing the first and failing the second.
TEST(Tse, DescriptorTypeChecks) {
  const struct {
    uint8_t type;
    int32_t any;
    int32_t transfer;
  } cases[] = {{2, 0, 0}, {5, 0, 0}, {9, 0, -3}, {30, 0, -3}, {0, -3, -3}, {6, -3, -3}, {31, -3, -3}, {200, -3, -3}};
  for (const auto& c : cases) {
    const Desc d = counting(c.type, 0);
    // The braces turn the byte into an int. Streamed as uint8_t, it would print as a character.
    EXPECT_EQ(tse_check_desc_type(d.data()), c.any) << int{c.type};
    EXPECT_EQ(tse_check_transfer_type(d.data()), c.transfer) << int{c.type};
  }
  // Limits seen from both sides: 767 and 256 are the largest threshold and row count, while 256 is
  // already too large for a row offset or a byte. A count of -1 is allowed and means no limit on
  // reads.
  EXPECT_EQ(tse_check_threshold(767), 0);
  EXPECT_EQ(tse_check_row_count(256), 0);
  EXPECT_EQ(tse_check_row_offset(256), -3);
  EXPECT_EQ(tse_check_count(-1), 0);
  EXPECT_EQ(tse_check_byte(256), -3);
  EXPECT_EQ(tse_check_bool(2), -3);
  EXPECT_EQ(tse_check_queue(63), 0);
}

// Each setter writes one register with a single write and no merging with the old value. The
// expected addresses are base + 4 * queue, for example 0x10030944 + 4 * 5 = 0x10030958.
TEST(Tse, QueueRegistersWriteTheWholeMaskedWord) {
  EmulatedDevice d;
  EXPECT_EQ(desc_queue_set_hi_thr(d.dev(), 5, 767), 0);
  EXPECT_EQ(desc_queue_set_lo_thr(d.dev(), 63, 3), 0);
  EXPECT_EQ(desc_queue_set_row_count(d.dev(), 0, 256), 0);
  EXPECT_EQ(desc_queue_set_row_offset(d.dev(), 1, 255), 0);
  // 0xFF and 0x1FF pass the argument check but are wider than the fields. They reach the registers
  // cut to 6 and 7 bits, as 0x3F and 0x7F.
  EXPECT_EQ(rob_queue_set_row_off(d.dev(), 2, 0xFF), 0);
  EXPECT_EQ(rob_queue_set_row_count(d.dev(), 3, 0x1FF), 0);
  EXPECT_EQ(tse_clear_word_11ec(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10030958, 767},
                                   {0x10030940, 3},
                                   {0x10030744, 256},
                                   {0x10030648, 255},
                                   {0x10030B4C, 0x3F},
                                   {0x10030C50, 0x7F},
                                   {0x100311EC, 0}}));
  // Bits above the field are set on purpose. 0xFFFF2345 & 0x1FFF is 0x345, since bit 13 of the
  // value falls outside the field.
  d.chip->poke(0x10030A44 + 4 * 7, 0xFFFF2345);
  uint32_t out = 0;
  EXPECT_EQ(desc_queue_get_occ_count(d.dev(), 7, &out), 0);
  EXPECT_EQ(out, 0x345u) << "bits 0..12";
  EXPECT_EQ(desc_queue_get_hi_thr(d.dev(), 5, &out), 0);
  EXPECT_EQ(out, 767u);
  // Reads back what the masked write left in the register, not the 0x1FF that was passed in.
  EXPECT_EQ(rob_queue_read_row_count(d.dev(), 3, &out), 0);
  EXPECT_EQ(out, 0x7Fu);
}

// The three waits poll different packet-id registers under one rule: one read, then up to count
// more, and -2 if the id never matched. Count 0 thus still looks once.
TEST(Tse, PacketIdWaitsReadAtMostCountPlusOneTimes) {
  struct Wait {
    const char* name;
    // The register polled for stream 9, so that the reads can be counted per wait.
    uint64_t id_reg;
    std::function<int32_t(zelio_handle, int32_t)> call;
  };
  const Wait waits[] = {
      {"rob", ROB_PKT_ID + 4 * 9, [](zelio_handle h, int32_t n) { return rob_queue_wait_pkt_id(h, 9, 0xAB, 4, n); }},
      {"b", 0x10031288 + 4 * 9, [](zelio_handle h, int32_t n) { return tse_wait_pkt_b(h, 9, 0xAB, 0, n); }},
      {"c", 0x10031490 + 4 * 9, [](zelio_handle h, int32_t n) { return tse_wait_pkt_c(h, 9, 0xAB, 0, n); }},
  };
  for (const auto& w : waits) {
    // Each count gets its own device, because the read counter has to start from zero.
    for (const auto& [count, reads] : {std::pair{0, 1u}, std::pair{4096, 4097u}}) {
      EmulatedDevice d;
      EXPECT_EQ(w.call(d.dev(), count), -2) << w.name << " " << count;
      EXPECT_EQ(d.chip->count(AccessKind::reg_read, w.id_reg), reads) << w.name << " " << count;
    }
    EmulatedDevice d;
    // Three wrong ids come first, then the register's own value 0xAB. Count 3 permits exactly the
    // fourth read that is needed.
    d.chip->script_reads(w.id_reg, {1, 2, 3});
    d.chip->poke(w.id_reg, 0xAB);
    EXPECT_EQ(w.call(d.dev(), 3), 0) << w.name << ": the fourth read matches";
    {
      // With count -1 the number of reads does not end the wait, only elapsed time does. The
      // virtual clock must be in place before the call, and its scope ends with this block.
      ScopedVirtualClock clock(std::chrono::milliseconds(50));
      EmulatedDevice never;
      EXPECT_EQ(w.call(never.dev(), -1), -2) << w.name << ": no limit still ends at the wait ceiling";
    }
  }
  EmulatedDevice d;
  d.chip->poke(ROB_PKT_ID + 4, 0x55);
  // The record register of stream 1. Of 0x1234 only the low byte 0x34 is returned.
  d.chip->poke(0x100310EC + 4, 0x1234);
  uint32_t id = 0;
  uint32_t record = 0;
  EXPECT_EQ(rob_queue_read_pkt(d.dev(), 1, &id, &record), 0);
  EXPECT_EQ(id, 0x55u);
  EXPECT_EQ(record, 0x34u) << "the type is bits 0..7";
  // Starts at 7, a value the check does not produce, so the 1 below must have been written by the
  // call.
  uint32_t match = 7;
  EXPECT_EQ(rob_queue_check_pkt_id(d.dev(), &match, 1, 0x55, 0), 0);
  EXPECT_EQ(match, 1u);
  // A mismatch is still a successful call here: it returns 0 and puts the answer in the output.
  // The check for c further down reports a mismatch as -1 instead.
  EXPECT_EQ(rob_queue_check_pkt_id(d.dev(), &match, 1, 0x56, 0), 0);
  EXPECT_EQ(match, 0u);
  d.chip->poke(0x10031490 + 8, 0x99);
  EXPECT_EQ(tse_check_pkt_c(d.dev(), 2, 0x99, 0), 0);
  EXPECT_EQ(tse_check_pkt_c(d.dev(), 2, 0x98, 0), -1);
}

// Ready is a nonzero value at 0x10030640. With the register forced to 0, count 2 gives three reads
// and then -2, the same rule as in the packet-id waits.
TEST(Tse, ReadyWait) {
  EmulatedDevice d;
  EXPECT_EQ(tse_wait_ready(d.dev(), 0), 0) << "the engine is ready";
  d.chip->poke(0x10030640, 0);
  d.chip->clear_log();
  EXPECT_EQ(tse_wait_ready(d.dev(), 2), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10030640), 3u);
}

// Streams 0..31 are in the low word at 0x10030D5C and 32..63 in the high word at 0x10030D60.
// Enabling one stream or context must keep the bits that are already set.
TEST(Tse, EnableMasks) {
  EmulatedDevice d;
  EXPECT_EQ(tse_set_stream_enable_mask(d.dev(), 0x80000001, 0x00000002), 0);
  // Stream 33 is bit 1 of the high word: 0x80000001 | 2 = 0x80000003. The low word is not written
  // again.
  EXPECT_EQ(tse_enable_stream(d.dev(), 33), 0);
  EXPECT_EQ(tse_set_ctx_enable_mask(d.dev(), 1), 0);
  // Context 7 joins context 0: 1 | 0x80 = 0x81.
  EXPECT_EQ(tse_enable_ctx(d.dev(), 7), 0);
  EXPECT_TRUE(writes_are(*d.chip,
                         {{0x10030D60, 0x80000001}, {0x10030D5C, 2}, {0x10030D60, 0x80000003}, {0x100319A8, 1},
                          {0x100319A8, 0x81}}));
  uint32_t high = 0;
  uint32_t low = 0;
  EXPECT_EQ(tse_get_stream_enable_mask(d.dev(), &high, &low), 0);
  EXPECT_EQ(high, 0x80000003u);
  EXPECT_EQ(low, 2u);
  uint32_t bit = 9;
  // Streams 1, 32 and 34 read low bit 1, high bit 0 and high bit 2. Stream 34 is clear, which
  // would not show if the wrong word were used, as bit 2 is clear in both; stream 32 is the one
  // that tells the words apart.
  EXPECT_EQ(tse_get_stream_enable(d.dev(), &bit, 1), 0);
  EXPECT_EQ(bit, 1u);
  EXPECT_EQ(tse_get_stream_enable(d.dev(), &bit, 32), 0);
  EXPECT_EQ(bit, 1u);
  EXPECT_EQ(tse_get_stream_enable(d.dev(), &bit, 34), 0);
  EXPECT_EQ(bit, 0u);
  EXPECT_EQ(tse_get_ctx_enable(d.dev(), &bit, 7), 0);
  EXPECT_EQ(bit, 1u);
  EXPECT_EQ(tse_get_ctx_enable_mask(d.dev(), &bit), 0);
  EXPECT_EQ(bit, 0x81u);
}

// Covers the indirect port and the calls that change single bits in a pair of register arrays.
TEST(Tse, IndirectWriteAndWordBits) {
  EmulatedDevice d;
  EXPECT_EQ(tse_indirect_write(d.dev(), 0xAB123456, 0xCAFE, 10), 0);
  // The data word goes out before the address word. The address keeps its low 24 bits and gets bit
  // 30 set, so 0xAB123456 becomes 0x40123456.
  EXPECT_TRUE(writes_are(*d.chip, {{0x1003284C, 0xCAFE}, {0x10032848, 0x40123456}}));
  EXPECT_EQ(d.chip->tse().last_indirect_address(), 0x123456u);
  EXPECT_EQ(d.chip->tse().last_indirect_data(), 0xCAFEu);

  // The engine now stays busy, so the wait runs out. Count 5 means six reads of the status
  // register, then -2.
  d.chip->tse().set_indirect_stuck(true);
  d.chip->clear_log();
  EXPECT_EQ(tse_indirect_write(d.dev(), 0, 0, 5), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10032850), 6u);
  {
    // Without a read limit the stuck port can only end the wait through time, so the clock is
    // virtual.
    ScopedVirtualClock clock(std::chrono::milliseconds(50));
    EXPECT_EQ(tse_indirect_write(d.dev(), 0, 0, -1), -2);
  }

  // Entry 2 of the array at 0x10032584, at 0x1003258C, starts with bit 0 set for the move below.
  d.chip->poke(0x10032584 + 8, 0x1);
  d.chip->clear_log();
  EXPECT_EQ(tse_set_word_2584_bit(d.dev(), 2, 36), 0);  // bit 36 & 31 = 4
  // Setting bit 4 gave 0x11. The move clears bit 0, leaving 0x10, and then writes that bit to
  // entry 2 of the other array at 0x1003279C.
  EXPECT_EQ(tse_move_word_bit(d.dev(), 2, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1003258C, 0x11}, {0x1003258C, 0x10}, {0x1003279C, 0x1}}));
}

// The result is rounded down, so 15 gives 3. Zero has no logarithm and gives 0, the same as 1, and
// values above 255 are refused.
TEST(Tse, Log2Byte) {
  const std::pair<uint32_t, int32_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 3}, {15, 3}, {128, 7}, {255, 7}, {256, -3}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(tse_log2_byte(value), expected) << value;
}

// The same 32-byte descriptor is written in two ways: as one block to a chosen address, and as
// eight separate words from 0x80000000.
TEST(Tse, DescriptorWrites) {
  EmulatedDevice d;
  Desc desc{};
  ASSERT_EQ(tse_desc_make_type8(desc.data(), 1, 0x11223344, 0), 0);
  ASSERT_EQ(tse_write_desc(d.dev(), desc.data(), 0x80004000, 1), 0);
  uint8_t bytes[33] = {};
  d.chip->peek_memory(0x80004000, bytes, 33);
  EXPECT_EQ(bytes[0], 8);
  // The packet id starts at the odd offset 5, low byte first, so 0x11223344 puts 0x44 in byte 5
  // and 0x11 in byte 8.
  EXPECT_EQ(bytes[5], 0x44);
  EXPECT_EQ(bytes[8], 0x11);
  EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80004000), 1u) << "one block of 32 bytes";

  d.chip->clear_log();
  ASSERT_EQ(tse_write_desc_words(d.dev(), desc.data()), 0);
  // The call takes no address. Eight words at consecutive addresses cover the 32 bytes of this
  // type.
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000000 + 4 * i), 1u) << i;
  EXPECT_EQ(d.chip->peek(0x80000004), 0x22334400u) << "bytes 4..7: attribute c, then the packet id's low three bytes";
}

// DDR 0x80000000: 8 runs of 16 bytes, 32 apart; shared memory 0x12000100: 2 runs of 64.
Desc strided_copy() {
  // The two sides have different shapes but equal size, 8 * 16 = 2 * 64 = 128 bytes. A correct
  // copy must therefore regroup the data rather than move run by run.
  Desc d{};
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(tse_desc_init(d.data(), 2, 3, 0xD00D, 0x80000000, 0x12000100, 0), 0);
  EXPECT_EQ(tse_desc_set_dims(d.data(), 16, 32, 8, 64, 64, 2), 0);
  return d;
}

// The fill follows the source side of the descriptor: 16 bytes, a gap of 16, and so on. The
// pattern does not advance in the gaps.
TEST(TseEngine, PatternOfSeed1AlongTheSourceRuns) {
  EmulatedDevice d;
  const Desc desc = strided_copy();
  ASSERT_EQ(tse_check_strided_fill(d.dev(), desc.data(), 1, 0), 0);
  uint8_t first[48] = {};
  d.chip->peek_memory(0x80000000, first, sizeof first);
  // Each byte is the one before it shifted left with a new low bit: 0x08 gives 0x11, 0x47 gives
  // 0x8E. The last byte 0x25 leads to 0x4B, which is where the second run must begin.
  const uint8_t run0[16] = {0x01, 0x02, 0x04, 0x08, 0x11, 0x23, 0x47, 0x8E,
                            0x1C, 0x38, 0x71, 0xE2, 0xC4, 0x89, 0x12, 0x25};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(first[i], run0[i]) << i;
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(first[i], 0) << "the gap between runs stays " << i;
  EXPECT_EQ(first[32], 0x4B) << "the second run goes on with the sequence";
  // The last of the eight runs starts at 0x800000E0. A single write there means its 16 bytes went
  // out together.
  EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000000 + 7 * 32), 1u) << "one block per run";
}

// The full sequence: fill the source, push, wait for the packet id, then check. The second pass
// has the engine damage a byte, to prove that the checks can fail at all.
TEST(TseEngine, PushedCopyPassesTheChecksAndTheCorruptKnobFailsThem) {
  for (bool corrupt : {false, true}) {
    EmulatedDevice d;
    d.chip->tse().set_corrupt_byte(corrupt);
    const Desc desc = strided_copy();
    // The source has to hold the pattern before the push, since the push starts the copy.
    ASSERT_EQ(tse_check_strided_fill(d.dev(), desc.data(), 0x5A, 0), 0);
    ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), 3), 0);
    // The copy is still running right after the push. Checking the destination before the id
    // arrives would look at unfinished data.
    ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), 3, 0xD00D, 0, 100), 0);
    // Compares destination with source, while the next check compares the destination with the
    // pattern made from the seed. A damaged destination byte must fail both.
    EXPECT_EQ(tse_check_copy(d.dev(), desc.data(), 0), corrupt ? -1 : 0) << corrupt;
    EXPECT_EQ(tse_check_dst_pattern(d.dev(), desc.data(), 0x5A, 1), corrupt ? -1 : 0) << corrupt;
    EXPECT_EQ(tse_check_dst_pattern(d.dev(), desc.data(), 0x5B, 0), -1) << "another seed";
  }
}

TEST(TseEngine, ChecksReachLocalMemoriesAsMemory) {
  // From local memory 1 into local memory 6 by absolute addresses: the
  // regions must be read as memory, not as one port address.
  EmulatedDevice d;
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, 3, 0xD00E, 0x11140000, 0x11640000, 0), 0);
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 16, 32, 8, 64, 64, 2), 0);
  ASSERT_EQ(tse_check_strided_fill(d.dev(), desc.data(), 0x21, 0), 0);
  std::array<uint8_t, 32> run{};
  // The second run starts at the stride, 32 = 0x20 bytes in. Reading 32 bytes covers that run and
  // the gap behind it.
  d.chip->peek_memory(0x11140020, run.data(), run.size());
  std::array<uint8_t, 32> full{};
  tse_pattern_make(full.data(), 32, 0x21);  // bytes 16..31 of the pattern form the second run
  EXPECT_TRUE(std::equal(run.begin(), run.begin() + 16, full.begin() + 16)) << "the second source run";
  EXPECT_TRUE(std::all_of(run.begin() + 16, run.end(), [](uint8_t b) { return b == 0; })) << "the gap";
  ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), 3), 0);
  ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), 3, 0xD00E, 0, 100), 0);
  EXPECT_EQ(tse_check_copy(d.dev(), desc.data(), 0), 0);
  EXPECT_EQ(tse_check_dst_pattern(d.dev(), desc.data(), 0x21, 0), 0);
  // Offset 64 + 63 is the last byte of the second destination run, byte 127 of 128. The check must
  // reach that far to notice the change.
  d.chip->poke_memory(0x11640000 + 64 + 63, std::array<uint8_t, 1>{0xFF}.data(), 1);
  EXPECT_EQ(tse_check_copy(d.dev(), desc.data(), 0), -1);
}

// The descriptor itself is of a valid transfer type, but its two sides no longer hold the same
// number of bytes. All three checks refuse it before touching memory.
TEST(TseEngine, ChecksRefuseUnequalSides) {
  EmulatedDevice d;
  Desc desc = strided_copy();
  // The field holds the count less one, so 2 stands for three runs: 3 * 64 = 192.
  desc[50] = 2;  // destination count 3: 192 bytes against 128
  d.chip->clear_log();
  EXPECT_EQ(tse_check_copy(d.dev(), desc.data(), 0), -3);
  EXPECT_EQ(tse_check_strided_fill(d.dev(), desc.data(), 1, 0), -3);
  EXPECT_EQ(tse_check_dst_pattern(d.dev(), desc.data(), 1, 0), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

// One descriptor delivers the same image to eight memories. The destination 0x40000 is an offset
// inside each of them, so memory 1 receives it at 0x11140000.
TEST(TseEngine, BootCopyReachesAllEightLocalMemories) {
  EmulatedDevice d;
  // A 128 KiB image in DDR, moved in two 64 KiB runs.
  std::vector<uint8_t> image(128 * 1024);
  // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each block by one, so neighbouring
  // blocks differ.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  d.chip->poke_memory(0x80200000, image.data(), image.size());

  Desc desc{};
  desc[0] = 2;
  ASSERT_EQ(tse_desc_set_address(desc.data(), 0, 0x12341234, 0x80200000, 0x40000, 0, 255), 0);
  // Stride equals run length on both sides, so the two runs join without a gap into 2 * 65536 =
  // 128 KiB.
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 65536, 65536, 2, 65536, 65536, 2), 0);
  ASSERT_EQ(tse_push_desc(d.dev(), 4, desc.data(), 0), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x10030000), 16u) << "64 bytes in 4-byte pieces";
  // The packet id must have arrived before the local memories are read.
  ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), 0, 0x12341234, 4, 4096), 0);
  for (uint64_t k = 0; k < 8; ++k) {
    std::vector<uint8_t> local(image.size());
    d.chip->peek_memory(0x11000000 + k * 0x100000 + 0x40000, local.data(), local.size());
    EXPECT_EQ(local, image) << "local memory " << k;
  }
}

// Two ways for a wait to fail: an engine that never finishes, and one that reports an id nobody is
// waiting for. Both end in -2, so the test looks further to tell them apart.
TEST(TseEngine, KnobsForTimeouts) {
  {
    EmulatedDevice d;
    // Set before the push, because the push is what hands the copy to the engine.
    d.chip->tse().set_never_completes(true);
    const Desc desc = strided_copy();
    ASSERT_EQ(tse_push_desc(d.dev(), 4, desc.data(), 3), 0);
    EXPECT_EQ(rob_queue_wait_pkt_id(d.dev(), 3, 0xD00D, 0, 4096), -2);
    ScopedVirtualClock clock(std::chrono::milliseconds(50));
    // The same wait without a read limit, ended by time instead of by count.
    EXPECT_EQ(rob_queue_wait_pkt_id(d.dev(), 3, 0xD00D, 0, -1), -2);
    // The leading 1 makes the zero check depend on the memory read really filling the buffer.
    uint8_t dst[128] = {1};
    d.chip->peek_memory(0x12000100, dst, sizeof dst);
    for (uint8_t b : dst) ASSERT_EQ(b, 0) << "nothing moved";
  }
  EmulatedDevice d;
  d.chip->tse().set_wrong_pkt_id(true);
  const Desc desc = strided_copy();
  ASSERT_EQ(tse_push_desc(d.dev(), 8, desc.data(), 3), 0);
  // The reported id does not match however often it is read, so the limit of 10 is used up.
  EXPECT_EQ(rob_queue_wait_pkt_id(d.dev(), 3, 0xD00D, 0, 10), -2);
  uint32_t id = 0;
  uint32_t type = 0;
  EXPECT_EQ(rob_queue_read_pkt(d.dev(), 3, &id, &type), 0);
  // The engine reports the complement, ~0xD00D = 0xFFFF2FF2. An id is present, unlike in the first
  // case, but it is the wrong one.
  EXPECT_EQ(id, ~0xD00Du);
}

}  // namespace
