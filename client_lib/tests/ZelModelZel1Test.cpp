/*
 * Checks the reader for ZEL1 model files, whose description is a JSON text in a region of fixed
 * size, either plain or enciphered. The fixture builds a description, writes it to a temporary
 * file, loads it back into an exactly sized buffer and parses that into a fresh record. The tests
 * compare the record with the description, then damage the description, the region or the key and
 * expect a refusal that leaves no arrays behind. The last tests cover where the key comes from; as
 * it is built once per process, the environment setting is tried in a process of its own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "Zel1ModelFile.hpp"
#include "ZelModelTestSupport.hpp"
#include "logger/RepeatedWarnings.hpp"
#include "zel_model/ModelParserFactory.hpp"
#include "zel_model/Zel1HeaderKey.hpp"
#include "zel_model/Zel1ModelParser.hpp"

namespace {

namespace mf = zel::testing::model_files;
using namespace tvx::wox::client_lib::model;
using nlohmann::json;
using zel_model_test::has_no_arrays;
using zel_model_test::LogCapture;

// Gives the key the reader itself deciphers with, copied into the array type that the file helpers
// take. Files enciphered under it must open; a changed copy makes a file that must not.
mf::Zel1Key library_key() {
  mf::Zel1Key key{};
  const Zel1HeaderKey& k = zel1_header_key();
  std::copy(k.begin(), k.end(), key.begin());
  return key;
}

class Zel1ReaderTest : public ::testing::Test {
 protected:
  // Frees what the last parse of the test attached; the earlier records were freed by parse_bytes.
  ~Zel1ReaderTest() override { parser_->free_mem_model_param(*node_); }

  // Each call starts from a clean record: the old one is freed while node_ still points to it,
  // then replaced. The blob points into image_ without owning it, which is why the image is a
  // member and can still be compared after the parse.
  zt_status_code parse_bytes(const std::vector<uint8_t>& bytes) {
    parser_->free_mem_model_param(*node_);
    node_ = zel_model_test::zeroed_node();
    image_ = zel_model_test::write_and_load(dir_ / "model.zt1", bytes);
    return parser_->parse_model(node_, image_.blob());
  }
  // Without a key the description is written as plain text; with one it is enciphered under that
  // key. The key need not be the reader's own.
  zt_status_code parse(const json& description, const std::optional<mf::Zel1Key>& key = {}) {
    return parse_bytes(mf::zel1_model_file(description, key));
  }
  zt_status_code parse(const mf::Zel1Model& model) { return parse(mf::zel1_description(model)); }

  zel::testing::TempDir dir_;
  zel_model_test::FileImage image_;
  std::shared_ptr<modelNode> node_ = zel_model_test::zeroed_node();
  std::shared_ptr<IModelParser> parser_ = ModelParserFactory::get_instance().get_model_parser(ZEL_MODEL_ZEL1_CNN);
};

TEST_F(Zel1ReaderTest, PlainDescriptionFillsTheRecord) {
  mf::Zel1Model model = mf::zel1_classification_model();
  mf::Zel1Input& in = model.inputs[0];
  in.mean = 127.5;
  // One value more than the record's five places, to show what happens to the surplus.
  in.scale = json::array({0.5, 0.25, 0.125, 1.0, 2.0, 4.0});
  in.layer_id = 3;
  in.input_qn = 0.5f;
  in.mirror = true;
  in.interpolation = 2;
  mf::Zel1Output& out = model.outputs[0];
  out.layer_output_type = "semantic_segmentation";
  out.offset = -4;
  out.is_output_float = true;
  model.input_size = 200000;
  model.output_size = 1000;
  model.io_slots = 3;
  model.page_size = 8192;
  model.scratch_size = 123456;
  model.cp_layers = 0;

  // Captures from debug level up, so the search below covers more than the default info lines.
  LogCapture log(spdlog::level::debug);
  ASSERT_EQ(parse(model), ZT_SUCCESS);
  // A plain description needs no deciphering.
  EXPECT_EQ(log.text().find("check after decrypting"), std::string::npos);
  const modelNode& n = *node_;
  EXPECT_EQ(n.is_encrypted, 0);
  EXPECT_EQ(n.model_type, 0);
  EXPECT_STREQ(n.model_name, "resnet_42");
  EXPECT_EQ(n.checksum, 42u);
  EXPECT_EQ(n.num_inputs, 1);
  EXPECT_EQ(n.num_outputs, 1);
  EXPECT_EQ(n.has_ip_layer_offsets, 1);
  EXPECT_EQ(n.num_io_slots, 3u);
  EXPECT_EQ(n.page_size, 8192u);
  // The total is computed from the shape, 1 x 3 x 224 x 224 at 1 byte each = 150528. The declared
  // 200000 is larger, which is accepted, and is kept in a field of its own.
  EXPECT_EQ(n.total_input_size, 150528u);
  EXPECT_EQ(n.declared_input_size, 200000u);
  EXPECT_EQ(n.total_output_size, 1000u);
  EXPECT_EQ(n.declared_output_size, 1000u);

  const ztModelIpTensorParam& ip = n.ip_params[0];
  EXPECT_EQ(ip.num, 1);
  EXPECT_EQ(ip.channels, 3);
  EXPECT_EQ(ip.height, 224);
  EXPECT_EQ(ip.width, 224);
  EXPECT_EQ(ip.depth, 1);
  EXPECT_EQ(ip.bpp, 1);
  EXPECT_EQ(ip.size_bytes, 150528u);
  EXPECT_EQ(n.input_sizes[0], 150528u);
  // The single mean of 127.5 is spread over the first three places, for an input of three
  // channels, and the last two stay zero. Of the six scales the first five are kept and 4.0 is
  // dropped.
  const float mean[5] = {127.5f, 127.5f, 127.5f, 0, 0};
  const float scale[5] = {0.5f, 0.25f, 0.125f, 1.0f, 2.0f};
  EXPECT_EQ(std::memcmp(ip.mean, mean, sizeof(mean)), 0);
  EXPECT_EQ(std::memcmp(ip.scale, scale, sizeof(scale)), 0);
  EXPECT_EQ(ip.layer_id, 3);
  EXPECT_FLOAT_EQ(ip.input_qn, 0.5f);
  EXPECT_EQ(ip.mirror, 1);
  EXPECT_FLOAT_EQ(ip.interpolation, 2.0f);
  EXPECT_FLOAT_EQ(ip.output_scale, 1.0f);
  EXPECT_EQ(ip.is_signed, 1);
  EXPECT_STREQ(ip.layout, "undefined");
  EXPECT_STREQ(ip.blob_name, "default");
  EXPECT_STREQ(ip.aux_text, "");

  const ztModelOpTensorParam& op = n.op_params[0];
  EXPECT_EQ(op.layer_id, 10);
  EXPECT_EQ(op.fused_parent_id, 0);
  EXPECT_EQ(op.output_buffer_size, 1000);
  EXPECT_EQ(n.output_sizes[0], 1000u);
  EXPECT_EQ(op.channels, 1000);
  // The type text is stored as a number: semantic_segmentation becomes 2.
  EXPECT_EQ(op.layer_output_type, 2);
  EXPECT_EQ(op.offset, -4);
  EXPECT_EQ(op.is_output_float, 1);
  EXPECT_FLOAT_EQ(op.output_scale, 1.0f);
  EXPECT_EQ(op.max_dynamic_id, 1);
  EXPECT_STREQ(op.blob_name, "default");
  EXPECT_STREQ(op.fused_parent_name, "fc");

  // A bin's index in model_bins equals its id. The entry at index 5 takes its size from
  // scratch_size and is not loadable; the one at index 6 starts at 65536 + 6 * 4096 = 90112.
  EXPECT_EQ(n.model_bins[0].id, 0u);
  EXPECT_STREQ(n.model_bins[0].filename, "cmd");
  EXPECT_EQ(n.model_bins[0].filesize, 1024u);
  EXPECT_EQ(n.model_bins[5].id, 5u);
  EXPECT_STREQ(n.model_bins[5].filename, "scratch");
  EXPECT_EQ(n.model_bins[5].filesize, 123456u);
  EXPECT_EQ(n.model_bins[5].isLoadable, 0);
  EXPECT_EQ(n.model_bins[6].checksum, 0x1006u);
  EXPECT_EQ(n.model_bins[6].fileoffset, 65536u + 6 * 4096u);

  // An ASSERT, because the next lines index the array and a null pointer would crash the whole run
  // instead of failing this test.
  ASSERT_NE(n.ppa_config, nullptr);
  EXPECT_EQ(n.ppa_config[0].cycles, 120000);
  EXPECT_STREQ(n.ppa_config[0].config, "zt1-config-a");
  EXPECT_FLOAT_EQ(n.ppa_config[1].ips, 250.0f);
  EXPECT_STREQ(n.ppa_config[1].config, "zt1-config-b");
  // Follows from cp_layers = 0 above. The model of the next test leaves cp_layers alone and gives
  // 1.
  EXPECT_EQ(n.has_cp_layers, 0);
}

TEST_F(Zel1ReaderTest, FiveValueShapeCarriesTheDepth) {
  mf::Zel1Model model = mf::zel1_classification_model();
  // Five values are read as num, channels, depth, height, width. The third place is therefore the
  // depth here, while in a shape of four values it is the height.
  model.inputs[0].size = {2, 3, 8, 16, 32};
  model.inputs[0].bpp = 2;
  ASSERT_EQ(parse(model), ZT_SUCCESS);
  const ztModelIpTensorParam& ip = node_->ip_params[0];
  EXPECT_EQ(ip.num, 2);
  EXPECT_EQ(ip.channels, 3);
  EXPECT_EQ(ip.depth, 8);
  EXPECT_EQ(ip.height, 16);
  EXPECT_EQ(ip.width, 32);
  // All five dimensions and the bytes per element count: 2 * 2 * 3 * 8 * 16 * 32 = 49152. The
  // leading 2 is bpp, the next one num.
  EXPECT_EQ(ip.size_bytes, 2u * 2 * 3 * 8 * 16 * 32);
  EXPECT_EQ(node_->has_cp_layers, 1);
}

TEST_F(Zel1ReaderTest, EncipheredDescriptionIsDeciphered) {
  const json description = mf::zel1_description(mf::zel1_classification_model());
  const auto file = mf::zel1_model_file(description, library_key());
  // Trace lets the most through, which makes the last check of this test, for a text that must
  // stay out of the log, as strict as it can be.
  LogCapture log(spdlog::level::trace);
  ASSERT_EQ(parse_bytes(file), ZT_SUCCESS);
  EXPECT_EQ(node_->is_encrypted, 1);
  EXPECT_STREQ(node_->model_name, "resnet_42");
  EXPECT_EQ(node_->total_input_size, 150528u);
  EXPECT_EQ(node_->total_output_size, 1000u);
  // The caller's bytes stay enciphered.
  EXPECT_EQ(std::memcmp(image_.bytes.get(), file.data(), file.size()), 0);
  const std::string text = log.text();
  // This line belongs to a parse that succeeds. It marks the point where reading the region as
  // plain text has failed and the reader turns to deciphering, which is why the plain test expects
  // it to be absent.
  EXPECT_NE(text.find("failed to parse decrypted model, check after decrypting"), std::string::npos);
  EXPECT_EQ(text.find("zel1/model-description"), std::string::npos);
}

TEST_F(Zel1ReaderTest, DescriptionUnderAnotherKeyIsRefused) {
  mf::Zel1Key other = library_key();
  // One flipped bit is enough: the region then deciphers to bytes that are no description, and the
  // parse fails instead of filling the record with them.
  other[0] ^= 0x01;
  LogCapture log;
  EXPECT_EQ(parse(mf::zel1_description(mf::zel1_classification_model()), other), ZT_MODEL_PARSE_FAILURE);
  EXPECT_NE(log.text().find("parsing model header failed"), std::string::npos);
  EXPECT_TRUE(has_no_arrays(*node_));
}

TEST_F(Zel1ReaderTest, ConstructsTheNameWhenTheModelHasNone) {
  struct Case {
    std::optional<std::string> model_name;
    std::vector<int32_t> size;
    const char* expected;
  };
  // An empty name counts as no name. The built name ends in the shape and the checksum, here 7.
  // The depth goes last in the shape: {1, 3, 5, 224, 112} becomes 1x3x224x112x5, and a shape of
  // four values gets a depth of 1.
  for (const Case& c : {Case{std::nullopt, {1, 3, 224, 224}, "classification_prob_data_1x3x224x224x1_7"},
                        Case{"", {1, 3, 224, 224}, "classification_prob_data_1x3x224x224x1_7"},
                        Case{std::nullopt, {1, 3, 5, 224, 112}, "classification_prob_data_1x3x224x112x5_7"}}) {
    SCOPED_TRACE(c.expected);
    mf::Zel1Model model = mf::zel1_classification_model();
    model.model_name = c.model_name;
    model.checksum = 7;
    model.inputs[0].size = c.size;
    // Each case's warning is a first one (a repeat would only be counted).
    tvx::wox::logger::repeated_warnings::flush();
    LogCapture log;
    ASSERT_EQ(parse(model), ZT_SUCCESS);
    EXPECT_STREQ(node_->model_name, c.expected);
    EXPECT_NE(log.text().find("Model file has no model_name"), std::string::npos);
  }
}

// Two inputs and two outputs whose layer rows order them the other way round.
mf::Zel1Model crossed_model(int32_t blob_base) {
  mf::Zel1Model model = mf::zel1_classification_model();
  model.inputs.clear();
  model.outputs.clear();
  for (int i = 0; i < 2; ++i) {
    mf::Zel1Input in;
    in.name = "in" + std::to_string(i);
    in.layer_id = 1 + i;
    // With a base of 10 the inputs get blob ids 10 and 11 and the outputs 30 and 31. With a base
    // of 0 all four share blob id 0, so only the layer ids, 1 and 2 for the inputs, keep tensors
    // of one kind apart.
    in.blob_id = blob_base == 0 ? 0 : blob_base + i;
    // The orders run against the list: 5 for in0 and 3 for in1, below 9 for out0 and 1 for out1. A
    // reader that kept the list order would fail the name checks.
    in.order = i == 0 ? 5 : 3;
    // The sizes differ, 1 x 1 x 4 x 4 = 16 bytes for in0 and 1 x 3 x 4 x 4 = 48 for in1, so a size
    // shows which input it belongs to.
    in.size = {1, i == 0 ? 1 : 3, 4, 4};
    model.inputs.push_back(in);
    mf::Zel1Output out;
    out.name = "out" + std::to_string(i);
    out.fused_parent_id = 20 + i;
    out.blob_id = blob_base == 0 ? 0 : blob_base + 20 + i;
    out.order = i == 0 ? 9 : 1;
    out.output_buffer_size = 100 * (i + 1);
    model.outputs.push_back(out);
  }
  return model;
}

TEST_F(Zel1ReaderTest, LayerRowsOfEveryLayoutOrderTheTensors) {
  // Four row lengths, each a layout of its own, must all give the same record apart from the blob
  // id.
  for (size_t length : {25, 23, 19, 18}) {
    SCOPED_TRACE(length);
    // Rows of 18 entries carry no blob id, so the records match with blob id 0.
    const int32_t blob_base = length == 18 ? 0 : 10;
    mf::Zel1Model model = crossed_model(blob_base);
    model.layer_row_length = length;
    ASSERT_EQ(parse(model), ZT_SUCCESS);
    const modelNode& n = *node_;
    ASSERT_EQ(n.has_ip_layer_offsets, 1);
    EXPECT_STREQ(n.ip_params[0].name, "in1");
    EXPECT_STREQ(n.ip_params[1].name, "in0");
    // The records are sorted by layer row but the sizes are not: ip_params[0] is in1, while
    // input_sizes[0] holds the 16 bytes of in0. One index can therefore mean two different tensors
    // in the two arrays. The outputs behave the same way, with out0's 100 first.
    EXPECT_EQ(n.input_sizes[0], 16u);  // description order
    EXPECT_EQ(n.input_sizes[1], 48u);
    EXPECT_STREQ(n.op_params[0].name, "out1");
    EXPECT_STREQ(n.op_params[1].name, "out0");
    EXPECT_EQ(n.output_sizes[0], 100u);
    EXPECT_EQ(n.total_output_size, 300u);

    const ZtModelLayerOffsets& row = n.ip_layer_offsets[0];
    EXPECT_STREQ(row.name, "in1");
    // Slots 0 to 2 hold the layer id, the blob id and the order of in1: 2, then 11 or 0, then 3.
    EXPECT_EQ(row.slots[0], 2u);
    EXPECT_EQ(row.slots[1], static_cast<uint32_t>(blob_base == 0 ? 0 : blob_base + 1));
    EXPECT_EQ(row.slots[2], 3u);
    EXPECT_EQ(row.slots[18], 3u);
    EXPECT_EQ(row.slots[19], 1u);
    // A row of 18 entries cannot fill 24 slots, so the reader has to supply what the shorter
    // layouts lack. The same values are expected for each length.
    EXPECT_EQ(row.slots[6], 1u);
    EXPECT_EQ(row.slots[11], 1u);
    EXPECT_EQ(row.slots[20], 1u);
    // The slots are 32-bit integers, and this one holds the bit pattern of a float. Read as an
    // integer, 1.0 would show up as 1065353216.
    EXPECT_EQ(std::bit_cast<float>(row.slots[21]), 1.0f);
    EXPECT_EQ(row.slots[22], 0u);
    EXPECT_EQ(row.slots[23], 1u);
    EXPECT_EQ(n.op_layer_offsets[0].slots[2], 1u);
    EXPECT_STREQ(n.op_layer_offsets[1].name, "out0");
  }
}

TEST_F(Zel1ReaderTest, FullLayerRowEntriesLandInTheirSlots) {
  json description = mf::zel1_description(mf::zel1_classification_model());
  auto row_of = [](uint32_t layer, uint32_t blob, uint32_t kind, const char* name) {
    json row = json::array();
    // Entry n holds 100 + n, so a slot's value tells which entry it was taken from. The entries
    // overwritten below need particular values, such as the layer and blob ids that tie the row to
    // its tensor. With the name at the end the row has 25 entries.
    for (uint32_t entry = 0; entry < 24; ++entry) row.push_back(100 + entry);
    row[0] = layer;
    row[1] = blob;
    row[18] = kind;
    row[19] = 1;
    row[20] = 2.5;
    row.push_back(name);
    return row;
  };
  description["layer_offsets"] = json::array({row_of(0, 0, 3, "data"), row_of(10, 1, 2, "prob")});
  ASSERT_EQ(parse(description), ZT_SUCCESS);
  const ZtModelLayerOffsets& row = node_->ip_layer_offsets[0];
  // These slots keep the index of their entry. The later ones do not: 14 and 15 change places,
  // slot 20 comes from entry 23, slot 21 from entry 20, slot 22 from entry 21 and slot 23 from
  // entry 22.
  for (uint32_t slot : {2u, 3u, 13u, 16u, 17u}) EXPECT_EQ(row.slots[slot], 100 + slot) << slot;
  EXPECT_EQ(row.slots[14], 115u);
  EXPECT_EQ(row.slots[15], 114u);
  EXPECT_EQ(row.slots[20], 123u);
  EXPECT_EQ(std::bit_cast<float>(row.slots[21]), 2.5f);
  EXPECT_EQ(row.slots[22], 121u);
  EXPECT_EQ(row.slots[23], 122u);
  EXPECT_STREQ(node_->op_layer_offsets[0].name, "prob");
}

// Without a layer row for every tensor the description still parses: no
// layer rows are kept and the output records and sizes stay zero.
TEST_F(Zel1ReaderTest, ModelWithoutLayerRowsForAllTensorsParsesWithZeroOutputs) {
  mf::Zel1Model without_rows = mf::zel1_classification_model();
  without_rows.layer_row_length = 0;
  json extra_row = mf::zel1_description(mf::zel1_classification_model());
  // Repeats the first row, which makes one row more than there are tensors. The count has to match
  // exactly; having enough rows is not sufficient.
  extra_row["layer_offsets"].push_back(extra_row["layer_offsets"][0]);
  for (const json& description : {mf::zel1_description(without_rows), extra_row}) {
    ASSERT_EQ(parse(description), ZT_SUCCESS);
    const modelNode& n = *node_;
    EXPECT_EQ(n.has_ip_layer_offsets, 0);
    EXPECT_EQ(n.ip_layer_offsets, nullptr);
    ASSERT_GT(n.num_outputs, 0);
    ASSERT_NE(n.op_params, nullptr);
    // Success does not mean that the output sizes are known. The arrays exist with num_outputs
    // entries, so they can be indexed, but what they hold is zero.
    ASSERT_NE(n.output_sizes, nullptr);
    for (int32_t i = 0; i < n.num_outputs; ++i) {
      EXPECT_EQ(n.output_sizes[i], 0u);
      EXPECT_EQ(n.op_params[i].output_buffer_size, 0);
      EXPECT_EQ(n.op_params[i].layer_id, 0);
    }
    EXPECT_EQ(n.total_output_size, 0u);
    // The inputs are read as usual.
    ASSERT_GT(n.num_inputs, 0);
    EXPECT_GT(n.input_sizes[0], 0u);
  }
}

TEST_F(Zel1ReaderTest, DamagedDescriptionsAreRefused) {
  struct Case {
    mf::Zel1Damage damage;
    const char* message;
  };
  const Case cases[] = {
      {mf::Zel1Damage::kNotAnObject, "Failed to parse model file, error: "},
      {mf::Zel1Damage::kMissingChecksum, "Failed to parse model file, error: "},
      {mf::Zel1Damage::kChecksumIsText, "Failed to parse model file, error: "},
      {mf::Zel1Damage::kInputSizeZero, "failed to parse input params"},
      {mf::Zel1Damage::kInputSizeTooSmall, "failed to parse input params"},
      {mf::Zel1Damage::kOutputSizeTooSmall, "failed to parse output params"},
      {mf::Zel1Damage::kOutputsOfZeroBytes, "failed to parse output params"},
      {mf::Zel1Damage::kSixModelBins, nullptr},
      {mf::Zel1Damage::kInputCountMismatch, "input list != number of inputs"},
      {mf::Zel1Damage::kDynamicInput, "dynamic input size models currently unsupported"},
      {mf::Zel1Damage::kShapeOfThree, "failed to parse input params"},
      {mf::Zel1Damage::kLayerRowWithoutPresence, "failed to parse input/output layer offsets"},
  };
  const json good = mf::zel1_description(mf::zel1_classification_model());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.damage));
    LogCapture log;
    EXPECT_EQ(parse(mf::damaged_zel1_description(good, c.damage)), ZT_MODEL_PARSE_FAILURE);
    const std::string text = log.text();
    // A case without a message is checked by its status and the empty record alone.
    if (c.message != nullptr) {
      EXPECT_NE(text.find(c.message), std::string::npos);
    }
    // Holds however far the parse got: arrays attached before the failure have to be released and
    // their pointers set back to null.
    EXPECT_TRUE(has_no_arrays(*node_));
  }
}

TEST_F(Zel1ReaderTest, OverlongTextsAndBadRowsAreRefused) {
  using Change = std::function<void(json&)>;
  // Each change breaks one rule in an otherwise good description. The size {4, 3, 65536, 8192}
  // comes to 6442450944 bytes; cut to 32 bits it would be 2147483648 and look plausible. The
  // doubled row keeps the row count right but leaves the output without a row, so counting alone
  // does not catch it.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"bin name of 256", [](json& d) { d["modelbins"][0]["filename"] = std::string(256, 'f'); }},
      {"configuration text of 128", [](json& d) { d["ppa"]["CONFIG2"]["ZT1_CONFIG"] = std::string(128, 'c'); }},
      {"no CP layer count", [](json& d) { d["ppa"]["CONFIG1"].erase("number_of_CP_layers: "); }},
      {"layer row of 24 entries", [](json& d) { d["layer_offsets"][0].erase(0); }},
      {"layer row without name", [](json& d) { d["layer_offsets"][1].back() = 7; }},
      {"two rows for one input", [](json& d) { d["layer_offsets"][1] = d["layer_offsets"][0]; }},
      {"layer rows not a list", [](json& d) { d["layer_offsets"] = 5; }},
      {"input size beyond 32 bits", [](json& d) { d["inputs"]["input_list"][0]["size"] = {4, 3, 65536, 8192}; }},
      {"negative output size", [](json& d) { d["outputs"]["output_list"][0]["output_buffer_size"] = -5; }},
      {"boolean as number", [](json& d) { d["inputs"]["input_list"][0]["mirror"] = 1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Built anew for each case, so that the changes do not add up.
    json description = mf::zel1_description(mf::zel1_classification_model());
    change(description);
    EXPECT_EQ(parse(description), ZT_MODEL_PARSE_FAILURE);
    EXPECT_TRUE(has_no_arrays(*node_));
  }
  // The same description without changes is sound.
  EXPECT_EQ(parse(mf::zel1_description(mf::zel1_classification_model())), ZT_SUCCESS);
}

TEST_F(Zel1ReaderTest, UnreadableRegionsAreRefused) {
  {
    LogCapture log(spdlog::level::debug);
    EXPECT_EQ(parse_bytes(mf::zel1_model_file_from_text("{\"checksum\": 4")), ZT_MODEL_PARSE_FAILURE);
    const std::string text = log.text();
    EXPECT_NE(text.find("failed to parse json file. err: "), std::string::npos);
    EXPECT_NE(text.find("parsing model header failed"), std::string::npos);
  }
  // No terminating zero inside the region, plain or deciphered.
  EXPECT_EQ(parse_bytes(mf::zel1_model_file_from_text(std::string(mf::kZel1DescriptionSize, ' '))),
            ZT_MODEL_PARSE_FAILURE);
  // The flag is set when the reader turns to deciphering and stays set when that fails too, so it
  // does not say that the record was filled.
  EXPECT_EQ(node_->is_encrypted, 1);
}

TEST_F(Zel1ReaderTest, BlobShorterThanTheRegionIsRefusedUnread) {
  const auto file = mf::zel1_model_file(mf::zel1_description(mf::zel1_classification_model()));
  LogCapture log;
  // Exactly sized buffers: a read past their end is a sanitizer error.
  EXPECT_EQ(parse_bytes(mf::truncated(file, mf::kZel1DescriptionSize - 1)), ZT_MODEL_PARSE_FAILURE);
  EXPECT_EQ(parse_bytes(mf::truncated(file, 100)), ZT_MODEL_PARSE_FAILURE);
  // The claimed 1048576 bytes have no data behind them, so a reader that went by the size alone
  // would read from a null pointer.
  zt_blob none{nullptr, 0, 1 << 20, ZT_BLOB_TYPE_RAW_POINTER};
  EXPECT_EQ(parser_->parse_model(node_, none), ZT_MODEL_PARSE_FAILURE);
  const std::string text = log.text();
  EXPECT_NE(text.find("size: 100"), std::string::npos);
  // The log may give the size of a refused buffer but none of its text, and this key is part of
  // the plain description.
  EXPECT_EQ(text.find("\"checksum\""), std::string::npos);
  // Exactly the region, with no body behind it, is enough.
  EXPECT_EQ(parse_bytes(mf::truncated(file, mf::kZel1DescriptionSize)), ZT_SUCCESS);
}

// Parses a model enciphered under the key of `material` with the setting set to
// it; 0 when the key and the parse both work.
int parse_under_key_setting(const char* material) {
  // Has to come before the first zel1_header_key() of the process. Once the key is built, a change
  // of the variable no longer reaches it.
  setenv(kZel1KeyMaterialVariable, material, 1);
  const Zel1HeaderKey expected = derive_zel1_header_key(material);
  if (zel1_header_key() != expected) return 1;
  zel::testing::TempDir dir;
  mf::Zel1Key key{};
  std::copy(expected.begin(), expected.end(), key.begin());
  const auto image = zel_model_test::write_and_load(
      dir / "model.zt1", mf::zel1_model_file(mf::zel1_description(mf::zel1_classification_model()), key));
  auto node = zel_model_test::zeroed_node();
  auto parser = ModelParserFactory::get_instance().get_model_parser(ZEL_DEVICE_ZEL1);
  const zt_status_code status = parser->parse_model(node, image.blob());
  // Success alone would not prove that the key was used, since a plain file parses as well. The
  // flag is read before the record is handed to free_mem_model_param.
  const bool deciphered = node->is_encrypted == 1;
  parser->free_mem_model_param(*node);
  return status == ZT_SUCCESS && deciphered ? 0 : 2;
}

// The key is built once per process, so the setting is tried in a fresh one.
TEST(Zel1KeySettingTest, KeyMaterialComesFromTheEnvironment) {
  // In this style the child process runs the test program afresh, so no earlier test can have
  // built the key there. The setenv call also stays in the child and does not reach the other
  // tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result becomes the exit code: 1 for a key that ignores the setting, 2 for a parse that
  // failed or did not decipher.
  EXPECT_EXIT(std::_Exit(parse_under_key_setting("site-specific material")), ::testing::ExitedWithCode(0), "");
}

// Compares with fixed bytes. The setting test derives the key with the same function for writing
// and for reading, so a changed derivation would go unnoticed there.
TEST(Zel1KeySettingTest, KeyIsTheDigestOfItsMaterial) {
  // MD5 of the empty text (RFC 1321).
  const Zel1HeaderKey empty = derive_zel1_header_key("");
  const uint8_t expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(std::memcmp(empty.data(), expected, 16), 0);
}

}  // namespace
