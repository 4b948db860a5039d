// The emulated chip's mailboxes at the bus: depth as firmware leaves it, the
// data port, the count and a full FIFO.
#include <gtest/gtest.h>

#include <vector>

#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;

// Registers of mailbox 2, 4 bytes per mailbox: the count of mailbox 1 is therefore at 0x10007250.
constexpr uint64_t DEPTH_2 = 0x100070D4;
constexpr uint64_t COUNT_2 = 0x10007254;
constexpr uint64_t DATA_2 = 0x100072D4;

TEST(MailboxModel, DataPortIsAWordFifoOfTheDepth) {
  Zel2Chip chip;
  EXPECT_EQ(chip.read32(DEPTH_2), 4u);
  for (uint32_t w = 1; w <= 5; ++w) chip.write32(DATA_2, w);
  EXPECT_EQ(chip.read32(COUNT_2), 4u);
  EXPECT_EQ(chip.mailboxes().dropped(2), 1u) << "the fifth word found the FIFO full";
  EXPECT_EQ(chip.read32(DATA_2), 1u);
  EXPECT_EQ(chip.read32(DATA_2), 2u);
  EXPECT_EQ(chip.read32(COUNT_2), 2u);
  // Asks for five words and gets the two that are left, so take does not pad or wait.
  EXPECT_EQ(chip.mailboxes().take(2, 5), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(chip.read32(DATA_2), 0u) << "empty";
  EXPECT_EQ(chip.read32(0x10007250), 0u) << "mailbox 1 saw nothing";
}

TEST(MailboxModel, ShrinkingTheDepthKeepsTheWords) {
  Zel2Chip chip;
  chip.mailboxes().post(2, {7, 8, 9});
  chip.write32(DEPTH_2, 1);
  EXPECT_EQ(chip.read32(COUNT_2), 3u) << "a count above the depth, as the chip may show it";
  // With three words held and a depth of 1 the FIFO counts as full, so this write adds nothing.
  // Lowering the depth stops new words but discards none of the old ones.
  chip.write32(DATA_2, 10);
  EXPECT_EQ(chip.read32(COUNT_2), 3u);
}

}  // namespace
