// LLM v2 models are numbered by one process-wide counter; this process parses
// nothing else, so the first ids are visible.
#include <gtest/gtest.h>

#include "LlmModelFile.hpp"
#include "LogCapture.hpp"
#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "model/LlmModelParsers.hpp"

namespace {

using namespace tvx::wox::proxy::model;
namespace mf = zel::testing::model_files;

TEST(LlmV2ModelIds, ConsecutiveModelsGetZeroThenOne) {
  zel::testing::LogCapture log;
  zel::testing::TempDir dir;
  const auto path = (dir / "v2.ztm").string();
  mf::write_model_file(path, mf::llm_model_file(mf::llm_v2_header()));
  auto payload = [&] { return std::make_shared<std::vector<uint8_t>>(path.begin(), path.end()); };

  LLMv2ModelParser parser("LLMv2ModelParser");
  // A failed parse takes no id.
  EXPECT_FALSE(parser.parse_model(std::make_shared<std::vector<uint8_t>>()));
  const auto first = parser.parse_model(payload());
  const auto second = LLMv2ModelParser("LLMv2ModelParser").parse_model(payload());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->get_crc32(), 0u);
  EXPECT_EQ((*second)->get_crc32(), 1u);
}

TEST(LlmV2ModelIds, IdsInUseAreSkipped) {
  zel::testing::LogCapture log;
  zel::testing::TempDir dir;
  const auto path = (dir / "v2.ztm").string();
  mf::write_model_file(path, mf::llm_model_file(mf::llm_v2_header()));
  LLMv2ModelParser parser("LLMv2ModelParser");
  // The first two ids offered belong to models held elsewhere.
  std::vector<uint32_t> offered;
  parser.set_id_in_use([&](uint32_t id) {
    offered.push_back(id);
    return offered.size() <= 2;
  });
  const auto model = parser.parse_model(std::make_shared<std::vector<uint8_t>>(path.begin(), path.end()));
  ASSERT_TRUE(model && *model);
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[1], offered[0] + 1);
  EXPECT_EQ((*model)->get_crc32(), offered[0] + 2);
}

}  // namespace
