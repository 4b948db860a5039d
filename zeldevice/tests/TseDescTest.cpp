// Streaming-engine descriptors in host memory. Every expected record is a
// byte image written out by hand from the descriptor layout: offsets,
// little-endian fields, the unaligned packet id at bytes 5..8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "TempDir.hpp"
#include "io/ZelioTiming.hpp"
#include "sysapi/TseDesc.hpp"

namespace {

using Image = std::array<uint8_t, 96>;

// Gives an image a known background before a call. A comparison of all 96 bytes then checks the
// untouched bytes as well as the written ones, which matters because many descriptor calls fill
// just part of a record or share a byte with other bits. Pick a fill whose bits differ from those
// the call should set: 0xAA has bit 0 clear, so setting that bit shows up as 0xAB.
Image filled(uint8_t value) {
  Image image;
  image.fill(value);
  return image;
}

// Bytes are given in memory order, so 0x80001000 is written as 00 10 00 80. The offset is not
// checked, so it must leave room for the whole list within 96 bytes.
void put(Image& image, size_t offset, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) image[offset++] = b;
}

// Names the first differing byte.
::testing::AssertionResult same(const Image& actual, const Image& expected) {
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      // The conversion to int makes the stream print a number; a uint8_t would come out as a
      // character.
      return ::testing::AssertionFailure() << "byte " << i << ": 0x" << std::hex << int{actual[i]} << ", expected 0x"
                                           << int{expected[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TseDesc, InitOfType3WritesHeaderAndTwoLevelsOnly) {
  Image d = filled(0xAA);
  ASSERT_EQ(tse_desc_init(d.data(), 3, 5, 0x12341234, 0x80001000, 0x12000040, 0x128), 0);
  Image e = filled(0xAA);
  put(e, 0, {0x03, 0x05});
  put(e, 5, {0x34, 0x12, 0x34, 0x12, 0xAB});  // packet id, then control bit 0 set
  put(e, 19, {0x28});                         // low 8 bits of the mask
  put(e, 20, {0x00, 0x10, 0x00, 0x80, 0, 0, 0, 0});
  put(e, 28, {0x40, 0x00, 0x00, 0x12, 0, 0, 0, 0});
  put(e, 36, {0x1F, 0x00, 0, 0, 0, 0, 0xFE, 0xFF});  // source L0 31, S1 0, C1 0xFFFE
  put(e, 44, {0x1F, 0x00, 0, 0, 0, 0, 0xFE, 0xFF});  // destination
  put(e, 52, {0, 0, 0, 0, 0xFE, 0xFF, 0, 0, 0, 0, 0xFE, 0xFF});  // level 2 of both sides
  EXPECT_TRUE(same(d, e)) << "bytes 64..87 stay as they were";

  Image m = filled(0xAA);
  // The stream number is checked before anything is stored, so with 64 not even the type byte
  // changes. With stream 5 the same type 9 is accepted and its type byte written.
  EXPECT_EQ(tse_desc_init(m.data(), 9, 64, 1, 2, 3, 4), -3);
  EXPECT_TRUE(same(m, filled(0xAA)));
  EXPECT_EQ(tse_desc_init(m.data(), 9, 5, 1, 2, 3, 4), 0);
  Image only_type = filled(0xAA);
  only_type[0] = 9;
  EXPECT_TRUE(same(m, only_type)) << "a type that is not a transfer gets only its type byte";
}

TEST(TseDesc, BootCopyRecordFromAddressAndDims) {
  Image d{};
  // The type has to be in place first, because set_address reads it from the record and refuses
  // anything that is not a transfer.
  d[0] = 2;
  ASSERT_EQ(tse_desc_set_address(d.data(), 0, 0x12341234, 0x12200000, 0x40000, 0, 255), 0);
  // The arguments for each side are run, stride and count. Run and count are stored minus one and
  // the stride as given: 3744 is 0x0EA0, so the run becomes 0x0E9F, the stride stays 0x0EA0 and
  // the count of 1 becomes 0.
  ASSERT_EQ(tse_desc_set_dims(d.data(), 3744, 3744, 1, 3744, 3744, 1), 0);
  Image e{};
  put(e, 0, {0x02});
  put(e, 5, {0x34, 0x12, 0x34, 0x12, 0x00});
  put(e, 19, {0xFF});
  put(e, 20, {0x00, 0x00, 0x20, 0x12});
  put(e, 28, {0x00, 0x00, 0x04, 0x00});
  put(e, 36, {0x9F, 0x0E, 0xA0, 0x0E, 0x00, 0x00, 0x00, 0x00});  // 3743, stride 3744, count 1
  put(e, 44, {0x9F, 0x0E, 0xA0, 0x0E, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(same(d, e));

  // One copy goes through all three refusals. After its type is set back to 2, a single comparison
  // shows that none of them changed a byte.
  Image bad = d;
  EXPECT_EQ(tse_desc_set_address(bad.data(), 0, 1, 2, 3, 1, 256), -3);
  EXPECT_EQ(tse_desc_set_address(bad.data(), 64, 1, 2, 3, 1, 1), -3);
  bad[0] = 8;
  EXPECT_EQ(tse_desc_set_address(bad.data(), 0, 1, 2, 3, 1, 1), -3) << "only transfers";
  bad[0] = 2;
  EXPECT_TRUE(same(bad, d));
}

TEST(TseDesc, DimsStoreMinusOneAndRefuseWhatTheFieldsCannotHold) {
  Image d{};
  d[0] = 2;
  // Both sides must move the same number of bytes: 2 runs of 64 against 1 run of 128.
  ASSERT_EQ(tse_desc_set_dims(d.data(), 64, 64, 2, 128, 128, 1), 0);
  Image e{};
  put(e, 0, {0x02});
  put(e, 36, {0x3F, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00});
  put(e, 44, {0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(same(d, e));

  Image negative{};
  // -32 is 0xFFFFFFE0, so bytes 38 to 41 hold E0 FF FF FF. The sign has to reach all four bytes,
  // or the chip-side stride would turn into a large positive step.
  ASSERT_EQ(tse_desc_set_dims(negative.data(), 16, -32, 4, 64, 0, 1), 0);
  EXPECT_EQ(negative[38], 0xE0);
  EXPECT_EQ(negative[41], 0xFF) << "a signed stride";

  // Each row breaks a rule the stored form cannot express. A run or count of 0 would be stored
  // minus one as 0xFFFF and read back as 65536. In those rows and the 65537 rows both totals
  // agree, so the range check has to catch them without help from the comparison of totals.
  const struct {
    const char* name;
    std::function<int32_t(uint8_t*)> call;
  } refused[] = {
      {"unequal totals", [](uint8_t* p) { return tse_desc_set_dims(p, 64, 64, 2, 64, 64, 1); }},
      {"run 0", [](uint8_t* p) { return tse_desc_set_dims(p, 0, 0, 1, 0, 0, 1); }},
      {"count 0", [](uint8_t* p) { return tse_desc_set_dims(p, 4, 0, 0, 4, 0, 0); }},
      // 65537 would be stored as 0 in the 16-bit field: a 1-byte run.
      {"run 65537", [](uint8_t* p) { return tse_desc_set_dims(p, 65537, 0, 1, 65537, 0, 1); }},
      {"count 65537", [](uint8_t* p) { return tse_desc_set_dims(p, 1, 1, 65537, 1, 1, 65537); }},
      // 2^33 and 2^32 bytes agree in 32 bits.
      {"totals equal only when wrapped",
       [](uint8_t* p) { return tse_desc_set_dims_3d(p, 65536, 0, 65536, 0, 2, 65536, 0, 65536, 0, 1); }},
      {"3d count 2 zero", [](uint8_t* p) { return tse_desc_set_dims_3d(p, 4, 0, 1, 0, 0, 4, 0, 1, 0, 0); }},
      {"4d unequal",
       [](uint8_t* p) { return tse_desc_set_dims_4d(p, 4, 0, 2, 0, 2, 0, 2, 4, 0, 2, 0, 2, 0, 1); }},
      {"5d count 4 above 65536",
       [](uint8_t* p) {
         return tse_desc_set_dims_5d(p, 1, 0, 1, 0, 1, 0, 1, 0, 65537, 1, 0, 1, 0, 1, 0, 1, 0, 65537);
       }},
  };
  for (const auto& c : refused) {
    // A fresh fill for each case shows that all arguments are checked before the first byte is
    // stored; a half-written record would differ from the fill.
    Image r = filled(0x5A);
    EXPECT_EQ(c.call(r.data()), -3) << c.name;
    EXPECT_TRUE(same(r, filled(0x5A))) << c.name;
  }

  Image wide{};
  ASSERT_EQ(tse_desc_set_dims(wide.data(), 65536, 65536, 1, 65536, 65536, 1), 0) << "the largest run fits";
  EXPECT_EQ(wide[36], 0xFF);
  EXPECT_EQ(wide[37], 0xFF);
}

TEST(TseDesc, DeeperDimsFillTheirLevels) {
  Image d = filled(0xAA);
  d[0] = 5;
  // Each side lists its run and then a stride and count per level. Both sides move 960 bytes: 8 *
  // 2 * 3 * 4 * 5 and 16 * 3 * 4 * 5 * 1. Levels 2, 3 and 4 start at bytes 52, 64 and 76, source
  // before destination, each with a 4-byte stride followed by a 2-byte count minus one.
  ASSERT_EQ(tse_desc_set_dims_5d(d.data(), 8, 16, 2, 64, 3, 256, 4, 1024, 5,  //
                                 16, 32, 3, 128, 4, 512, 5, 2048, 1),
            0);
  Image e = filled(0xAA);
  put(e, 0, {0x05});
  put(e, 36, {0x07, 0x00, 0x10, 0, 0, 0, 0x01, 0x00});
  put(e, 44, {0x0F, 0x00, 0x20, 0, 0, 0, 0x02, 0x00});
  put(e, 52, {0x40, 0, 0, 0, 0x02, 0x00, 0x80, 0, 0, 0, 0x03, 0x00});
  put(e, 64, {0x00, 0x01, 0, 0, 0x03, 0x00, 0x00, 0x02, 0, 0, 0x04, 0x00});
  put(e, 76, {0x00, 0x04, 0, 0, 0x04, 0x00, 0x00, 0x08, 0, 0, 0x00, 0x00});
  EXPECT_TRUE(same(d, e));
  EXPECT_EQ(tse_desc_check_geometry(d.data()), 0);
  // Bytes 86 and 87 hold the destination's last count minus one, so 2 means 3 and the total
  // becomes 16 * 3 * 4 * 5 * 3 = 2880. The geometry check works from the stored fields and so
  // notices an edit made after the dimensions were accepted.
  d[86] = 0x02;  // destination count 4 now 3: 2880 bytes against 960
  EXPECT_EQ(tse_desc_check_geometry(d.data()), -1);
}

TEST(TseDesc, ReversalMovesTheDataBack) {
  // DDR to local memories 3 and 5: read back from 5, into DDR, mask 0.
  Image d{};
  // The mask 0x28 has bits 3 and 5 set, naming two local memories, and 0x40000 is the offset
  // inside each.
  ASSERT_EQ(tse_desc_init(d.data(), 2, 1, 7, 0x80000000, 0x40000, 0x28), 0);
  ASSERT_EQ(tse_desc_set_dims(d.data(), 64, 64, 4, 256, 256, 1), 0);
  d[2] = 0x11;
  d[3] = 0x22;
  // A source can be one memory only, so the highest set bit of the mask is used: 0x11000000 + 5 *
  // 0x100000 + 0x40000 = 0x11540000. The geometry of both sides changes places too, as do bytes 2
  // and 3, and the packet id stays.
  ASSERT_EQ(tse_desc_reverse(d.data()), 0);
  Image e{};
  put(e, 0, {0x02, 0x01, 0x22, 0x11});
  put(e, 5, {0x07, 0, 0, 0, 0x01});
  put(e, 19, {0x00});
  put(e, 20, {0x00, 0x00, 0x54, 0x11, 0, 0, 0, 0});
  put(e, 28, {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0});
  put(e, 36, {0xFF, 0x00, 0x00, 0x01, 0, 0, 0x00, 0x00});
  put(e, 44, {0x3F, 0x00, 0x40, 0x00, 0, 0, 0x03, 0x00});
  EXPECT_TRUE(same(d, e));

  // From local memory 3 at offset 0x40100: the destination becomes that one memory.
  Image l{};
  // The way back splits a local address into memory and offset: 0x11340100 - 0x11000000 is
  // 0x340100, which is memory 3 at 0x40100. The destination then holds the offset alone and the
  // memory moves into the mask as 1 << 3 = 0x08.
  ASSERT_EQ(tse_desc_init(l.data(), 2, 0, 0, 0x11340100, 0x80000000, 0), 0);
  ASSERT_EQ(tse_desc_reverse(l.data()), 0);
  EXPECT_EQ(tse_desc_get_src_address(l.data()), 0x80000000);
  EXPECT_EQ(tse_desc_get_dst_address(l.data()), 0x40100);
  uint32_t mask = 0;
  EXPECT_EQ(tse_desc_get_dst_mask(&mask, l.data()), 0);
  EXPECT_EQ(mask, 0x08u);
}

TEST(TseDesc, ReversalOfType4SwapsThreeLevels) {
  Image d{};
  ASSERT_EQ(tse_desc_init(d.data(), 4, 0, 0, 0x12000000, 0x80000000, 0), 0);
  // Both sides move 120 bytes, 4 * 2 * 3 * 5 and 8 * 5 * 3 * 1. Neither address is in local
  // memory, so the addresses change places directly. Strides and counts differ between the sides
  // at nearly every level, which exposes a level that was not swapped: 40 and 8 at level 2, 120
  // and 24 at level 3.
  ASSERT_EQ(tse_desc_set_dims_4d(d.data(), 4, 4, 2, 8, 3, 24, 5, 8, 8, 5, 40, 3, 120, 1), 0);
  ASSERT_EQ(tse_desc_reverse(d.data()), 0);
  Image e{};
  put(e, 0, {0x04});
  put(e, 9, {0x01});
  put(e, 20, {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0});
  put(e, 28, {0x00, 0x00, 0x00, 0x12, 0, 0, 0, 0});
  put(e, 36, {0x07, 0x00, 0x08, 0, 0, 0, 0x04, 0x00});  // was the destination
  put(e, 44, {0x03, 0x00, 0x04, 0, 0, 0, 0x01, 0x00});
  put(e, 52, {0x28, 0, 0, 0, 0x02, 0x00, 0x08, 0, 0, 0, 0x02, 0x00});
  put(e, 64, {0x78, 0, 0, 0, 0x00, 0x00, 0x18, 0, 0, 0, 0x04, 0x00});
  EXPECT_TRUE(same(d, e));
}

TEST(TseDesc, MapDescriptorAndTypeRefusals) {
  Image d{};
  ASSERT_EQ(tse_desc_make_type8(d.data(), 3, 0xAABBCCDD, 0x1122334455667788), 0);
  Image e{};
  put(e, 0, {0x08, 0x03});
  put(e, 5, {0xDD, 0xCC, 0xBB, 0xAA, 0x01});
  put(e, 17, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  EXPECT_TRUE(same(d, e));
  // The getter returns the address itself, so a refusal has to come back through the same value as
  // a negative number.
  EXPECT_EQ(tse_desc_get_src_address(d.data()), -3);
  EXPECT_EQ(tse_desc_check_geometry(d.data()), -1) << "valid, but not a transfer";
  uint32_t out = 0;
  EXPECT_EQ(tse_desc_get_size(&out, d.data()), 0);
  EXPECT_EQ(out, 32u);

  // Type 7 is no type: every reader or changer of a record refuses it untouched.
  Image seven = filled(0);
  seven[0] = 7;
  // The wider int64_t result lets address getters and status calls share one table without losing
  // an address or the sign of an error. The getters that need an output capture the same variable,
  // whose content is not checked after a refusal.
  const struct {
    const char* name;
    std::function<int64_t(uint8_t*)> call;
  } calls[] = {
      {"check_geometry", [](uint8_t* p) { return tse_desc_check_geometry(p); }},
      {"set_stream", [](uint8_t* p) { return tse_desc_set_stream(p, 1); }},
      {"get_stream", [&](uint8_t* p) { return tse_desc_get_stream(&out, p); }},
      {"set_pkt_id", [](uint8_t* p) { return tse_desc_set_pkt_id(p, 1); }},
      {"get_pkt_id", [&](uint8_t* p) { return tse_desc_get_pkt_id(&out, p); }},
      {"get_size", [&](uint8_t* p) { return tse_desc_get_size(&out, p); }},
      {"reverse", [](uint8_t* p) { return tse_desc_reverse(p); }},
      {"set_reduction", [](uint8_t* p) { return tse_desc_set_reduction(p, 1, 1, 1, 1); }},
      {"set_option", [](uint8_t* p) { return tse_desc_set_option(p, 1, 1); }},
      {"get_dst_address", [](uint8_t* p) { return tse_desc_get_dst_address(p); }},
      {"get_attr_b", [](uint8_t* p) { return tse_desc_get_attr_b(p); }},
      {"fill_message", [](uint8_t* p) { return tse_desc_fill_message(p, 1); }},
  };
  for (const auto& c : calls) {
    Image r = seven;
    EXPECT_EQ(c.call(r.data()), -3) << c.name;
    EXPECT_TRUE(same(r, seven)) << c.name;
  }
  Image fields = seven;
  // Unlike the calls in the table, this one returns 0 for an invalid type, so its result does not
  // tell a caller whether the fields were stored.
  EXPECT_EQ(tse_desc_set_fields(fields.data(), 1, 1, 1, 1, 1, 1, 1, 7, 1, 1), 0);
  EXPECT_TRUE(same(fields, seven)) << "set_fields stores nothing for an invalid type";
}

TEST(TseDesc, ProcessorQueueMessages) {
  Image d = filled(0x1F);
  // Queue 31 is accepted and 32 refused, and the refusal comes before any byte is written.
  EXPECT_EQ(tse_desc_make_type14(d.data(), 2, 0x01020304, 5, 32), -3);
  EXPECT_TRUE(same(d, filled(0x1F)));
  ASSERT_EQ(tse_desc_make_type14(d.data(), 2, 0x01020304, 5, 31), 0);
  // Writes one 32-bit word of test pattern from byte 19 on, right after the queue number at byte
  // 18. Byte 23 keeps its fill, which shows where the payload ends.
  ASSERT_EQ(tse_desc_fill_message(d.data(), 1), 0);
  Image e = filled(0x1F);
  put(e, 0, {0x0E, 0x02});
  put(e, 5, {0x04, 0x03, 0x02, 0x01, 0x1F});  // bits 1..7 of byte 9 kept
  put(e, 16, {0xBF});                         // class 5 over bits 0..4 kept
  put(e, 18, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x1F});
  EXPECT_TRUE(same(d, e));

  Image m{};
  ASSERT_EQ(tse_desc_make_type30(m.data(), 63, 9, 2, 0), 0);
  // The pattern starts with the seed 1. Each further byte is the one before shifted left, with the
  // XOR of its bits 7, 5, 4 and 3 as the new lowest bit: 0x08 gives 0x11, and 0x8E gives 0x1C
  // because bits 7 and 3 cancel out. Three words make 12 bytes, and the word count goes to byte
  // 51.
  ASSERT_EQ(tse_desc_fill_message_n(m.data(), 3, 1), 0);
  Image f{};
  put(f, 0, {0x1E, 0x3F});
  put(f, 5, {0x09, 0, 0, 0, 0x01});
  put(f, 16, {0x40});
  put(f, 18, {0x00, 0x01, 0x02, 0x04, 0x08, 0x11, 0x23, 0x47, 0x8E, 0x1C, 0x38, 0x71, 0xE2});
  put(f, 51, {0x03});
  EXPECT_TRUE(same(m, f));
  // The start value 99 differs from the expected queue 0, so the check proves that the call wrote
  // its result.
  uint32_t queue = 99;
  EXPECT_EQ(tse_desc_get_proc_queue(&queue, m.data()), 0);
  EXPECT_EQ(queue, 0u);

  // Eight words fill bytes 19 to 50, so a ninth would run into the count at byte 51. A negative
  // count is refused as well.
  for (int32_t words : {9, 16, -1}) {
    Image r = m;
    EXPECT_EQ(tse_desc_fill_message_n(r.data(), words, 1), -3) << words;
    EXPECT_TRUE(same(r, m)) << words;
  }
  // The record still holds the earlier pattern. A count of 0 clears the count byte and leaves
  // those payload bytes in place, so the count and not the payload says whether a message is
  // present.
  Image none = m;
  ASSERT_EQ(tse_desc_fill_message_n(none.data(), 0, 1), 0);
  EXPECT_EQ(none[51], 0x00);
  EXPECT_EQ(none[19], 0x01) << "a count of 0 writes no payload";
}

TEST(TseDesc, OperandDescriptors) {
  Image d = filled(0xF0);
  // The three 64-bit operands lie back to back from byte 18, none of them aligned. The value 0x1B,
  // although passed between the first and second, lands behind them in byte 42, where the top
  // three bits of the fill survive. Every operand byte is different, so a swapped or shifted
  // operand shows at once.
  ASSERT_EQ(tse_desc_make_type9(d.data(), 1, 2, 0x0807060504030201, 0x1B, 0x1817161514131211, 0x2827262524232221),
            0);
  Image e = filled(0xF0);
  put(e, 0, {0x09, 0x01});
  put(e, 5, {0x02, 0, 0, 0, 0xF1});
  put(e, 18, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
              0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0xFB});
  EXPECT_TRUE(same(d, e));

  Image t{};
  ASSERT_EQ(tse_desc_make_type20(t.data(), 4, 5, 0x1122334455667788, 0xCAFEF00D), 0);
  Image f{};
  put(f, 0, {0x14, 0x04});
  put(f, 5, {0x05, 0, 0, 0, 0x01});
  put(f, 18, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x0D, 0xF0, 0xFE, 0xCA});
  EXPECT_TRUE(same(t, f));
}

TEST(TseDesc, OptionReductionAndFieldsOfATransfer) {
  Image d{};
  ASSERT_EQ(tse_desc_init(d.data(), 2, 0, 0, 0, 0, 0), 0);
  Image base = d;
  // Just the low 8 bits of the option value are stored, so 0x1A5 becomes 0xA5 in the expected
  // record and the extra bit does not spill into its neighbour.
  ASSERT_EQ(tse_desc_set_option(d.data(), 1, 0x1A5), 0);
  ASSERT_EQ(tse_desc_set_reduction(d.data(), 0, 1, 1, 0), 0);
  ASSERT_EQ(tse_desc_set_ctrl_bit1(d.data(), 1), 0);
  // Byte 16 becomes 0xD0, which is the 6 in bits 5..7 with bit 4 set. These four calls share bytes
  // with one another, so each has to keep the bits the earlier ones set: byte 9 ends as 0x03, with
  // bit 0 from init and bit 1 from set_ctrl_bit1.
  ASSERT_EQ(tse_desc_set_fields(d.data(), 1, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 1, 6, 1, 1), 0);
  Image e = base;
  put(e, 2, {0xA1, 0xB2, 0xC3});
  e[9] = 0x03;
  // Byte 12: bit 1, bit 3, reduction enable and signed; option value 0xA5 in bits 9..16.
  put(e, 12, {0x6A, 0x4B, 0x01});
  put(e, 16, {0xD0, 0xD4, 0xE5});
  EXPECT_TRUE(same(d, e));

  EXPECT_EQ(tse_desc_set_option(d.data(), 2, 0), -3);
  EXPECT_EQ(tse_desc_set_reduction(d.data(), 2, 0, 0, 0), -3);
  EXPECT_EQ(tse_desc_set_ctrl_bit1(d.data(), 2), -3);
  EXPECT_TRUE(same(d, e));
  Image map{};
  ASSERT_EQ(tse_desc_make_type10(map.data(), 0, 0, 0), 0);
  const Image map_before = map;
  EXPECT_EQ(tse_desc_set_reduction(map.data(), 1, 1, 1, 1), 0) << "other valid types: unchanged, 0";
  EXPECT_TRUE(same(map, map_before));
}

// Points the process-wide dump folder at a fresh temporary directory for each test. The old folder
// is saved before it is replaced and restored in TearDown, which runs while the temporary
// directory still exists.
class TseStreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = tvx::wox::zeldevice::io::zelio_dump_dir();
    tvx::wox::zeldevice::io::zelio_set_dump_dir(dir_.path());
  }
  void TearDown() override { tvx::wox::zeldevice::io::zelio_set_dump_dir(previous_); }

  // A missing file yields an empty vector, just like an empty one, so callers have to check the
  // size or content.
  std::vector<uint8_t> read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  zel::testing::TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(TseStreamFiles, OneFilePerGroupOf80ByteImages) {
  std::array<Image, 6> images{};
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(tse_desc_make_type8(images[i].data(), i < 3 ? 4 : 9, static_cast<uint32_t>(i), 0), 0);
    // A marker just past the part that is written. If whole 96-byte images went out, the size
    // check would fail and later images would be out of place.
    images[i][80] = 0xEE;  // beyond the 80 bytes written
  }
  const uint8_t* pointers[6];
  for (size_t i = 0; i < 6; ++i) pointers[i] = images[i].data();
  // The pointers form 2 groups of 3, and each group's file is named after the stream number in its
  // descriptors: images 0 to 2 carry 4 and images 3 to 5 carry 9.
  ASSERT_EQ(tse_desc_write_stream_files(pointers, 2, 3), 0);

  for (const auto& [name, first] : {std::pair{"stream4.txt", 0}, std::pair{"stream9.txt", 3}}) {
    const auto bytes = read(name);
    // Must stop the test on a mismatch, because the comparison below walks 240 bytes without
    // checking the end.
    ASSERT_EQ(bytes.size(), 240u) << name;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(std::equal(bytes.begin() + 80 * k, bytes.begin() + 80 * (k + 1), images[first + k].begin()))
          << name << " image " << k;
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "not writable by group or others";
  }
  EXPECT_EQ(tse_desc_write_stream_files(pointers, 0, 3), 0);
}

TEST_F(TseStreamFiles, SymlinkOrMissingFolderGivesMinusOne) {
  ScopedNoLogLimits no_limits;
  LogCapture log;
  {
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the link is made and the file is read back.
    std::ofstream(dir_ / "target") << "keep";
  }
  std::filesystem::create_symlink(dir_ / "target", dir_ / "stream0.txt");
  Image d{};
  ASSERT_EQ(tse_desc_make_type8(d.data(), 0, 0, 0), 0);
  const uint8_t* one[] = {d.data()};
  EXPECT_EQ(tse_desc_write_stream_files(one, 1, 1), -1);
  EXPECT_EQ(read("target"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'})) << "the link is not followed";
  EXPECT_NE(log.text().find("cannot create stream file"), std::string::npos);

  // A folder that does not exist is not created, so opening the stream file fails there too.
  tvx::wox::zeldevice::io::zelio_set_dump_dir(dir_ / "missing");
  EXPECT_EQ(tse_desc_write_stream_files(one, 1, 1), -1);
}

}  // namespace
