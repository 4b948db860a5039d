// The emulated chip's host-interface queues and interrupt groups at the bus:
// both port forms, occupancy, sinks, posted responses, write-one-to-clear
// status, the interrupt hook and the semaphore grants.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hif/HifRecords.hpp"
#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;
namespace zd = tvx::wox::zeldevice;

// Queue ports lie 16 bytes apart and the occupancy registers 4 bytes apart, so queue 6 has its
// request port at 0x10000000 + 16 * 6 and its request occupancy at 0x10001004 + 4 * 6 =
// 0x1000101C. The response side repeats this from 0x10000400 and 0x10001104.
constexpr uint64_t REQ_PORT_6 = 0x10000060;
constexpr uint64_t RSP_PORT_6 = 0x10000460;
constexpr uint64_t REQ_OCC_6 = 0x1000101C;
constexpr uint64_t RSP_OCC_6 = 0x1000111C;
// Group 12. Status words start at 0x1000734C and enable words at 0x100073C0, 4 bytes per group, so
// the status is at 0x1000734C + 4 * 12 = 0x1000737C.
constexpr uint64_t HOST_STATUS = 0x1000737C;
constexpr uint64_t HOST_ENABLE = 0x100073F0;

TEST(HifQueueModel, FirmwareLeavesQueues1And6SizedAndTheBlockReady) {
  Zel2Chip chip;
  // Two size registers for queue 1, then two for queue 6. A size counts units of four words: 64
  // stands for 256 words.
  const uint64_t sizes[] = {0x10000A08, 0x10000B08, 0x10000A1C, 0x10000B1C};
  for (uint64_t addr : sizes) EXPECT_EQ(chip.read32(addr), 64u) << std::hex << addr;
  EXPECT_EQ(chip.read32(0x10000A0C), 0u) << "queue 2 is not set up";
  EXPECT_EQ(chip.read32(0x10000800) & 1, 1u);
  chip.hif().set_not_ready(true);
  EXPECT_EQ(chip.read32(0x10000800) & 1, 0u);
}

TEST(HifQueueModel, RequestPortAppendsRegisterWordsAndBufferBlocksAlike) {
  Zel2Chip chip;
  chip.write32(REQ_PORT_6, 0xA);
  chip.write32(REQ_PORT_6, 0xB);
  const uint32_t block[4] = {1, 2, 3, 4};
  // A block write does not walk through addresses: its 16 bytes become four more words of the same
  // FIFO, behind the two register writes.
  chip.write_buffer(REQ_PORT_6, reinterpret_cast<const uint8_t*>(block), sizeof block);
  EXPECT_EQ(chip.hif().request_words(6), (std::vector<uint32_t>{0xA, 0xB, 1, 2, 3, 4}));
  EXPECT_EQ(chip.read32(REQ_OCC_6), 6u);
  // The neighbours stay empty, so the port address picks exactly one queue.
  EXPECT_TRUE(chip.hif().request_words(5).empty());
  EXPECT_TRUE(chip.hif().request_words(7).empty());
}

TEST(HifQueueModel, SinkTakesEachWholeRecordAndDrainsTheFifo) {
  Zel2Chip chip;
  // A request record is 32 words. Without a sink the words stay in the FIFO, so these 40 are one
  // whole record and 8 words of a second.
  for (uint32_t i = 0; i < 40; ++i) chip.write32(0x10000010, i);  // queue 1
  std::vector<zd::hif_req_t> got;
  // Installing the sink hands over the whole record already waiting before set_sink returns. The
  // lambda holds got by reference, so got must stay alive while words still go into queue 1.
  chip.hif().set_sink(1, [&](uint32_t qid, const zd::hif_req_t& req) {
    EXPECT_EQ(qid, 1u);
    got.push_back(req);
  });
  ASSERT_EQ(got.size(), 1u) << "the 32 words already waiting";
  EXPECT_EQ(got[0].cmd_id, 0u);
  EXPECT_EQ(got[0].type, 1u) << "word 1 low half";
  EXPECT_EQ(chip.read32(0x10001008), 8u) << "8 words of the next record wait";
  // The 8 waiting words and these 24 complete the second record. It begins with the first loop's
  // word 32, hence its cmd_id.
  for (uint32_t i = 0; i < 24; ++i) chip.write32(0x10000010, 100 + i);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].cmd_id, 32u);
  EXPECT_EQ(chip.read32(0x10001008), 0u);
  EXPECT_EQ(chip.hif().records_taken(1), 2u);
}

TEST(HifQueueModel, ResponsePortPopsOneWordPerReadInBothForms) {
  Zel2Chip chip;
  std::vector<uint32_t> words(16);
  for (uint32_t i = 0; i < 16; ++i) words[i] = 0x100 + i;
  chip.hif().post_response_words(6, words);
  EXPECT_EQ(chip.read32(RSP_OCC_6), 16u);
  EXPECT_EQ(chip.read32(RSP_PORT_6), 0x100u);
  EXPECT_EQ(chip.read32(RSP_PORT_6 + 4), 0x101u) << "any word of the window pops";
  uint32_t block[4] = {};
  // Pops four words in one call, 0x102 to 0x105, which leaves 16 - 2 - 4 = 10.
  chip.read_buffer(RSP_PORT_6, reinterpret_cast<uint8_t*>(block), sizeof block);
  EXPECT_EQ(block[0], 0x102u);
  EXPECT_EQ(block[3], 0x105u);
  EXPECT_EQ(chip.read32(RSP_OCC_6), 10u);
  // The knob masks the queue: occupancy and port both read 0, and a read under it pops nothing, so
  // 0x106 is still next.
  chip.hif().set_response_empty(true);
  EXPECT_EQ(chip.read32(RSP_OCC_6), 0u);
  EXPECT_EQ(chip.read32(RSP_PORT_6), 0u);
  chip.hif().set_response_empty(false);
  EXPECT_EQ(chip.read32(RSP_PORT_6), 0x106u) << "the knob took nothing";
}

TEST(HifQueueModel, FullKnobReportsFourTimesTheSize) {
  Zel2Chip chip;
  // Reports 4 * 64 = 256 words although the FIFO holds none.
  chip.hif().set_request_full(true);
  EXPECT_EQ(chip.read32(REQ_OCC_6), 256u);
  chip.hif().set_request_full(false);
  EXPECT_EQ(chip.read32(REQ_OCC_6), 0u);
}

TEST(HifQueueModel, Queue6ResponseInterruptsOnlyWhenGroup12Bit29IsEnabled) {
  Zel2Chip chip;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  chip.interrupts().on_interrupt([&](uint32_t group, uint32_t bit) { seen.emplace_back(group, bit); });
  zd::hif_rsp_t rsp;
  rsp.cmd_id = 0xABCD0001;
  chip.hif().post_response(6, rsp);
  EXPECT_TRUE(seen.empty()) << "source disabled";
  EXPECT_EQ(chip.read32(HOST_STATUS), 1u << 29) << "pending all the same";

  // Enabled while pending, it is delivered then; cleared, it waits for the next.
  chip.write32(HOST_ENABLE, 1u << 29);
  ASSERT_EQ(seen.size(), 1u);
  // With the pending bit cleared, the next response on queue 6 makes it pending afresh and is
  // delivered.
  chip.write32(HOST_STATUS, 1u << 29);
  chip.hif().post_response(1, rsp);
  EXPECT_EQ(seen.size(), 1u) << "queue 1 raises nothing";
  chip.hif().post_response(6, rsp);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::pair<uint32_t, uint32_t>{12, 29}));
  EXPECT_EQ(chip.interrupts().delivered(), 2u);
  EXPECT_EQ(chip.read32(RSP_PORT_6), 0xABCD0001u);
}

TEST(HifQueueModel, StatusIsWriteOneToClearAndEnableIsStorage) {
  Zel2Chip chip;
  chip.interrupts().raise(3, 0);
  chip.interrupts().raise(3, 5);
  EXPECT_EQ(chip.read32(0x10007358), 0x21u);
  // Clears bit 0 of 0x21 and leaves bit 5; plain storage would have kept bit 0 and dropped bit 5.
  chip.write32(0x10007358, 0x1);
  EXPECT_EQ(chip.read32(0x10007358), 0x20u);
  chip.write32(0x10007358, 0xFFFFFFFF);
  EXPECT_EQ(chip.read32(0x10007358), 0u);
  chip.write32(0x100073CC, 0x81);
  EXPECT_EQ(chip.read32(0x100073CC), 0x81u);
  EXPECT_TRUE(chip.interrupts().enabled(3, 7));
}

TEST(HifQueueModel, SemaphoreGrantShowsInGroup24PlusBank) {
  Zel2Chip chip;
  // Request and release registers both take 128 bytes per bank and 4 per semaphore. The grant
  // shows in group 24 + 2 = 26, whose status word is 0x1000734C + 4 * 26 = 0x100073B4.
  chip.write32(0x10007AC8 + 128 * 2 + 4 * 5, 1);  // bank 2, semaphore 5
  EXPECT_EQ(chip.read32(0x100073B4), 1u << 5);
  EXPECT_TRUE(chip.interrupts().sem_held(2, 5));
  // Clearing the status lets a later grant be told from this one; it does not give the semaphore
  // back.
  chip.write32(0x100073B4, 1u << 5);
  chip.write32(0x10007AC8 + 128 * 2 + 4 * 5, 1);  // asked again while held
  EXPECT_EQ(chip.read32(0x100073B4), 0u);
  chip.write32(0x10007CC8 + 128 * 2 + 4 * 5, 1);  // released: the waiting request gets it
  EXPECT_EQ(chip.read32(0x100073B4), 1u << 5);
  // No request waits any more, so this release leaves the semaphore free.
  chip.write32(0x10007CC8 + 128 * 2 + 4 * 5, 1);
  EXPECT_FALSE(chip.interrupts().sem_held(2, 5));
}

}  // namespace
