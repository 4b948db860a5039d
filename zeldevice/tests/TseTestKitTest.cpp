// The transfer test kit's pattern and PRBS, against sequences worked out by
// hand from their recurrences.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sysapi/TseTestKit.hpp"

namespace {

TEST(TseTestKit, PatternSequences) {
  struct Case {
    uint32_t seed;
    std::array<uint8_t, 8> start;
  };
  const std::vector<Case> cases = {
      {0xA5, {0xA5, 0x4A, 0x95, 0x2A, 0x54, 0xA9, 0x53, 0xA7}},
      {0x01, {0x01, 0x02, 0x04, 0x08, 0x11, 0x23, 0x47, 0x8E}},
      {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 8> buf{};
    ASSERT_EQ(tse_pattern_make(buf.data(), 8, c.seed), 0);
    EXPECT_EQ(buf, c.start) << c.seed;
    EXPECT_EQ(tse_pattern_verify(c.start.data(), 8, c.seed), 0);
    std::array<uint8_t, 8> seeded{};
    ASSERT_EQ(tse_pattern_make_seeded(c.seed, seeded.data(), 8), 0);
    EXPECT_EQ(seeded, c.start);
  }
  // A non-zero seed repeats after 255 bytes.
  std::vector<uint8_t> run(256);
  ASSERT_EQ(tse_pattern_make(run.data(), 256, 0x37), 0);
  EXPECT_EQ(run[255], 0x37);
  for (size_t i = 1; i < 255; ++i) EXPECT_NE(run[i], 0x37) << i;

  std::array<uint8_t, 8> wrong = cases[0].start;
  wrong[7] ^= 1;
  EXPECT_EQ(tse_pattern_verify(wrong.data(), 8, 0xA5), -1);
  EXPECT_EQ(tse_pattern_verify(wrong.data(), 7, 0xA5), 0);
  EXPECT_EQ(tse_pattern_verify(wrong.data(), 0, 0xA5), -3);
  EXPECT_EQ(tse_pattern_verify(wrong.data(), 8, 256), -3);
  EXPECT_EQ(tse_pattern_make(wrong.data(), 8, 256), -3);
  EXPECT_EQ(wrong[0], 0xA5) << "a refused seed writes nothing";
}

TEST(TseTestKit, PrbsFromSeedOne) {
  tse_prbs_seed(1);
  for (uint32_t expected : {2u, 4u, 8u, 16u, 32u}) EXPECT_EQ(tse_prbs_next(), expected);
  EXPECT_EQ(tse_prbs_state(), 32u);
  // Bit 27 feeds back into bit 0 as it leaves for bit 28; bit 30 as it drops out.
  tse_prbs_seed(1u << 27);
  EXPECT_EQ(tse_prbs_next(), (1u << 28) | 1);
  tse_prbs_seed(1u << 30);
  EXPECT_EQ(tse_prbs_next(), 1u);
  // Only the low 31 bits of a seed are kept.
  tse_prbs_seed(0xFFFFFFFFu);
  EXPECT_EQ(tse_prbs_state(), 0x7FFFFFFFu);
  EXPECT_EQ(tse_prbs_next(), 0x7FFFFFFEu);  // bits 30 and 27 cancel
  tse_prbs_seed(0);
  EXPECT_EQ(tse_prbs_next(), 0u);
}

}  // namespace
