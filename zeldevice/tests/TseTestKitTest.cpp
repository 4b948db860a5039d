// The transfer test kit's host side: pattern and PRBS against sequences
// worked out by hand from their recurrences, buffers, host models, the 2K
// block rule, factor placement, random slots, sizes and geometries.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sysapi/TseDesc.hpp"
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

TEST(TseTestKit, PlainBuffers) {
  std::array<uint8_t, 4> ramp{};
  ASSERT_EQ(tse_make_ramp(0xFE, ramp.data(), 4), 0);
  EXPECT_EQ(ramp, (std::array<uint8_t, 4>{0xFE, 0xFF, 0x00, 0x01}));

  struct WordRamp {
    uint32_t direction;
    uint32_t bytes;
    std::array<uint32_t, 4> expected;  // untouched words stay 0xEE
  };
  const std::vector<WordRamp> ramps = {
      {1, 16, {5, 6, 7, 8}},
      {0, 16, {5, 4, 3, 2}},
      {1, 7, {5, 0xEE, 0xEE, 0xEE}},  // below 8 bytes only the first word
      {1, 0, {5, 0xEE, 0xEE, 0xEE}},
      {1, 11, {5, 6, 0xEE, 0xEE}},
  };
  for (const auto& r : ramps) {
    std::array<uint32_t, 4> words;
    words.fill(0xEE);
    ASSERT_EQ(tse_make_word_ramp(5, words.data(), r.direction, r.bytes), 0);
    EXPECT_EQ(words, r.expected) << r.direction << " " << r.bytes;
  }

  const uint8_t a[3] = {1, 2, 3};
  const uint8_t b[3] = {1, 2, 4};
  EXPECT_EQ(tse_compare_buffers(nullptr, a, b, 2), 0);
  EXPECT_EQ(tse_compare_buffers(nullptr, a, b, 3), -1);
  EXPECT_EQ(tse_compare_buffers(nullptr, a, b, 0), -3);
  EXPECT_EQ(tse_compare_buffers(nullptr, a, b, -1), 0);

  std::array<uint32_t, 64> words{};
  tse_prbs_seed(7);
  ASSERT_EQ(tse_random_words(100, 103, words.data(), 255), 0);  // 63 whole words
  for (size_t i = 0; i < 63; ++i) EXPECT_TRUE(words[i] >= 100 && words[i] < 103) << i;
  EXPECT_EQ(words[63], 0u);
  EXPECT_EQ(tse_random_words(5, 5, words.data(), 4), -3);
  EXPECT_EQ(tse_random_words(6, 5, words.data(), 4), -3);

  struct MinMax {
    uint32_t a, b, is_signed, min, max;
  };
  const std::vector<MinMax> cases = {
      {0xFFFFFFFF, 1, 0, 1, 0xFFFFFFFF},
      {0xFFFFFFFF, 1, 1, 0xFFFFFFFF, 1},  // -1 below 1
      {0x80000000, 0x7FFFFFFF, 1, 0x80000000, 0x7FFFFFFF},
      {3, 3, 0x100, 3, 3},  // only the low byte of the flag counts
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    ASSERT_EQ(tse_min32(&v, c.a, c.b, c.is_signed), 0);
    EXPECT_EQ(v, c.min) << c.a << " " << c.b;
    ASSERT_EQ(tse_max32(&v, c.a, c.b, c.is_signed), 0);
    EXPECT_EQ(v, c.max) << c.a << " " << c.b;
  }
  uint32_t v = 9;
  EXPECT_EQ(tse_min32(&v, 1, 2, 2), -3);
  EXPECT_EQ(tse_max32(&v, 1, 2, 2), -3);
  EXPECT_EQ(v, 9u);
}

// A type-3 transfer with the given geometry (counts and runs as moved).
using Desc = std::array<uint8_t, 96>;
Desc transfer3(uint64_t src, uint32_t src_run, int32_t s1, uint32_t c1, int32_t s2, uint32_t c2, uint64_t dst,
               uint32_t dst_run, int32_t d1, uint32_t dc1, int32_t d2, uint32_t dc2) {
  Desc desc{};
  EXPECT_EQ(tse_desc_init(desc.data(), 3, 1, 0x77, src, dst, 0), 0);
  EXPECT_EQ(tse_desc_set_dims_3d(desc.data(), src_run, s1, c1, s2, c2, dst_run, d1, dc1, d2, dc2), 0);
  return desc;
}

TEST(TseTestKit, HostModelsOfATransfer) {
  // Source: 2 x 2 runs of 3 bytes at 0x1000 + 8 i1 + 100 i2; destination:
  // four runs of 3 bytes at 0x2006, stride 5. Period 7 image: byte X is X mod 7 + 0x10.
  const Desc desc = transfer3(0x1000, 3, 8, 2, 100, 2, 0x2006, 3, 5, 4, 0, 1);
  std::array<uint8_t, 7> image{};
  for (uint32_t i = 0; i < 7; ++i) image[i] = static_cast<uint8_t>(0x10 + i);
  // Source run starts 0x1000, 0x1008, 0x1064, 0x106C; mod 7: 1, 2, 3, 4.
  const std::array<uint8_t, 12> stream = {0x11, 0x12, 0x13, 0x12, 0x13, 0x14,
                                          0x13, 0x14, 0x15, 0x14, 0x15, 0x16};
  // A window of 32 bytes: destination 0x2006.. at indices 6..8, 11..13, 16..18, 21..23.
  std::array<uint8_t, 32> window{};
  const uint32_t at[4] = {6, 11, 16, 21};
  for (uint32_t r = 0; r < 4; ++r) std::memcpy(&window[at[r]], &stream[3 * r], 3);
  EXPECT_EQ(tse_model_transfer(desc.data(), image.data(), window.data(), 7, 32), 0);
  window[31] = 1;  // a byte the transfer does not write must be 0
  EXPECT_EQ(tse_model_transfer(desc.data(), image.data(), window.data(), 7, 32), -1);
  EXPECT_EQ(tse_model_transfer(desc.data(), image.data(), window.data(), 0, 32), -3);

  // The same stream seen through views: the destination image holds the
  // stream at its addresses (period 64 covers 0x2006..0x2018 as 6..24).
  std::array<uint8_t, 64> second{};
  for (uint32_t r = 0; r < 4; ++r) std::memcpy(&second[at[r]], &stream[3 * r], 3);
  EXPECT_EQ(tse_compare_views(nullptr, desc.data(), image.data(), 7, second.data(), 64, 0), 0);
  second[at[3] + 2] ^= 1;
  EXPECT_EQ(tse_compare_views(nullptr, desc.data(), image.data(), 7, second.data(), 64, 1), -1);
  EXPECT_EQ(tse_compare_views(nullptr, desc.data(), image.data(), 7, second.data(), 64, 2), -3);

  // By offsets: source offsets 0, 8, 100, 108; destination offsets 0, 5, 10, 15.
  auto* src_image = static_cast<uint8_t*>(std::malloc(111));
  for (uint32_t i = 0; i < 111; ++i) src_image[i] = static_cast<uint8_t>(i);
  auto* expected = static_cast<uint8_t*>(std::calloc(20, 1));
  const uint8_t linear[12] = {0, 1, 2, 8, 9, 10, 100, 101, 102, 108, 109, 110};
  for (uint32_t r = 0; r < 4; ++r) std::memcpy(expected + 5 * r, linear + 3 * r, 3);
  EXPECT_EQ(tse_model_transfer_linear(desc.data(), src_image, expected, 20), 0);  // frees both

  src_image = static_cast<uint8_t*>(std::calloc(111, 1));
  expected = static_cast<uint8_t*>(std::calloc(20, 1));
  EXPECT_EQ(tse_model_transfer_linear(desc.data(), src_image, expected, 17), -1) << "last run beyond the image";
}

TEST(TseTestKit, RunsFit2kBlocks) {
  struct Case {
    std::string name;
    uint32_t base, run;
    int32_t s1;
    uint32_t c1;
    int32_t s2;
    uint32_t c2;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"16 bytes left at 0x7f0", 0x07F0, 32, 0, 1, 0, 1, 0},
      {"block start", 0x0800, 32, 0, 1, 0, 1, 1},
      {"one run exactly to the block end", 0x07F0, 16, 0, 1, 0, 1, 1},
      {"run above 2048", 0x0000, 2049, 0, 1, 0, 1, 0},
      {"second run crosses", 0x0000, 16, 2040, 2, 0, 1, 0},
      {"second run at the next block", 0x0000, 16, 2048, 2, 0, 1, 1},
      {"outer level crosses", 0x0000, 16, 16, 2, 2030, 2, 0},
      {"only the low 16 bits count", 0x123407F0, 16, 0, 1, 0, 1, 1},
      {"negative stride wraps below 0", 0x0008, 8, -16, 2, 0, 1, 1},  // second run at 0xFFF8
      {"wrapped run too long", 0x0008, 9, -16, 2, 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tse_runs_fit_2k(c.base, c.run, c.s1, c.c1, c.s2, c.c2, 0, 1, 0, 1), c.expected) << c.name;
  }
}

// Counts as large as a level takes (65536 on all four) are answered at once,
// not walked start by start; a count beyond that is no transfer's. Small
// walks agree with following every start.
TEST(TseTestKit, RunsFit2kIsBoundedForAnyCounts) {
  constexpr uint32_t big = 65536;
  EXPECT_EQ(tse_runs_fit_2k(0, 16, 16, big, 32, big, 64, big, 2048, big), 1) << "every start 16-aligned";
  EXPECT_EQ(tse_runs_fit_2k(0, 16, 8, big, 0, big, 0, big, 0, big), 0) << "a start at 2040";
  EXPECT_EQ(tse_runs_fit_2k(0x10, 16, 2048, big, -2048, big, 4096, big, 0, big), 1) << "every start at 0x10";
  EXPECT_EQ(tse_runs_fit_2k(0, 16, 16, big + 1, 0, 1, 0, 1, 0, 1), 0);
  EXPECT_EQ(tse_runs_fit_2k(0, 16, 16, 0, 0, 1, 0, 1, 0, 1), 1) << "no run at all";

  const auto walk = [](uint32_t base, uint32_t run, const int32_t* s, const uint32_t* c) {
    for (uint32_t i4 = 0; i4 < c[3]; ++i4)
      for (uint32_t i3 = 0; i3 < c[2]; ++i3)
        for (uint32_t i2 = 0; i2 < c[1]; ++i2)
          for (uint32_t i1 = 0; i1 < c[0]; ++i1) {
            const uint16_t r = static_cast<uint16_t>(base + i1 * uint32_t(s[0]) + i2 * uint32_t(s[1]) +
                                                     i3 * uint32_t(s[2]) + i4 * uint32_t(s[3]));
            if (2048u - r % 2048u < run) return 0;
          }
    return 1;
  };
  uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int k = 0; k < 400; ++k) {
    const uint32_t base = next() % 0x10000;
    const uint32_t run = 1 + next() % 64;
    int32_t s[4];
    uint32_t c[4];
    for (int l = 0; l < 4; ++l) {
      s[l] = static_cast<int32_t>(next() % 4096) - 2048;
      c[l] = 1 + next() % 6;
    }
    EXPECT_EQ(tse_runs_fit_2k(base, run, s[0], c[0], s[1], c[1], s[2], c[2], s[3], c[3]), walk(base, run, s, c)) << k;
  }
}

TEST(TseTestKit, Strides2kKeepEveryRunInsideItsBlock) {
  for (uint32_t seed : {1u, 2u, 99u}) {
    tse_prbs_seed(seed);
    int32_t s[4] = {-1, -1, -1, -1};
    // 64-byte runs, 4 x 3 x 2 of them, in 64 KiB from a base 0x7C0 into its block.
    ASSERT_EQ(tse_random_strides_2k(0x17C0, 0x10000, 64, &s[0], 4, &s[1], 3, &s[2], 2, &s[3], 1), 0) << seed;
    EXPECT_EQ(tse_runs_fit_2k(0x17C0, 64, s[0], 4, s[1], 3, s[2], 2, s[3], 1), 1) << seed;
    EXPECT_EQ(s[3], 0x10000) << "a count of 1 takes the whole space";
    EXPECT_LE(int64_t{s[2]} * 1 + int64_t{s[1]} * 2 + int64_t{s[0]} * 3, 0x10000) << seed;
  }
  // 64 bytes from 0x7F0 can never fit; the strides come back 0.
  int32_t s[4] = {9, 9, 9, 9};
  EXPECT_EQ(tse_random_strides_2k(0x07F0, 0x1000, 64, &s[0], 2, &s[1], 1, &s[2], 1, &s[3], 1), -1);
  EXPECT_EQ(s[0] | s[1] | s[2] | s[3], 0);
  // No room for three steps of a stride of at least 1.
  EXPECT_EQ(tse_random_strides_2k(0, 2, 1, &s[0], 3, &s[1], 1, &s[2], 1, &s[3], 1), -1);
}

TEST(TseTestKit, FactorsArePlacedWithinTheDimensionLimit) {
  namespace kit = tvx::wox::zeldevice::sysapi::tse_kit;
  struct Case {
    std::string name;
    uint64_t count;
    uint32_t type, first;
    bool fixed;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"2^32 over L and C1", uint64_t{1} << 32, 2, 1, false, 0},
      {"2^33 needs a third dimension", uint64_t{1} << 33, 2, 1, false, 1},
      {"2^33 in type 3", uint64_t{1} << 33, 3, 1, false, 0},
      {"prime above 65536", 65537, 5, 1, false, 1},
      {"fixed run leaves C1 only", 65536 * 2, 2, 7, true, 1},
      {"fixed run, C1 takes 65536", 65536, 2, 7, true, 0},
      {"nothing to place", 1, 2, 16, true, 0},
  };
  for (const auto& c : cases) {
    tse_prbs_seed(3);
    kit::prepare_factors(c.count, c.type, c.first, c.fixed);
    EXPECT_EQ(tse_distribute_factors(0), c.expected) << c.name;
    if (c.expected != 0) continue;
    const uint32_t* dims = kit::factor_dims();
    uint64_t product = 1;
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_LE(dims[i], 65536u) << c.name;
      if (i >= c.type) {
        EXPECT_EQ(dims[i], 1u) << c.name << " dimension " << i;
      }
      product *= dims[i];
    }
    EXPECT_EQ(product, c.count * c.first) << c.name;
    if (c.fixed) {
      EXPECT_EQ(dims[0], c.first) << c.name;
    }
  }
}

// Pools for random regions: 4 local rows, 4 shared-memory and 8 DDR entries.
struct SlotPools {
  std::array<uint8_t, 32> local{};
  std::array<uint8_t, 4> multicast{};
  std::array<uint8_t, 4> shm{};
  std::array<uint8_t, 8> ddr{};
  uint64_t src = 0, dst = 0;
  uint32_t mask = 0, src_kind = 9, dst_kind = 9;
  int32_t pick(const std::array<uint8_t, 9>& pairs) {
    return tse_random_regions(local.data(), 4, 0x1000, multicast.data(), shm.data(), 4, 0x800, ddr.data(), 8, 0x4000,
                              pairs.data(), &src, &dst, &mask, &src_kind, &dst_kind);
  }
  int32_t marked() const {
    return 32 - tse_slots_free_local(local.data(), 4) + 4 - tse_slots_free_count(shm.data(), 4) + 8 -
           tse_slots_free_count_b(ddr.data(), 8);
  }
};

std::array<uint8_t, 9> only(uint32_t s, uint32_t d) {
  std::array<uint8_t, 9> pairs{};
  pairs[3 * s + d] = 1;
  return pairs;
}

TEST(TseTestKit, RandomRegionsTakeFreeSlotsOfAllowedPairs) {
  SlotPools none;
  tse_prbs_seed(5);
  EXPECT_EQ(none.pick({}), -1);
  EXPECT_EQ(none.marked(), 0) << "an all-zero pair matrix marks nothing";

  for (uint32_t seed = 1; seed < 6; ++seed) {
    tse_prbs_seed(seed);
    SlotPools p;
    ASSERT_EQ(p.pick(only(0, 0)), 0);
    EXPECT_EQ(p.src_kind, 0u);
    EXPECT_EQ(p.dst_kind, 0u);
    // Source: an absolute local slot; destination: a local offset and one processor.
    const uint64_t src_off = p.src - 0x11000000;
    const uint32_t z = static_cast<uint32_t>(src_off / 0x100000);
    const uint64_t x = (src_off % 0x100000 - 0x40000) / 0x1000;
    EXPECT_LT(z, 8u);
    EXPECT_LT(x, 4u);
    EXPECT_EQ(p.local[x * 8 + z], 1);
    EXPECT_EQ(std::popcount(p.mask), 1);
    const uint32_t dz = static_cast<uint32_t>(std::countr_zero(p.mask));
    const uint64_t dx = (p.dst - 0x40000) / 0x1000;
    EXPECT_EQ((p.dst - 0x40000) % 0x1000, 0u);
    EXPECT_EQ(p.local[dx * 8 + dz], 1);
    EXPECT_EQ(p.marked(), 2);
  }

  // DDR to DDR comes from the upper half of the pool; shared memory to DDR from its second quarter.
  tse_prbs_seed(11);
  SlotPools d;
  ASSERT_EQ(d.pick(only(2, 2)), 0);
  for (uint64_t a : {d.src, d.dst}) {
    EXPECT_GE(a, 0x80000000u + 4 * 0x4000u);
    EXPECT_LT(a, 0x80000000u + 8 * 0x4000u);
    EXPECT_EQ((a - 0x80000000) % 0x4000, 0u);
  }
  EXPECT_NE(d.src, d.dst);
  EXPECT_EQ(d.mask, 0u);
  SlotPools s;
  ASSERT_EQ(s.pick(only(1, 2)), 0);
  EXPECT_EQ(s.src_kind, 1u);
  EXPECT_EQ((s.src - 0x12000000) % 0x800, 0u);
  EXPECT_LT(s.src, 0x12000000u + 4 * 0x800u);
  EXPECT_TRUE(s.dst == 0x80000000u + 2 * 0x4000u || s.dst == 0x80000000u + 3 * 0x4000u) << std::hex << s.dst;

  // Full pools: the pair is skipped and nothing is marked.
  SlotPools full;
  full.ddr.fill(1);
  full.ddr[7] = 0;  // one DDR entry left: not enough for both ends
  EXPECT_EQ(full.pick(only(2, 2)), -1);
  EXPECT_EQ(tse_slots_free_count(full.ddr.data(), 8), 1);

  // A multicast row adds further free processors of the row to the mask, each marked.
  tse_prbs_seed(21);
  SlotPools m;
  m.multicast.fill(1);
  ASSERT_EQ(m.pick(only(1, 0)), 0);
  const uint64_t row = (m.dst - 0x40000) / 0x1000;
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(m.local[row * 8 + k], (m.mask >> k) & 1u) << k;
  EXPECT_EQ(m.marked(), 1 + std::popcount(m.mask));
  EXPECT_EQ(tse_slots_free_unicast(m.local.data(), 4, m.multicast.data()), 0) << "every row is multicast";
  m.multicast.fill(0);
  EXPECT_EQ(tse_slots_free_unicast(m.local.data(), 4, m.multicast.data()), 32 - std::popcount(m.mask));
}

TEST(TseTestKit, RandomSizes) {
  uint32_t g = 0, m = 0, h = 0;
  tse_prbs_seed(1);
  ASSERT_EQ(tse_random_sizes(2, 9, 50, 50, 100, 200, &g, &m, &h), 0);
  EXPECT_EQ(g, 100u);
  EXPECT_EQ(m, 100u);
  EXPECT_EQ(h, 100u) << "an empty third range never succeeds";

  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    tse_prbs_seed(seed);
    ASSERT_EQ(tse_random_sizes(2, 9, 2, 9, 100, 200, &g, &m, &h), 0);
    EXPECT_TRUE(h >= 100 && h < 200) << h;
    EXPECT_TRUE(g >= 2 && g < 9 && m >= 2 && m < 9) << g << " " << m;
    EXPECT_EQ(h % g, 0u);
    EXPECT_EQ(h % m, 0u);
    EXPECT_NE(g, m);
    // At least three prime factors, with repetition.
    uint32_t n = h, factors = 0;
    for (uint32_t d = 2; d <= n; ++d) {
      while (n % d == 0) {
        n /= d;
        ++factors;
      }
    }
    EXPECT_GE(factors, 3u) << h;
  }
  // Primes and products of two primes only: 101, 103, 106 = 2 * 53.
  tse_prbs_seed(1);
  ASSERT_EQ(tse_random_sizes(2, 9, 2, 9, 101, 102, &g, &m, &h), 0);
  EXPECT_EQ(h, 101u);
  ASSERT_EQ(tse_random_sizes(2, 3, 2, 200, 106, 107, &g, &m, &h), 0);
  EXPECT_EQ(g, 106u) << "106 has two prime factors only";
}

// Each side of a generated descriptor as the walk sees it.
struct Geometry {
  tvx::wox::zeldevice::sysapi::tse_desc::Side src, dst;
};
Geometry geometry_of(const Desc& desc) {
  return {tvx::wox::zeldevice::sysapi::tse_desc::source_side(desc.data()),
          tvx::wox::zeldevice::sysapi::tse_desc::destination_side(desc.data())};
}

// Lowest and one past the highest byte the side's walk touches.
std::pair<uint64_t, uint64_t> span(const tvx::wox::zeldevice::sysapi::tse_desc::Side& side) {
  uint64_t lo = UINT64_MAX, hi = 0;
  side.for_each_run([&](uint64_t a) {
    lo = std::min(lo, a);
    hi = std::max(hi, a + side.run);
  });
  return {lo, hi};
}

TEST(TseTestKit, GeometryModeRules) {
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 3, 2, 1, 0x80000000, 0x80100000, 0), 0);
  EXPECT_EQ(tse_random_geometry_mode(0, 0, 100, 4096, 4096, 1, 0, 1, desc.data()), -1) << "100 is no multiple of 16";
  EXPECT_EQ(tse_random_geometry_mode(0, 0, 100, 4096, 4096, 1, 0, 0, desc.data()), -1);
  ASSERT_EQ(tse_random_geometry_mode(0, 0, 100, 100, 100, 1, 0, 2, desc.data()), 0);
  Geometry g = geometry_of(desc);
  EXPECT_EQ(g.src.total(), 100u);
  EXPECT_EQ(g.dst.total(), 100u);
  EXPECT_LE(span(g.src).second - 0x80000000, 100u) << "inside the extent";

  struct Refused {
    std::string name;
    uint32_t a, b, total, mode;
  };
  const std::vector<Refused> refused = {
      {"source run does not divide", 24, 0, 256, 2},
      {"destination run does not divide", 0, 24, 256, 2},
      {"mode 1 run not a multiple of 16", 8, 0, 256, 1},
      {"mode 0 destination run not a multiple of 16", 0, 8, 256, 0},
      {"mode 2 allows 8", 8, 8, 256, 2},  // the one accepted row
      {"zero total", 0, 0, 0, 2},
  };
  for (const auto& r : refused) {
    const int32_t expected = r.name == "mode 2 allows 8" ? 0 : -1;
    EXPECT_EQ(tse_random_geometry_mode(r.a, r.b, r.total, 4096, 4096, 9, 0, r.mode, desc.data()), expected)
        << r.name;
  }
  EXPECT_EQ(tse_random_geometry_mode(0, 0, 256, 4096, 4096, 9, 0, 3, desc.data()), -3);
  EXPECT_EQ(tse_random_geometry_mode(0, 0, 256, 4096, 4096, 9, 2, 1, desc.data()), -3);
  Desc message{};
  message[0] = 14;
  EXPECT_EQ(tse_random_geometry_mode(0, 0, 256, 4096, 4096, 9, 0, 1, message.data()), -3);

  // Mode 0 is contiguous; mode 1 strides of levels that repeat are multiples of 16.
  ASSERT_EQ(tse_desc_init(desc.data(), 4, 2, 1, 0x80000000, 0x80100000, 0), 0);
  ASSERT_EQ(tse_random_geometry_mode(32, 0, 1536, 8192, 8192, 4, 0, 0, desc.data()), 0);
  g = geometry_of(desc);
  EXPECT_EQ(g.src.run, 32u);
  EXPECT_EQ(g.dst.run % 16, 0u);
  for (const auto* side : {&g.src, &g.dst}) {
    EXPECT_EQ(span(*side).second - span(*side).first, 1536u) << "dense";
  }
  for (uint32_t seed = 1; seed < 20; ++seed) {
    ASSERT_EQ(tse_desc_init(desc.data(), 5, 2, 1, 0x80000000, 0x80100000, 0), 0);
    ASSERT_EQ(tse_random_geometry_mode(0, 0, 4096, 65536, 65536, seed, 0, 1, desc.data()), 0) << seed;
    g = geometry_of(desc);
    for (const auto* side : {&g.src, &g.dst}) {
      EXPECT_EQ(side->run % 16, 0u) << seed;
      for (uint32_t n = 0; n < 4; ++n) {
        if (side->count[n] > 1) {
          EXPECT_EQ(side->stride[n] % 16, 0) << seed << " level " << n;
        }
      }
      EXPECT_LE(span(*side).second - 0x80000000 - (side == &g.dst ? 0x100000 : 0), 65536u) << seed;
    }
  }
}

TEST(TseTestKit, GeneratorsSeedThePrbsAndRepeat) {
  using Generator = int32_t (*)(uint8_t*, uint32_t seed);
  const std::vector<std::pair<std::string, Generator>> generators = {
      {"any", [](uint8_t* d, uint32_t s) { return tse_random_geometry(0, 0, 768, 8192, 8192, s, 1, d); }},
      {"mode 2", [](uint8_t* d, uint32_t s) { return tse_random_geometry_mode(0, 0, 768, 8192, 8192, s, 1, 2, d); }},
      {"words", [](uint8_t* d, uint32_t s) { return tse_random_geometry_words(0, 0, 768, 8192, 8192, s, 1, d); }},
      {"2k", [](uint8_t* d, uint32_t s) { return tse_random_geometry_2k(64, 0, 768, 8192, 8192, s, 1, d); }},
  };
  for (const auto& [name, generate] : generators) {
    Desc first{};
    Desc again{};
    for (Desc* d : {&first, &again}) {
      ASSERT_EQ(tse_desc_init(d->data(), 5, 2, 1, 0x80000000, 0x80100000, 0), 0);
      tse_prbs_seed(12345);  // whatever came before does not matter
      ASSERT_EQ(generate(d->data(), 77), 0) << name;
    }
    EXPECT_EQ(first, again) << name;
    const Geometry g = geometry_of(first);
    EXPECT_EQ(g.src.total(), 768u) << name;
    EXPECT_EQ(g.dst.total(), 768u) << name;
    // With negative strides the base moves up so that the walk never goes below the original base.
    EXPECT_GE(span(g.src).first, 0x80000000u) << name;
    EXPECT_GE(span(g.dst).first, 0x80100000u) << name;
  }
}

TEST(TseTestKit, AnyGeometryLowersCountsThatCannotBePlaced) {
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, 2, 1, 0x80000000, 0x80100000, 0), 0);
  // 131074 = 2 x 65537: the prime does not fit a dimension, so each side
  // lowers its count to 131073 = 3 x 43691, and both sides agree.
  ASSERT_EQ(tse_random_geometry(0, 0, 131074, 200000, 200000, 0x4D2C11, 0, desc.data()), 0);
  const Geometry g = geometry_of(desc);
  EXPECT_EQ(g.src.total(), 131073u);
  EXPECT_EQ(g.dst.total(), 131073u);
  // With a source run of 2 the source lowers 65537 runs to 65536 (131072
  // bytes) while the free destination reaches 131073: the sides differ.
  EXPECT_EQ(tse_random_geometry(2, 0, 131074, 200000, 200000, 0x4D2C11, 0, desc.data()), -1);
  // Both runs given: the total rounds up to a multiple of their least common multiple, 12.
  ASSERT_EQ(tse_random_geometry(4, 6, 100, 4096, 4096, 0x4D2C11, 0, desc.data()), 0);
  const Geometry r = geometry_of(desc);
  EXPECT_EQ(r.src.total(), 108u);
  EXPECT_EQ(r.src.run, 4u);
  EXPECT_EQ(r.dst.run, 6u);
}

TEST(TseTestKit, WordsAnd2kGeneratorRules) {
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 3, 2, 1, 0x800007C0, 0x80100000, 0), 0);
  EXPECT_EQ(tse_random_geometry_words(0, 0, 102, 4096, 4096, 1, 0, desc.data()), -1);
  EXPECT_EQ(tse_random_geometry_words(0, 6, 96, 4096, 4096, 1, 0, desc.data()), -1) << "6 is no word multiple";
  EXPECT_EQ(tse_random_geometry_words(7, 0, 96, 4096, 4096, 1, 0, desc.data()), -1);
  for (uint32_t seed = 1; seed < 10; ++seed) {
    ASSERT_EQ(tse_random_geometry_words(3, 0, 96, 4096, 4096, seed, 0, desc.data()), 0) << seed;
    const Geometry g = geometry_of(desc);
    EXPECT_EQ(g.src.run, 3u);
    EXPECT_EQ(g.dst.run % 4, 0u);
    for (uint32_t n = 0; n < 2; ++n) {
      if (g.dst.count[n] > 1) {
        EXPECT_EQ(g.dst.stride[n] % 4, 0) << seed;
      }
    }
  }

  EXPECT_EQ(tse_random_geometry_2k(4096, 0, 8192, 65536, 65536, 1, 0, desc.data()), -1);
  EXPECT_EQ(tse_random_geometry_2k(96, 0, 1000, 65536, 65536, 1, 0, desc.data()), -1);
  for (uint32_t seed = 1; seed < 10; ++seed) {
    ASSERT_EQ(tse_desc_init(desc.data(), 3, 2, 1, 0x800007C0, 0x80100000, 0), 0);
    ASSERT_EQ(tse_random_geometry_2k(64, 0, 1536, 65536, 65536, seed, 0, desc.data()), 0) << seed;
    EXPECT_EQ(desc[12] & 0x4, 0x4);
    const Geometry g = geometry_of(desc);
    g.src.for_each_run([&](uint64_t a) { EXPECT_GE(2048 - a % 2048, 64u) << seed << " run at " << std::hex << a; });
  }
}

}  // namespace
