/*
 * Checks the reader for LLM model files through the parser that ModelParserFactory returns for
 * ZEL_MODEL_LLM. The fixture writes model bytes to a temporary file and hands the parser a blob
 * that holds the file's path, not its contents. The tests then look at the shared record node_:
 * the copied header, the model type and counts taken from it, the version gate, and the failures
 * on short or absent files. The fixture's parse helpers free the old record and start a zeroed
 * one, so a test that needs a used record calls the parser directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LlmModelFile.hpp"
#include "TempDir.hpp"
#include "ZelModelTestSupport.hpp"
#include "zel_model/LLMModelParser.hpp"
#include "zel_model/ModelParserFactory.hpp"

namespace {

namespace mf = zel::testing::model_files;
using namespace tvx::wox::client_lib::model;
using zel_model_test::LogCapture;

class LlmReaderTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so parser_ and node_ still exist. It also gets records
  // whose llm_params is null, as after a missing file.
  ~LlmReaderTest() override { parser_->free_mem_model_param(*node_); }

  // Into a fresh zeroed record, as the library's callers do.
  zt_status_code parse_path(const std::string& path) {
    // Has to come before node_ is replaced, while the old record and its header can still be
    // reached.
    parser_->free_mem_model_param(*node_);
    node_ = zel_model_test::zeroed_node();
    path_ = path;
    // The size counts the terminating zero: a path of 10 characters makes a blob of 11 bytes. The
    // data points into path_, a member, so it outlives this call.
    const zt_blob blob{path_.data(), 0, path_.size() + 1, ZT_BLOB_TYPE_RAW_POINTER};
    return parser_->parse_model(node_, blob);
  }
  zt_status_code parse(const std::vector<uint8_t>& bytes, const char* file_name = "model.bin") {
    mf::write_model_file(dir_ / file_name, bytes);
    return parse_path((dir_ / file_name).string());
  }

  zel::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<modelNode> node_ = zel_model_test::zeroed_node();
  std::shared_ptr<IModelParser> parser_ = ModelParserFactory::get_instance().get_model_parser(ZEL_MODEL_LLM);
};

TEST_F(LlmReaderTest, SecondGenerationHeaderIsCarriedWhole) {
  const mf::LlmHeader header = mf::llm_v2_header();
  const auto file = mf::llm_model_file(header, 4096);
  ASSERT_EQ(parse(file, "qwen-7b.bin"), ZT_SUCCESS);
  const modelNode& n = *node_;
  EXPECT_STREQ(n.model_name, "llm_model");
  EXPECT_EQ(n.model_type, 3);
  EXPECT_EQ(n.num_inputs, 1);
  EXPECT_EQ(n.num_outputs, 1);
  ASSERT_NE(n.llm_params, nullptr);
  // The whole header, byte for byte, and nothing of the body.
  EXPECT_EQ(std::memcmp(n.llm_params, file.data(), kLlmHeaderSize), 0);
  EXPECT_EQ(n.llm_params->vermagic, mf::kLlmV2Marker);
  EXPECT_EQ(n.llm_params->vocab_size, 32000u);
  EXPECT_EQ(n.llm_params->is_dynamic, 1u);
  EXPECT_EQ(n.llm_params->header_word_a, 2048u);
  EXPECT_EQ(n.llm_params->header_word_d, 2049u);
  EXPECT_EQ(n.llm_params->header_word_b, 3u);
  EXPECT_EQ(n.llm_params->header_word_c, 4u);
  EXPECT_EQ(n.llm_params->special_token_ids[2], 3u);
  EXPECT_EQ(n.llm_params->speculative, 1u);
  uint64_t quad = 0;
  std::memcpy(&quad, n.llm_params->header_quad, sizeof(quad));
  EXPECT_EQ(quad, 0x0102030405060708u);
  EXPECT_EQ(n.llm_params->header_flag, 1u);
  EXPECT_EQ(n.llm_params->header_block_b[15], 0x8f);
  EXPECT_EQ(n.llm_params->rope_addr, header.rope_addr);
  // No per-tensor arrays are built for an LLM file although num_inputs is 1, so a nonzero count
  // does not mean that ip_params can be indexed.
  EXPECT_EQ(n.input_sizes, nullptr);
  EXPECT_EQ(n.ip_params, nullptr);
}

TEST_F(LlmReaderTest, FirstGenerationIsToldApartByItsMarker) {
  struct Case {
    mf::LlmHeader header;
    int32_t model_type;
    int32_t inputs;
  };
  mf::LlmHeader v2_without_v1_flag = mf::llm_v2_header();
  v2_without_v1_flag.v1_is_dynamic = 1;  // ignored: the marker decides
  for (const Case& c : {Case{mf::llm_v1_header(true), 2, 2}, Case{mf::llm_v1_header(false), 0, 1},
                        Case{v2_without_v1_flag, 3, 1}}) {
    SCOPED_TRACE(c.model_type);
    ASSERT_EQ(parse(mf::llm_model_file(c.header)), ZT_SUCCESS);
    EXPECT_EQ(node_->model_type, c.model_type);
    EXPECT_EQ(node_->num_inputs, c.inputs);
    EXPECT_EQ(node_->num_outputs, 1);
  }
}

TEST_F(LlmReaderTest, VersionGate) {
  struct Case {
    std::array<uint8_t, 4> version;
    zt_status_code expected;
  };
  // All zeros and both versions starting with 3 pass. The refusals have their own status, which
  // tells a readable header of the wrong version from a file that cannot be read.
  for (const Case& c : {Case{{0, 0, 0, 0}, ZT_SUCCESS}, Case{{3, 3, 0, 0}, ZT_SUCCESS}, Case{{3, 7, 1, 0}, ZT_SUCCESS},
                        Case{{2, 1, 0, 0}, ZT_MODEL_UNSUPPORTED_VERSION},
                        Case{{9, 0, 0, 0}, ZT_MODEL_UNSUPPORTED_VERSION}}) {
    SCOPED_TRACE(int(c.version[0]));
    mf::LlmHeader header = mf::llm_v2_header();
    header.version = c.version;
    EXPECT_EQ(parse(mf::llm_model_file(header)), c.expected);
    // The header stays with the record either way, for free_mem_model_param.
    EXPECT_NE(node_->llm_params, nullptr);
  }
}

TEST_F(LlmReaderTest, FileShorterThanTheHeaderIsRefused) {
  const auto file = mf::llm_model_file(mf::llm_v2_header());
  for (size_t size : {kLlmHeaderSize - 1, size_t{16}, size_t{0}}) {
    SCOPED_TRACE(size);
    // A new capture for each size, because text() ends the capture; for the same reason its result
    // is kept in a string for both searches.
    LogCapture log;
    EXPECT_EQ(parse(mf::truncated(file, size)), ZT_MODEL_PARSE_FAILURE);
    const std::string text = log.text();
    EXPECT_NE(text.find("Could not read llm_params_t from model file"), std::string::npos);
    EXPECT_NE(text.find("error reading llm header from model"), std::string::npos);
    EXPECT_EQ(node_->llm_params, nullptr);
  }
  // Exactly the header is enough.
  EXPECT_EQ(parse(mf::truncated(file, kLlmHeaderSize)), ZT_SUCCESS);
}

TEST_F(LlmReaderTest, MissingFileIsAParseFailure) {
  LogCapture log;
  EXPECT_EQ(parse_path((dir_ / "absent.bin").string()), ZT_MODEL_PARSE_FAILURE);
  EXPECT_NE(log.text().find("error reading llm header from model"), std::string::npos);
  EXPECT_EQ(node_->llm_params, nullptr);
  // This blob carries no path at all. The call goes past parse_path and so reuses the record of
  // the failed parse above.
  const zt_blob no_path{nullptr, 0, 0, ZT_BLOB_TYPE_RAW_POINTER};
  EXPECT_EQ(parser_->parse_model(node_, no_path), ZT_MODEL_PARSE_FAILURE);
}

TEST_F(LlmReaderTest, ClearsCountsLeftInTheRecord) {
  mf::write_model_file(dir_ / "model.bin", mf::llm_model_file(mf::llm_v1_header(false)));
  path_ = (dir_ / "model.bin").string();
  // Dirties the record and then calls the parser directly, since parse() would swap in a zeroed
  // record first. The file's count replaces the 7, and the other three fields must read zero.
  node_->num_inputs = 7;
  node_->total_input_size = 99;
  node_->model_id = 5;
  node_->loaded_ep_mask = 3;
  const zt_blob blob{path_.data(), 0, path_.size() + 1, ZT_BLOB_TYPE_RAW_POINTER};
  ASSERT_EQ(parser_->parse_model(node_, blob), ZT_SUCCESS);
  EXPECT_EQ(node_->num_inputs, 1);
  EXPECT_EQ(node_->total_input_size, 0u);
  EXPECT_EQ(node_->model_id, 0u);
  EXPECT_EQ(node_->loaded_ep_mask, 0u);
}

// Covers both ways to have no header: no record at all, and a zeroed record whose llm_params is
// null.
TEST(LlmHeaderFieldsTest, UpdateNeedsARecordWithAHeader) {
  LLMModelParser parser("llm_model_parser");
  EXPECT_EQ(parser.update_fields_using_llm_header(nullptr), ZT_MODEL_PARSE_FAILURE);
  auto node = zel_model_test::zeroed_node();
  EXPECT_EQ(parser.update_fields_using_llm_header(node.get()), ZT_MODEL_PARSE_FAILURE);
}

}  // namespace
