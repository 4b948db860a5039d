/*
 * Table-driven checks of small utilities: rounding up to an alignment, bounds-checked memory and
 * string copies, conversion between sensor codes and degrees Celsius, buffer comparison and API
 * context flags. Most tables list inputs beside the expected result, and loops name the current
 * row so that a failure can be traced to it. Copy tests fill the destination with a marker first,
 * which shows exactly which bytes were written. Log checks redirect std::cerr for the length of a
 * scope.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/api_context.hpp"
#include "utils/common_utils.hpp"
#include "utils/data_comparison.hpp"
#include "utils/math.hpp"
#include "utils/pvt.hpp"

using namespace tvx::wox;
using ::testing::HasSubstr;

namespace {

// Redirects std::cerr into a string for the lifetime of the object and puts the previous buffer
// back on destruction. Objects must therefore end in reverse order of creation, which scopes
// ensure.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  // Must stay declared before previous_: members are initialized in declaration order, and the
  // initializer of previous_ already hands this stream's buffer to std::cerr.
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

using Bytes = std::shared_ptr<std::vector<uint8_t>>;
Bytes bytes(std::vector<uint8_t> v) { return std::make_shared<std::vector<uint8_t>>(std::move(v)); }

}  // namespace

TEST(CeilPot, Table) {
  struct Case {
    int value, alignment, expected;
  };
  // Rounding goes towards positive infinity: 13 becomes 16, but -3 becomes 0 and -9 becomes -8.
  // Exact multiples stay as they are. INT_MAX - 7 is the largest int that is a multiple of 8, so
  // it must come back without overflowing.
  const Case cases[] = {
      {13, 8, 16}, {16, 8, 16}, {0, 8, 0},     {-3, 8, 0},      {-8, 8, -8},       {-9, 8, -8},
      {7, 1, 7},   {-7, 1, -7}, {4097, 4096, 8192}, {4096, 4096, 4096}, {1, 4096, 4096},
      {INT_MAX - 7, 8, INT_MAX - 7}, {INT_MIN, 8, INT_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(math::ceil_pot(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
  // Also requires the function to be usable in constant expressions; a wrong result here stops the
  // build.
  static_assert(math::ceil_pot(5, 4) == 8);
}

// Null pointers are judged first (310), then the destination size (311), then the source size
// (312). When several faults coincide the earliest check decides, and even a zero count does not
// excuse a null source.
TEST(BoundsCheckedCopies, MemcpyChecksInOrder) {
  struct Case {
    const char* what;
    bool null_dst, null_src;
    size_t dst_size, src_size, count;
    unsigned expected;
  };
  const Case cases[] = {
      {"copy", false, false, 8, 8, 4, 0},
      {"zero count", false, false, 8, 8, 0, 0},
      {"null destination", true, false, 8, 8, 4, 310},
      {"null source, even with count 0", false, true, 8, 8, 0, 310},
      {"destination too small", false, false, 3, 8, 4, 311},
      {"both too small: destination first", false, false, 3, 2, 4, 311},
      {"source too small", false, false, 8, 3, 4, 312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The array has no terminator, so comparisons below pass the length 8 explicitly.
    char dst[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    const char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const auto rc = common_utils::tvx_memcpy(c.null_dst ? nullptr : dst, c.dst_size, c.null_src ? nullptr : src,
                                             c.src_size, c.count);
    EXPECT_EQ(static_cast<unsigned>(rc), c.expected);
    // A refused copy must leave the destination untouched. A successful count of 4 gives
    // "abcd----", a refusal gives eight dashes.
    const size_t copied = c.expected == 0 ? c.count : 0;
    EXPECT_EQ(std::string(dst, 8), std::string(src, copied) + std::string(8 - copied, '-'));
  }
}

TEST(BoundsCheckedCopies, MemcpyOverlappingAreas) {
  char buf[] = "abcdef";
  // The areas overlap by three bytes. A plain forward byte copy would read bytes it had just
  // overwritten and give "aaaaaf".
  EXPECT_EQ(common_utils::tvx_memcpy(buf + 1, 5, buf, 6, 4), ZT_SUCCESS);
  EXPECT_STREQ(buf, "aabcdf");
}

TEST(BoundsCheckedCopies, Memset) {
  uint8_t buf[4] = {1, 1, 1, 1};
  EXPECT_EQ(common_utils::tvx_memset(buf, 4, 0x1ff, 3), ZT_SUCCESS);  // low 8 bits only
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, 1}));
  EXPECT_EQ(static_cast<unsigned>(common_utils::tvx_memset(buf, 2, 0, 3)), 311u);
  EXPECT_EQ(static_cast<unsigned>(common_utils::tvx_memset(nullptr, 8, 0, 1)), 310u);
  // The two refused calls above must not have changed the buffer.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, 1}));
}

TEST(BoundsCheckedCopies, Strncpy) {
  struct Case {
    const char* what;
    const char* src;
    size_t src_len;
    unsigned expected;
    std::string dst_after;  // all 8 bytes
  };
  // Room for the terminator is part of the check: length 7 needs 8 bytes and fits, length 8 needs
  // 9 and is refused. With "ab" and length 5, bytes 2 to 5 become zero and the last two keep their
  // marker. The expected strings are built with an explicit length because they contain zero
  // bytes.
  const Case cases[] = {
      {"length 7 fits", "abcdefg", 7, 0, std::string("abcdefg\0", 8)},
      {"length 8 does not", "abcdefgh", 8, 311, "########"},
      {"short source is zero filled", "ab", 5, 0, std::string("ab\0\0\0\0##", 8)},
      {"longer source is cut", "abcdefgh", 3, 0, std::string("abc\0####", 8)},
      {"null source", nullptr, 3, 310, "########"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(static_cast<unsigned>(common_utils::tvx_strncpy(dst, sizeof dst, c.src, c.src_len)), c.expected);
    EXPECT_EQ(std::string(dst, 8), c.dst_after);
  }
  EXPECT_EQ(static_cast<unsigned>(common_utils::tvx_strncpy(nullptr, 8, "a", 1)), 310u);
}

TEST(Pvt, DecodeReferenceValues) {
  struct Case {
    unsigned code;
    float celsius;
  };
  // Codes repeat after 1024: 1024 decodes like 0, and 1327 like 303.
  const Case cases[] = {
      {0, -62.861f},  {1, -62.527f},  {33, -52.000f},  {100, -30.945f}, {207, -0.004f},
      {208, 0.270f},  {303, 25.082f}, {450, 59.000f},  {512, 71.830f},  {580, 85.006f},
      {817, 125.020f}, {1000, 151.971f}, {1023, 155.263f}, {1024, -62.861f}, {1024 + 303, 25.082f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(utils::pvt::pvt_decode(c.code), c.celsius) << "code " << c.code;
  }
}

// Covers all 1024 codes. Strictly rising temperatures mean that no two codes share a value,
// without which encode could not return every code.
TEST(Pvt, DecodeRisesStrictlyAndEncodeInvertsIt) {
  for (unsigned code = 0; code < 1024; ++code) {
    if (code > 0) {
      EXPECT_LT(utils::pvt::pvt_decode(code - 1), utils::pvt::pvt_decode(code)) << code;
    }
    EXPECT_EQ(utils::pvt::pvt_encode(utils::pvt::pvt_decode(code)), code);
  }
}

TEST(Pvt, EncodeReferenceValues) {
  struct Case {
    float celsius;
    unsigned code;
  };
  // The nearest code wins: 0 degrees lies between code 207 (-0.004) and 208 (0.270) and gives 207.
  // Temperatures beyond the table are held at its ends, so 200 gives 1023 and -100 gives 0.
  const Case cases[] = {
      {0, 207},   {-40, 71},  {-20, 137}, {5, 225},    {25, 303},  {85, 580},
      {105, 693}, {125, 817}, {150, 986}, {59, 450},   {200, 1023}, {-100, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::pvt::pvt_encode(c.celsius), c.code) << c.celsius;
  }
  // Halfway between two codes goes to the higher one.
  const float a = utils::pvt::pvt_decode(300);
  const float b = utils::pvt::pvt_decode(301);
  const float mid = (a + b) / 2;
  // Float rounding can move the midpoint off centre, so the tie rule is checked only if both
  // distances come out equal.
  if (std::fabs(a - mid) == std::fabs(b - mid)) {
    EXPECT_EQ(utils::pvt::pvt_encode(mid), 301u);
  }
}

TEST(DataComparison, PointerFormReportsTheFirstMismatch) {
  const std::vector<uint8_t> exp = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  struct Case {
    size_t index;
    const char* message;
  };
  // The logged words are little-endian and stop at the end of the buffers.
  const Case cases[] = {
      {2, "data mismatch happened at i:  2 , act:  151413ff , exp: 15141312\n"},
      {7, "data mismatch happened at i:  7 , act:  ff , exp: 17\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto act = exp;
    act[c.index] = 0xff;
    CerrCapture err;
    EXPECT_FALSE(utils::data_comparison::compare_buffers(act.data(), exp.data(), act.size()));
    EXPECT_THAT(err.text(), HasSubstr("W:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr(std::string("[UtilsDataComparison] ") + c.message));
  }
  EXPECT_TRUE(utils::data_comparison::compare_buffers(exp.data(), exp.data(), exp.size()));
  // With size 0 nothing has to be read, so null pointers compare as equal.
  EXPECT_TRUE(utils::data_comparison::compare_buffers(nullptr, nullptr, 0));
}

TEST(DataComparison, VectorForms) {
  using Fn = std::function<bool(const Bytes&, const Bytes&)>;
  // The lambdas pick the shared-vector overloads and give both functions one type, so the same
  // checks run on each.
  const std::pair<const char*, Fn> forms[] = {
      {"compare_buffers", [](const Bytes& a, const Bytes& b) { return utils::data_comparison::compare_buffers(a, b); }},
      {"compare_buffers_checksum",
       [](const Bytes& a, const Bytes& b) { return utils::data_comparison::compare_buffers_checksum(a, b); }},
  };
  for (const auto& [name, compare] : forms) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(compare(bytes({1, 2, 3}), bytes({1, 2, 3})));
    EXPECT_TRUE(compare(bytes({}), bytes({})));
    EXPECT_FALSE(compare(bytes({1, 2, 3}), bytes({1, 2, 4})));  // only the last byte differs
    // A null pointer counts as an empty buffer.
    EXPECT_TRUE(compare(nullptr, bytes({})));

    // Differing sizes are logged as an error, while differing contents in the pointer form are
    // logged as a warning.
    CerrCapture err;
    EXPECT_FALSE(compare(bytes({1, 2, 3}), bytes({1, 2})));
    EXPECT_THAT(err.text(), HasSubstr("E:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("[UtilsDataComparison] buffer size mismatch\n"));
  }
}

TEST(ApiContext, FlagsAndEvents) {
  api_context::Context ctx(api_context::CONTEXT_FLAG_LOG_RAW_VALUE);
  EXPECT_TRUE(ctx.has_flag(api_context::ContextFlags(1)));
  // Every requested bit must be present: the context holds bit 0 but not bit 1, so 3 fails. Asking
  // for 0 requires nothing and succeeds.
  EXPECT_FALSE(ctx.has_flag(api_context::ContextFlags(3)));
  EXPECT_FALSE(ctx.has_flag(api_context::ContextFlags(2)));
  EXPECT_TRUE(ctx.has_flag(api_context::ContextFlags(0)));

  int calls = 0;
  // The callback runs during the call itself, and only if the flag is present, so the counter ends
  // at 1 after both registrations.
  ctx.on_flag_set(api_context::ContextFlags(1), [&](api_context::Context& c) {
    EXPECT_EQ(&c, &ctx);
    ++calls;
  });
  ctx.on_flag_set(api_context::ContextFlags(2), [&](api_context::Context&) { ++calls; });
  EXPECT_EQ(calls, 1);
  // An empty callback throws only when it would be invoked; with the absent flag 2 it is never
  // called.
  EXPECT_THROW(ctx.on_flag_set(api_context::ContextFlags(1), nullptr), std::bad_function_call);
  EXPECT_NO_THROW(ctx.on_flag_set(api_context::ContextFlags(2), nullptr));

  EXPECT_TRUE(ctx.get_events().empty());
  ctx.record_event({});
  ctx.record_event({});
  EXPECT_EQ(ctx.get_events().size(), 2u);

  // Uses the top bit to show that flags work across all 32 bits.
  api_context::Context wide(api_context::ContextFlags(0x80000003u));
  EXPECT_TRUE(wide.has_flag(api_context::ContextFlags(0x80000001u)));
}
