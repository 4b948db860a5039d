// The two LLM parsers over fixture files: path payloads, the header fields
// at their offsets, short files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LlmModelFile.hpp"
#include "LogCapture.hpp"
#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "model/IModelBin.hpp"
#include "model/LlmModelParsers.hpp"
#include "model/ModelContext.hpp"

namespace {

using namespace tvx::wox::proxy::model;
using tvx::wox::utils::MemoryMappedFile;
namespace mf = zel::testing::model_files;

// The path's characters become the payload bytes as they are. The result is a new vector on each
// call, which matters because the parsers change the vector they are given.
std::shared_ptr<std::vector<uint8_t>> path_payload(const std::string& path, bool trailing_zero) {
  auto payload = std::make_shared<std::vector<uint8_t>>(path.begin(), path.end());
  if (trailing_zero) payload->push_back(0);
  return payload;
}

// The little-endian value of the 8 file bytes at `at`, whatever their alignment.
uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  // Byte i lands at bit 8 * i, so the bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708. The
  // widening to 64 bits has to come before the shift, since an int shifted by 32 or more is
  // undefined.
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// GoogleTest builds a new fixture for each test, so neither captured log lines nor files under
// dir_ carry over from one test to the next through these members.
class LlmModelParserTest : public ::testing::Test {
 protected:
  std::string write(const std::vector<uint8_t>& bytes, const std::string& name = "model.ztm") {
    const auto path = dir_ / name;
    mf::write_model_file(path, bytes);
    return path.string();
  }

  zel::testing::LogCapture log_;
  zel::testing::TempDir dir_;
};

TEST_F(LlmModelParserTest, PathPayloadWithAndWithoutTrailingZero) {
  const auto path = write(mf::llm_model_file(mf::llm_v1_header(false)));
  for (const bool trailing_zero : {false, true}) {
    SCOPED_TRACE(trailing_zero);
    // The parser edits the vector in place, so each pass needs its own. A path of n characters
    // must end at n + 1 bytes both times: one zero added in the first pass, none in the second.
    auto payload = path_payload(path, trailing_zero);
    const auto parsed = LLMModelParser("LLMModelParser").parse_model(payload);
    ASSERT_TRUE(parsed && *parsed);
    // One zero byte is appended only where none ends the payload.
    EXPECT_EQ(payload->size(), path.size() + 1);
    EXPECT_EQ(payload->back(), 0);
  }
  // Bytes after the first zero are not part of the path.
  auto payload = path_payload(path, true);
  payload->push_back('x');
  EXPECT_TRUE(LLMModelParser("LLMModelParser").parse_model(payload));
}

TEST_F(LlmModelParserTest, PathsThatNameNoModelFileFail) {
  struct Case {
    std::string name;
    std::shared_ptr<std::vector<uint8_t>> payload;
    // Expected size once both parsers have run on the same payload. The first adds the missing
    // zero and the second finds it there, so an empty path ends at 1 and not at 2. The entry
    // without a payload has no size to compare.
    size_t size_after;
  };
  const std::vector<Case> cases{
      {"empty path", std::make_shared<std::vector<uint8_t>>(), 1},
      {"no payload", nullptr, 0},
      {"missing file", path_payload((dir_ / "absent.ztm").string(), true), (dir_ / "absent.ztm").string().size() + 1},
      {"a directory", path_payload(dir_.path().string(), false), dir_.path().string().size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lasts for the whole test, so without this a message from an earlier case would
    // satisfy the check below.
    log_.clear();
    EXPECT_FALSE(LLMModelParser("LLMModelParser").parse_model(c.payload));
    EXPECT_FALSE(LLMv2ModelParser("LLMv2ModelParser").parse_model(c.payload));
    EXPECT_TRUE(log_.contains("mmap model file failed"));
    if (c.payload) {
      EXPECT_EQ(c.payload->size(), c.size_after);
    }
  }
}

TEST_F(LlmModelParserTest, FileShorterThanItsHeaderFails) {
  // With 0 as the second argument the file is the header alone, as the next check confirms.
  // Cutting one byte off then gives the longest file that is still too short.
  const auto file = mf::llm_model_file(mf::llm_v2_header(), 0);
  ASSERT_EQ(file.size(), mf::kLlmHeaderBytes);
  const auto short_path = write(mf::truncated(file, mf::kLlmHeaderBytes - 1), "short.ztm");
  EXPECT_FALSE(LLMModelParser("LLMModelParser").parse_model(path_payload(short_path, false)));
  EXPECT_FALSE(LLMv2ModelParser("LLMv2ModelParser").parse_model(path_payload(short_path, false)));
  // Exactly the header is enough.
  const auto exact_path = write(file, "exact.ztm");
  EXPECT_TRUE(LLMModelParser("LLMModelParser").parse_model(path_payload(exact_path, false)));
}

TEST_F(LlmModelParserTest, FirstFormatTypeComesFromTheWordAt42864) {
  struct Case {
    uint32_t word;
    uint32_t type;
  };
  // Zero gives type 2 and a non-zero word gives type 3. The last case has only the top bit set, so
  // code that looked at the low byte alone, or asked whether the word is positive as a signed
  // number, would wrongly answer 2.
  for (const Case c : {Case{0, 2}, Case{1, 3}, Case{0x80000000u, 3}}) {
    SCOPED_TRACE(c.word);
    auto header = mf::llm_v1_header(false);
    header.is_dynamic = c.word;
    const auto path = write(mf::llm_model_file(header));
    const auto parsed = LLMModelParser("LLMModelParser").parse_model(path_payload(path, false));
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->get_model_type(), c.type);
  }
}

TEST_F(LlmModelParserTest, FirstFormatRecord) {
  const auto bytes = mf::llm_model_file(mf::llm_v1_header(false), 300);
  const auto path = write(bytes);
  // The test maps the file itself instead of sending its path, so that it can later compare the
  // section's pointer with the start of this very mapping.
  auto file = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  ASSERT_TRUE(file);
  const auto parsed = LLMModelParser("LLMModelParser").parse_mapped_model(file);
  ASSERT_TRUE(parsed && *parsed);
  IModel& model = **parsed;

  EXPECT_EQ(model.get_instance_name(), "LLMModel_instance");
  EXPECT_EQ(model.get_crc32(), 12345u);
  EXPECT_EQ(model.get_name(), "llm_model");
  const auto version = model.get_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 3);
  EXPECT_EQ(version->minor, 1);
  EXPECT_EQ(model.get_device_type(), 1u);
  EXPECT_EQ(model.get_model_type(), 2u);
  EXPECT_EQ(model.get_num_ip(), 1u);
  EXPECT_EQ(model.get_num_op(), 1u);
  EXPECT_EQ(model.get_ip_size(), 0u);
  EXPECT_EQ(model.get_op_size(), 0u);
  EXPECT_EQ(model.get_scratch_size(), 0u);
  EXPECT_FALSE(model.get_model_stream());
  ASSERT_TRUE(model.get_ip_offset_size_pair_vec());
  EXPECT_TRUE(model.get_ip_offset_size_pair_vec()->empty());
  // Pointers to members let one loop call the eight getters that have nothing to report for the
  // first format and must answer 0.
  for (auto op : {&IModel::get_ip_addr, &IModel::get_op_addr, &IModel::get_scratch_addr, &IModel::get_ks_addr,
                  &IModel::get_prompt_ip_size, &IModel::get_prompt_op_size, &IModel::get_token_ip_size,
                  &IModel::get_token_op_size})
    EXPECT_EQ(((model).*op)(), 0u);
  // This record keeps no latency statistics. The reading is present but negative in each of these
  // states, and an update is accepted with 0 even when idle, where the CNN record refuses it with
  // 1.
  for (const auto state : {ENDPOINT_STATE_IDLE, ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_FAIL_SAFE}) {
    EXPECT_EQ(model.get_latency(state), std::optional<double>(-1.0));
    EXPECT_EQ(model.update_latency(state, 5.0), 0u);
  }

  // The whole file is the one section, written from the mapping.
  const auto bins = model.get_model_bins();
  // An ASSERT, because calling front() on an empty list would be undefined.
  ASSERT_EQ(bins->size(), 1u);
  auto& bin = *bins->front();
  EXPECT_EQ(bin.get_name(), "llm_unified_bin");
  EXPECT_EQ(bin.get_id(), 0u);
  // The same number as the record's get_crc32 above, so the section can be matched to its model.
  EXPECT_EQ(bin.get_tag(), 12345u);
  const auto meta = bin.get_bin_meta();
  EXPECT_EQ(meta->kind, kBinKindMapped);
  EXPECT_EQ(meta->size, bytes.size());
  // Equal addresses, not just equal bytes, show that the section was not copied out of the
  // mapping.
  EXPECT_EQ(meta->data, file->data());
  EXPECT_EQ(meta->offset, 0u);

  // The context is a copy of the header, zero past it.
  const auto context = model.get_proxy_model_metadata_ptr();
  ASSERT_TRUE(context);
  EXPECT_EQ(std::memcmp(context->bytes, bytes.data(), kLlmHeaderSize), 0);
  for (size_t i = kLlmHeaderSize; i < kModelContextSize; ++i) EXPECT_EQ(context->bytes[i], 0) << i;
}

TEST_F(LlmModelParserTest, V2RecordReadsEveryFieldAtItsOffset) {
  auto header = mf::llm_v2_header();
  // The four addresses differ from each other, so a parser that swapped two of the fields would
  // fail below.
  header.scratch_addr = 0x1111222233334444;
  header.ks_addr = 0x5555666677778888;
  header.ip_area_addr = 0x0a0b0c0d0e0f1011;
  header.op_area_addr = 0x2122232425262728;
  const auto bytes = mf::llm_model_file(header);
  const auto path = write(bytes);
  const auto parsed = LLMv2ModelParser("LLMv2ModelParser").parse_model(path_payload(path, true));
  ASSERT_TRUE(parsed && *parsed);
  IModel& model = **parsed;

  EXPECT_EQ(model.get_instance_name(), "LLMv2Model_instance");
  EXPECT_EQ(model.get_model_type(), 4u);
  EXPECT_EQ(model.get_name(), "llm_model");
  EXPECT_EQ(model.get_device_type(), 1u);
  const auto version = model.get_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 3);
  EXPECT_EQ(version->minor, 2);
  EXPECT_EQ(model.get_scratch_addr(), 0x1111222233334444u);
  EXPECT_EQ(model.get_ks_addr(), 0x5555666677778888u);
  EXPECT_EQ(model.get_ip_addr(), 0x0a0b0c0d0e0f1011u);
  EXPECT_EQ(model.get_op_addr(), 0x2122232425262728u);
  // The three sizes sit at 42948, 42956 and 42964, off 8-byte alignment.
  EXPECT_EQ(model.get_prompt_ip_size(), 0x8786858483828180u);
  // The stored bytes count upwards, 0x80 to 0x87 for the size before and 0x88 to 0x8f for this
  // one, so a read that is off by even one byte gives another value.
  EXPECT_EQ(model.get_token_ip_size(), 0x8f8e8d8c8b8a8988u);
  EXPECT_EQ(model.get_op_size(), 0x0102030405060708u);
  // The same three sizes are taken again straight from the file bytes, which ties the getters to
  // fixed offsets and not only to the fixture's values.
  EXPECT_EQ(model.get_prompt_ip_size(), u64_at(bytes, 42948));
  EXPECT_EQ(model.get_token_ip_size(), u64_at(bytes, 42956));
  EXPECT_EQ(model.get_op_size(), u64_at(bytes, 42964));
  EXPECT_EQ(model.get_prompt_op_size(), 0u);
  EXPECT_EQ(model.get_token_op_size(), 0u);
  EXPECT_EQ(model.get_ip_size(), 0u);
  EXPECT_EQ(model.get_num_ip(), 1u);
  EXPECT_EQ(model.get_num_op(), 1u);
  EXPECT_EQ(model.get_latency(ENDPOINT_STATE_ACTIVE), std::optional<double>(-1.0));
  EXPECT_EQ(model.update_latency(ENDPOINT_STATE_ACTIVE, 1.0), 0u);
  EXPECT_TRUE(log_.contains(" p_ip_size: "));

  const auto bins = model.get_model_bins();
  ASSERT_EQ(bins->size(), 1u);
  // The tag is 12345, as in the first format, but get_crc32 of a v2 record comes from a
  // process-wide counter. Its value depends on what was parsed earlier in the process, so this
  // test does not check it.
  EXPECT_EQ(bins->front()->get_tag(), 12345u);
  EXPECT_EQ(bins->front()->get_bin_meta()->size, bytes.size());
}

}  // namespace
