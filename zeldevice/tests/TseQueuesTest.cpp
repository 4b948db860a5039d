// Streaming-engine queue engines over the emulated chip: sharing the queue
// memories, sums, ROB occupancy, the processor-queue pop and the port push.
// Row splits, thresholds and addresses are worked out by hand from the
// register map.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/TseQueues.hpp"
#include "sysapi/TseTestKit.hpp"

namespace {

using namespace tvx::wox::emulator;

// Each block holds one 4-byte register per stream, 64 of them, so a block spans 0x100 bytes and
// stream s sits at base + 4 * s. Stream 63's row offset is at 0x10030740, right below stream 0's
// row count.
constexpr uint64_t DQ_ROW_OFFSET = 0x10030644;
constexpr uint64_t DQ_ROW_COUNT = 0x10030744;
constexpr uint64_t DQ_LO_THR = 0x10030844;
constexpr uint64_t DQ_HI_THR = 0x10030944;

// The expected share follows from the number of set bits. Rows are 256 divided by that number,
// rounded down, and the upper threshold is 3 * (rows - 1): three streams give 85 rows and 3 * 84 =
// 252, one stream gives 256 rows and 3 * 255 = 765.
struct DescShareCase {
  uint64_t mask;
  std::vector<uint32_t> streams;  // set streams, rising
  uint32_t rows;
  uint32_t hi;
};

// Walks the 64 streams in rising order and keeps a running offset, so a set stream must start
// where the set stream before it ended. Clear streams take no rows but must still have their row
// count zeroed.
TEST(TseQueues, DescQueuesShareTheRowsEvenly) {
  const std::vector<DescShareCase> cases = {
      {1ull | 1ull << 5 | 1ull << 63, {0, 5, 63}, 85, 252},  // 255 of the 256 rows used
      {1ull << 7, {7}, 256, 765},
  };
  for (const auto& c : cases) {
    // A fresh chip for each case, so that rows written for one mask cannot satisfy the checks of
    // the next.
    EmulatedDevice d;
    // A cleared stream keeps everything but its row count.
    d.chip->poke(DQ_ROW_OFFSET + 4 * 1, 77);
    // Stream 1 is clear in both masks. Its three registers get distinct nonzero values, so a stray
    // write to the offset or threshold shows, and so does a row count that was left alone.
    d.chip->poke(DQ_HI_THR + 4 * 1, 99);
    d.chip->poke(DQ_ROW_COUNT + 4 * 1, 12);
    ASSERT_EQ(desc_queues_configure(d.dev(), c.mask), 0);
    uint32_t offset = 0;
    for (uint32_t s = 0; s < 64; ++s) {
      // The mask is 64 bits wide and is shifted down before the test, which keeps bit 63
      // reachable.
      const bool set = (c.mask >> s) & 1;
      SCOPED_TRACE(s);
      if (set) {
        EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * s), offset);
        EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT + 4 * s), c.rows);
        EXPECT_EQ(d.chip->peek(DQ_LO_THR + 4 * s), 3u);
        EXPECT_EQ(d.chip->peek(DQ_HI_THR + 4 * s), c.hi);
        // Only a set stream moves the offset on. For streams 0, 5 and 63 it goes 0, 85, 170 and
        // ends at 255.
        offset += c.rows;
      } else {
        EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT + 4 * s), 0u);
      }
    }
    // The planted 77 and 99 survive, while the planted 12 was already seen as 0 in the loop.
    // Clearing a stream therefore means taking away its rows and nothing else.
    EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * 1), 77u);
    EXPECT_EQ(d.chip->peek(DQ_HI_THR + 4 * 1), 99u);
  }
  // The three-stream case puts its queues at 0, 85 and 170.
  EmulatedDevice d;
  ASSERT_EQ(desc_queues_configure(d.dev(), 1ull | 1ull << 5 | 1ull << 63), 0);
  EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * 5), 85u);
  EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * 63), 170u);

  // The configure call above filled the log, and it has to be emptied before absence of access can
  // be shown.
  d.chip->clear_log();
  // An empty mask leaves no stream to divide the rows among. It is refused with -3 before the
  // first register access.
  EXPECT_EQ(desc_queues_configure(d.dev(), 0), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

// The processor queues share 32 rows. The upper threshold here is 10 * (rows - 1), which gives 0
// for a single row and 150 for 16 rows, and the lower threshold is 10.
TEST(TseQueues, ProcQueuesAllThirtyTwoGetOneRowEach) {
  EmulatedDevice d;
  ASSERT_EQ(proc_queues_configure(d.dev(), 0xFFFFFFFFu), 0);
  for (uint32_t q = 0; q < 32; ++q) {
    SCOPED_TRACE(q);
    // The four register blocks lie 0x80 apart, one 4-byte register for each of the 32 queues. With
    // one row each, a queue's row offset equals its own number.
    EXPECT_EQ(d.chip->peek(0x10030D64 + 4 * q), q);   // ROW_OFF
    EXPECT_EQ(d.chip->peek(0x10030DE4 + 4 * q), 1u);  // ROW_CNT
    EXPECT_EQ(d.chip->peek(0x10030E64 + 4 * q), 10u); // LOW_THR
    EXPECT_EQ(d.chip->peek(0x10030EE4 + 4 * q), 0u);  // HI_THR
  }
  // Two queues: 16 rows each, HI_THR 150; queue 0 only loses its row count.
  EmulatedDevice e;
  // Queue 0 is outside the next mask. The 5 in its row offset must outlive the call.
  e.chip->poke(0x10030D64, 5);
  ASSERT_EQ(proc_queues_configure(e.dev(), 1u << 3 | 1u << 30), 0);
  // Rows are dealt out in rising queue number: queue 3 takes rows 0..15, so queue 30 starts at row
  // 16.
  EXPECT_EQ(e.chip->peek(0x10030D64 + 4 * 30), 16u);
  EXPECT_EQ(e.chip->peek(0x10030DE4 + 4 * 30), 16u);
  EXPECT_EQ(e.chip->peek(0x10030EE4 + 4 * 3), 150u);
  EXPECT_EQ(e.chip->peek(0x10030D64), 5u);
  EXPECT_EQ(e.chip->peek(0x10030DE4), 0u);

  e.chip->clear_log();
  EXPECT_EQ(proc_queues_configure(e.dev(), 0), -3);
  EXPECT_TRUE(no_access(*e.chip));
}

using Order = std::unique_ptr<uint32_t, decltype(&std::free)>;

// Here the queues are picked by a count rather than a mask. The call also returns the order in
// which it served them, and the register checks follow that order instead of the queue number.
TEST(TseQueues, ProcQueuesCountInTheFixedOrder) {
  EmulatedDevice d;
  uint32_t* raw = nullptr;
  // The arguments after the pointer are the count, the shuffle flag and the natural-order flag.
  // With both flags 0 the fixed order applies.
  ASSERT_EQ(proc_queues_configure_count(d.dev(), &raw, 24, 0, 0), 0);
  // The call hands over an array the caller must release with free, so the owner takes it before a
  // later check can leave the test.
  Order order(raw, &std::free);
  // 0, 1, 10..31 one row each at rows 0..23; 2..9 last, without rows.
  const std::array<uint32_t, 32> expected = {0,  1,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                             24, 25, 26, 27, 28, 29, 30, 31, 2,  3,  4,  5,  6,  7,  8,  9};
  // The returned order lists all 32 queues, including the eight that get no rows.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), order.get()));
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t q = expected[i];
    SCOPED_TRACE(q);
    // Position decides, not queue number. Queue 31 is at position 23 and gets the last row, while
    // queue 2 is at position 24 and gets a row count of 0.
    EXPECT_EQ(d.chip->peek(0x10030DE4 + 4 * q), i < 24 ? 1u : 0u);
    if (i < 24) {
      // Offsets are looked at only for queues with rows. With 24 queues the share is 32 / 24 = 1
      // row, so the position is also the row.
      EXPECT_EQ(d.chip->peek(0x10030D64 + 4 * q), i);
      EXPECT_EQ(d.chip->peek(0x10030E64 + 4 * q), 10u);
      EXPECT_EQ(d.chip->peek(0x10030EE4 + 4 * q), 0u);
    }
  }

  struct Bad {
    uint32_t n, shuffle, natural;
  };
  // One bad argument at a time: counts just outside 1..32, then each flag with a value other than
  // 0 or 1.
  for (const Bad& b : {Bad{0, 0, 0}, Bad{33, 0, 0}, Bad{4, 2, 0}, Bad{4, 0, 2}}) {
    d.chip->clear_log();
    // The first array already belongs to its owner, so the pointer can be cleared. It must still
    // be null after the refusal, which shows that no array was handed out.
    raw = nullptr;
    EXPECT_EQ(proc_queues_configure_count(d.dev(), &raw, b.n, b.shuffle, b.natural), -3) << b.n;
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(no_access(*d.chip));
  }
}

// Ties the queue order to the pseudo-random generator, so a change in the number of draws, the
// modulus or the swap order changes the expected arrays.
TEST(TseQueues, ShuffledOrdersFollowThePrbs) {
  // From seed 1 the PRBS gives 2^1 .. 2^27, then 0x10000001, 0x20000002,
  // 0x40000004, 9, 18, ...; each position i swaps with (value mod size).
  EmulatedDevice d;
  // The seed call takes no device, and the orders drawn later depend on it. Each shuffled part of
  // this test seeds again so that it starts from the same sequence.
  tse_prbs_seed(1);
  uint32_t* raw = nullptr;
  // Starting from 0..31, position 0 swaps with 2, 1 with 4, 2 with 8 and 3 with 16. Positions
  // 4..26 draw 2^5 .. 2^27, multiples of 32, and swap with position 0, which ends up holding 26.
  // Position 27 draws 0x10000001 and swaps with position 1.
  ASSERT_EQ(proc_queues_configure_count(d.dev(), &raw, 32, 1, 1), 0);
  Order procs(raw, &std::free);
  const std::array<uint32_t, 32> expected = {26, 27, 28, 16, 29, 1,  5,  6,  7,  30, 9,  10, 11, 12, 13, 14,
                                             15, 3,  31, 18, 19, 20, 21, 22, 23, 24, 25, 4,  8,  2,  0,  17};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), procs.get()));
  // Rows follow the shuffled order: queue 26 is first and gets row 0, queue 17 is last and gets
  // row 31.
  EXPECT_EQ(d.chip->peek(0x10030D64 + 4 * 26), 0u);
  EXPECT_EQ(d.chip->peek(0x10030D64 + 4 * 17), 31u);

  // 63 swaps mod 63: the order starts 2, 23, 61, 16 and entry 63 stays.
  tse_prbs_seed(1);
  raw = nullptr;
  // Two streams are asked for with the shuffle on. The first draws are 2, 4, 8, 16, 32 and then 64
  // mod 63 = 1, so the swaps differ from those of the processor queues from the sixth on.
  ASSERT_EQ(desc_queues_configure_count(d.dev(), &raw, 2, 1), 0);
  Order order(raw, &std::free);
  EXPECT_EQ(order.get()[0], 2u);
  EXPECT_EQ(order.get()[1], 23u);
  EXPECT_EQ(order.get()[2], 61u);
  // A remainder of 63 is at most 62, and the 63 swaps start from positions 0..62, so the last
  // entry is out of reach.
  EXPECT_EQ(order.get()[63], 63u);
  // The first two streams of the order, 2 and 23, take 128 rows each. The second starts at row
  // 128, and both get 3 * 127 = 381 as upper threshold.
  EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * 2), 0u);
  EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT + 4 * 2), 128u);
  EXPECT_EQ(d.chip->peek(DQ_ROW_OFFSET + 4 * 23), 128u);
  EXPECT_EQ(d.chip->peek(DQ_HI_THR + 4 * 23), 381u);
  // Stream 61 is third in the order and stream 0 was swapped away from the front. Neither is among
  // the two chosen, so both lose their rows.
  EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT + 4 * 61), 0u);
  EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT + 4 * 0), 0u);

  // Unshuffled, one stream takes all 256 rows.
  raw = nullptr;
  ASSERT_EQ(desc_queues_configure_count(d.dev(), &raw, 1, 0), 0);
  Order plain(raw, &std::free);
  // Without the shuffle the order starts at stream 0, whose registers are at the bare base
  // addresses.
  EXPECT_EQ(plain.get()[0], 0u);
  EXPECT_EQ(d.chip->peek(DQ_ROW_COUNT), 256u);
  EXPECT_EQ(d.chip->peek(DQ_HI_THR), 765u);
  struct Bad {
    uint32_t n, shuffle;
  };
  // The count must lie in 1..64 and the flag must be 0 or 1. The pointer still refers to the array
  // owned above, so nothing here may free it.
  for (const Bad& b : {Bad{0, 0}, Bad{65, 0}, Bad{4, 2}}) {
    d.chip->clear_log();
    EXPECT_EQ(desc_queues_configure_count(d.dev(), &raw, b.n, b.shuffle), -3) << b.n;
    EXPECT_TRUE(no_access(*d.chip));
  }
}

// Four prefetch queues share 4096 rows. Both mask registers are written before the first queue's
// offset, count, lower and upper threshold.
TEST(TseQueues, PrefetchQueuesConfigure) {
  EmulatedDevice d;
  ASSERT_EQ(prefetch_queues_configure(d.dev(), 1), 0);
  // 4096 rows capped at 4095; HI_THR 4 * (4095 - 6); queues 1..3 untouched.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10031748, 1},
                                   {0x100317A4, 1},
                                   {0x1003174C, 0},
                                   {0x1003175C, 4095},
                                   {0x1003176C, 24},
                                   {0x1003177C, 16356}}));
  // Queues 1 and 3 of mask 10: 2048 rows each, the second from row 2048.
  d.chip->clear_log();
  // Each block holds four registers, so queue 1 uses base + 4 and queue 3 base + 12. With 2048
  // rows the upper threshold is 4 * (2048 - 6) = 8168, while the lower one stays 24.
  ASSERT_EQ(prefetch_queues_configure(d.dev(), 0xA), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10031748, 0xA},
                                   {0x100317A4, 0xA},
                                   {0x10031750, 0},
                                   {0x10031760, 2048},
                                   {0x10031770, 24},
                                   {0x10031780, 8168},
                                   {0x10031758, 2048},
                                   {0x10031768, 2048},
                                   {0x10031778, 24},
                                   {0x10031788, 8168}}));
  // Mask 0 selects no queue, and 16 is bit 4, one past the last of the four queues.
  for (uint32_t mask : {0u, 16u}) {
    d.chip->clear_log();
    EXPECT_EQ(prefetch_queues_configure(d.dev(), mask), -3) << mask;
    EXPECT_TRUE(no_access(*d.chip));
  }
}

// Occupancy and pop totals cover descriptor and prefetch queues together, the done total is
// checked on descriptor queues. The planted values make the sums depend on the first and last
// queue and on the carry out of bit 31.
TEST(TseQueues, SumsWrapAt32Bits) {
  EmulatedDevice d;
  d.chip->poke(0x10030A44 + 4 * 0, 5);      // descriptor OCC_COUNT, 13 bits
  // The largest value a 13-bit field can hold, in the last of the 64 queues.
  d.chip->poke(0x10030A44 + 4 * 63, 0x1FFF);
  d.chip->poke(0x1003178C + 4 * 3, 7);      // prefetch OCC_CNT
  d.chip->poke(0x1003178C + 4 * 4, 1000);   // a fifth queue is not summed
  uint32_t v = 0;
  ASSERT_EQ(tse_queues_occupancy(d.dev(), &v), 0);
  // 5 + 8191 + 7 = 8203. Had the 1000 planted behind the fourth prefetch queue been counted, the
  // sum would be 9203.
  EXPECT_EQ(v, 5u + 0x1FFF + 7);

  d.chip->poke(0x100321F4 + 4 * 2, 0xFFFFFFF0u);  // POP_COUNT
  d.chip->poke(0x100323F4 + 4 * 1, 0x20);         // prefetch POP_CNT
  ASSERT_EQ(tse_queues_pop_total(d.dev(), &v), 0);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, and the carry is dropped.
  EXPECT_EQ(v, 0x10u);

  d.chip->poke(0x100322F4 + 4 * 10, 0x80000000u);  // DONE_COUNT
  d.chip->poke(0x100322F4 + 4 * 40, 0x80000003u);
  ASSERT_EQ(desc_queues_done_total(d.dev(), &v), 0);
  // 0x80000000 + 0x80000003 wraps to 3 in the same way.
  EXPECT_EQ(v, 3u);
  // The getters for one queue return the whole 32-bit counter, top bit included.
  ASSERT_EQ(desc_queue_get_done_count(d.dev(), 40, &v), 0);
  EXPECT_EQ(v, 0x80000003u);
  ASSERT_EQ(desc_queue_get_pop_count(d.dev(), 2, &v), 0);
  EXPECT_EQ(v, 0xFFFFFFF0u);
  d.chip->clear_log();
  EXPECT_EQ(desc_queue_get_pop_count(d.dev(), 64, &v), -3);
  EXPECT_EQ(desc_queue_get_done_count(d.dev(), 64, &v), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

// Stream s is in the word at 0x100316BC + 4 * (s / 2), even streams in the low half and odd ones
// in the high half. Streams 4 and 5 therefore share 0x100316C4.
TEST(TseQueues, RobOccupancyTwoStreamsPerWord) {
  EmulatedDevice d;
  d.chip->poke(0x100316C4, 0xBEEF1234u);
  d.chip->poke(0x100316BC, 0x00020001u);
  struct Case {
    uint32_t stream;
    uint32_t expected;
  };
  // 0xBEEF1234 must split into 0x1234 for stream 4 and 0xBEEF for stream 5, without bits of the
  // neighbour.
  for (const Case& c : {Case{4, 0x1234}, Case{5, 0xBEEF}, Case{0, 1}, Case{1, 2}}) {
    uint32_t v = 0;
    ASSERT_EQ(rob_queue_get_occ_count(d.dev(), c.stream, &v), 0);
    EXPECT_EQ(v, c.expected) << c.stream;
  }
  uint32_t v = 0;
  d.chip->clear_log();
  EXPECT_EQ(rob_queue_get_occ_count(d.dev(), 64, &v), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

// A pop looks at the pending mask and then reads one port repeatedly: header, second word,
// payload. The header's upper half gives the payload length in words, and its tag is written back
// to the same port as the acknowledgement.
TEST(TseQueues, PopMessageReadsHeaderSecondAndPayloadThenAcknowledges) {
  EmulatedDevice d;
  // Queue ports are 16 bytes apart.
  constexpr uint64_t PORT3 = 0x10030440 + 16 * 3;
  // Bit q of this register says that queue q has a message. Without it the pop returns -1 and
  // leaves the port alone.
  d.chip->poke(0x10032438, 1u << 3);
  // The port gives a new word on each read, hence the script. Header 0x00030012 announces 3
  // payload words and carries tag 0x12.
  d.chip->script_reads(PORT3, {0x00030012, 0xCAFE0001, 0x11, 0x22, 0x33});
  // Zeroed beforehand, so that payload[3] == 0 shows the pop stopped after three words.
  std::array<uint32_t, 15> payload{};
  uint32_t bytes = 0;
  uint32_t second = 0;
  ASSERT_EQ(proc_queue_check_pending(d.dev()), 0);
  ASSERT_EQ(proc_queue_pop_message(d.dev(), 3, payload.data(), &bytes, &second), 0);
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(second, 0xCAFE0001u);
  EXPECT_EQ(payload[0], 0x11u);
  EXPECT_EQ(payload[1], 0x22u);
  EXPECT_EQ(payload[2], 0x33u);
  EXPECT_EQ(payload[3], 0u);
  // Header, second word and three payload words: 2 + 3 = 5 reads. An extra read of a port like
  // this would take a word from the next message.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, PORT3), 5u);
  EXPECT_TRUE(writes_are(*d.chip, {{PORT3, 0x12}}));

  // Nothing waits in queue 2: -1, and its port is not touched.
  d.chip->clear_log();
  EXPECT_EQ(proc_queue_pop_message(d.dev(), 2, payload.data(), &bytes, &second), -1);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10030440 + 16 * 2), 0u);
  EXPECT_TRUE(writes_are(*d.chip, {}));

  d.chip->clear_log();
  // Queues run 0..31. The index is checked before the pending mask is read.
  EXPECT_EQ(proc_queue_pop_message(d.dev(), 32, payload.data(), &bytes, &second), -3);
  EXPECT_TRUE(no_access(*d.chip));

  d.chip->poke(0x10032438, 0);
  EXPECT_EQ(proc_queue_check_pending(d.dev()), -1);
}

// The same pop against messages held by the emulated engine, which keeps the pending state itself
// instead of having it poked.
TEST(TseQueues, PopMessagesQueuedInTheEngine) {
  EmulatedDevice d;
  d.chip->tse().queue_message(7, 0x00020155, 0xBEEF, {0xA, 0xB});
  // Length 0 with the largest 10-bit tag: a message with a header and second word but no payload.
  d.chip->tse().queue_message(7, 0x000003FF, 0x1, {});
  std::array<uint32_t, 15> payload{};
  uint32_t bytes = 0;
  uint32_t second = 0;
  ASSERT_EQ(proc_queue_pop_message(d.dev(), 7, payload.data(), &bytes, &second), 0);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(second, 0xBEEFu);
  EXPECT_EQ(payload[1], 0xBu);
  ASSERT_EQ(proc_queue_check_pending(d.dev()), 0) << "the second message still waits";
  ASSERT_EQ(proc_queue_pop_message(d.dev(), 7, payload.data(), &bytes, &second), 0);
  EXPECT_EQ(bytes, 0u);
  // The pending state goes away only after the second of the two messages is popped.
  EXPECT_EQ(proc_queue_check_pending(d.dev()), -1);
  EXPECT_EQ(proc_queue_pop_message(d.dev(), 7, payload.data(), &bytes, &second), -1);
  // Tags are bits 0..9 of each header.
  EXPECT_EQ(d.chip->tse().acknowledgements(7), (std::vector<uint32_t>{0x155, 0x3FF}));
}

// Pushes a descriptor as 32-bit words through one port. The descriptor type in byte 0 sets the
// length, so type 2 sends 64 of the 96 bytes, which is 16 writes.
TEST(TseQueues, PortPushWritesTheDescriptorWordByWord) {
  EmulatedDevice d;
  std::array<uint8_t, 96> desc{};
  for (size_t i = 0; i < desc.size(); ++i) desc[i] = static_cast<uint8_t>(i);
  desc[0] = 2;  // a 64-byte type
  // This push takes 4-byte chunks. A chunk of 8 is refused although the descriptor and the port
  // are valid.
  EXPECT_EQ(tse_port_push_desc(d.dev(), 8, desc.data(), 10), -3);
  EXPECT_TRUE(no_access(*d.chip));
  ASSERT_EQ(tse_port_push_desc(d.dev(), 4, desc.data(), 10), 0);
  // Port 10 of the second array: 0x10030400 + 160.
  std::vector<RegWrite> golden = {{0x100304A0, 0x03020102}};
  // Word 0 is listed separately because its low byte is the type. The others are little-endian
  // counting bytes, for example 0x07060504 for k = 1.
  for (uint32_t k = 1; k < 16; ++k) {
    golden.push_back({0x100304A0, (4 * k) | (4 * k + 1) << 8 | (4 * k + 2) << 16 | (4 * k + 3) << 24});
  }
  EXPECT_TRUE(writes_are(*d.chip, golden));

  d.chip->clear_log();
  desc[0] = 1;  // no such type
  EXPECT_EQ(tse_port_push_desc(d.dev(), 4, desc.data(), 10), -3);
  desc[0] = 2;
  // Ports run 0..63, for the descriptor push as well as for the single-word write.
  EXPECT_EQ(tse_port_push_desc(d.dev(), 4, desc.data(), 64), -3);
  EXPECT_EQ(tse_port_write(d.dev(), 64, 1), -3);
  EXPECT_TRUE(no_access(*d.chip));
  // The last port: 0x10030400 + 16 * 63 = 0x100307F0.
  ASSERT_EQ(tse_port_write(d.dev(), 63, 0xABCD), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100307F0, 0xABCD}}));
}

}  // namespace
