// The bus-level chip: sparse storage, hooks, scripted reads, the access log,
// peek and poke, and accesses from several threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "EmulatedChip.hpp"
#include "TraceAssert.hpp"

namespace {

using namespace tvx::wox::emulator;

TEST(EmulatedChip, UnwrittenRegistersAndMemoryReadZero) {
  EmulatedChip chip;
  EXPECT_EQ(chip.read32(0x10006000), 0u);
  std::array<uint8_t, 64> bytes;
  // Filled with something other than zero, so the check below proves that the read wrote all 64
  // bytes and did not just leave the array alone.
  bytes.fill(0xEE);
  // An address above 4 GiB, which would be cut short if it passed through 32 bits.
  chip.read_buffer(0x3'0000'0000ull, bytes.data(), bytes.size());
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

TEST(EmulatedChip, MemoryAcrossPagesRoundTrips) {
  EmulatedChip chip;
  std::vector<uint8_t> out(10000);
  // The first four bytes are 0, 7, 14 and 21, which the register read further down sees as the
  // little-endian word 0x150E0700.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  // Pages are 4 KiB, so only 16 bytes fit before the first boundary. The other 9984 fill two whole
  // pages and part of a fourth.
  chip.write_buffer(0x80000FF0, out.data(), out.size());
  std::vector<uint8_t> in(out.size());
  chip.read_buffer(0x80000FF0, in.data(), in.size());
  EXPECT_EQ(in, out);
  // A register access to memory moves 4 bytes of it.
  EXPECT_EQ(chip.read32(0x80000FF0), 0x15'0E'07'00u);
  chip.write32(0x12000000, 0xAABBCCDD);
  uint8_t b[4];
  chip.peek_memory(0x12000000, b, 4);
  EXPECT_EQ(b[0], 0xDD);
  EXPECT_EQ(b[3], 0xAA);
}

TEST(EmulatedChip, BufferToRegisterSpaceIsWordsAtConsecutiveAddresses) {
  EmulatedChip chip;
  std::vector<uint64_t> hooked;
  chip.on_write(0x10000800, 0x10000810, [&](uint64_t addr, uint32_t, uint32_t) { hooked.push_back(addr); });
  const uint32_t words[3] = {1, 2, 3};
  chip.write_buffer(0x10000804, reinterpret_cast<const uint8_t*>(words), sizeof words);
  EXPECT_EQ(chip.peek(0x10000804), 1u);
  EXPECT_EQ(chip.peek(0x10000808), 2u);
  EXPECT_EQ(chip.peek(0x1000080C), 3u);
  // The hook runs once per word with that word's own address, although the log below counts the
  // whole buffer as one access.
  EXPECT_EQ(hooked, (std::vector<uint64_t>{0x10000804, 0x10000808, 0x1000080C}));
  uint32_t back[3] = {};
  chip.read_buffer(0x10000804, reinterpret_cast<uint8_t*>(back), sizeof back);
  EXPECT_EQ(back[2], 3u);
  // The log keeps what crossed the bus: one buffer access each.
  const auto log = chip.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, AccessKind::buf_write);
  EXPECT_EQ(log[0].size, 12u);
  EXPECT_EQ(log[1].kind, AccessKind::buf_read);
}

TEST(EmulatedChip, ShortBufferKeepsTheUpperBytesOfTheLastWord) {
  EmulatedChip chip;
  chip.poke(0x10000900, 0xFFFFFFFF);
  const uint8_t two[2] = {0x11, 0x22};
  chip.write_buffer(0x10000900, two, 2);
  // The bytes fill the word from its low end, 0x11 and then 0x22. The upper half is what was
  // stored before, so a short tail does not clear its neighbours.
  EXPECT_EQ(chip.peek(0x10000900), 0xFFFF2211u);
}

TEST(EmulatedChip, HooksPerAddressAndRange) {
  EmulatedChip chip;
  std::vector<std::array<uint32_t, 3>> writes;
  chip.on_write(0x10007348, [&](uint64_t, uint32_t old_value, uint32_t new_value) {
    writes.push_back({0, old_value, new_value});
  });
  // Write-one-to-clear, as a block would model it.
  chip.on_write(0x1000734C, 0x100073BC, [&](uint64_t addr, uint32_t old_value, uint32_t new_value) {
    // The hook's poke outlasts the value just written: 0xF0 & ~0x30 leaves 0xC0. A poke runs no
    // write hooks, or this one would call itself without end.
    chip.poke(addr, old_value & ~new_value);
  });
  chip.poke(0x10007350, 0xF0);
  chip.write32(0x10007350, 0x30);
  EXPECT_EQ(chip.peek(0x10007350), 0xC0u);
  chip.write32(0x10007348, 5);
  chip.write32(0x10007348, 6);
  ASSERT_EQ(writes.size(), 2u);
  // The old value is what the first write left, since a hook that pokes nothing lets the written
  // value stand.
  EXPECT_EQ(writes[1][1], 5u);
  EXPECT_EQ(writes[1][2], 6u);

  // Read hooks chain in the order they were added.
  chip.poke(0x10000400, 10);
  // The two hooks do not commute, so the result shows the order: (10 + 1) * 2 = 22, while doubling
  // first would give 21.
  chip.on_read(0x10000400, [](uint64_t, uint32_t v) { return v + 1; });
  chip.on_read(0x10000000, 0x100007FF, [](uint64_t, uint32_t v) { return v * 2; });
  EXPECT_EQ(chip.read32(0x10000400), 22u);
  EXPECT_EQ(chip.peek(0x10000400), 10u) << "peek bypasses hooks";
}

TEST(EmulatedChip, MemoryWriteHooksSeeOverlappingBuffers) {
  EmulatedChip chip;
  std::vector<uint64_t> seen;
  chip.on_memory_write(0x80001000, 0x80001FFF, [&](uint64_t addr, uint64_t) { seen.push_back(addr); });
  const uint8_t bytes[16] = {};
  chip.write_buffer(0x80000FF8, bytes, 16);  // overlaps the start
  chip.write_buffer(0x80002000, bytes, 16);  // after the range
  chip.poke_memory(0x80001000, bytes, 16);   // bypasses
  // The hook is told where the buffer starts, 0x80000FF8, even though that lies below its own
  // range. A hook that cares about the overlap has to work it out.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x80000FF8}));
}

TEST(EmulatedChip, HooksNearAndWideRunInTheOrderInstalled) {
  EmulatedChip chip;
  // A hook over the whole register space, one over a few pages and one per
  // address, interleaved: each read chains them in the order they were added.
  chip.on_read(0x10000400, [](uint64_t, uint32_t v) { return v + 1; });
  chip.on_read(0x10000000, 0x10FFFFFF, [](uint64_t, uint32_t v) { return v * 2; });
  chip.on_read(0x10000FFC, 0x10001003, [](uint64_t, uint32_t v) { return v + 100; });
  chip.on_read(0x10050000, [](uint64_t, uint32_t v) { return v + 3; });
  chip.on_read(0x10000000, 0x10FFFFFF, [](uint64_t, uint32_t v) { return v * 10; });
  // Additions and multiplications are mixed so that a wrong order shows. At 0x10000400 the chain
  // gives (1 + 1) * 2 * 10 = 40; running the wide hooks ahead of the single-address one would give
  // 21.
  const struct {
    uint64_t addr;
    uint32_t expected;  // stored value 1
  } cases[] = {
      {0x10000400, ((1 + 1) * 2) * 10},
      {0x10000FFC, (1 * 2 + 100) * 10},  // the last word of one page
      {0x10001000, (1 * 2 + 100) * 10},  // and the first of the next
      {0x10001004, 1 * 2 * 10},
      {0x10050000, (1 * 2 + 3) * 10},
      {0x10800000, 1 * 2 * 10},
      {0x11800000, 1},  // beyond the wide ones
  };
  for (const auto& c : cases) {
    chip.poke(c.addr, 1);
    EXPECT_EQ(chip.read32(c.addr), c.expected) << std::hex << c.addr;
  }
  // A hook that installs another: the new one acts from the next access on.
  int installed = 0;
  chip.on_write(0x10000800, [&](uint64_t, uint32_t, uint32_t) {
    // The counter lets only the first write install a hook. That write still ends with 5, because
    // the list of hooks it runs does not grow underway; on the second, the outer hook does nothing
    // and the inner one pokes 77 over the 6.
    if (installed++ == 0) chip.on_write(0x10000800, [&](uint64_t addr, uint32_t, uint32_t) { chip.poke(addr, 77); });
  });
  chip.write32(0x10000800, 5);
  EXPECT_EQ(chip.peek(0x10000800), 5u);
  chip.write32(0x10000800, 6);
  EXPECT_EQ(chip.peek(0x10000800), 77u);
}

TEST(EmulatedChip, LongBuffersMeetEveryMemoryHookOnce) {
  EmulatedChip chip;
  std::vector<int> seen;
  chip.on_memory_write(0x80000000, 0x80000003, [&](uint64_t, uint64_t) { seen.push_back(1); });
  chip.on_memory_write(0x80030000, 0x80031FFF, [&](uint64_t, uint64_t) { seen.push_back(2); });  // two pages
  chip.on_memory_write(0x80000000, 0x8FFFFFFF, [&](uint64_t, uint64_t) { seen.push_back(3); });  // wide
  chip.on_memory_write(0x80100000, 0x80100003, [&](uint64_t, uint64_t) { seen.push_back(4); });  // not reached
  const std::vector<uint8_t> bytes(0x40000, 0xA5);  // 64 pages
  chip.write_buffer(0x80000000, bytes.data(), bytes.size());
  // Hook 2 covers two of the written pages and hook 3 all 64, yet each runs once per buffer, in
  // the order installed. A plain walk page by page would report them again and again.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  seen.clear();
  chip.write_buffer(0x80031FFC, bytes.data(), 8);  // the last word of hook 2 and beyond
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST(EmulatedChip, RegisterCellsFollowEveryWayARegisterChanges) {
  EmulatedChip chip;
  // The reference is taken before the register is first written and used to the end of the test,
  // so the first write must not move the register to another cell.
  const auto& cell = chip.register_cell(0x1001C688);
  EXPECT_EQ(cell.load(), 0u);
  chip.write32(0x1001C688, 0x80000000);
  EXPECT_EQ(cell.load(), 0x80000000u);
  chip.poke(0x1001C688, 0x90000000);
  EXPECT_EQ(cell.load(), 0x90000000u);
  // A write hook's poke lands in the same cell.
  chip.on_write(0x1001C688, [&](uint64_t addr, uint32_t, uint32_t value) { chip.poke(addr, value | 1); });
  chip.write32(0x1001C688, 0xA0000000);
  // The write stores 0xA0000000 first, then the hook sets bit 0 through its poke, and the cell
  // shows the final value.
  EXPECT_EQ(cell.load(), 0xA0000001u);
  // Unaligned addresses are registers of their own.
  chip.poke(0x10000002, 5);
  EXPECT_EQ(chip.peek(0x10000000), 0u);
  EXPECT_EQ(chip.peek(0x10000002), 5u);
  // As bytes the two registers would overlap, but each address keeps a whole word of its own, so
  // this leaves the 5 in place.
  chip.poke(0x10000000, 6);
  EXPECT_EQ(chip.peek(0x10000002), 5u);
}

TEST(EmulatedChip, ScriptedReadsComeFirstThenTheStoredValue) {
  EmulatedChip chip;
  chip.poke(0x10006088, 1);
  // Each read uses up one scripted value and leaves the stored 1 untouched, which makes a polling
  // loop see two "not yet" answers before the real one.
  chip.script_reads(0x10006088, {0, 0});
  EXPECT_EQ(chip.read32(0x10006088), 0u);
  EXPECT_EQ(chip.read32(0x10006088), 0u);
  EXPECT_EQ(chip.read32(0x10006088), 1u);
  EXPECT_EQ(chip.read32(0x10006088), 1u);
}

TEST(EmulatedChip, LogKeepsEveryAccessInOrder) {
  EmulatedChip chip;
  chip.poke(0x10000000, 9);
  chip.read32(0x10000000);
  chip.write32(0x10000004, 7);
  uint8_t bytes[8] = {};
  chip.write_buffer(0x80000000, bytes, 8);
  chip.read_buffer(0x80000000, bytes, 6);
  chip.poke(0x10000008, 1);
  chip.peek(0x10000008);
  const auto log = chip.log();
  ASSERT_EQ(log.size(), 4u) << "peek and poke are not logged";
  EXPECT_EQ(log[0].kind, AccessKind::reg_read);
  EXPECT_EQ(log[0].value, 9u);
  EXPECT_EQ(log[1].kind, AccessKind::reg_write);
  EXPECT_EQ(log[1].addr, 0x10000004u);
  EXPECT_EQ(log[1].value, 7u);
  EXPECT_EQ(log[2].kind, AccessKind::buf_write);
  EXPECT_EQ(log[2].size, 8u);
  EXPECT_EQ(log[3].kind, AccessKind::buf_read);
  // The size is the byte count asked for, not rounded up to whole words.
  EXPECT_EQ(log[3].size, 6u);
  chip.clear_log();
  EXPECT_TRUE(no_access(chip));
}

TEST(EmulatedChip, WriteTraceAssertionNamesTheFirstDifference) {
  EmulatedChip chip;
  chip.write32(0x10006000, 1);
  chip.write32(0x10006004, 2);
  EXPECT_TRUE(writes_are(chip, {{0x10006000, 1}, {0x10006004, 2}}));
  // The comparison leaves the log as it was, so the same trace can be checked again and again.
  const auto result = writes_are(chip, {{0x10006000, 1}, {0x10006004, 3}});
  EXPECT_FALSE(result);
  // Entries count from 0, so entry 1 is the second pair, where 2 was written and 3 expected.
  EXPECT_NE(std::string(result.message()).find("differs at entry 1"), std::string::npos) << result.message();
  // A list that is merely a correct beginning fails too: the writes have to match to the end.
  EXPECT_FALSE(writes_are(chip, {{0x10006000, 1}}));
  EXPECT_FALSE(no_access(chip));
}

TEST(EmulatedChip, ThreadsShareOneChip) {
  EmulatedChip chip;
  // A counter register that increments on every write, whatever is written.
  chip.on_write(0x10007AC8, [&](uint64_t addr, uint32_t old_value, uint32_t) { chip.poke(addr, old_value + 1); });
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // The 0 is irrelevant, since the hook replaces it with the old value plus one. The final
        // count of 8000 holds only if no other thread's write gets between reading the old value
        // and the hook's poke.
        chip.write32(0x10007AC8, 0);
        // One register per thread, so the last value depends only on that thread's own order:
        // 1999.
        chip.write32(0x10000000 + 4 * static_cast<uint64_t>(t), static_cast<uint32_t>(i));
        chip.read32(0x10007AC8);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(chip.peek(0x10007AC8), static_cast<uint32_t>(THREADS * PER_THREAD));
  // Three bus accesses per round, 4 * 2000 * 3 = 24000. The hook's pokes add nothing to the log.
  EXPECT_EQ(chip.log().size(), static_cast<size_t>(THREADS * PER_THREAD * 3));
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(chip.peek(0x10000000 + 4 * t), static_cast<uint32_t>(PER_THREAD - 1));
}

}  // namespace
