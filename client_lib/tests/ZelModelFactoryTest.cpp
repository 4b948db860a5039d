/*
 * Checks how a model reader is chosen, used and cleaned up. A single factory maps either a device
 * type or a model type to a reader, and gives null for a value it does not know. A reader fills a
 * node from a loaded image, and the same reader later frees the arrays it attached. The mapping
 * from an output type's text to its number is tested on its own.
 */
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "ZelModelTestSupport.hpp"
#include "zel_model/ModelParserFactory.hpp"

namespace {

namespace mf = zel::testing::model_files;
using namespace tvx::wox::client_lib::model;
using zel_model_test::LogCapture;

TEST(ModelParserFactoryTest, HandsOutTheReaderOfEachType) {
  auto& factory = ModelParserFactory::get_instance();
  EXPECT_EQ(&factory, &ModelParserFactory::get_instance());
  EXPECT_EQ(factory.get_model_parser(ZEL_DEVICE_ZEL1)->get_instance_name(), "zel1_model_parser");
  EXPECT_EQ(factory.get_model_parser(ZEL_DEVICE_ZEL2)->get_instance_name(), "zel2_model_parser");
  EXPECT_EQ(factory.get_model_parser(ZEL_MODEL_ZEL1_CNN)->get_instance_name(), "zel1_model_parser");
  EXPECT_EQ(factory.get_model_parser(ZEL_MODEL_ZEL2_CNN)->get_instance_name(), "zel2_model_parser");
  EXPECT_EQ(factory.get_model_parser(ZEL_MODEL_LLM)->get_instance_name(), "llm_model_parser");
  // Each call makes a new reader. Both results exist until the comparison is done, so the
  // addresses cannot be equal through reuse.
  EXPECT_NE(factory.get_model_parser(ZEL_MODEL_LLM), factory.get_model_parser(ZEL_MODEL_LLM));
}

TEST(ModelParserFactoryTest, UnknownTypesGiveNoReader) {
  auto& factory = ModelParserFactory::get_instance();
  LogCapture log;
  // The cast also picks the overload: the same factory method takes device types and model types.
  EXPECT_EQ(factory.get_model_parser(static_cast<ZelDeviceType>(2)), nullptr);
  EXPECT_EQ(factory.get_model_parser(static_cast<ZelModelType>(3)), nullptr);
  EXPECT_EQ(factory.get_model_parser(static_cast<ZelModelType>(-1)), nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("[ModelParserFactory] specified device does not exist"), std::string::npos);
}

TEST(ModelParserFactoryTest, ReleasingTwiceReleasesOnce) {
  zel::testing::TempDir dir;
  const auto image = zel_model_test::write_and_load(dir / "m.ztm", mf::build_zel2_model(mf::classification_model()));
  auto node = zel_model_test::zeroed_node();
  auto parser = ModelParserFactory::get_instance().get_model_parser(ZEL_DEVICE_ZEL2);
  ASSERT_EQ(parser->parse_model(node, image.blob()), ZT_SUCCESS);
  ASSERT_NE(node->ip_params, nullptr);
  parser->free_mem_model_param(*node);
  EXPECT_TRUE(zel_model_test::has_no_arrays(*node));
  // The first call must leave the array pointers cleared, or this one would free them again.
  parser->free_mem_model_param(*node);
  EXPECT_TRUE(zel_model_test::has_no_arrays(*node));
  // Freeing drops the arrays but keeps the counts, so a count above zero does not prove that its
  // array is still there.
  EXPECT_EQ(node->num_inputs, 1);
}

TEST(ModelParserFactoryTest, LayerOutputTypeFromText) {
  EXPECT_EQ(getModelTypeENUM("classification"), 0);
  EXPECT_EQ(getModelTypeENUM("detection"), 1);
  EXPECT_EQ(getModelTypeENUM("semantic_segmentation"), 2);
  // The match is case-sensitive: "detection" gives 1, while "Detection" falls through to 3, the
  // result for text that is not recognised.
  EXPECT_EQ(getModelTypeENUM("Detection"), 3);
  EXPECT_EQ(getModelTypeENUM(""), 3);
}

}  // namespace
