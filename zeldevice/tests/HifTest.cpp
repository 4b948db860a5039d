// Host-interface queue registers over the emulated chip: limits, the even
// and fixed division of queue memory, enable masks, external-queue free
// space, space tests, the ready wait and the FIFO transfers. Expected
// addresses and values are worked out by hand from the register map.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Hif.hpp"

namespace {

using namespace tvx::wox::emulator;

// Each constant is the register of queue 0, and queue n sits 4n bytes above it. Queue 40 is
// therefore at +160 and queue 63 at +252, the offsets used in the tests below.
constexpr uint64_t REQ_BASE = 0x10000804;
constexpr uint64_t RSP_BASE = 0x10000904;
constexpr uint64_t REQ_SIZE = 0x10000A04;
constexpr uint64_t RSP_SIZE = 0x10000B04;

// A refused argument has to be caught before the bus is used. The test asks for both the result -3
// and an empty access log, since an error returned after a register was touched would still have
// changed the chip.
TEST(Hif, RefusedIndicesAndValuesTouchNothing) {
  EmulatedDevice d;
  uint32_t w = 0;
  uint64_t wide = 0;
  uint32_t buf[4] = {};
  // Most rows sit just past a limit: queue memory is 2048 units and qids end at 63. In the FIFO
  // rows, chunk and total must be whole 4-byte words and the chunk not zero, so chunk 6 fails even
  // though it divides the total of 12, and total 10 fails under a good chunk of 8.
  const std::vector<std::pair<const char*, std::function<int32_t(zelio_handle)>>> calls = {
      {"size 2049", [](zelio_handle h) { return hif_set_req_queue_size(h, 0, 2049); }},
      {"rsp size 2049", [](zelio_handle h) { return hif_set_rsp_queue_size(h, 0, 2049); }},
      {"base 2048", [](zelio_handle h) { return hif_set_req_queue_base(h, 0, 2048); }},
      {"watermark 8192", [](zelio_handle h) { return hif_set_req_queue_watermark(h, 0, 8192); }},
      {"full mark qid 64", [](zelio_handle h) { return hif_set_rsp_queue_full_mark(h, 64, 1); }},
      {"occupancy qid 64", [&](zelio_handle h) { return hif_get_req_queue_occupancy(h, 64, &w); }},
      {"status a qid 64", [&](zelio_handle h) { return hif_get_rsp_status_a(h, 64, &w); }},
      {"enable qid 64", [](zelio_handle h) { return hif_enable_req_queue(h, 64); }},
      {"enable bit qid 64", [&](zelio_handle h) { return hif_get_rsp_queue_enable(h, &w, 64); }},
      {"push chunk 0", [&](zelio_handle h) { return hif_push_req_data(h, 6, 0, 16, buf); }},
      {"pop qid 64", [&](zelio_handle h) { return hif_pop_rsp_data(h, 64, 4, 16, buf); }},
      {"push total", [&](zelio_handle h) { return hif_push_req_data(h, 6, 4, 0x1FFFFF, buf); }},
      {"push chunk 6", [&](zelio_handle h) { return hif_push_req_data(h, 6, 6, 12, buf); }},
      {"push total 10", [&](zelio_handle h) { return hif_push_req_data(h, 6, 8, 10, buf); }},
      {"pop chunk 2", [&](zelio_handle h) { return hif_pop_rsp_data(h, 6, 2, 16, buf); }},
      {"pop total 15", [&](zelio_handle h) { return hif_pop_rsp_data(h, 6, 4, 15, buf); }},
      {"chip-side pop chunk 5", [&](zelio_handle h) { return hif_pop_req_data(h, 6, 5, 10, buf); }},
      {"chip-side push total 3", [&](zelio_handle h) { return hif_push_rsp_data(h, 6, 4, 3, buf); }},
      {"ext addr qid 64", [](zelio_handle h) { return hif_set_req_ext_queue_addr(h, 64, 1); }},
      {"ext head qid 64", [&](zelio_handle h) { return hif_get_rsp_ext_queue_head(h, 64, &wide); }},
      {"ext size", [](zelio_handle h) { return hif_set_ext_queue_size(h, 1, 0x1FFFFF); }},
      {"ext threshold", [](zelio_handle h) { return hif_set_rsp_ext_threshold(h, 8192); }},
      {"ext free qid 64", [&](zelio_handle h) { return hif_get_req_ext_queue_free(h, 64, &w); }},
      {"mode 11", [](zelio_handle h) { return hif_set_mode_select(h, 11); }},
      {"region 32", [](zelio_handle h) { return hif_set_region(h, 32, 0, 0); }},
      {"region bit 32", [](zelio_handle h) { return hif_set_region_valid(h, 32, 1); }},
      {"ctl a 2", [](zelio_handle h) { return hif_set_ctl_a_bit0(h, 2); }},
      {"ready count -2", [&](zelio_handle h) { return hif_wait_ready(h, &w, -2); }},
  };
  for (const auto& [name, call] : calls) {
    // Clearing the log per row ties an access to the call that made it.
    d.chip->clear_log();
    EXPECT_EQ(call(d.dev()), -3) << name;
    EXPECT_TRUE(no_access(*d.chip)) << name;
  }
  // The largest valid size is checked next to the refused 2049, so the limit can't drift by one in
  // either direction unnoticed.
  EXPECT_EQ(hif_set_req_queue_size(d.dev(), 0, 2048), 0) << "2048 units is the whole memory, and valid";
  EXPECT_EQ(d.chip->peek(REQ_SIZE), 2048u);
}

// The 2048 units are divided by the number of enabled queues in both directions together. Request
// queues are placed from 0 in rising qid order and response queues follow. With three queues the
// bases are 0, 682 and 1364, and the last queue ends at 2046.
TEST(Hif, EvenDivisionPacksRequestQueuesFirst) {
  const struct {
    const char* name;
    uint64_t req_mask;
    uint64_t rsp_mask;
    std::vector<std::pair<uint64_t, uint32_t>> expected;  // register, value
  } cases[] = {
      {"one pair", 0x1, 0x1, {{REQ_BASE, 0}, {REQ_SIZE, 1024}, {RSP_BASE, 1024}, {RSP_SIZE, 1024}}},
      // 2048 / 3 = 682 units each, 2 units left over.
      {"three queues",
       0x3,
       0x1,
       {{REQ_BASE, 0}, {REQ_SIZE, 682}, {REQ_BASE + 4, 682}, {REQ_SIZE + 4, 682}, {RSP_BASE, 1364}, {RSP_SIZE, 682},
        {RSP_SIZE + 4, 0}}},
      {"qid 40 and 63", uint64_t{1} << 40, uint64_t{1} << 63,
       {{REQ_BASE + 160, 0}, {REQ_SIZE + 160, 1024}, {RSP_BASE + 252, 1024}, {RSP_SIZE + 252, 1024}}},
      {"nothing enabled", 0, 0, {{REQ_SIZE + 4, 0}, {RSP_SIZE + 24, 0}}},
  };
  for (const auto& c : cases) {
    // A new chip per case keeps the sizes of one division from being taken for the result of the
    // next.
    EmulatedDevice d;
    // The response mask comes before the request mask in this call. Swapping them compiles without
    // complaint, because both are 64-bit masks.
    EXPECT_EQ(hif_alloc_queues_even(d.dev(), c.rsp_mask, c.req_mask), 0);
    for (const auto& [reg, value] : c.expected) EXPECT_EQ(d.chip->peek(reg), value) << c.name << std::hex << " " << reg;
    // Queue 6 starts with a size of 64 units, as the untouched queue in
    // FixedPackingAndOneDirection shows, and no case enables it. Reading 0 therefore proves that
    // the division writes a zero size to queues outside the masks.
    EXPECT_EQ(d.chip->peek(REQ_SIZE + 24), 0u) << c.name << ": queue 6 as firmware left it is zeroed";
  }
}

// The arguments are the full mark 7, the watermark 4, the response mask 0x1 and the request mask
// 0x3. Both request queues get the watermark and the one response queue gets the full mark.
TEST(Hif, DivisionWithMarksSetsWatermarkAndFullMark) {
  EmulatedDevice d;
  EXPECT_EQ(hif_alloc_queues_marks(d.dev(), 7, 4, 0x1, 0x3), 0);
  EXPECT_EQ(d.chip->peek(0x10000C04), 4u);
  EXPECT_EQ(d.chip->peek(0x10000C08), 4u);
  EXPECT_EQ(d.chip->peek(0x10000D04), 7u);
  // Three queues get 682 units each. This register and the next hold one unit less than that size,
  // times 4: (682 - 1) * 4 = 2724.
  EXPECT_EQ(d.chip->peek(0x10000E04), 681u * 4);
  EXPECT_EQ(d.chip->peek(0x10000F04), 681u * 4);
}

TEST(Hif, FixedPackingAndOneDirection) {
  EmulatedDevice d;
  // The masks are passed as 32-bit words, high before low and response before request. Each
  // enabled queue takes 100 units, so request queues 0 and 32 start at 0 and 100, and response
  // queue 2 follows at 200.
  EXPECT_EQ(hif_alloc_queues_fixed_words(d.dev(), 100, 0, 0x4, 0x1, 0x1), 0);  // req 0 and 32, rsp 2
  EXPECT_EQ(d.chip->peek(REQ_BASE), 0u);
  EXPECT_EQ(d.chip->peek(REQ_BASE + 128), 100u) << "qid 32 from the high word";
  EXPECT_EQ(d.chip->peek(RSP_BASE + 8), 200u);
  EXPECT_EQ(d.chip->peek(RSP_SIZE + 8), 100u);

  EmulatedDevice e;
  // The two one-direction calls treat the remaining queues differently. This one writes queue 2
  // and leaves queue 6 at its 64 units, while the response call below sets the size of queues
  // outside its mask to 0.
  EXPECT_EQ(hif_alloc_req_queues(e.dev(), 32, 0x4), 0);
  EXPECT_EQ(e.chip->peek(REQ_BASE + 8), 0u);
  EXPECT_EQ(e.chip->peek(REQ_SIZE + 8), 32u);
  EXPECT_EQ(e.chip->peek(REQ_SIZE + 24), 64u) << "other queues untouched";
  // Packing starts at the given unit 500 instead of 0, so a caller can place the response queues
  // behind memory that is already in use.
  EXPECT_EQ(hif_alloc_rsp_queues_from(e.dev(), 16, 0, 0x2, 500), 0);
  EXPECT_EQ(e.chip->peek(RSP_BASE + 4), 500u);
  EXPECT_EQ(e.chip->peek(RSP_SIZE + 24), 0u) << "others of the direction get size 0";
}

TEST(Hif, MarkSettersSkipRefusedValues) {
  EmulatedDevice d;
  // The high and the low mask word both have bit 0 set, which selects queues 0 and 32. Queue 32's
  // register is 32 * 4 = 128 bytes above queue 0's.
  EXPECT_EQ(hif_set_req_watermarks_words(d.dev(), 9, 0x1, 0x1), 0);
  EXPECT_EQ(d.chip->peek(0x10000C04), 9u);
  EXPECT_EQ(d.chip->peek(0x10000C04 + 128), 9u);
  d.chip->clear_log();
  // 8192 is one past the largest mark. The mask setter skips the refused value and still returns
  // 0, unlike hif_set_req_queue_watermark, which answers 8192 with -3. A caller can't learn from
  // this result that nothing was set.
  EXPECT_EQ(hif_set_rsp_full_marks(d.dev(), 8192, ~uint64_t{0}), 0);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(Hif, EnablingQid33SetsOnlyBit1OfTheHighWord) {
  EmulatedDevice d;
  // Bit 31 is set beforehand so that the enable has something to preserve. Qid 33 is bit 33 - 32 =
  // 1 of the high word, and the single write must carry both bits: 0x80000000 | 0x2.
  d.chip->poke(0x10001228, 0x80000000);
  EXPECT_EQ(hif_enable_req_queue(d.dev(), 33), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10001228, 0x80000002}}));
  uint32_t high = 0, low = 0, bit = 0;
  EXPECT_EQ(hif_get_req_queue_enable_mask(d.dev(), &high, &low), 0);
  EXPECT_EQ(high, 0x80000002u);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(hif_get_req_queue_enable(d.dev(), &bit, 33), 0);
  EXPECT_EQ(bit, 1u);
  d.chip->clear_log();
  // The setter takes the high word first, as the getter above does, but the low word is written
  // first and goes to the lower address.
  EXPECT_EQ(hif_set_rsp_queue_enable_mask(d.dev(), 0x1, 0x2), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1000122C, 0x2}, {0x10001230, 0x1}})) << "low word at the lower address";
}

// Each status is a pair of words, with qids 0 to 31 in the low one and 32 to 63 in the one 4 bytes
// above. The getter picks the word from the qid and returns a single bit.
TEST(Hif, StatusPairsGiveBitQidOfTheirWord) {
  using Getter = int32_t (*)(zelio_handle, uint32_t, uint32_t*);
  const struct {
    const char* name;
    Getter get;
    uint64_t low_word;
  } cases[] = {{"req a", hif_get_req_status_a, 0x10001204},
               {"req b", hif_get_req_status_b, 0x10001214},
               {"rsp a", hif_get_rsp_status_a, 0x1000120C},
               {"rsp b", hif_get_rsp_status_b, 0x1000121C}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    // The two words hold different patterns so that a getter reading the wrong word is caught. Qid
    // 33 would give 0 from the low word, and qid 32 would give 1 from it.
    d.chip->poke(c.low_word, 0x1);
    d.chip->poke(c.low_word + 4, 0x2);
    // The start value 7 is not a possible bit, so a getter that returns 0 without storing a result
    // fails the comparison.
    uint32_t bit = 7;
    EXPECT_EQ(c.get(d.dev(), 0, &bit), 0);
    EXPECT_EQ(bit, 1u) << c.name;
    EXPECT_EQ(c.get(d.dev(), 33, &bit), 0);
    EXPECT_EQ(bit, 1u) << c.name << ": qid 33 is bit 1 of the high word";
    EXPECT_EQ(c.get(d.dev(), 32, &bit), 0);
    EXPECT_EQ(bit, 0u) << c.name;
  }
}

// Used space is head - tail, plus the size when the head has wrapped behind the tail. For head 50
// and tail 100 that is 50 - 100 + 4096 = 4046 used and 50 free. Equal offsets mean an empty queue.
// The request side keeps a further 16 back, giving 34, and stops at 0 instead of going negative.
TEST(Hif, ExternalQueueFreeSpace) {
  const struct {
    uint32_t head, tail, size;
    uint32_t req_free;
    uint64_t rsp_free;
  } cases[] = {
      {0, 0, 4096, 4080, 4096},
      {100, 50, 4096, 4030, 4046},
      {50, 100, 4096, 34, 50},
      {0, 0, 8, 0, 8},  // a request queue below its reserve has nothing free
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    const uint32_t qid = 3;
    // Both directions get the same offsets and size, so the 16 held back on the request side is
    // the one cause of a difference between the two results.
    ASSERT_EQ(hif_set_req_ext_queue_head(d.dev(), qid, c.head), 0);
    ASSERT_EQ(hif_set_req_ext_queue_tail(d.dev(), qid, c.tail), 0);
    ASSERT_EQ(hif_set_ext_queue_size(d.dev(), qid, c.size), 0);
    ASSERT_EQ(hif_set_rsp_ext_queue_head(d.dev(), qid, c.head), 0);
    ASSERT_EQ(hif_set_rsp_ext_queue_tail(d.dev(), qid, c.tail), 0);
    ASSERT_EQ(hif_set_rsp_ext_queue_size(d.dev(), qid, c.size), 0);
    uint32_t req_free = 0;
    uint64_t rsp_free = 0;
    EXPECT_EQ(hif_get_req_ext_queue_free(d.dev(), qid, &req_free), 0);
    EXPECT_EQ(hif_get_rsp_ext_queue_free(d.dev(), qid, &rsp_free), 0);
    EXPECT_EQ(req_free, c.req_free) << c.head << "/" << c.tail;
    EXPECT_EQ(rsp_free, c.rsp_free) << c.head << "/" << c.tail;
  }
}

TEST(Hif, ExternalQueueRegisters) {
  EmulatedDevice d;
  // A 64-bit address is split over two registers with the low word at the lower address. The value
  // needs more than 32 bits, so a lost high word shows up both in the writes and when it is read
  // back.
  EXPECT_EQ(hif_set_rsp_ext_queue_addr(d.dev(), 2, 0x123456789ull), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10003644, 0x23456789}, {0x10003648, 0x1}}));
  uint64_t addr = 0;
  EXPECT_EQ(hif_get_rsp_ext_queue_addr(d.dev(), 2, &addr), 0);
  EXPECT_EQ(addr, 0x123456789ull);
  d.chip->clear_log();
  // The tail setter cuts its value to 20 bits and reports success, so 0x123456 becomes 0x23456.
  EXPECT_EQ(hif_set_req_ext_queue_tail(d.dev(), 1, 0x123456), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10001A54, 0x23456}})) << "20-bit offset, 32 bytes per queue";
  d.chip->clear_log();
  // This setter keeps the low 21 bits and returns 0. The request-side hif_set_ext_queue_size
  // refuses 0x1FFFFF with -3, so the two can't be swapped without changing what callers see.
  EXPECT_EQ(hif_set_rsp_ext_queue_size(d.dev(), 1, 0xFFFFFFFF), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10003838, 0x1FFFFF}}));
}

// Sizes count units of 4 words while occupancy and n count words. A size of 16 holds 64 words: 32
// held plus 32 more just fits, 33 plus 32 does not. The content test is occupancy >= n and does
// not depend on the size.
TEST(Hif, RoomAndContentTests) {
  const struct {
    uint32_t size, occupancy, n;
    int32_t room, has;
  } cases[] = {
      {16, 32, 32, 1, 1},
      {16, 33, 32, 0, 1},
      {16, 0, 64, 1, 0},
      {16, 0, 65, 0, 0},  // more than the queue holds: never room, no wrap
      {0, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    ASSERT_EQ(hif_set_req_queue_size(d.dev(), 2, c.size), 0);
    for (uint32_t i = 0; i < c.occupancy; ++i) d.chip->write32(0x10000020, i);  // queue 2's request port
    // Both tests return a yes or no, 1 or 0, and not a status code.
    EXPECT_EQ(hif_req_queue_room(d.dev(), 2, c.n), c.room) << c.size << " " << c.occupancy << " " << c.n;
    EXPECT_EQ(hif_req_queue_has(d.dev(), 2, c.n), c.has) << c.size << " " << c.occupancy << " " << c.n;
  }
  EmulatedDevice d;
  d.chip->clear_log();
  // With a qid past 63 neither function touches the chip or reports an error. Asking whether 0
  // words are present is then true, so callers have to check the qid themselves.
  EXPECT_EQ(hif_req_queue_has(d.dev(), 64, 0), 1) << "a bad qid tests values of 0";
  EXPECT_EQ(hif_rsp_queue_room(d.dev(), 64, 1), 0);
  EXPECT_TRUE(no_access(*d.chip));
}

// A count of n allows n + 1 reads, and the last of them does not lead to success. With count 2, a
// ready flag on the second read returns 0, but on the third it returns -2 with the flag already
// stored as 1.
TEST(Hif, WaitReadyReadsCountPlusOneTimes) {
  const struct {
    int32_t count;
    std::vector<uint32_t> reads;
    int32_t result;
    uint32_t flag;
    size_t bus_reads;
  } cases[] = {
      {0, {1}, -2, 1, 1},  // seen ready, still -2: callers read the flag
      {0, {0}, -2, 0, 1},
      {2, {0, 0, 0}, -2, 0, 3},
      {2, {0, 0, 1}, -2, 1, 3},
      {2, {0, 1}, 0, 1, 2},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->hif().set_not_ready(true);
    d.chip->poke(0x10000800, 0);
    d.chip->script_reads(0x10000800, c.reads);
    d.chip->hif().set_not_ready(false);
    // The start value 7 shows that the flag is stored on the -2 paths too, which callers depend
    // on.
    uint32_t flag = 7;
    EXPECT_EQ(hif_wait_ready(d.dev(), &flag, c.count), c.result) << c.count;
    EXPECT_EQ(flag, c.flag) << c.count;
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10000800), c.bus_reads) << c.count;
  }
}

// A count of -1 sets no limit on the reads, so the clock's 50 ms ceiling is what ends the wait on
// a chip that stays not ready. Without it this call would not return.
TEST(Hif, WaitReadyWithoutLimitEndsAtTheCeiling) {
  // The clock is declared before the device and is therefore destroyed after it.
  ScopedVirtualClock scoped(std::chrono::milliseconds(50));
  EmulatedDevice d;
  d.chip->hif().set_not_ready(true);
  uint32_t flag = 1;
  EXPECT_EQ(hif_wait_ready(d.dev(), &flag, -1), -2);
  EXPECT_EQ(flag, 0u);
  d.chip->hif().set_not_ready(false);
  EXPECT_EQ(hif_wait_ready(d.dev(), &flag, -1), 0);
  EXPECT_EQ(flag, 1u);
}

TEST(Hif, FifoTransferMovesOnlyTotalBytes) {
  EmulatedDevice d;
  // 5 words in chunks of 8 bytes: 2 + 2 + 1 words; the buffer holds exactly 5.
  const std::vector<uint32_t> source = {1, 2, 3, 4, 5};
  // The last chunk is shortened to the 4 bytes that remain. Sending a full 8 would read past the
  // end of the source vector and queue a sixth word.
  EXPECT_EQ(hif_push_req_data(d.dev(), 6, 8, 20, source.data()), 0);
  EXPECT_EQ(d.chip->hif().request_words(6), source);
  d.chip->hif().post_response_words(6, {9, 8, 7, 6, 5, 4});
  std::vector<uint32_t> out(3, 0);
  EXPECT_EQ(hif_pop_rsp_data(d.dev(), 6, 8, 12, out.data()), 0);
  EXPECT_EQ(out, (std::vector<uint32_t>{9, 8, 7}));
  // Reading the port takes a word off the queue, so reading too far would lose data. Asking for 12
  // bytes takes three of the six words and leaves the other three for the next call.
  EXPECT_EQ(d.chip->hif().response_words(6).size(), 3u);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10000460), 3u) << "one read per word, all at the port";
}

TEST(Hif, ModeRegionAndWindows) {
  EmulatedDevice d;
  d.chip->poke(0x10003A48, 0x00F);
  // Mode 10 is the highest accepted, since 11 is refused. The new value is 10 << 4 = 0xA0, plus
  // bit 11 = 0x800, plus the old low bits 0xF, which together make 0x8AF.
  EXPECT_EQ(hif_set_mode_select(d.dev(), 10), 0);
  EXPECT_EQ(d.chip->peek(0x10003A48), 0x8AFu) << "selector in bits 4..7, bit 11 set, the rest kept";
  // Each 64-bit value fills two registers, low word first. The four halves are all different, so a
  // swapped pair or a swapped argument changes at least one of the values read below.
  EXPECT_EQ(hif_set_region(d.dev(), 1, 0x100000002ull, 0x300000004ull), 0);
  EXPECT_EQ(d.chip->peek(0x10003A6C), 2u);
  EXPECT_EQ(d.chip->peek(0x10003A70), 1u);
  EXPECT_EQ(d.chip->peek(0x10003A74), 4u);
  EXPECT_EQ(d.chip->peek(0x10003A78), 3u);
  EXPECT_EQ(hif_set_region_bit2(d.dev(), 1, 3), 0);
  EXPECT_EQ(d.chip->peek(0x10003A7C), 0xCu) << "bit 2 and the valid bit";
  // Clearing the valid bit removes 0x8 from 0xC and must leave bit 2 as it was.
  EXPECT_EQ(hif_set_region_valid(d.dev(), 1, 0), 0);
  EXPECT_EQ(d.chip->peek(0x10003A7C), 0x4u);
  d.chip->clear_log();
  // The six arguments are three 64-bit values passed high word first, but the writes go low word
  // first: the pair (1, 2) puts 2 at the lower address and 1 above it.
  EXPECT_EQ(hif_set_window5(d.dev(), 1, 2, 3, 4, 5, 6), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10003DA0, 2}, {0x10003DA4, 1}, {0x10003DC0, 4}, {0x10003DC4, 3},
                                   {0x10003E20, 6}, {0x10003E24, 5}}));
}

// Each wide value comes from two reads of one address, the first giving the low half and the
// second the high half. A stray extra read, or a changed order, would put the wrong half in place.
TEST(Hif, CaptureStatusReadsTheWideValuesTwice) {
  EmulatedDevice d;
  // The scripted reads return different values in turn, so 0x11 followed by 0x22 must combine to
  // 0x2200000011.
  d.chip->script_reads(0x10003D38, {0x11, 0x22});
  d.chip->script_reads(0x10003D3C, {0x33, 0x44});
  d.chip->poke(0x10003D30, 5);
  uint32_t s[5] = {};
  uint64_t v0 = 0, v1 = 0;
  EXPECT_EQ(hif_get_capture_status(d.dev(), &s[0], &s[1], &s[2], &s[3], &s[4], &v0, &v1), 0);
  EXPECT_EQ(s[3], 5u);
  EXPECT_EQ(v0, 0x2200000011ull);
  EXPECT_EQ(v1, 0x4400000033ull);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10003D38), 2u);
}

}  // namespace
