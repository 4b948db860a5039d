// The input of a prompt request: padding to the token window and the
// embedding gather, with the checks that come before every copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "llm/LLMPromptRequest.hpp"

namespace {

using tvx::wox::modelrun::mode::ByteTable;
using tvx::wox::modelrun::mode::gather_prompt_input;
using tvx::wox::modelrun::mode::pad_prompt;
using tvx::wox::modelrun::mode::PromptHeader;
using tvx::wox::modelrun::mode::PromptTables;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The end token is below the 16 rows that Tables has by default, so a padded position that goes
// through the host lookup finds a real row, the one filled with 10. An end token outside the
// vocabulary would make gather_prompt_input refuse any padded prompt.
constexpr int32_t kEos = 9;

TEST(PadPrompt, EndTokensUpToTheNextWindowAndAFullBlockOnAMultiple) {
  struct Case {
    size_t n;
    int32_t window;
    size_t padded;
  };
  // The padded size is (n / window + 1) * window with whole division: 3 gives 8, 10 gives 16, and
  // 8, an exact multiple, gives 16 rather than 8. An empty prompt still becomes one full window of
  // 4.
  const Case cases[] = {{3, 8, 8}, {8, 8, 16}, {10, 8, 16}, {0, 4, 4}};
  for (const Case& c : cases) {
    std::vector<int32_t> tokens(c.n);
    // Ids count up from 100, so a shifted or reordered copy shows, and none of them equals the end
    // token checked in the tail.
    std::iota(tokens.begin(), tokens.end(), 100);
    const auto padded = pad_prompt(tokens, c.window, kEos);
    // This has to be an ASSERT, because the comparison below walks the whole prompt along the
    // result and would run past a shorter one.
    ASSERT_EQ(padded.size(), c.padded) << c.n;
    EXPECT_TRUE(std::equal(tokens.begin(), tokens.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<long>(c.n), padded.end(), [](int32_t t) { return t == kEos; }));
  }
}

// A model of 16 rows of 8 one-byte elements: row t holds the value t + 1
// in every byte, its scale row (8 / 64 = 0 bytes) is empty, so dynamic
// tables use 128-element rows.
struct Tables {
  explicit Tables(uint32_t dim, uint32_t vocab = 16) : dim(dim), vocab(vocab) {
    tokens.resize(uint64_t{dim} * vocab);
    for (uint32_t t = 0; t < vocab; ++t) std::memset(tokens.data() + uint64_t{t} * dim, static_cast<int>(t + 1), dim);
    scales.resize(tokens.size() / 64);
    // At a width of 128 there are 2048 / 64 = 32 scale bytes, two per row. Each has its own value
    // from 0x80 to 0x9f, so a byte in the output tells which row it came from: row t owns bytes 2t
    // and 2t + 1.
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<uint8_t>(0x80 + i);
    // One image block is 576 rows. Its fill bytes 0xee and 0xdd occur neither in the token rows (1
    // to 16) nor in the scales, so the source of each checked byte is unambiguous.
    images.assign(576 * uint64_t{dim}, 0xee);
    image_scales.assign(images.size() / 64, 0xdd);
  }
  PromptHeader header(bool dynamic) const {
    PromptHeader h;
    h.is_dynamic = dynamic ? 1 : 0;
    h.vocab_size = vocab;
    h.embedding_dim = dim;
    h.embedding_bits = 8;
    return h;
  }
  // The tables point into this object's vectors, so the Tables must outlive their use. Without
  // images the two image tables stay default-constructed, which the refusal of an image block
  // depends on.
  PromptTables view(bool with_images) const {
    PromptTables t;
    t.tokens = ByteTable{tokens.data(), tokens.size()};
    t.token_scales = ByteTable{scales.data(), scales.size()};
    if (with_images) {
      t.images = ByteTable{images.data(), images.size()};
      t.image_scales = ByteTable{image_scales.data(), image_scales.size()};
    }
    return t;
  }
  uint32_t dim, vocab;
  std::vector<uint8_t> tokens, scales, images, image_scales;
};

TEST(GatherPromptInput, IdsThenRowsThenZeroScalesWithoutDynamicScales) {
  const Tables tables(8);
  const std::vector<int32_t> padded = pad_prompt({3, 5, 1}, 4, kEos);
  std::vector<uint8_t> input;
  std::string error;
  ASSERT_TRUE(gather_prompt_input(padded, 4, tables.header(false), true, tables.view(false), input, error)) << error;
  // Four ids take 16 bytes and four rows of 8 take 32. The scale part is empty because 8 / 64
  // rounds down to 0.
  ASSERT_EQ(input.size(), 16u + 32 + 0);
  int32_t ids[4];
  std::memcpy(ids, input.data(), 16);
  EXPECT_THAT(ids, ElementsAre(3, 5, 1, kEos));
  for (int p = 0; p < 4; ++p)
    for (int e = 0; e < 8; ++e) EXPECT_EQ(input[16 + p * 8 + e], padded[p] + 1) << p;
}

TEST(GatherPromptInput, DynamicScalesFollowTheRowsAndAreZeroOtherwise) {
  const Tables tables(128);
  const std::vector<int32_t> padded = {2, 0};
  for (bool dynamic : {true, false}) {
    std::vector<uint8_t> input;
    std::string error;
    ASSERT_TRUE(gather_prompt_input(padded, 2, tables.header(dynamic), true, tables.view(false), input, error));
    // Two ids take 8 bytes and two rows of 128 take 256, so the scales start at byte 264.
    const uint8_t* scales = input.data() + 8 + 256;
    ASSERT_EQ(input.size(), 8u + 256 + 4);
    if (dynamic) {
      // Position 0 holds id 2, whose scales are bytes 4 and 5 of the table. Position 1 holds id 0,
      // with bytes 0 and 1.
      EXPECT_THAT(std::vector<uint8_t>(scales, scales + 4), ElementsAre(0x84, 0x85, 0x80, 0x81));
    } else {
      // The static input keeps the same size; its scale part is zeroed, not dropped.
      EXPECT_THAT(std::vector<uint8_t>(scales, scales + 4), ElementsAre(0, 0, 0, 0));
    }
  }
}

TEST(GatherPromptInput, AnImageBlockTakesItsRowsInOneCopy) {
  const Tables tables(128);
  // 580 positions leave one token before the 576 of the image and three after it, so both edges of
  // the block can be checked.
  std::vector<int32_t> padded(580, 4);
  padded[1] = 128256;  // the first of the block's 576 positions
  std::vector<uint8_t> input;
  std::string error;
  ASSERT_TRUE(gather_prompt_input(padded, 580, tables.header(true), true, tables.view(true), input, error)) << error;
  const uint8_t* emb = input.data() + 580 * 4;
  EXPECT_EQ(emb[0], 5);
  EXPECT_EQ(emb[128], 0xee);
  // Position 576 is the last of the block and still holds id 4 in the prompt. Finding 0xee instead
  // of 5 shows that the block covers positions 1 to 576 whatever ids stand there.
  EXPECT_EQ(emb[128 * 576], 0xee);
  EXPECT_EQ(emb[128 * 577], 5);  // the position after the block is a row again
  const uint8_t* scales = emb + 128 * 580;
  EXPECT_EQ(scales[2], 0xdd);
  EXPECT_EQ(scales[2 + 576 * 2 - 1], 0xdd);
  // The block's scales end at 2 + 1152, where position 577 begins. Its id 4 owns table bytes 8 and
  // 9, so the first is 0x88.
  EXPECT_EQ(scales[2 + 576 * 2], 0x88);
}

TEST(GatherPromptInput, RefusesWhatWouldReadOrWriteOutsideItsTables) {
  const Tables tables(128);
  std::vector<int32_t> late_image(580, 4);
  late_image[10] = 128256;  // needs positions 10..585 of a window of 580
  std::vector<int32_t> image(580, 4);
  // A block from position 0 fits the window of 580, which leaves the absent image tables as the
  // only ground for refusal.
  image[0] = 128256;
  struct Case {
    const char* what;
    std::vector<int32_t> padded;
    bool images;
    std::string reason;
  };
  const Case cases[] = {
      {"id at the vocabulary size", {16, 0}, false, "token id 16 is not below the vocabulary size 16"},
      {"negative id", {-1, 0}, false, "token id -1 is not below the vocabulary size 16"},
      {"image block past the window", late_image, true, "does not fit the token window of 580"},
      {"image block without image tables", image, false, "no image embeddings"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input;
    std::string error;
    const auto window = static_cast<uint32_t>(c.padded.size());
    EXPECT_FALSE(gather_prompt_input(c.padded, window, tables.header(true), true, tables.view(c.images), input, error))
        << c.what;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.what;
  }
  // A header whose rows are wider than the table copy (two-byte elements
  // over a table of one-byte rows) is refused rather than read past.
  PromptHeader wide = tables.header(false);
  // Rows now count as 256 bytes, so id 15 would start at byte 3840 of a 2048-byte table. The id
  // itself is below the vocabulary size, so only the check on the table's extent can catch it.
  wide.embedding_bits = 16;
  std::vector<uint8_t> input;
  std::string error;
  EXPECT_FALSE(gather_prompt_input({15, 0}, 2, wide, true, tables.view(false), input, error));
  EXPECT_THAT(error, HasSubstr("lies outside the embedding table"));
}

TEST(GatherPromptInput, DeviceLookupCarriesTheIdsOnly) {
  const std::vector<int32_t> padded = {128256, 70000, kEos, kEos};
  std::vector<uint8_t> input;
  std::string error;
  // With the lookup flag false neither the vocabulary nor the image block is checked: both large
  // ids pass, though the header names 16 rows and the window has 4 positions, and empty tables are
  // enough.
  ASSERT_TRUE(gather_prompt_input(padded, 4, Tables(8).header(true), false, PromptTables{}, input, error));
  ASSERT_EQ(input.size(), 16u);
  EXPECT_EQ(std::memcmp(input.data(), padded.data(), 16), 0);
}

}  // namespace
