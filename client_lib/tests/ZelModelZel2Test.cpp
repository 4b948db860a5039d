/*
 * Checks the reader for ZEL2 model files, which are binary buffers read through the generated
 * ZEL2_Model code. The fixture builds a model from a plain struct, writes and reloads it as an
 * exactly sized buffer, and parses it into node_. The tests cover how fields are converted, how
 * layer entries order the tensors, the version gate, and the refusal of damaged or inconsistent
 * models. Unlike a fresh record for each parse, the one record serves the whole test, so a test
 * that parses again after a success has to free it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "ZelModelTestSupport.hpp"
#include "zel_model/ModelParserFactory.hpp"
#include "zel2_model_generated.h"
#include "zel_model/Zel2ModelParser.hpp"

namespace {

namespace mf = zel::testing::model_files;
using namespace tvx::wox::client_lib::model;
using zel_model_test::has_no_arrays;
using zel_model_test::LogCapture;

class Zel2ReaderTest : public ::testing::Test {
 protected:
  ~Zel2ReaderTest() override { parser_->free_mem_model_param(*node_); }

  // Parses into the record as it stands. After a refusal no arrays are left, so the next parse can
  // follow at once; after a success free_mem_model_param has to come between.
  zt_status_code parse(const std::vector<uint8_t>& bytes) {
    image_ = zel_model_test::write_and_load(dir_ / "model.ztm", bytes);
    return parser_->parse_model(node_, image_.blob());
  }
  zt_status_code parse(const mf::Zel2Model& model) { return parse(mf::build_zel2_model(model)); }

  zel::testing::TempDir dir_;
  zel_model_test::FileImage image_;
  std::shared_ptr<modelNode> node_ = zel_model_test::zeroed_node();
  std::shared_ptr<IModelParser> parser_ = ModelParserFactory::get_instance().get_model_parser(ZEL_MODEL_ZEL2_CNN);
};

TEST_F(Zel2ReaderTest, FillsTheRecordFromTheModelFile) {
  mf::Zel2Model model = mf::classification_model();
  model.version = {2, 3, 0, 0};
  mf::Zel2Input& in = model.inputs[0];
  in.bpp = 1;
  in.width = 224;
  in.height = 224;
  in.depth = 1;
  in.channels = 3;
  in.num = 1;
  in.batch_size = 4;  // not a factor of the size
  in.input_qn = 0.5f;
  in.aspect_resize = 2.0f;
  in.aspect_resize_scale = 0.75f;
  in.bgr2rgb = 5;
  in.center_crop = 1;
  in.interpolation = 2;
  in.is_signed = 1;
  in.layer_id = 17;
  in.layout = "NHWC";
  in.name = "input_layer";
  in.blob_name = "input_blob";
  in.type = "Data";
  in.mean = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  in.scale = {0.5f, 0.25f};
  in.output_scale = 3;
  in.aux_param = 9;
  in.qmode = 13;
  mf::Zel2Output& out = model.outputs[0];
  out.layer_id = 21;
  out.fused_parent_id = 20;
  out.fused_parent_name = "parent";
  out.layer_output_type = "detection";
  out.output_scale.reset();
  out.aux_text = "src_graph_output";
  out.output_qn = 0.125f;
  out.offset = -3;
  out.max_dynamic_id = 4;
  out.is_output_float = 1;
  out.is_struct_format = 2;
  out.num_classes = 80;
  out.output_buffer_size = 4000;

  ASSERT_EQ(parse(model), ZT_SUCCESS);
  const modelNode& n = *node_;
  EXPECT_EQ(n.model_type, 1);
  // Compared as four bytes in file order, so the check does not depend on the host. Read as one
  // number on a little-endian machine, {2, 3, 0, 0} would be 770.
  const uint8_t expected_version[4] = {2, 3, 0, 0};
  EXPECT_EQ(std::memcmp(&n.model_version, expected_version, 4), 0);
  EXPECT_EQ(n.num_inputs, 1);
  EXPECT_EQ(n.num_outputs, 1);
  EXPECT_EQ(n.is_encrypted, 0);
  EXPECT_EQ(n.llm_params, nullptr);
  // The bin table stays all zero for this format, even though the parse succeeds.
  const ZtModelBinParams zero_bins[kModelBinCount]{};
  EXPECT_EQ(std::memcmp(n.model_bins, zero_bins, sizeof(zero_bins)), 0);

  const ztModelIpTensorParam& ip = n.ip_params[0];
  EXPECT_EQ(ip.size_bytes, 150528u);
  EXPECT_EQ(n.input_sizes[0], 150528u);
  EXPECT_EQ(n.total_input_size, 150528u);
  EXPECT_FLOAT_EQ(ip.input_qn, 0.5f);
  // Flags are reduced to 0 or 1: the 2.0 given for aspect_resize and the 5 for bgr2rgb both read
  // 1, as does the 2 for is_struct_format further down. Interpolation is a value, not a flag, and
  // keeps its 2.
  EXPECT_EQ(ip.aspect_resize, 1);
  EXPECT_FLOAT_EQ(ip.aspect_resize_scale, 0.75f);
  EXPECT_EQ(ip.bgr2rgb, 1);
  EXPECT_EQ(ip.center_crop, 1);
  EXPECT_FLOAT_EQ(ip.interpolation, 2.0f);
  EXPECT_EQ(ip.is_signed, 1);
  EXPECT_EQ(ip.layer_id, 17);
  EXPECT_STREQ(ip.layout, "NHWC");
  EXPECT_STREQ(ip.name, "input_layer");
  EXPECT_STREQ(ip.blob_name, "input_blob");
  EXPECT_STREQ(ip.type, "Data");
  EXPECT_STREQ(ip.aux_text, "unavailable");
  const float mean[5] = {1, 2, 3, 4, 5};
  // Only two scales were given; the other three places are zero.
  const float scale[5] = {0.5f, 0.25f, 0, 0, 0};
  EXPECT_EQ(std::memcmp(ip.mean, mean, sizeof(mean)), 0);
  EXPECT_EQ(std::memcmp(ip.scale, scale, sizeof(scale)), 0);
  EXPECT_FLOAT_EQ(ip.output_scale, 3.0f);
  EXPECT_EQ(ip.aux_param, 9);
  EXPECT_EQ(ip.qmode, 13);
  EXPECT_EQ(ip.batch_size, 4);
  EXPECT_EQ(ip.width, 224);
  EXPECT_EQ(ip.channels, 3);

  const ztModelOpTensorParam& op = n.op_params[0];
  EXPECT_EQ(op.blob_id, 1);
  EXPECT_EQ(op.layer_id, 21);
  EXPECT_EQ(op.fused_parent_id, 20);
  EXPECT_STREQ(op.fused_parent_name, "parent");
  EXPECT_EQ(op.layer_output_type, 1);
  // The test took the output scale away, and a missing scale reads as 0, not as 1.
  EXPECT_FLOAT_EQ(op.output_scale, 0.0f);
  EXPECT_STREQ(op.aux_text, "src_graph_output");
  EXPECT_FLOAT_EQ(op.output_qn, 0.125f);
  EXPECT_EQ(op.offset, -3);
  EXPECT_EQ(op.max_dynamic_id, 4);
  EXPECT_EQ(op.is_output_float, 1);
  EXPECT_EQ(op.is_struct_format, 1);
  EXPECT_EQ(op.is_signed, 0);
  EXPECT_EQ(op.num_classes, 80);
  EXPECT_EQ(op.output_buffer_size, 4000);
  EXPECT_EQ(n.output_sizes[0], 4000u);
  EXPECT_EQ(n.total_output_size, 4000u);
}

TEST_F(Zel2ReaderTest, LongTextsAreCutToTheirFields) {
  mf::Zel2Model model = mf::classification_model();
  model.inputs[0].layout = std::string(80, 'L');
  model.inputs[0].name = std::string(300, 'N');
  ASSERT_EQ(parse(model), ZT_SUCCESS);
  // Long texts are shortened here, not refused. One place is kept for the terminating zero, so 49
  // of the 80 characters and 255 of the 300 remain.
  EXPECT_EQ(std::string(node_->ip_params[0].layout), std::string(49, 'L'));
  EXPECT_EQ(std::string(node_->ip_params[0].name), std::string(255, 'N'));
}

TEST_F(Zel2ReaderTest, OrdersInputsAndOutputsByTheirLayerEntries) {
  mf::Zel2Model model = mf::classification_model();
  model.inputs.clear();
  mf::Zel2Input b;
  b.blob_id = 5;
  b.io_order = 1;
  b.name = "B";
  b.channels = 1;
  mf::Zel2Input a;
  a.blob_id = 3;
  a.io_order = 0;
  a.name = "A";
  a.channels = 3;
  // Listed against their io_order, so B has to move behind A. The channel counts make the sizes
  // differ: 150528 bytes for A and 224 x 224 = 50176 for B.
  model.inputs = {b, a};
  // Equal io_order: the lower blob id comes first.
  model.outputs.clear();
  // Blobs 9 and 8 share io_order 50 and blob 7 has 100, which gives the order 8, 9, 7. Blob 7
  // comes last although its id is the lowest, so the id only settles ties.
  for (int32_t blob : {9, 8, 7}) {
    mf::Zel2Output out;
    out.blob_id = blob;
    out.io_order = blob == 7 ? 100 : 50;
    out.name = "out" + std::to_string(blob);
    out.output_buffer_size = blob * 10;
    model.outputs.push_back(out);
  }

  ASSERT_EQ(parse(model), ZT_SUCCESS);
  EXPECT_STREQ(node_->ip_params[0].name, "A");
  EXPECT_EQ(node_->ip_params[0].blob_id, 3);
  EXPECT_STREQ(node_->ip_params[1].name, "B");
  // The sizes follow the sorted records, so one index means the same tensor in input_sizes and
  // ip_params.
  EXPECT_EQ(node_->input_sizes[0], 150528u);
  EXPECT_EQ(node_->input_sizes[1], 50176u);
  EXPECT_EQ(node_->total_input_size, 150528u + 50176u);
  EXPECT_EQ(node_->op_params[0].blob_id, 8);
  EXPECT_EQ(node_->op_params[1].blob_id, 9);
  EXPECT_EQ(node_->op_params[2].blob_id, 7);
  EXPECT_EQ(node_->output_sizes[0], 80u);
  EXPECT_EQ(node_->output_sizes[2], 70u);
  EXPECT_EQ(node_->total_output_size, 240u);
}

TEST_F(Zel2ReaderTest, InputsWithoutLayerEntryKeepEmptyRecords) {
  mf::Zel2Model model = mf::classification_model();
  mf::Zel2Input orphan;
  orphan.blob_id = 40;
  orphan.has_layer_entry = false;
  // Put in front of the good input, so that a reader going by list position would give it record
  // 0.
  model.inputs.insert(model.inputs.begin(), orphan);

  ASSERT_EQ(parse(model), ZT_SUCCESS);
  EXPECT_EQ(node_->num_inputs, 2);
  // The input with a layer entry takes the first record. The orphan still counts in num_inputs,
  // but the record left for it at the end stays zero and adds nothing to the total.
  EXPECT_EQ(node_->ip_params[0].blob_id, 0);
  EXPECT_EQ(node_->ip_params[0].size_bytes, 150528u);
  EXPECT_EQ(node_->ip_params[1].size_bytes, 0u);
  EXPECT_EQ(node_->input_sizes[1], 0u);
  EXPECT_EQ(node_->total_input_size, 150528u);
}

TEST_F(Zel2ReaderTest, ModelWithoutTensorsHasZeroTotals) {
  mf::Zel2Model model = mf::classification_model();
  model.inputs.clear();
  model.outputs.clear();
  ASSERT_EQ(parse(model), ZT_SUCCESS);
  EXPECT_EQ(node_->num_inputs, 0);
  EXPECT_EQ(node_->total_input_size, 0u);
  EXPECT_EQ(node_->total_output_size, 0u);
}

TEST_F(Zel2ReaderTest, VersionGate) {
  struct Case {
    std::array<uint8_t, 4> version;
    zt_status_code expected;
  };
  // The three versions starting with 2 pass whatever their later numbers are; 3.0.0 and 1.1.0 are
  // refused.
  for (const Case& c : {Case{{2, 1, 1, 0}, ZT_SUCCESS}, Case{{2, 4, 0, 0}, ZT_SUCCESS}, Case{{2, 1, 5, 0}, ZT_SUCCESS},
                        Case{{3, 0, 0, 0}, ZT_MODEL_UNSUPPORTED_VERSION},
                        Case{{1, 1, 0, 0}, ZT_MODEL_UNSUPPORTED_VERSION}}) {
    SCOPED_TRACE(::testing::Message() << int(c.version[0]) << "." << int(c.version[1]) << "." << int(c.version[2]));
    // The cases share one record, so the arrays of the case before have to go first.
    parser_->free_mem_model_param(*node_);
    mf::Zel2Model model = mf::classification_model();
    model.version = c.version;
    ASSERT_EQ(parse(model), c.expected);
    // The counts are filled in even when the version is refused, while the arrays are absent. A
    // count of 1 therefore does not allow indexing ip_params unless the status was ZT_SUCCESS.
    EXPECT_EQ(node_->num_inputs, 1);
    EXPECT_EQ(node_->num_outputs, 1);
    if (c.expected != ZT_SUCCESS) {
      EXPECT_TRUE(has_no_arrays(*node_));
      EXPECT_EQ(node_->model_version, 0u);
    }
  }
}

TEST_F(Zel2ReaderTest, DamagedBuffersAreRefused) {
  const auto good = mf::build_zel2_model(mf::classification_model());
  for (mf::Zel2Damage damage : {mf::Zel2Damage::kTooShort, mf::Zel2Damage::kRootOffsetZero,
                                mf::Zel2Damage::kRootOffsetPastEnd, mf::Zel2Damage::kTruncated}) {
    SCOPED_TRACE(static_cast<int>(damage));
    LogCapture log;
    EXPECT_EQ(parse(mf::damaged_zel2_buffer(good, damage)), ZT_MODEL_PARSE_FAILURE);
    EXPECT_NE(log.text().find("invalid model ztm buffer"), std::string::npos);
    EXPECT_TRUE(has_no_arrays(*node_));
  }
}

TEST_F(Zel2ReaderTest, OversizedOrMissingBufferIsRefusedUnread) {
  std::vector<uint8_t> small(64, 0xff);
  // Claims 2147483647 bytes for a vector of 64. The refusal has to come from the size alone,
  // because reading as far as claimed would run past the end.
  zt_blob huge{small.data(), 0, 2147483647ull, ZT_BLOB_TYPE_RAW_POINTER};
  EXPECT_EQ(parser_->parse_model(node_, huge), ZT_MODEL_PARSE_FAILURE);
  zt_blob none{nullptr, 0, 4096, ZT_BLOB_TYPE_RAW_POINTER};
  EXPECT_EQ(parser_->parse_model(node_, none), ZT_MODEL_PARSE_FAILURE);
}

TEST_F(Zel2ReaderTest, IncompleteOrInconsistentModelsAreRefused) {
  using Change = std::function<void(mf::Zel2Model&)>;
  // Each change spoils one thing in a model that otherwise parses, so the refusal can be put down
  // to that change. The six means and six scales are one more than the record's five places, and
  // here the surplus is refused, not dropped.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"no meta", [](mf::Zel2Model& m) { m.with_meta = false; }},
      {"no version", [](mf::Zel2Model& m) { m.with_version = false; }},
      {"no layer list", [](mf::Zel2Model& m) { m.with_layers = false; }},
      {"no input list", [](mf::Zel2Model& m) { m.with_inputs = false; }},
      {"no output list", [](mf::Zel2Model& m) { m.with_outputs = false; }},
      {"input without texts", [](mf::Zel2Model& m) { m.inputs[0].with_texts = false; }},
      {"input without mean and scale", [](mf::Zel2Model& m) { m.inputs[0].with_mean_and_scale = false; }},
      {"six means", [](mf::Zel2Model& m) { m.inputs[0].mean = {1, 2, 3, 4, 5, 6}; }},
      {"six scales", [](mf::Zel2Model& m) { m.inputs[0].scale = {1, 2, 3, 4, 5, 6}; }},
      {"output without texts", [](mf::Zel2Model& m) { m.outputs[0].with_texts = false; }},
      {"layer entry repeats a blob id", [](mf::Zel2Model& m) { m.extra_layers.push_back({0, 7, 0}); }},
      {"two inputs share a blob id", [](mf::Zel2Model& m) { m.inputs.push_back(m.inputs[0]); }},
      {"two outputs share a blob id", [](mf::Zel2Model& m) { m.outputs.push_back(m.outputs[0]); }},
      {"input size beyond 32 bits",
       [](mf::Zel2Model& m) {
         // 65536 * 65536 = 4294967296, one more than 32 bits can hold. Cut to 32 bits the product
         // would be 0.
         m.inputs[0].width = 65536;
         m.inputs[0].height = 65536;
       }},
      {"negative dimension", [](mf::Zel2Model& m) { m.inputs[0].channels = -3; }},
      {"input total beyond 32 bits",
       [](mf::Zel2Model& m) {
         // Each input alone fits, with 65536 * 32768 = 2147483648 bytes, but the two together
         // reach 4294967296. The second gets its own blob id and io_order so that the model is
         // refused for the total and not for a shared id.
         m.inputs[0].width = 65536;
         m.inputs[0].height = 32768;
         m.inputs[0].channels = 1;
         m.inputs[0].bpp = 1;
         mf::Zel2Input second = m.inputs[0];
         second.blob_id = 9;
         second.io_order = 1;
         m.inputs.push_back(second);
       }},
      {"negative output size", [](mf::Zel2Model& m) { m.outputs[0].output_buffer_size = -1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    mf::Zel2Model model = mf::classification_model();
    change(model);
    LogCapture log;
    EXPECT_EQ(parse(model), ZT_MODEL_PARSE_FAILURE);
    EXPECT_NE(log.text().find("invalid model ztm buffer"), std::string::npos);
    EXPECT_TRUE(has_no_arrays(*node_));
  }
}

TEST_F(Zel2ReaderTest, LogsTheBufferByAddressAndSizeOnly) {
  mf::Zel2Model model = mf::classification_model();
  const std::string marker = "MODEL-BYTES-MUST-NOT-REACH-THE-LOG";
  // The marker lies in a section of the model, so finding it in the log would mean that buffer
  // contents were written there. Both a good and a truncated buffer are tried, at trace level.
  model.sections[mf::kNnpKernelBin] = std::vector<uint8_t>(marker.begin(), marker.end());
  const auto bytes = mf::build_zel2_model(model);
  LogCapture log(spdlog::level::trace);
  EXPECT_EQ(parse(bytes), ZT_SUCCESS);
  // The parse before succeeded and its arrays are still attached; the next one uses the same
  // record.
  parser_->free_mem_model_param(*node_);
  EXPECT_EQ(parse(mf::damaged_zel2_buffer(bytes, mf::Zel2Damage::kTruncated)), ZT_MODEL_PARSE_FAILURE);
  const std::string text = log.text();
  EXPECT_EQ(text.find(marker), std::string::npos);
  EXPECT_NE(text.find("entry into parse_model"), std::string::npos);
  EXPECT_NE(text.find("size: " + std::to_string(bytes.size())), std::string::npos);
}

TEST_F(Zel2ReaderTest, FillFunctionsMatchByBlobId) {
  mf::Zel2Model model = mf::classification_model();
  const auto bytes = mf::build_zel2_model(model);
  auto* reader = dynamic_cast<Zel2ModelParser*>(parser_.get());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(parse(bytes), ZT_SUCCESS);
  // The root points into the bytes of image_, so it is valid only until the next parse replaces
  // the image.
  const auto* root = ZEL2_Model::GetModel(image_.bytes.get());
  ztModelIpTensorParam ip{};
  ip.layer_id = 99;
  // No input has blob id 12345. For an input that is a failure and the record keeps its 99; for an
  // output the same id gives ZT_SUCCESS and an untouched record, so there the status does not tell
  // whether a match was found.
  EXPECT_EQ(reader->fill_model_ip_param(root, ip, 12345), ZT_MODEL_PARSE_FAILURE);
  EXPECT_EQ(ip.layer_id, 99);  // left as it was
  ztModelOpTensorParam op{};
  EXPECT_EQ(reader->fill_model_op_param(root, op, 12345), ZT_SUCCESS);
  EXPECT_EQ(op.output_buffer_size, 0);
}

}  // namespace
