// Mapping an LLM model file: header, token embedding table and scales.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "LlmModelFile.hpp"
#include "TempDir.hpp"
#include "llm/LlmModelFile.hpp"

namespace {

namespace fixtures = zel::testing::model_files;
using tvx::wox::modelrun::mode::LlmModelFile;
using zel::testing::CerrCapture;
using ::testing::HasSubstr;

// A table address minus kBase is its offset in the file, so kBase + kHeader is the first byte
// after the header.
constexpr uint64_t kBase = 0x90000000;
constexpr size_t kHeader = 77100;

// A header with vocab x dim = 1000 whose tables lie in the file body.
fixtures::LlmHeader small_header() {
  fixtures::LlmHeader h = fixtures::llm_v2_header();
  h.vocab_size = 100;
  h.embedding_dim = 10;
  h.embedding_addr = kBase + kHeader;
  h.embedding_scale_addr = kBase + kHeader + 1000;
  return h;
}

// The temporary stream is closed at the end of its statement, so the file is complete before its
// path is returned. Two calls with the same name in one directory overwrite each other.
std::string write_file(const zel::testing::TempDir& dir, const std::vector<uint8_t>& bytes,
                       const std::string& name = "model.bin") {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// The body is 1015 bytes: 1000 for the table and 15 for the scales, one scale per 64 table bytes
// with the remainder dropped (1000 / 64 = 15). The scales end exactly at the end of the file, so
// this also covers the largest layout that still fits.
TEST(LlmModelFile, CopiesTheHeaderAndBothTables) {
  zel::testing::TempDir dir;
  const auto bytes = fixtures::llm_model_file(small_header(), 1015);
  LlmModelFile file;
  ASSERT_TRUE(file.map_model_file(write_file(dir, bytes)));
  EXPECT_EQ(file.vocab_size(), 100u);
  EXPECT_EQ(file.embedding_dim(), 10u);
  EXPECT_EQ(file.embedding_table_size(), 1000u);
  EXPECT_EQ(file.embedding_scale_size(), 15u);
  EXPECT_TRUE(std::equal(file.get_llm_params()->begin(), file.get_llm_params()->end(), bytes.begin()));
  EXPECT_TRUE(std::equal(file.get_token_embeddings(), file.get_token_embeddings() + 1000, bytes.begin() + kHeader));
  EXPECT_TRUE(std::equal(file.get_token_embedding_scales(), file.get_token_embedding_scales() + 15,
                         bytes.begin() + kHeader + 1000));
}

// The first header is held across the second map to show that a new header is allocated and the
// old one is not overwritten. The second file has 128 x 1 = 128 table bytes and therefore 128 / 64
// = 2 scales, and its table starts 8 bytes into the body.
TEST(LlmModelFile, ASecondMapReplacesHeaderAndTables) {
  zel::testing::TempDir dir;
  LlmModelFile file;
  ASSERT_TRUE(file.map_model_file(write_file(dir, fixtures::llm_model_file(small_header(), 1015), "a.bin")));
  const auto first_header = file.get_llm_params();
  fixtures::LlmHeader second = small_header();
  second.vocab_size = 128;
  second.embedding_dim = 1;
  second.embedding_addr = kBase + kHeader + 8;
  ASSERT_TRUE(file.map_model_file(write_file(dir, fixtures::llm_model_file(second, 1015), "b.bin")));
  EXPECT_EQ(file.embedding_table_size(), 128u);
  EXPECT_EQ(file.embedding_scale_size(), 2u);
  EXPECT_EQ(file.vocab_size(), 128u);
  EXPECT_NE(first_header, file.get_llm_params());
  EXPECT_EQ((*first_header)[42868], 100);  // the old header's holder keeps it
}

// After a refusal the header is all zeros while the tables are still those of the last good file,
// so the two no longer belong together and a caller has to go by the return value.
TEST(LlmModelFile, RefusedFilesLeaveAZeroHeaderAndThePreviousTables) {
  zel::testing::TempDir dir;
  fixtures::LlmHeader below = small_header();
  // One byte below the base lies before the start of the file, so it has no valid offset.
  below.embedding_addr = kBase - 1;
  fixtures::LlmHeader past = small_header();
  past.embedding_scale_addr = kBase + kHeader + 1001;  // 15 bytes from there pass the end by one
  fixtures::LlmHeader huge = small_header();
  huge.vocab_size = 0xffffffff;  // the 32-bit product would wrap to a small size
  huge.embedding_dim = 0x10001;
  fixtures::LlmHeader wrap = small_header();
  // Adding the 1000 table bytes to this address wraps past 2^64 to 744, so a check of the end
  // address alone would see a small, harmless-looking number.
  wrap.embedding_addr = 0xffffffffffffff00;
  const std::string good = write_file(dir, fixtures::llm_model_file(small_header(), 1015), "good.bin");
  struct Case {
    std::string path;
    const char* message;
  };
  // At one byte less than the header, this is the longest file that is still too short.
  const std::vector<uint8_t> short_file(kHeader - 1, 0);
  const Case cases[] = {
      {"", "model path is empty"},
      {(dir / "missing.bin").string(), "mmap model file failed"},
      {write_file(dir, {}, "empty.bin"), "mmap model file failed"},
      {dir.path().string(), "mmap model file failed"},
      {write_file(dir, short_file, "short.bin"), "short.bin is shorter than its 77100 byte header"},
      {write_file(dir, fixtures::llm_model_file(below, 1015), "below.bin"), "below.bin has embedding tables outside"},
      {write_file(dir, fixtures::llm_model_file(past, 1015), "past.bin"), "past.bin has embedding tables outside"},
      {write_file(dir, fixtures::llm_model_file(huge, 1015), "huge.bin"), "huge.bin has embedding tables outside"},
      {write_file(dir, fixtures::llm_model_file(wrap, 1015), "wrap.bin"), "wrap.bin has embedding tables outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LlmModelFile file;
    // Each case starts from a fresh object with a good file mapped, so the zero header seen later
    // results from the refusal and is not just the initial state, and there are tables to be kept.
    ASSERT_TRUE(file.map_model_file(good));
    // Read before the refused map and compared after it, to show that the kept table is still
    // readable and unchanged.
    const uint8_t first_byte = file.get_token_embeddings()[0];
    CerrCapture err;
    EXPECT_FALSE(file.map_model_file(c.path));
    EXPECT_THAT(err.text(), HasSubstr(c.message));
    const auto& header = *file.get_llm_params();
    EXPECT_EQ(header.size(), kHeader);
    EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(file.embedding_table_size(), 1000u);
    EXPECT_EQ(file.get_token_embeddings()[0], first_byte);
  }
}

}  // namespace
