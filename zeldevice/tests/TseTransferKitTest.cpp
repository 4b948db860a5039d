// The transfer test kit over the emulated chip: fills along walks, the
// golden-model checks and random geometries run by the emulated engine, which
// walks descriptors with its own code, so kit and emulator check each other.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseDesc.hpp"
#include "sysapi/TseTestKit.hpp"

namespace {

using namespace tvx::wox::emulator;
using Desc = std::array<uint8_t, 96>;

// Runs copy descriptors on an emulated chip and holds the results against the kit's own checks and
// against a model computed in host memory. A test builds a 96-byte descriptor, gives it a
// geometry, fills the source, pushes the descriptor, waits for its packet id and only then checks,
// since an earlier check could read a destination not yet written. Other tests cover refused
// arguments, the order in which fills visit the runs, masked writes to local memories, the
// retrying count and the range of the source's words. Each test makes its own device, so no memory
// or access log carries over from one to the next.
constexpr uint32_t PERIOD = 255;
constexpr uint32_t SEED = 0x5A;
// Larger than DST_EXTENT (8192 against 4000 bytes), so a destination that starts on a multiple of
// the window lies inside one window, and a host copy of it needs no more than WINDOW bytes.
constexpr uint32_t WINDOW = 0x2000;
// Bytes moved by a random transfer. Every fixed run in the case table divides it, for example 768
// / 64 = 12 runs, 768 / 48 = 16 and 768 / 3 = 256.
constexpr uint32_t TOTAL = 768;
constexpr uint32_t SRC_EXTENT = 3000;
constexpr uint32_t DST_EXTENT = 4000;
constexpr uint32_t STREAM = 6;
// A source base that is a multiple of the period, so that a pattern fill from it is the periodic image.
constexpr uint64_t SRC_BASE = (0x80100000ull + PERIOD - 1) / PERIOD * PERIOD;
constexpr uint64_t DDR_DST = 0x80800000;  // a multiple of the window
constexpr uint64_t LOCAL_DST = 0x40000;

// Turns an offset inside local memory k into the address at which the chip's memory is peeked and
// poked. The memories lie 0x100000 apart, so local(7, 0x40000) is 0x11740000.
uint64_t local(uint32_t k, uint64_t addr) { return 0x11000000 + k * 0x100000ull + addr; }

// Host copy of the bytes that a pattern fill with the same seed is expected to leave on the
// device.
std::vector<uint8_t> pattern(uint32_t length, uint32_t seed) {
  std::vector<uint8_t> p(length);
  tse_pattern_make(p.data(), length, seed);
  return p;
}

// The first three are modes 0, 1 and 2 of one kit function; each of the others has a kit function
// of its own.
enum class Gen { dense, round16, free, words, blocks2k, any };

struct Case {
  std::string name;
  uint32_t type;
  Gen gen;
  uint32_t seed;
  uint32_t negative;
  // Bit k sends a copy to local memory k: 0x05 names memories 0 and 2, 0x12 names 1 and 4. Zero
  // sends the transfer to DDR instead.
  uint32_t mask;
  uint32_t a;  // source run, 0 for the generator's choice
  uint32_t b;  // destination run
};

// Adds a random geometry to a descriptor and returns the kit's status, 0 on success. The type is
// not passed on, so desc has to come from tse_desc_init with c.type first. Zero runs go through
// unchanged and leave the choice to the generator.
int32_t generate(const Case& c, uint8_t* desc) {
  const uint32_t se = SRC_EXTENT;
  const uint32_t de = DST_EXTENT;
  switch (c.gen) {
    case Gen::dense:
      return tse_random_geometry_mode(c.a, c.b, TOTAL, se, de, c.seed, c.negative, 0, desc);
    case Gen::round16:
      return tse_random_geometry_mode(c.a, c.b, TOTAL, se, de, c.seed, c.negative, 1, desc);
    case Gen::free:
      return tse_random_geometry_mode(c.a, c.b, TOTAL, se, de, c.seed, c.negative, 2, desc);
    case Gen::words:
      return tse_random_geometry_words(c.a, c.b, TOTAL, se, de, c.seed, c.negative, desc);
    case Gen::blocks2k:
      return tse_random_geometry_2k(c.a, c.b, TOTAL, se, de, c.seed, c.negative, desc);
    case Gen::any:
      return tse_random_geometry(c.a, c.b, TOTAL, se, de, c.seed, c.negative, desc);
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above; being
  // nonzero it stops the calling test at its assertion.
  return -3;
}

// Runs each case twice on a new device, once as it is and once with the engine writing a byte
// wrongly, so that each checker is seen both to accept and to reject.
TEST(TseTransferKit, RandomTransfersPassTheGoldenModelAndCorruptionIsCounted) {
  // Seeds with many set bits: from a small seed the PRBS only shifts for its first thirty steps.
  const std::vector<Case> cases = {
      {"type 2 dense", 2, Gen::dense, 0x5EEE1F3B, 0, 0, 0, 0},
      {"type 3 multiples of 16, negative", 3, Gen::round16, 0x5EEF2E76, 1, 0, 16, 48},
      {"type 4 free strides, negative", 4, Gen::free, 0x5EF03DB1, 1, 0, 8, 12},
      {"type 5 free strides", 5, Gen::free, 0x5EF14CEC, 0, 0, 0, 0},
      {"type 5 multiples of 16 to two local memories, negative", 5, Gen::round16, 0x5EF25C27, 1, 0x05, 16, 32},
      {"type 4 dense to local memory 7", 4, Gen::dense, 0x5EF36B62, 0, 0x80, 32, 16},
      {"type 3 words, negative", 3, Gen::words, 0x5EF47A9D, 1, 0, 0, 0},
      {"type 3 words with runs, negative", 3, Gen::words, 0x5EF8B789, 1, 0, 3, 8},
      {"type 5 2K source blocks, negative", 5, Gen::blocks2k, 0x5EF589D8, 1, 0, 64, 0},
      {"type 4 any geometry, negative, local", 4, Gen::any, 0x5EF69913, 1, 0x12, 24, 0},
      {"type 2 any geometry", 2, Gen::any, 0x5EF7A84E, 0, 0, 0, 12},
  };
  // One period is enough for the model: SRC_BASE is a multiple of 255, so the source byte at
  // address x equals image[x % 255].
  const std::vector<uint8_t> image = pattern(PERIOD, SEED);
  uint32_t pkt = 0xC0DE0000;
  for (const auto& c : cases) {
    for (bool corrupt : {false, true}) {
      const std::string what = c.name + (corrupt ? " corrupted" : "");
      EmulatedDevice d;
      d.chip->tse().set_corrupt_byte(corrupt);
      Desc desc{};
      const uint64_t dst = c.mask == 0 ? DDR_DST : LOCAL_DST;
      // The packet id is raised here and must not change again before the wait below, which looks
      // for the same value. The first transfer carries 0xC0DE0001.
      ASSERT_EQ(tse_desc_init(desc.data(), c.type, STREAM, ++pkt, SRC_BASE, dst, c.mask), 0);
      ASSERT_EQ(generate(c, desc.data()), 0) << what;
      ASSERT_EQ(tse_desc_check_geometry(desc.data()), 0) << what;

      // The source has to be filled before the push. The fill reaches 64 bytes past the extent
      // that the generators were given.
      ASSERT_EQ(tse_pattern_fill(d.dev(), SRC_BASE, SRC_EXTENT + 64, SEED, 0), 0);
      ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), STREAM), 0);
      ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), STREAM, pkt, 0, 100), 0) << what;

      EXPECT_EQ(tse_check_transfer(d.dev(), desc.data(), SEED, PERIOD, WINDOW, 0), corrupt ? -1 : 0) << what;
      // The counter-check: with another seed the expected bytes differ, so even a correct transfer
      // has to be rejected.
      EXPECT_EQ(tse_check_transfer(d.dev(), desc.data(), SEED + 1, PERIOD, WINDOW, 1), -1) << what << " other seed";
      // Starts at a value that no run expects, so a count of 0 has to be stored by the call.
      uint32_t mismatches = 99;
      EXPECT_EQ(tse_check_transfer_count(d.dev(), &mismatches, desc.data(), SEED, PERIOD, WINDOW, 0, 0),
                corrupt ? 1 : 0)
          << what;
      EXPECT_EQ(mismatches, corrupt ? 1u : 0u) << what;
      // A descriptor without a mask has no local copies, and the kit answers -3 for it. With mask
      // 0x80 there is a single copy, so corruption must be found without a second copy to compare.
      if (c.mask != 0) {
        EXPECT_EQ(tse_check_transfer_copies(d.dev(), desc.data(), 0), corrupt ? -1 : 0) << what;
      }
      EXPECT_EQ(tse_check_transfer_reduce(d.dev(), desc.data(), SEED, PERIOD, WINDOW, 0, 0, 1, 0), corrupt ? -1 : 0)
          << what;

      // The host model agrees with what the engine wrote into the first window.
      const uint64_t first = c.mask == 0 ? DDR_DST : local(static_cast<uint32_t>(__builtin_ctz(c.mask)), LOCAL_DST);
      std::vector<uint8_t> written(WINDOW);
      d.chip->peek_memory(first, written.data(), WINDOW);
      EXPECT_EQ(tse_model_transfer(desc.data(), image.data(), written.data(), PERIOD, WINDOW), corrupt ? -1 : 0)
          << what;
    }
  }
}

// Each call has one unacceptable argument or descriptor and must return -3 before it reaches the
// chip.
TEST(TseTransferKit, RefusalsTouchNothing) {
  EmulatedDevice d;
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, STREAM, 1, SRC_BASE, DDR_DST, 0), 0);
  // Four runs of 16 bytes on both sides, an ordinary geometry, so that the calls using this
  // descriptor are refused for their other argument and not for its size.
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 16, 16, 4, 16, 16, 4), 0);
  // Type 3 as initialised: 32-byte runs 65536 x 65536 times, far beyond any host buffer.
  Desc huge{};
  // 32 x 65536 x 65536 is 2^37 bytes. The mask is 1 so that the check of copies gets past its need
  // for a mask and refuses the size.
  ASSERT_EQ(tse_desc_init(huge.data(), 3, STREAM, 1, SRC_BASE, DDR_DST, 1), 0);
  Desc message{};
  message[0] = 14;
  uint32_t n = 0;
  uint32_t lo = 0;
  uint32_t hi = 0;
  // The calls run while the table below is being built, so the log must be emptied before it; the
  // loop afterwards only compares stored results.
  d.chip->clear_log();
  const std::vector<std::pair<std::string, int32_t>> calls = {
      {"seed 0", tse_check_transfer(d.dev(), desc.data(), 0, PERIOD, WINDOW, 0)},
      {"seed 256", tse_check_transfer(d.dev(), desc.data(), 256, PERIOD, WINDOW, 0)},
      {"flag 2", tse_check_transfer(d.dev(), desc.data(), 1, PERIOD, WINDOW, 2)},
      {"period 0", tse_check_transfer(d.dev(), desc.data(), 1, 0, WINDOW, 0)},
      {"message", tse_check_transfer(d.dev(), message.data(), 1, PERIOD, WINDOW, 0)},
      {"huge region", tse_check_transfer(d.dev(), huge.data(), 1, PERIOD, WINDOW, 0)},
      {"huge window", tse_check_transfer(d.dev(), desc.data(), 1, PERIOD, 0x80000000u, 0)},
      {"count retry 2", tse_check_transfer_count(d.dev(), &n, desc.data(), 1, PERIOD, WINDOW, 2, 0)},
      {"reduce packet flag 2", tse_check_transfer_reduce(d.dev(), desc.data(), 1, PERIOD, WINDOW, 0, 0, 2, 0)},
      {"copies without mask", tse_check_transfer_copies(d.dev(), desc.data(), 0)},
      {"copies of a huge region", tse_check_transfer_copies(d.dev(), huge.data(), 0)},
      {"fill of a huge region", tse_fill_src_counting(d.dev(), huge.data(), 0)},
      {"fill of a message", tse_fill_dst(d.dev(), message.data(), 1, 0)},
      {"fill flag 2", tse_fill_src(d.dev(), desc.data(), 0, 2)},
      {"minmax flag 2", tse_src_minmax(d.dev(), desc.data(), &lo, &hi, 2)},
      {"pattern seed 256", tse_pattern_fill(d.dev(), SRC_BASE, 16, 256, 0)},
      {"pattern mask 256", tse_pattern_fill_masked(d.dev(), LOCAL_DST, 256, 16, 1, 0)},
      {"pattern check flag 2", tse_pattern_check(d.dev(), SRC_BASE, 16, 1, 2)},
  };
  for (const auto& [name, result] : calls) EXPECT_EQ(result, -3) << name;
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(TseTransferKit, FillsFollowTheWalk) {
  EmulatedDevice d;
  // Source: 3 runs of 5 bytes at stride -8 from 0x80000110 (runs at 0x110, 0x108, 0x100);
  // destination: 5 runs of 3 bytes at stride 16 from 0x80000200.
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, STREAM, 1, 0x80000110, 0x80000200, 0), 0);
  // Both sides describe the same 15 bytes, cut differently: 3 runs of 5 to read, 5 runs of 3 to
  // write.
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 5, -8, 3, 3, 16, 5), 0);
  ASSERT_EQ(tse_fill_src_counting(d.dev(), desc.data(), 0), 0);
  std::array<uint8_t, 0x18> src{};
  d.chip->peek_memory(0x80000100, src.data(), src.size());
  // The count follows the walk, not the addresses: 0 to 4 land at 0x110, 5 to 9 at 0x108 and 10 to
  // 14 at 0x100. The three bytes between runs (8 - 5) must stay zero.
  const std::array<uint8_t, 0x18> expected_src = {10, 11, 12, 13, 14, 0, 0, 0, 5, 6, 7, 8,
                                                  9,  0,  0,  0,  0,  1, 2, 3, 4, 0, 0, 0};
  EXPECT_EQ(src, expected_src);
  EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000108), 1u) << "one block write per run";

  // Any mode but 1 writes the low bytes of the PRBS, continuing from its state.
  tse_prbs_seed(0x1234);
  // The generator's state is shared with the kit, so the expected bytes are drawn first and the
  // seed is set again before the fill draws the same ones.
  std::vector<uint8_t> expected;
  for (int i = 0; i < 15; ++i) expected.push_back(static_cast<uint8_t>(tse_prbs_next()));
  tse_prbs_seed(0x1234);
  ASSERT_EQ(tse_fill_dst(d.dev(), desc.data(), 0, 1), 0);
  for (uint32_t r = 0; r < 5; ++r) {
    // Reads one byte more than a run holds; the fourth must still be zero, which shows that the
    // run did not spill over. Run 2 takes stream bytes 6, 7 and 8.
    std::array<uint8_t, 4> run{};
    d.chip->peek_memory(0x80000200 + 16 * r, run.data(), 4);
    EXPECT_EQ(run, (std::array<uint8_t, 4>{expected[3 * r], expected[3 * r + 1], expected[3 * r + 2], 0})) << r;
  }
  ASSERT_EQ(tse_fill_src(d.dev(), desc.data(), 1, 0), 0);
  d.chip->peek_memory(0x80000100, src.data(), src.size());
  EXPECT_EQ(src, expected_src) << "mode 1 counts";
}

TEST(TseTransferKit, LocalMemoriesMoveAsBuffers) {
  EmulatedDevice d;
  // Mask 0x81 has bits 0 and 7 set, so one call has to write two memories.
  ASSERT_EQ(tse_pattern_fill_masked(d.dev(), LOCAL_DST, 0x81, 300, 0x33, 0), 0);
  const std::vector<uint8_t> expected = pattern(300, 0x33);
  for (uint32_t k : {0u, 7u}) {
    std::vector<uint8_t> got(300);
    d.chip->peek_memory(local(k, LOCAL_DST), got.data(), got.size());
    EXPECT_EQ(got, expected) << "local memory " << k;
  }
  std::vector<uint8_t> other(300);
  d.chip->peek_memory(local(1, LOCAL_DST), other.data(), other.size());
  EXPECT_EQ(other, std::vector<uint8_t>(300)) << "not in the mask";
  EXPECT_EQ(tse_pattern_check(d.dev(), local(7, LOCAL_DST), 300, 0x133, 0), 0) << "the seed's low byte";
  // Offset 299 is the last of the 300 bytes, so a check that stopped early would miss the change.
  // The temporary array lives until the call has returned.
  d.chip->poke_memory(local(7, LOCAL_DST) + 299, std::array<uint8_t, 1>{0}.data(), 1);
  EXPECT_EQ(tse_pattern_check(d.dev(), local(7, LOCAL_DST), 300, 0x33, 0), -1);

  // A counting stream pushed to local memories 0 and 7, and each copy checked.
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 3, STREAM, 0xAB, 0x80000000, LOCAL_DST + 0x1000, 0x81), 0);
  // The source is 2 groups of 3 runs of 24 bytes and the destination 3 runs of 48; both come to
  // 144 bytes.
  ASSERT_EQ(tse_desc_set_dims_3d(desc.data(), 24, 40, 3, 200, 2, 48, 64, 3, 0, 1), 0);
  ASSERT_EQ(tse_fill_src_counting(d.dev(), desc.data(), 0), 0);
  ASSERT_EQ(tse_push_desc(d.dev(), 8, desc.data(), STREAM), 0);
  ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), STREAM, 0xAB, 0, 10), 0);
  EXPECT_EQ(tse_check_transfer_copies(d.dev(), desc.data(), 0), 0);
  // Spoils the sixth byte of the second run in memory 7 alone. Memory 0 stays right, so the check
  // must look at each copy.
  d.chip->poke_memory(local(7, LOCAL_DST + 0x1000) + 64 + 5, std::array<uint8_t, 1>{0xEE}.data(), 1);
  EXPECT_EQ(tse_check_transfer_copies(d.dev(), desc.data(), 1), -1);
}

TEST(TseTransferKit, CountRetriesEachDifferingByteFiveTimes) {
  EmulatedDevice d;
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, STREAM, 0x42, SRC_BASE, DDR_DST, 0), 0);
  // The source spans 3 x 100 + 64 = 364 bytes, inside the 400 filled below; the destination is 256
  // bytes without gaps.
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 64, 100, 4, 64, 64, 4), 0);
  ASSERT_EQ(tse_pattern_fill(d.dev(), SRC_BASE, 400, SEED, 0), 0);
  ASSERT_EQ(tse_push_desc(d.dev(), 16, desc.data(), STREAM), 0);
  ASSERT_EQ(rob_queue_wait_pkt_id(d.dev(), STREAM, 0x42, 0, 10), 0);
  // Two bytes of one word and one beyond the transfer go wrong in memory.
  const uint8_t bad[2] = {0xAA, 0xBB};
  d.chip->poke_memory(DDR_DST + 9, bad, 2);
  // Offset 300 lies past the 256 bytes written but inside the window, so it counts as a mismatch
  // too: two bytes and this one make three.
  d.chip->poke_memory(DDR_DST + 300, bad, 1);
  d.chip->clear_log();
  uint32_t n = 0;
  EXPECT_EQ(tse_check_transfer_count(d.dev(), &n, desc.data(), SEED, PERIOD, WINDOW, 1, 0), 3);
  EXPECT_EQ(n, 3u);
  size_t word_reads = 0;
  for (const auto& a : d.chip->log()) {
    // Offsets 9 and 10 share the word at offset 8. Only four-byte reads at that address are
    // counted, so reads of larger blocks stay out.
    if (a.kind == AccessKind::buf_read && a.addr == DDR_DST + 8 && a.size == 4) ++word_reads;
  }
  EXPECT_EQ(word_reads, 10u) << "five reads of the word for each of its two bytes";
  EXPECT_EQ(tse_check_transfer(d.dev(), desc.data(), SEED, PERIOD, WINDOW, 0), -1);
}

TEST(TseTransferKit, SourceMinimumAndMaximum) {
  EmulatedDevice d;
  // Read as signed, 0xFFFFFFFE is -2 and becomes the minimum; read as unsigned it is the maximum.
  const uint32_t words[3] = {5, 0xFFFFFFFE, 0x7FFFFFFF};
  d.chip->poke_memory(0x80000000, reinterpret_cast<const uint8_t*>(words), sizeof words);
  Desc desc{};
  ASSERT_EQ(tse_desc_init(desc.data(), 2, STREAM, 1, 0x80000000, DDR_DST, 0), 0);
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 7, 7, 2, 14, 14, 1), 0);  // 14 bytes: three words and two bytes
  struct Case {
    bool is_signed;
    uint32_t min, max;
  };
  for (const Case c : {Case{false, 5, 0xFFFFFFFE}, Case{true, 0xFFFFFFFE, 0x7FFFFFFF}}) {
    // Bit 6 of byte 12 selects the signed comparison.
    desc[12] = c.is_signed ? 0x40 : 0;
    uint32_t lo = 1;
    uint32_t hi = 1;
    ASSERT_EQ(tse_src_minmax(d.dev(), desc.data(), &lo, &hi, 0), 0);
    EXPECT_EQ(lo, c.min) << c.is_signed;
    EXPECT_EQ(hi, c.max) << c.is_signed;
  }
  // Less than one word, so nothing is compared. The call still succeeds and returns where each
  // search starts: the largest value for the minimum and the smallest for the maximum.
  ASSERT_EQ(tse_desc_set_dims(desc.data(), 3, 3, 1, 3, 3, 1), 0);
  for (const Case c : {Case{false, 0xFFFFFFFF, 0}, Case{true, 0x7FFFFFFF, 0x80000000}}) {
    desc[12] = c.is_signed ? 0x40 : 0;
    uint32_t lo = 1;
    uint32_t hi = 1;
    ASSERT_EQ(tse_src_minmax(d.dev(), desc.data(), &lo, &hi, 1), 0);
    EXPECT_EQ(lo, c.min) << "three bytes leave the starting values";
    EXPECT_EQ(hi, c.max);
  }
}

}  // namespace
