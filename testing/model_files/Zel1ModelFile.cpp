/*
 * Turns a Zel1Model into the bytes of a model file in two steps: zel1_description builds the JSON,
 * and zel1_model_file dumps it into the fixed-size region, enciphers that if a key is given, and
 * appends a patterned body. damaged_zel1_description goes between the two, taking a finished
 * description and spoiling one aspect of it. Layer rows are positional, so the row writer and the
 * damage code share entry_present to agree on where an entry lands.
 */
#include "Zel1ModelFile.hpp"

#include <bit>
#include <stdexcept>

#include "crypto/Aes.hpp"

namespace zel::testing::model_files {

using nlohmann::json;

namespace {

// Where each entry of a full layer row comes from; entry 24 is the name.
constexpr size_t kRowEntrySlot[24] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18, 19, 21, 22, 23, 20};
// The one slot that carries float bits in an integer array; it is entry 20 of a full row, and
// zel1_layer_row turns it back into a number.
constexpr size_t kFloatSlot = 21;

// Decides which of the 24 numeric entries a row of `length` keeps. With the name added, 25 keeps
// all; 23 drops entries 6 and 11; 19 also drops 20 to 23; 18 also drops entry 1, the blob id.
bool entry_present(size_t entry, size_t length, bool with_blob_id_entry) {
  if (entry == 1 && !with_blob_id_entry) return false;
  if ((entry == 6 || entry == 11) && length < 24) return false;
  if (entry >= 20 && entry <= 23 && length < 21) return false;
  return true;
}

// Multiplies in 64 bits, so a shape whose product passes the int32 range still counts correctly;
// an empty shape gives 1.
int64_t product(const std::vector<int32_t>& values) {
  int64_t result = 1;
  for (int32_t v : values) result *= v;
  return result;
}

// Slots are numbered independently of row layout: this fills all 24, and zel1_layer_row later
// picks and reorders them. Slots not set here stay 0.
std::array<uint32_t, 24> row_slots(uint32_t layer_id, uint32_t blob_id, uint32_t order, uint32_t kind) {
  std::array<uint32_t, 24> slots{};
  slots[0] = layer_id;
  slots[1] = blob_id;
  slots[2] = order;
  // The values the short layouts stand for, so that every layout reads alike.
  slots[6] = 1;
  slots[11] = 1;
  slots[18] = kind;
  slots[19] = 1;
  slots[20] = 1;
  slots[kFloatSlot] = std::bit_cast<uint32_t>(1.0f);
  slots[23] = 1;
  return slots;
}

json input_entry(const Zel1Input& in) {
  json entry = {{"size", in.size},          {"layer_id", in.layer_id}, {"mean", in.mean},
                {"scale", in.scale},        {"inputQn", in.input_qn},  {"mirror", in.mirror},
                {"bgr2rgb", in.bgr2rgb},    {"center_crop", in.center_crop},
                {"aspect_resize", in.aspect_resize}, {"interpolation", in.interpolation},
                {"name", in.name},          {"type", in.type},         {"blob_id", in.blob_id}};
  // An empty optional leaves its key out altogether instead of writing null, so a reader sees a
  // missing key.
  if (in.bpp) entry["bpp"] = *in.bpp;
  if (in.layout) entry["layout"] = *in.layout;
  if (in.blob_name) entry["blob_name"] = *in.blob_name;
  if (in.aspect_resize_scale) entry["aspect_resize_scale"] = *in.aspect_resize_scale;
  if (in.output_scale) entry["outputScale"] = *in.output_scale;
  if (in.is_signed) entry["isSigned"] = *in.is_signed;
  return entry;
}

json output_entry(const Zel1Output& out) {
  json entry = {{"size", out.size},
                {"fused_parent_id", out.fused_parent_id},
                {"output_buffer_size", out.output_buffer_size},
                {"num_classes", out.num_classes},
                {"bpp", out.bpp},
                {"outputQn", out.output_qn},
                {"isStructFormat", out.is_struct_format},
                {"isOutputFloat", out.is_output_float},
                {"isSigned", out.is_signed},
                {"name", out.name},
                {"fused_parent_name", out.fused_parent_name},
                {"type", out.type},
                {"layer_output_type", out.layer_output_type},
                {"blob_id", out.blob_id}};
  if (out.layout) entry["layout"] = *out.layout;
  if (out.blob_name) entry["blob_name"] = *out.blob_name;
  if (out.output_scale) entry["outputScale"] = *out.output_scale;
  if (out.offset) entry["offset"] = *out.offset;
  if (out.max_dynamic_id) entry["max_dynamic_id"] = *out.max_dynamic_id;
  return entry;
}

json ppa_config(int32_t cycles, const char* config) {
  return {{"Cycles", cycles}, {"DDR_BW", 1.5}, {"ZT1_CONFIG", config}, {"IPS", 250.0}};
}

}  // namespace

// A missing bpp counts as 1, so the default shape gives 1 x 1 x 3 x 224 x 224 = 150528.
int64_t Zel1Input::bytes() const { return int64_t{bpp.value_or(1)} * product(size); }

Zel1Model zel1_classification_model() {
  Zel1Model model;
  model.inputs.push_back(Zel1Input{});
  model.outputs.push_back(Zel1Output{});
  const char* names[] = {"cmd", "weights", "params", "kernel", "vpu", "scratch_area", "misc"};
  // Values vary with the id so that sections can be told apart: section 2 has size 3072, offset
  // 65536 + 8192 = 73728 and checksum 0x1002. Section 5 alone is not loadable.
  for (uint32_t id = 0; id < 7; ++id) {
    Zel1Bin bin;
    bin.id = id;
    bin.filename = names[id];
    bin.filesize = 1024 * (id + 1);
    bin.fileoffset = static_cast<uint32_t>(kZel1DescriptionSize) + 4096 * id;
    bin.devloc = id % 2;
    bin.addrmode = 1;
    bin.is_loadable = id != 5;
    bin.checksum = 0x1000 + id;
    model.bins.push_back(bin);
  }
  return model;
}

json zel1_layer_row(const std::array<uint32_t, 24>& slots, const std::string& name, size_t length,
                    bool with_blob_id_entry) {
  json row = json::array();
  for (size_t entry = 0; entry < 24; ++entry) {
    if (!entry_present(entry, length, with_blob_id_entry)) continue;
    const size_t slot = kRowEntrySlot[entry];
    if (slot == kFloatSlot)
      row.push_back(std::bit_cast<float>(slots[slot]));
    else
      row.push_back(slots[slot]);
  }
  row.push_back(name);
  // Catches lengths that match no layout: asking for 20 keeps 18 numbers plus the name, 19 in all,
  // and throws.
  if (row.size() != length) throw std::invalid_argument("no layer row layout has this length");
  return row;
}

json zel1_description(const Zel1Model& model) {
  // Starting from an explicit array makes a model without inputs write [] where a default json
  // value would write null.
  json inputs = json::array();
  int64_t input_total = 0;
  for (const auto& in : model.inputs) {
    inputs.push_back(input_entry(in));
    input_total += in.bytes();
  }
  json outputs = json::array();
  int64_t output_total = 0;
  for (const auto& out : model.outputs) {
    outputs.push_back(output_entry(out));
    output_total += out.output_buffer_size;
  }

  json description = {
      {"checksum", model.checksum},
      {"network_type", model.network_type},
      {"inputs", {{"num_inputs", model.inputs.size()}, {"input_list", inputs}}},
      {"outputs", {{"num_outputs", model.outputs.size()}, {"output_list", outputs}}},
      {"number_of_io_slots", model.io_slots},
      {"page_size", model.page_size},
      {"input_size", model.input_size.value_or(static_cast<uint32_t>(input_total))},
      {"output_size", model.output_size.value_or(static_cast<uint32_t>(output_total))},
      {"scratch_size", model.scratch_size},
  };
  if (model.model_name) description["model_name"] = *model.model_name;
  if (model.is_dynamic_input) description["is_dynamic_input"] = *model.is_dynamic_input;

  if (model.layer_row_length != 0) {
    // Only the 18-entry layout lacks the blob id, so the length alone settles it here.
    const bool with_blob_id_entry = model.layer_row_length >= 19;
    json rows = json::array();
    // Input rows come before output rows. Slot 18 tells them apart, 3 for an input and 2 for an
    // output, and an output puts its fused parent's id in slot 0 where an input puts its own layer
    // id.
    for (const auto& in : model.inputs)
      rows.push_back(zel1_layer_row(row_slots(static_cast<uint32_t>(in.layer_id), static_cast<uint32_t>(in.blob_id),
                                              in.order, 3),
                                    in.name, model.layer_row_length, with_blob_id_entry));
    for (const auto& out : model.outputs)
      rows.push_back(zel1_layer_row(row_slots(static_cast<uint32_t>(out.fused_parent_id),
                                              static_cast<uint32_t>(out.blob_id), out.order, 2),
                                    out.name, model.layer_row_length, with_blob_id_entry));
    description["layer_offsets"] = rows;
  }

  json bins = json::array();
  for (const auto& bin : model.bins) {
    bins.push_back({{"id", bin.id},
                    {"filename", bin.filename},
                    {"filesize", bin.filesize},
                    {"fileoffset", bin.fileoffset},
                    {"devloc", bin.devloc},
                    {"addrmode", bin.addrmode},
                    {"isLoadable", bin.is_loadable},
                    {"isCompressed", bin.is_compressed},
                    {"checksum", bin.checksum}});
  }
  description["modelbins"] = bins;

  if (model.with_ppa) {
    json config1 = ppa_config(120000, "zt1-config-a");
    config1["number_of_CP_layers: "] = model.cp_layers;
    description["ppa"] = {{"CONFIG1", config1}, {"CONFIG2", ppa_config(90000, "zt1-config-b")}};
  }
  return description;
}

std::vector<uint8_t> zel1_model_file_from_text(std::string_view text, const std::optional<Zel1Key>& key,
                                               size_t body_size) {
  // A text that fills the region exactly is accepted here, unlike in zel1_model_file, so that a
  // description without a terminating zero can be made.
  if (text.size() > kZel1DescriptionSize) throw std::invalid_argument("description larger than its region");
  // The zero fill supplies both the padding and the terminator after a shorter text.
  std::vector<uint8_t> file(kZel1DescriptionSize + body_size, 0);
  std::copy(text.begin(), text.end(), file.begin());
  if (key) {
    rijndael_ctx ctx;
    aes_set_key(&ctx, key->data(), 128, 1);
    // The whole region is enciphered, padding included. Its 65536 bytes are exactly 4096 AES
    // blocks, so no extra padding is needed, and the body after it stays plain.
    aes_ecb_encrypt(&ctx, file.data(), static_cast<uint32_t>(kZel1DescriptionSize));
  }
  // Gives 1, 8, 15 and so on, modulo 256; as 7 is odd, the pattern repeats only after 256 bytes,
  // so a shifted read shows up.
  for (size_t i = 0; i < body_size; ++i) file[kZel1DescriptionSize + i] = static_cast<uint8_t>(i * 7 + 1);
  return file;
}

std::vector<uint8_t> zel1_model_file(const json& description, const std::optional<Zel1Key>& key, size_t body_size) {
  // dump throws if a string in the description is not valid UTF-8.
  const std::string text = description.dump();
  // The text needs its terminating zero inside the region.
  if (text.size() >= kZel1DescriptionSize) throw std::invalid_argument("description larger than its region");
  return zel1_model_file_from_text(text, key, body_size);
}

// Works on its own copy, so one good description can serve for many damages. The cases expect a
// description shaped like that of zel1_description.
json damaged_zel1_description(json description, Zel1Damage damage) {
  switch (damage) {
    case Zel1Damage::kNotAnObject:
      return json::array({1, 2, 3});
    case Zel1Damage::kMissingChecksum:
      description.erase("checksum");
      break;
    case Zel1Damage::kChecksumIsText:
      description["checksum"] = "forty-two";
      break;
    case Zel1Damage::kInputSizeZero:
      description["input_size"] = 0;
      break;
    case Zel1Damage::kInputSizeTooSmall:
      // Goes just one below the written total, 150528 to 150527 by default, to hit the boundary of
      // a size check. The subtraction is unsigned, so the total must be at least 1.
      description["input_size"] = description["input_size"].get<uint32_t>() - 1;
      break;
    case Zel1Damage::kOutputSizeTooSmall:
      description["output_size"] = description["output_size"].get<uint32_t>() - 1;
      break;
    case Zel1Damage::kOutputsOfZeroBytes:
      for (auto& out : description["outputs"]["output_list"]) out["output_buffer_size"] = 0;
      break;
    case Zel1Damage::kSixModelBins:
      // Drops the last section by index, leaving ids 0 to 5 of the usual seven.
      description["modelbins"].erase(description["modelbins"].size() - 1);
      break;
    case Zel1Damage::kInputCountMismatch:
      description["inputs"]["num_inputs"] = description["inputs"]["num_inputs"].get<int32_t>() + 1;
      break;
    case Zel1Damage::kDynamicInput:
      description["is_dynamic_input"] = true;
      break;
    case Zel1Damage::kShapeOfThree:
      // Dropping the leading 1 keeps the product at 150528, so for the default input the number of
      // dimensions is wrong but the byte total still agrees.
      description["inputs"]["input_list"][0]["size"] = json::array({3, 224, 224});
      break;
    case Zel1Damage::kLayerRowWithoutPresence: {
      auto& row = description["layer_offsets"][0];
      size_t index = 0;
      // Counts the entries kept before entry 19, which reads slot 19, to find its position: 19 in
      // a row of 25, 17 in rows of 23 or 19, and 16 in a row of 18. The description must have
      // layer rows.
      for (size_t entry = 0; entry < 19; ++entry) index += entry_present(entry, row.size(), row.size() >= 19);
      row[index] = 0;
      break;
    }
  }
  return description;
}

}  // namespace zel::testing::model_files
