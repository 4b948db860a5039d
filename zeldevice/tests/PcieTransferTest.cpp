// Buffer transfers of the PCIe backend over the emulated chip: which part
// goes through DMA and which through the memory window, checked on the
// chip's access log and its memory, plus the failure paths.
#include "PcieTestSupport.hpp"

#include <random>
#include <thread>

#include "VirtualClock.hpp"

namespace {

using namespace pcie_test;
using tvx::wox::api_context::Context;
using tvx::wox::api_context::CONTEXT_FLAG_BAR_ONLY;

// Passed as the last argument of buf_read and buf_write to keep a transfer off the DMA channels.
// Tests that pass {} instead leave the choice between DMA and the window to the backend.
const auto bar_only = std::make_shared<Context>(CONTEXT_FLAG_BAR_ONLY);

// The generator is seeded explicitly, so the same n and seed give the same bytes on every run.
// Each byte is the low eight bits of one generator output, and n = 0 gives an empty vector.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The DMA transfers started on a channel: (first address, second address, length).
struct Started {
  uint64_t first, second;
  uint32_t length;
  // Member-wise equality lets EXPECT_EQ compare whole vectors of transfers, including their number
  // and order.
  bool operator==(const Started&) const = default;
};

// Replays the channel's register writes in log order.
std::vector<Started> dma_runs(const EmulatedChip& chip, uint32_t channel) {
  std::vector<Started> out;
  // Shadow copy of the channel's eight words at offsets 0x00 to 0x1C. It is kept across starts, so
  // a register that is not rewritten still counts with its earlier value in the next transfer.
  uint32_t regs[8] = {};
  for (const auto& a : chip.log()) {
    if (a.kind != AccessKind::reg_write || a.addr < channel_reg(channel, 0) || a.addr > channel_reg(channel, 0x1C)) {
      continue;
    }
    // The byte offset becomes a word index: offset 0x18, the length, lands in regs[6].
    regs[(a.addr - channel_reg(channel, 0)) / 4] = a.value;
    // Only a write of 0x21 to offset 0x1C counts as a start. The snapshot is taken at that moment,
    // so addresses or a length written after it would belong to the next entry.
    if (a.addr == channel_reg(channel, 0x1C) && a.value == 0x21) {
      // Each address is joined from a low and a high word: regs[2] = 0x23400000 and regs[3] = 0x1
      // give 0x123400000. The cast to 64 bits has to come before the shift, since shifting a
      // 32-bit value by 32 is undefined.
      out.push_back({regs[2] | uint64_t{regs[3]} << 32, regs[4] | uint64_t{regs[5]} << 32, regs[6]});
    }
  }
  return out;
}

// (address, size) of the buffer moves through BAR 4.
std::vector<std::pair<uint64_t, uint64_t>> bar_moves(const EmulatedChip& chip, AccessKind kind) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& a : accesses(chip, kind)) out.emplace_back(a.addr, a.size);
  return out;
}

class PcieTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a device
    // that did not initialise.
    ASSERT_EQ(d.io->init(), 0);
    // Drops the accesses made by init, so the tests see only those of their own transfers.
    d.chip->clear_log();
  }
  EmulatedPcieDevice d;
};

// 128 aligned bytes still take the window, although they would fill one whole 128-byte block.
// RandomDataRoundTrips covers 129 bytes as well.
TEST_F(PcieTransfer, ReadOf128BytesGoesThroughTheBar) {
  const auto data = pattern(128, 1);
  d.chip->poke_memory(0x80000000, data.data(), data.size());
  std::vector<uint8_t> back(128);
  ASSERT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), {}), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(d.pcie.dma_starts(0), 0u);
  EXPECT_EQ(bar_moves(*d.chip, AccessKind::buf_read), (std::vector<std::pair<uint64_t, uint64_t>>{{0x80000000, 128}}));
}

// The split follows 128-byte boundaries. From 0x80000010 the next boundary is 0x80000080, which
// gives a head of 0x70; the end is 0x80001010, so 0xF80 bytes (31 blocks) go by DMA and 0x10 are
// left at 0x80001000. The three parts add up to 0x1000.
TEST_F(PcieTransfer, UnalignedReadIsHeadBodyAndTail) {
  const auto data = pattern(0x1000, 2);
  d.chip->poke_memory(0x80000010, data.data(), data.size());
  std::vector<uint8_t> back(0x1000);
  ASSERT_EQ(d.io->buf_read(0x80000010, back.data(), back.size(), {}), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(bar_moves(*d.chip, AccessKind::buf_read),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0x80000010, 0x70}, {0x80001000, 0x10}}));
  // Channel 0, chip side to the read half of the DMA buffer.
  EXPECT_EQ(dma_runs(*d.chip, 0), (std::vector<Started>{{0x80000080, 0x123400000, 0xF80}}));
  // The first two channel registers hold 4 and 0 for a read; LargeWriteIsTwoChunksAndOneBarByte
  // expects them the other way round for a write.
  EXPECT_EQ(d.chip->peek(channel_reg(0, 0x00)), 4u);
  EXPECT_EQ(d.chip->peek(channel_reg(0, 0x04)), 0u);
}

// 0x400001 bytes are two chunks of 0x200000 and one byte. Both chunks leave from the same bus
// address, so the second must not be copied in until the first has been transferred; the
// comparison of chip memory at the end would show an overwritten chunk.
TEST_F(PcieTransfer, LargeWriteIsTwoChunksAndOneBarByte) {
  const auto data = pattern(0x400001, 3);
  ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
  // Channel 1 from the write half (bus address + chunk size).
  EXPECT_EQ(dma_runs(*d.chip, 1), (std::vector<Started>{{0x123600000, 0x80000000, 0x200000},
                                                         {0x123600000, 0x80200000, 0x200000}}));
  EXPECT_EQ(d.chip->peek(channel_reg(1, 0x00)), 0u);
  EXPECT_EQ(d.chip->peek(channel_reg(1, 0x04)), 4u);
  EXPECT_EQ(bar_moves(*d.chip, AccessKind::buf_write), (std::vector<std::pair<uint64_t, uint64_t>>{{0x80400000, 1}}));
  std::vector<uint8_t> stored(data.size());
  d.chip->peek_memory(0x80000000, stored.data(), stored.size());
  EXPECT_EQ(stored, data);
}

// The 32 bytes start 16 bytes below the end of a window, so 16 fall on each side. The window stays
// where the last move put it, which the check of window_base() at the end relies on.
TEST_F(PcieTransfer, WindowCrossingMovesTheWindowOnce) {
  const uint64_t w = d.io->memory_window_size();
  const uint64_t start = 0x80000000 + w - 16;
  const auto data = pattern(32, 4);
  ASSERT_EQ(d.io->buf_write(start, data.data(), data.size(), bar_only), 0);
  std::vector<uint64_t> bases;
  for (const auto& wr : register_writes(*d.chip)) {
    if (wr.addr == APP + 0x688) bases.push_back(wr.value);
  }
  // Once onto the window holding the start, once in the middle.
  EXPECT_EQ(bases, (std::vector<uint64_t>{0x80000000, 0x80000000 + w}));
  EXPECT_EQ(bar_moves(*d.chip, AccessKind::buf_write),
            (std::vector<std::pair<uint64_t, uint64_t>>{{start, 16}, {0x80000000 + w, 16}}));
  std::vector<uint8_t> stored(32);
  d.chip->peek_memory(start, stored.data(), stored.size());
  EXPECT_EQ(stored, data);
  EXPECT_EQ(d.io->window_base(), 0x80000000 + w);
}

// 0x10000 bytes would otherwise use DMA, as the 0x1000-byte transfers in this file do. The
// forbidden range, 0x400 to 0x4FF above APP, spans four channel blocks of 64 bytes.
TEST_F(PcieTransfer, BarOnlyNeverTouchesAChannel) {
  const auto data = pattern(0x10000, 5);
  ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), bar_only), 0);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), bar_only), 0);
  EXPECT_EQ(back, data);
  for (const auto& a : d.chip->log()) {
    EXPECT_FALSE(a.addr >= APP + 0x400 && a.addr < APP + 0x500) << std::hex << a.addr;
  }
}

TEST_F(PcieTransfer, RandomDataRoundTrips) {
  const struct {
    uint64_t offset;
    // Sizes sit around the split points: 5 + 123 ends exactly on a 128-byte boundary and 5 + 124
    // one byte past it, while 127 + 130 has one byte before the boundary and one after the full
    // block. Two cases exceed a single 0x200000 chunk, and size 0 must succeed without data.
    uint64_t size;
  } cases[] = {{0, 1},       {0, 128},      {0, 129},     {0, 256},     {5, 123},     {5, 124},
               {127, 130},   {1, 0x201000}, {0x80, 0x400080}, {0x3F, 0x12345}, {0, 0},  {64, 0x80000 + 3}};
  uint32_t seed = 10;
  for (const auto& c : cases) {
    const uint64_t addr = 0x90000000 + c.offset;
    // The cases overlap in memory, so each takes a new seed; otherwise bytes left by an earlier
    // case could pass for a correct write.
    const auto data = pattern(c.size, ++seed);
    ASSERT_EQ(d.io->buf_write(addr, data.data(), data.size(), {}), 0) << c.offset << "+" << c.size;
    std::vector<uint8_t> stored(c.size), back(c.size);
    // Chip memory is compared before reading back, so a write error and a matching read error
    // cannot cancel out.
    d.chip->peek_memory(addr, stored.data(), stored.size());
    EXPECT_EQ(stored, data) << c.offset << "+" << c.size;
    ASSERT_EQ(d.io->buf_read(addr, back.data(), back.size(), {}), 0);
    EXPECT_EQ(back, data) << c.offset << "+" << c.size;
  }
}

TEST_F(PcieTransfer, ReadsAndWritesFromTwoThreads) {
  // Disjoint areas: each thread checks its own data; the window and the DMA halves are shared.
  const auto work = [this](uint64_t base, uint32_t seed, bool* ok) {
    *ok = true;
    for (int i = 0; i < 20; ++i) {
      // The step of 0x3001 exceeds the largest block, 0x2345 + 19 * 17 = 0x2488, so blocks never
      // overlap. It also moves the start by one byte within a 128-byte block each round, which
      // varies the head and tail lengths.
      const uint64_t addr = base + static_cast<uint64_t>(i) * 0x3001;
      const auto data = pattern(0x2345 + i * 17, seed + i);
      std::vector<uint8_t> back(data.size());
      *ok = *ok && d.io->buf_write(addr, data.data(), data.size(), {}) == 0;
      *ok = *ok && d.io->buf_read(addr, back.data(), back.size(), {}) == 0;
      *ok = *ok && back == data;
    }
  };
  // Each thread writes only its own flag, and the flags are read after both joins, so they need no
  // lock.
  bool ok1 = false, ok2 = false;
  std::thread a(work, 0x80000000, 100, &ok1);
  std::thread b(work, 0xA0000000, 200, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST_F(PcieTransfer, DmaFailuresEndTheTransfer) {
  NoErrorLimit no_limit;
  ScopedVirtualClock clock(std::chrono::milliseconds(50));
  const auto data = pattern(0x1000, 6);
  std::vector<uint8_t> back(0x1000);
  const struct {
    const char* what;
    bool error;
    bool never_done;
    const char* line;
  } cases[] = {{"error status", true, false, "DMA completed with error"},
               {"never done", false, true, "pcie_wait_dma_done:Time Out count=-1"}};
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by the first case cannot satisfy the second.
    LogCapture log;
    d.pcie.set_dma_error(c.error);
    d.pcie.set_dma_never_done(c.never_done);
    // The return code names the direction, 900 for reads and 901 for writes, and does not tell an
    // error status from a timeout. Only the log line does.
    EXPECT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), {}), 900) << c.what;
    EXPECT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 901) << c.what;
    EXPECT_TRUE(has_line(log, c.line)) << c.what;
    EXPECT_TRUE(has_line(log, "Error in dma wait to done pci->axi")) << c.what;
    EXPECT_TRUE(has_line(log, "Error in pcie_wait_dma_ch_done_local")) << c.what;
  }
  // A slow engine is waited for.
  d.pcie.set_dma_error(false);
  // The last case left this switch on. The same device is used again, so this part also checks
  // that failed transfers do not block later ones.
  d.pcie.set_dma_never_done(false);
  d.pcie.set_dma_delay_reads(7);
  EXPECT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
  EXPECT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), {}), 0);
  EXPECT_EQ(back, data);
}

TEST_F(PcieTransfer, WordRegionTakesWholeAlignedWordsOnly) {
  NoErrorLimit no_limit;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t back[8] = {};
  const struct {
    uint64_t addr;
    uint64_t size;
  } bad[] = {{0x14000000, 6}, {0x14000002, 4}, {0x15FFFFF0, 3}};
  for (const auto& c : bad) {
    d.chip->clear_log();
    EXPECT_EQ(d.io->buf_write(c.addr, bytes, c.size, {}), 901) << std::hex << c.addr;
    EXPECT_EQ(d.io->buf_read(c.addr, back, c.size, bar_only), 900) << std::hex << c.addr;
    EXPECT_TRUE(no_access(*d.chip)) << std::hex << c.addr;
  }
  // Moved as two 32-bit accesses each way (the flash behind the region decides what they do).
  d.chip->clear_log();
  ASSERT_EQ(d.io->buf_write(0x14000100, bytes, 8, {}), 0);
  ASSERT_EQ(d.io->buf_read(0x14000100, back, 8, {}), 0);
  std::vector<Access> words;
  // Filtered by address, because other register accesses may be logged along with the data words.
  for (const auto& a : d.chip->log()) {
    if (a.addr >= 0x14000100 && a.addr < 0x14000108) words.push_back(a);
  }
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].kind, AccessKind::reg_write);
  // Bytes 1, 2, 3, 4 form a little-endian word, so the first byte ends up lowest. The contents of
  // back are not compared.
  EXPECT_EQ(words[0].value, 0x04030201u);
  EXPECT_EQ(words[1].addr, 0x14000104u);
  EXPECT_EQ(words[1].value, 0x08070605u);
  EXPECT_EQ(words[2].kind, AccessKind::reg_read);
  EXPECT_EQ(words[3].addr, 0x14000104u);
}

TEST(PcieTransferSetup, BarFailuresArePassedOn) {
  NoErrorLimit no_limit;
  // Before init nothing is mapped: every path's BAR step fails.
  EmulatedPcieDevice d;
  uint8_t buf[300] = {};
  EXPECT_EQ(d.io->buf_read(0x80000000, buf, 16, bar_only), 900);
  EXPECT_EQ(d.io->buf_write(0x80000000, buf, 16, bar_only), 901);
  EXPECT_EQ(d.io->buf_read(0x80000004, buf, 16, {}), 900);
  // From 0x80000004 the 300 bytes would split into a head of 124, a body of 128 and a tail of 48.
  // The two calls around this one have only a head and only a tail.
  EXPECT_EQ(d.io->buf_write(0x80000004, buf, 300, {}), 901);
  EXPECT_EQ(d.io->buf_read(0x80000000, buf, 100, {}), 900);
}

TEST(PcieTransferSetup, DmaCanBeSwitchedOff) {
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  d.io->set_dma_enabled(false);
  const auto data = pattern(0x1000, 7);
  ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
  EXPECT_EQ(d.pcie.dma_starts(1), 0u);
  d.io->set_dma_enabled(true);
  ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
  // The start counter is not reset in between, so a total of 1 also shows that the write with DMA
  // off added nothing. The switch works without another init.
  EXPECT_EQ(d.pcie.dma_starts(1), 1u);
}

TEST(PcieTransferSetup, WaitForDoneCounts) {
  NoErrorLimit no_limit;
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  LogCapture log;
  d.chip->clear_log();
  // A count of 0 gives up without reading the status register even once.
  EXPECT_EQ(d.io->pcie_wait_dma_done(2, 0), -1);
  EXPECT_TRUE(has_line(log, "pcie_wait_dma_done:Time Out count=0"));
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, channel_reg(2, 0x20)), 0u);
  d.chip->poke(channel_reg(2, 0x20), 1);
  EXPECT_EQ(d.io->pcie_wait_dma_done(2, 1), 0);
  d.chip->poke(channel_reg(2, 0x20), 0);
  EXPECT_EQ(d.io->pcie_wait_dma_done(2, 5), -1);
  // The total over all three calls: none for count 0, one for the wait that finds the done bit at
  // once, and five for the wait that runs out.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, channel_reg(2, 0x20)), 6u);
}

}  // namespace
