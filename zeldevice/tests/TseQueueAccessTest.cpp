// Single-register accessors of the queue engines over the emulated chip:
// addresses, fields, index and value limits and the read-modify-write
// setters, each worked out by hand from the register map.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseQueueAccess.hpp"
#include "sysapi/TseQueues.hpp"

namespace {

using namespace tvx::wox::emulator;

using IndexedGet = int32_t (*)(zelio_handle, uint32_t, uint32_t*);

// A getter with its last valid index. The test takes index + 1 as the refused one, so the limit is
// pinned from both sides.
struct GetCase {
  std::string name;
  IndexedGet get;
  uint32_t index;     // the highest index accepted
  uint64_t addr;      // the register it reads there
  uint32_t stored;
  uint32_t expected;  // stored, masked or as the bit
};

TEST(TseQueueAccess, IndexedGettersReadTheirRegisterAndRefuseOnePast) {
  // Addresses follow plain array arithmetic even where an index runs past the four prefetch
  // queues: row offset 4 is 0x1003174C + 16 = 0x1003175C, also the first word of the row count
  // array. Flag cases with expected 0 set other bits instead, to show that just the one bit is
  // taken.
  const std::vector<GetCase> cases = {
      {"pf act status e4", prefetch_engine_get_act_status, 4, 0x100321E4, 1u << 4, 1},
      {"pf act pkt id e4", prefetch_engine_get_act_pkt_id, 4, 0x10032770, 0xDEAD, 0xDEAD},
      {"pf done pkt id e4", prefetch_engine_get_done_pkt_id, 4, 0x10032784, 7, 7},
      {"pf row off q4", prefetch_queue_get_row_off, 4, 0x1003175C, 9, 9},
      {"pf hi thr q4", prefetch_queue_get_hi_thr, 4, 0x1003178C, 11, 11},
      {"pf occ q63", prefetch_queue_get_occ_cnt, 63, 0x1003178C + 4 * 63, 5, 5},
      {"pf pop q63", prefetch_queue_get_pop_cnt, 63, 0x100323F4 + 4 * 63, 6, 6},
      {"pf aful q3", prefetch_queue_get_aful, 3, 0x100317A0, 1u << 3, 1},
      {"pf amty q3", prefetch_queue_get_amty, 3, 0x1003179C, ~(1u << 3), 0},
      {"dq aful s63", desc_queue_get_aful, 63, 0x10030D50, 1u << 31, 1},
      {"dq amty s63", desc_queue_get_amty, 63, 0x10030D48, 1u << 31, 1},
      {"dq head valid s63", desc_queue_get_head_valid, 63, 0x100327BC, 1u << 31, 1},
      {"dq pop pkt id s63", desc_queue_get_pop_pkt_id, 63, 0x100317A8 + 4 * 63, 0x1234, 0x1234},
      {"dq pop type s63", desc_queue_get_pop_type, 63, 0x100318A8 + 4 * 63, 4, 4},
      {"rob row off s63", rob_queue_get_row_off, 63, 0x10030B44 + 4 * 63, 0xFFFF, 0xFFFF},
      {"rob row count s63", rob_queue_get_row_count, 63, 0x10030C44 + 4 * 63, 0x1FF, 0x1FF},
      {"rob pkt id s63", rob_queue_get_pkt_id, 63, 0x10030FEC + 4 * 63, 0x89ABCDEF, 0x89ABCDEF},
      {"rob pkt type whole", rob_queue_get_pkt_type, 63, 0x100310EC + 4 * 63, 0x12345, 0x12345},
      {"rob pop pkt id", rob_queue_get_pop_pkt_id, 63, 0x100319B0 + 4 * 63, 3, 3},
      {"rob pop pkt type", rob_queue_get_pop_pkt_type, 63, 0x10031AB0 + 4 * 63, 2, 2},
      {"ctx act id c7", tse_ctx_get_act_id, 7, 0x100327FC + 4 * 7, 8, 8},
      {"ctx src act pkt c7", tse_ctx_get_src_act_pkt_id, 7, 0x10032878 + 4 * 7, 9, 9},
      {"ctx dst act pkt c7", tse_ctx_get_dst_act_pkt_id, 7, 0x10032898 + 4 * 7, 10, 10},
      {"ctx src done c7", tse_ctx_get_src_done, 7, 0x10032D28, 1u << 7, 1},
      {"ctx dst done c7", tse_ctx_get_dst_done, 7, 0x10032D2C, 1u << 6, 0},
      {"ctx src done pkt c7", tse_ctx_get_src_done_pkt_id, 7, 0x10032CE8 + 4 * 7, 12, 12},
      {"ctx dst done pkt c7", tse_ctx_get_dst_done_pkt_id, 7, 0x10032D08 + 4 * 7, 13, 13},
      {"ctx counter word j15", tse_ctx_get_counter_word, 15, 0x100328B8 + 4 * 15, 14, 14},
      {"pq row off q31", proc_queue_get_row_off, 31, 0x10030D64 + 4 * 31, 31, 31},
      {"pq row cnt q31", proc_queue_get_row_cnt, 31, 0x10030DE4 + 4 * 31, 320, 320},
      {"pq low thr q31", proc_queue_get_low_thr, 31, 0x10030E64 + 4 * 31, 1, 1},
      {"pq hi thr q31", proc_queue_get_hi_thr, 31, 0x10030EE4 + 4 * 31, 2, 2},
      {"pq occ q31", proc_queue_get_occ_cnt, 31, 0x10030F64 + 4 * 31, 3, 3},
      {"pq aful q31", proc_queue_get_aful, 31, 0x100311F8, 1u << 31, 1},
      {"pq amty q31", proc_queue_get_amty, 31, 0x100311F4, 1u << 31, 1},
      {"pq is pending q31", proc_queue_is_pending, 31, 0x10032438, 1u << 31, 1},
      {"pq pending q31", proc_queue_get_pending, 31, 0x10031200 + 4 * 31, 0x55, 0x55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device per case keeps one case's poke from feeding another, since several cases share
    // an address.
    EmulatedDevice d;
    d.chip->poke(c.addr, c.stored);
    // Starts as all ones so that a getter which returned 0 without storing a result would fail,
    // even in the cases that expect 0.
    uint32_t v = 0xFFFFFFFFu;
    ASSERT_EQ(c.get(d.dev(), c.index, &v), 0);
    EXPECT_EQ(v, c.expected);
    // Removes the accepted read from the log, so the check below judges the refused call alone.
    d.chip->clear_log();
    EXPECT_EQ(c.get(d.dev(), c.index + 1, &v), -3);
    EXPECT_TRUE(no_access(*d.chip));
  }
}

// A max_value of 0 stands for no limit, so a setter that accepts nothing but 0 could not be
// described with this struct.
struct SetCase {
  std::string name;
  int32_t (*set)(zelio_handle, uint32_t, uint32_t);
  uint32_t index;      // highest index accepted
  uint32_t max_value;  // highest value accepted; 0 for no limit
  uint64_t addr;
};

TEST(TseQueueAccess, IndexedSettersWriteWholeWordsWithinTheirLimits) {
  // One word per queue makes + 12 queue 3. The processor ports are 16 bytes apart instead, so
  // queue 31 is at 0x10030440 + 496 = 0x10030630.
  const std::vector<SetCase> cases = {
      {"pf row off", prefetch_queue_set_row_off, 3, 4095, 0x1003174C + 12},
      {"pf row count", prefetch_queue_set_row_count, 3, 4096, 0x1003175C + 12},
      {"pf lo thr", prefetch_queue_set_lo_thr, 3, 0x3FFF, 0x1003176C + 12},
      {"pf hi thr", prefetch_queue_set_hi_thr, 3, 0x3FFF, 0x1003177C + 12},
      {"rob row off", rob_queue_write_row_off, 63, 0, 0x10030B44 + 4 * 63},
      {"rob row count", rob_queue_write_row_count, 63, 0, 0x10030C44 + 4 * 63},
      {"pq row off", proc_queue_set_row_off, 31, 31, 0x10030D64 + 4 * 31},
      {"pq row cnt", proc_queue_set_row_cnt, 31, 320, 0x10030DE4 + 4 * 31},
      {"pq low thr", proc_queue_set_low_thr, 31, 319, 0x10030E64 + 4 * 31},
      {"pq hi thr", proc_queue_set_hi_thr, 31, 319, 0x10030EE4 + 4 * 31},
      {"pq port", proc_queue_write_port, 31, 0, 0x10030440 + 16 * 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedDevice d;
    // Uses the limit itself, or all ones where there is none, so a setter that masked or shortened
    // an unlimited value would be caught.
    const uint32_t value = c.max_value ? c.max_value : 0xFFFFFFFFu;
    ASSERT_EQ(c.set(d.dev(), c.index, value), 0);
    EXPECT_TRUE(writes_are(*d.chip, {{c.addr, value}}));
    d.chip->clear_log();
    // The value 0 is within range, so the refusal can only come from the index. The next check
    // does the reverse with index 0 and a value one too high.
    EXPECT_EQ(c.set(d.dev(), c.index + 1, 0), -3);
    // Without a limit max_value + 1 would be 1, a value the setter accepts, so the check is
    // skipped.
    if (c.max_value) {
      EXPECT_EQ(c.set(d.dev(), 0, c.max_value + 1), -3);
    }
    EXPECT_TRUE(no_access(*d.chip));
  }
}

TEST(TseQueueAccess, WholeRegisterSettersAndFields) {
  EmulatedDevice d;
  // 15 sets the four engine bits and 12 below is the largest burst accepted; the refusals further
  // down try one more than each of these.
  ASSERT_EQ(prefetch_engine_set_enable(d.dev(), 15), 0);
  ASSERT_EQ(prefetch_queue_set_enable(d.dev(), 5), 0);
  ASSERT_EQ(prefetch_engine_set_max_burst(d.dev(), 12), 0);
  ASSERT_EQ(proc_queue_set_enable(d.dev(), 0x80000001u), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10031748, 15}, {0x100317A4, 5}, {0x10032734, 12}, {0x100311FC, 0x80000001u}}));
  d.chip->clear_log();
  EXPECT_EQ(prefetch_engine_set_enable(d.dev(), 16), -3);
  EXPECT_EQ(prefetch_queue_set_enable(d.dev(), 16), -3);
  EXPECT_EQ(prefetch_engine_set_max_burst(d.dev(), 13), -3);
  EXPECT_TRUE(no_access(*d.chip));

  // Getters mask to the field named.
  d.chip->poke(0x10031748, 0xF0u | 0x9);
  // The register now holds 0xF9, and the getter must return its low four bits, 9.
  uint32_t v = 0;
  ASSERT_EQ(prefetch_engine_get_enable(d.dev(), &v), 0);
  EXPECT_EQ(v, 9u);
  d.chip->poke(0x10032858, 0xABC7);
  ASSERT_EQ(tse_ctx_get_max_burst(d.dev(), &v), 0);
  EXPECT_EQ(v, 7u);
  // The context burst keeps the other bits and takes the value's low four.
  ASSERT_EQ(tse_ctx_set_max_burst(d.dev(), 0x12), 0);
  // 0x12 is not refused but cut to 2, so 0xABC7 becomes 0xABC2. The engine burst setter above
  // refuses a value that is too large.
  EXPECT_EQ(d.chip->peek(0x10032858), 0xABC2u);

  struct Whole {
    int32_t (*get)(zelio_handle, uint32_t*);
    uint64_t addr;
  };
  // These getters return the register unmasked, the engine burst included, although its setter
  // stops at 12. The pattern has bits in both halves, so masking to a low field would show.
  for (const Whole& w : {Whole{tse_ctx_get_act, 0x10032404}, Whole{tse_ctx_get_src_act, 0x10032870},
                         Whole{tse_ctx_get_dst_act, 0x10032874}, Whole{proc_queue_get_enable, 0x100311FC},
                         Whole{reg_desc_get_enable, 0x100321E8}, Whole{reg_desc_get_act_status, 0x100321F0},
                         Whole{reg_desc_get_act_pkt_id, 0x10032770}, Whole{reg_desc_get_done_pkt_id, 0x10032784},
                         Whole{prefetch_engine_get_max_burst, 0x10032734}}) {
    d.chip->poke(w.addr, 0xF00DF00Du);
    ASSERT_EQ(w.get(d.dev(), &v), 0);
    EXPECT_EQ(v, 0xF00DF00Du) << std::hex << w.addr;
  }
}

TEST(TseQueueAccess, ReadModifyWriteSelectors) {
  EmulatedDevice d;
  constexpr uint64_t CTRL = 0x100316AC;
  // Setting the bits around the field shows that selecting a word leaves them alone.
  d.chip->poke(CTRL, 0xFFFF9FFFu);  // bits 13..14 clear, all else set
  ASSERT_EQ(desc_queue_select_head_word(d.dev(), 3), 0);
  EXPECT_EQ(d.chip->peek(CTRL), 0xFFFFFFFFu);
  // Going from 3 to 2 has to clear bit 13, which a setter that merely ORs the value in would leave
  // set.
  ASSERT_EQ(desc_queue_select_head_word(d.dev(), 2), 0);
  EXPECT_EQ(d.chip->peek(CTRL), 0xFFFFDFFFu);
  d.chip->clear_log();
  EXPECT_EQ(desc_queue_select_head_word(d.dev(), 4), -3);
  EXPECT_TRUE(no_access(*d.chip));

  constexpr uint64_t THR = 0x10031744;
  d.chip->poke(THR, 0xAABBCCDDu);
  ASSERT_EQ(rob_queue_set_push_thr(d.dev(), 0x11), 0);
  ASSERT_EQ(rob_queue_set_pop_thr(d.dev(), 0x22), 0);
  // Push replaced the low byte 0xDD and pop the next one, 0xCC; 0xAABB above them must survive
  // both writes.
  EXPECT_EQ(d.chip->peek(THR), 0xAABB2211u);
  uint32_t v = 0;
  ASSERT_EQ(rob_queue_get_pop_thr(d.dev(), &v), 0);
  EXPECT_EQ(v, 0x22u);
  ASSERT_EQ(rob_queue_get_push_thr(d.dev(), &v), 0);
  EXPECT_EQ(v, 0x11u);
  // 256 is the first value that no longer fits the eight-bit field.
  EXPECT_EQ(rob_queue_set_push_thr(d.dev(), 256), -3);
  EXPECT_EQ(rob_queue_set_pop_thr(d.dev(), 256), -3);

  constexpr uint64_t SEL = 0x1003283C;
  d.chip->poke(SEL, 0x00070001u);  // context 7 selected before, window closed
  ASSERT_EQ(tse_ctx_select_counters(d.dev(), 5), 0);
  // The old context number is cleared before 5 goes in, since 7 | 5 would stay 7. Bit 15 opens the
  // window and bit 0 is kept.
  EXPECT_EQ(d.chip->peek(SEL), 0x00058001u);
  EXPECT_EQ(tse_ctx_select_counters(d.dev(), 8), -3);
  // The OR form clears nothing: (0x1FF & 0xFF) << 15 | 0x02 << 16 over 0x00058001.
  ASSERT_EQ(tse_ctx_or_counter_select(d.dev(), 0x1FF, 0x102), 0);
  // 0x1FF is cut to 0xFF and 0x102 to 0x02. The second term falls inside the first, so the
  // register ends as 0x7F8001.
  EXPECT_EQ(d.chip->peek(SEL), 0x00058001u | 0x7F8000u | 0x20000u);

  d.chip->clear_log();
  // Both values are cut to their low byte and not refused: 0x1AB is written as 0xAB and 0x2CD as
  // 0xCD.
  ASSERT_EQ(tse_ctx_write_2d34_2d38(d.dev(), 0x1AB, 0x2CD), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10032D34, 0xAB}, {0x10032D38, 0xCD}}));
}

TEST(TseQueueAccess, WaitsPollTheirBitCountPlusOneTimes) {
  using Wait = int32_t (*)(zelio_handle, uint32_t, int32_t);
  struct Case {
    std::string name;
    Wait wait;
    uint32_t index;
    uint64_t addr;
    uint32_t bit;
    uint32_t refused;
  };
  // Streams from 32 up use the second flag word, so stream 40 is bit 8 there. The prefetch waits
  // take indexes up to 63 but use index mod 32, so 33 polls bit 1.
  const std::vector<Case> cases = {
      {"dq aful s40", desc_queue_wait_aful, 40, 0x10030D50, 8, 64},
      {"dq amty s3", desc_queue_wait_amty, 3, 0x10030D44, 3, 64},
      {"pf aful q2", prefetch_queue_wait_aful, 2, 0x100317A0, 2, 64},
      {"pf amty q33 (index mod 32)", prefetch_queue_wait_amty, 33, 0x1003179C, 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedDevice d;
    // The bit is never set, so the wait gives up with -2 after 4 + 1 = 5 reads.
    EXPECT_EQ(c.wait(d.dev(), c.index, 4), -2);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, c.addr), 5u);
    // The third read delivers the bit, so the wait must stop there with two polls unused.
    d.chip->script_reads(c.addr, {0, 0, 1u << c.bit});
    d.chip->clear_log();
    EXPECT_EQ(c.wait(d.dev(), c.index, 4), 0);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, c.addr), 3u);
    d.chip->clear_log();
    EXPECT_EQ(c.wait(d.dev(), c.refused, 4), -3);
    // A negative count is refused like a bad index, before the register is read.
    EXPECT_EQ(c.wait(d.dev(), c.index, -2), -3);
    EXPECT_TRUE(no_access(*d.chip));
  }
}

TEST(TseQueueAccess, ProcessorPortReadsAndRefusals) {
  EmulatedDevice d;
  d.chip->poke(0x10030440 + 16 * 31, 0x77);
  uint32_t v = 0;
  ASSERT_EQ(proc_queue_read_port(d.dev(), 31, &v), 0);
  EXPECT_EQ(v, 0x77u);
  d.chip->clear_log();
  EXPECT_EQ(proc_queue_read_port(d.dev(), 32, &v), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(TseQueueAccess, EngineHeadWordsCounterWindowAndCounts) {
  EmulatedDevice d;
  d.chip->tse().set_head(40, {10, 0x77, 0xAAAA5555u, 0x0000FFFFu});
  uint32_t v = 0;
  const std::array<uint32_t, 4> expected = {10, 0x77, 0xAAAA5555u, 0x0000FFFFu};
  for (uint32_t sel = 0; sel < 4; ++sel) {
    // The selector decides which of the four head words the next read returns, so it has to be set
    // before the read.
    ASSERT_EQ(desc_queue_select_head_word(d.dev(), sel), 0);
    ASSERT_EQ(desc_queue_get_head_word(d.dev(), 40, &v), 0);
    EXPECT_EQ(v, expected[sel]) << sel;
  }
  d.chip->clear_log();
  EXPECT_EQ(desc_queue_get_head_word(d.dev(), 64, &v), -3);
  EXPECT_TRUE(no_access(*d.chip));

  std::array<uint32_t, 12> words{};
  // Every word gets its own value, so reading the wrong word of the window cannot pass: word 11 is
  // 0x300 + 11 = 0x30B.
  for (uint32_t j = 0; j < 12; ++j) words[j] = 0x300 + j;
  d.chip->tse().set_counters(6, words);
  ASSERT_EQ(tse_ctx_select_counters(d.dev(), 6), 0);
  ASSERT_EQ(tse_ctx_get_counter_word(d.dev(), 11, &v), 0);
  EXPECT_EQ(v, 0x30Bu);
  // Context 2 was given no counters, so the 0 shows that the window follows the selection and does
  // not keep context 6.
  ASSERT_EQ(tse_ctx_select_counters(d.dev(), 2), 0);
  ASSERT_EQ(tse_ctx_get_counter_word(d.dev(), 11, &v), 0);
  EXPECT_EQ(v, 0u);

  // A 32-byte descriptor of type 8 on stream 5, packet id in bytes 5..8.
  std::array<uint8_t, 32> desc{};
  // Byte 0 is the type and byte 1 the stream. The packet id is little-endian: 0x44 in byte 5 is
  // lowest and 0x11 in byte 8 highest, giving 0x11000044.
  desc[0] = 8;
  desc[1] = 5;
  desc[5] = 0x44;
  desc[8] = 0x11;
  // The descriptor is pushed twice so that the counts below must reach 2, while the packet id
  // stays the same for both.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), 5), 0);
  ASSERT_EQ(desc_queue_get_pop_pkt_id(d.dev(), 5, &v), 0);
  EXPECT_EQ(v, 0x11000044u);
  ASSERT_EQ(desc_queue_get_pop_count(d.dev(), 5, &v), 0);
  EXPECT_EQ(v, 2u);
  // Stream 5 is the one stream used on this device, so the total over the queues equals its two
  // descriptors.
  ASSERT_EQ(desc_queues_done_total(d.dev(), &v), 0);
  EXPECT_EQ(v, 2u);
}

}  // namespace
