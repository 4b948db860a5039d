/*
 * Turns the JSON description at the start of a Zel-1 model buffer into a modelNode.
 * parse_model_header works on a copy of the description region, deciphers it if the text does not
 * parse as it stands, and then fills the record in a fixed order: counts, arrays sized by them,
 * layer rows, outputs, inputs, binary sections and performance figures. The rows come before the
 * tensors because they decide the final order of the tensor records. A missing required key throws
 * in the JSON library; one catch turns that into a parse failure, and parse_model then releases
 * the arrays.
 */
#include "zel_model/Zel1ModelParser.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/Aes.hpp"
#include "zel_model/ModelRecordHelpers.hpp"
#include "zel_model/Zel1HeaderKey.hpp"

namespace tvx::wox::client_lib::model {

using nlohmann::json;

namespace {

using detail::copy_text;

// One less than the field, for the terminating zero: 255 characters here and 127 below. Texts
// checked against these limits are refused when too long, whereas copy_text alone would cut them.
constexpr size_t kMaxBinNameLength = kNameLength - 1;
constexpr size_t kMaxPpaConfigLength = kPpaConfigTextLength - 1;

// The fallback covers an absent key only. A key that is present with an unconvertible value, null
// included, still throws and fails the whole parse.
template <typename T>
T value_or(const json& object, const char* key, T fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : it->get<T>();
}

std::string text_or(const json& object, const char* key, const char* fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::string(fallback) : it->get<std::string>();
}

// Returns a reference into the document, without a copy, so it is valid only as long as the
// document is. Throws when the key is missing or its value is not an array.
const json::array_t& array_at(const json& object, const char* key) {
  return object.at(key).get_ref<const json::array_t&>();
}

struct Shape {
  int32_t num = 0, channels = 0, depth = 0, height = 0, width = 0;
};

// [num, channels, height, width] or [num, channels, depth, height, width].
bool read_shape(const json& entry, Shape& shape) {
  const auto& dims = array_at(entry, "size");
  if (dims.size() == 4) {
    // Depth becomes 1, not 0, because it is a factor of the tensor's byte size.
    shape = {dims[0].get<int32_t>(), dims[1].get<int32_t>(), 1, dims[2].get<int32_t>(), dims[3].get<int32_t>()};
    return true;
  }
  if (dims.size() == 5) {
    shape = {dims[0].get<int32_t>(), dims[1].get<int32_t>(), dims[2].get<int32_t>(), dims[3].get<int32_t>(),
             dims[4].get<int32_t>()};
    return true;
  }
  // The callers turn any other number of dimensions into a parse failure.
  return false;
}

// An array gives up to five values; one number fills the three colour channels.
void read_channel_values(const json& value, float (&field)[kMaxChannelValues]) {
  if (value.is_array()) {
    // Values past the fifth are ignored. A shorter array leaves the remaining places at the zero
    // that calloc gave them.
    const size_t count = std::min(value.size(), kMaxChannelValues);
    for (size_t i = 0; i < count; ++i) field[i] = value[i].get<float>();
    return;
  }
  const float single = value.get<float>();
  for (size_t i = 0; i < 3; ++i) field[i] = single;
}

// Where each entry of a full 25-entry layer row goes; the last entry is the name.
constexpr size_t kRowEntrySlot[24] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18, 19, 21, 22, 23, 20};

// Shorter rows leave out entry 1 (when row 0 is shorter than 19 entries),
// entries 6 and 11 (rows shorter than 24) and entries 20 to 23 (rows shorter
// than 21); a row whose length matches none of these layouts is refused.
bool read_layer_row(const json& row, bool has_blob_id_entry, ZtModelLayerOffsets& out) {
  if (!row.is_array() || row.empty() || !row.back().is_string()) return false;
  const size_t length = row.size();
  // Lists which entries of the full row this row carries, in order, so that position k of the
  // short row can be traced back to its full-row entry.
  std::vector<size_t> entries;
  for (size_t entry = 0; entry < 24; ++entry) {
    if (entry == 1 && !has_blob_id_entry) continue;
    if ((entry == 6 || entry == 11) && length < 24) continue;
    if (entry >= 20 && entry <= 23 && length < 21) continue;
    entries.push_back(entry);
  }
  // The extra 1 is the name. With entry 1 present the accepted lengths are 25, 23 and 19; without
  // it they are 24, 22 and 18. A row of 23 drops entries 6 and 11 and keeps 22 numbers plus the
  // name, while a row of 21 fits no layout.
  if (entries.size() + 1 != length) return false;

  // Built in a local record, so out is untouched when a later entry turns out not to be a number.
  ZtModelLayerOffsets filled{};
  // Slots that a short row leaves out default to 1, with slot 21 holding the bits of 1.0f. Slot 22
  // and a missing blob id in slot 1 stay zero.
  filled.slots[6] = 1;
  filled.slots[11] = 1;
  filled.slots[20] = 1;
  filled.slots[layer_slot::kFloat] = std::bit_cast<uint32_t>(1.0f);
  filled.slots[23] = 1;
  for (size_t k = 0; k < entries.size(); ++k) {
    const json& value = row[k];
    if (!value.is_number()) return false;
    // Two steps: row position to full-row entry, then entry to slot. In a 19-entry row, position 6
    // stands for entry 7 because entry 6 is left out, and so it fills slot 7. Entry 20 goes to
    // slot 21, the one stored as float bits.
    const size_t slot = kRowEntrySlot[entries[k]];
    filled.slots[slot] = slot == layer_slot::kFloat ? std::bit_cast<uint32_t>(value.get<float>()) : value.get<uint32_t>();
  }
  copy_text(filled.name, row.back().get_ref<const std::string&>());
  out = filled;
  return true;
}

// For each position in turn, every later row with a smaller slot 2 is swapped in.
void order_rows(ZtModelLayerOffsets* rows, size_t count) {
  // The result is ascending by slot 2, but rows with equal values may change places: orders 2a,
  // 2b, 1 end up as 1, 2b, 2a.
  for (size_t i = 0; i < count; ++i) {
    for (size_t k = i + 1; k < count; ++k) {
      if (rows[k].slots[layer_slot::kOrder] < rows[i].slots[layer_slot::kOrder]) std::swap(rows[i], rows[k]);
    }
  }
}

// Brings the records into the order of the layer rows, matched by layer id
// (slot 0) and blob id (slot 1).
template <typename Record>
void order_records(Record* records, const ZtModelLayerOffsets* rows, size_t count) {
  // Places before j are settled, so the search starts at j. Records with layer ids 7, 4 and rows
  // with 4, 7 give one real swap at j = 0, after which the second record matches its own place. A
  // row without a matching record moves nothing.
  for (size_t j = 0; j < count; ++j) {
    for (size_t k = j; k < count; ++k) {
      // The ids are signed in the records and unsigned in the rows, hence the casts. Where blob
      // ids are left out on both sides they are zero on both sides, so the layer id alone decides.
      if (static_cast<uint32_t>(records[k].layer_id) == rows[j].slots[layer_slot::kLayerId] &&
          static_cast<uint32_t>(records[k].blob_id) == rows[j].slots[layer_slot::kBlobId])
        std::swap(records[j], records[k]);
    }
  }
}

}  // namespace

Zel1ModelParser::Zel1ModelParser(std::string instance_name)
    : instance_name_(std::move(instance_name)), logger_(logger::LoggerFactory::make("Zel1ModelParser")) {}

std::string Zel1ModelParser::get_instance_name() { return instance_name_; }

zt_status_code Zel1ModelParser::parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) {
  if (!node) return ZT_INVALID_HOST_PTR;
  // The record is filled but not reset first: the size totals are added to and the array pointers
  // may be freed on failure, so it has to arrive filled with zero bytes.
  const zt_status_code status = parse_model_header(static_cast<const uint8_t*>(blob.data), blob.size, *node);
  // Only the arrays are released. Names, counts and other plain fields written before the failure
  // stay in the record, so their presence does not mean that the parse succeeded.
  if (status != ZT_SUCCESS) free_mem_model_param(*node);
  return status;
}

zt_status_code Zel1ModelParser::parse_model_header(const uint8_t* data, uint64_t size, modelNode& node) {
  if (data == nullptr || size < kDescriptionSize) {
    logger_->error("model buffer shorter than its description region", "buffer:", static_cast<const void*>(data),
                   "size:", size);
    return ZT_MODEL_PARSE_FAILURE;
  }
  // A private copy: deciphering works in place and the caller's bytes stay as they are.
  std::vector<uint8_t> region(data, data + kDescriptionSize);

  json description;
  bool deciphered = false;
  // Runs at most twice: once on the region as stored and, if that does not parse, once more after
  // deciphering it in place.
  for (;;) {
    // The text ends at the first zero byte, which has to lie inside the region.
    const auto end = std::find(region.begin(), region.end(), uint8_t{0});
    bool parsed = false;
    if (end == region.end()) {
      logger_->debug("failed to parse json file. err: ", "description is not terminated inside its region");
    } else {
      try {
        description = json::parse(region.begin(), end);
        parsed = true;
      } catch (const json::parse_error& e) {
        // A syntax error is not final on the first pass, since enciphered bytes are expected to
        // fail here. Any other exception ends the parse without trying the key.
        logger_->debug("failed to parse json file. err: ", e.what(), ", id:", e.id, ", pos:", e.byte);
      } catch (const std::exception& e) {
        logger_->error("failed to parse model header", e.what());
        return ZT_MODEL_PARSE_FAILURE;
      }
    }
    if (parsed) break;
    if (deciphered) {
      logger_->error("parsing model header failed");
      return ZT_MODEL_PARSE_FAILURE;
    }
    logger_->debug("failed to parse decrypted model, check after decrypting");
    rijndael_ctx ctx;
    aes_set_key(&ctx, zel1_header_key().data(), 128, 0);
    aes_ecb_decrypt(&ctx, region.data(), static_cast<uint32_t>(region.size()));
    // Set before the second attempt, so the flag stays 1 even when the deciphered text does not
    // parse either.
    node.is_encrypted = 1;
    deciphered = true;
  }

  try {
    const auto checksum = description.at("checksum").get<uint32_t>();
    std::string name;
    const auto model_name = description.find("model_name");
    // A name that is missing, not a string or empty leads to the constructed name. In both cases
    // the checksum ends the name before copy_text limits it to 255 characters.
    if (model_name != description.end() && model_name->is_string() && !model_name->get_ref<const std::string&>().empty()) {
      name = model_name->get<std::string>() + "_" + std::to_string(checksum);
    } else {
      logger_->warn("Model file has no model_name, constructing model name from other fields");
      name = construct_model_name(description);
    }
    copy_text(node.model_name, name);

    node.num_inputs = description.at("inputs").at("num_inputs").get<int32_t>();
    node.num_outputs = description.at("outputs").at("num_outputs").get<int32_t>();

    if (description.contains("is_dynamic_input")) {
      node.is_dynamic_input = description.at("is_dynamic_input").get<bool>();
      if (node.is_dynamic_input) {
        logger_->error("dynamic input size models currently unsupported");
        return ZT_MODEL_PARSE_FAILURE;
      }
    }

    // The comparison is made in signed 64 bits, so a negative declared count can never match. Past
    // these two checks both counts are non-negative, and the later casts to size_t keep their
    // value.
    if (static_cast<int64_t>(array_at(description.at("inputs"), "input_list").size()) != node.num_inputs) {
      logger_->error("input list != number of inputs");
      return ZT_MODEL_PARSE_FAILURE;
    }
    if (static_cast<int64_t>(array_at(description.at("outputs"), "output_list").size()) != node.num_outputs) {
      logger_->error("output list != number of outputs");
      return ZT_MODEL_PARSE_FAILURE;
    }

    const json no_rows = json::array();
    const json& layer_offsets = description.contains("layer_offsets") ? description.at("layer_offsets") : no_rows;
    if (!layer_offsets.is_array()) throw std::invalid_argument("layer_offsets must be an array of rows");
    // Layer rows are used only if there is exactly one for each tensor: 1 input and 2 outputs need
    // 3 rows. The sum is taken in 64 bits so that two large counts cannot overflow.
    node.has_ip_layer_offsets =
        static_cast<int64_t>(layer_offsets.size()) == int64_t{node.num_inputs} + int64_t{node.num_outputs};

    node.num_io_slots = static_cast<uint32_t>(description.at("number_of_io_slots").get<int32_t>());
    node.page_size = static_cast<uint32_t>(description.at("page_size").get<int32_t>());

    // Needs the checked counts and has_ip_layer_offsets, because they decide which arrays are
    // allocated and how long they are.
    if (allocate_ip_op_param(node) != ZT_SUCCESS) {
      logger_->error("failed to allocate memory for input/output parsing");
      return ZT_MODEL_PARSE_FAILURE;
    }
    // Has to run before the tensors are parsed, since they are sorted by these rows. Only
    // ZT_MODEL_PARSE_FAILURE stops here; ZT_INVALID_VALUE means that the rows are not in use, and
    // parsing goes on.
    if (parseIpOpLayerOffsets(layer_offsets, node) == ZT_MODEL_PARSE_FAILURE) {
      logger_->error("failed to parse input/output layer offsets");
      return ZT_MODEL_PARSE_FAILURE;
    }
    // Without a layer row for every tensor the outputs cannot be placed:
    // the reader goes on with the output records and sizes left at zero.
    const zt_status_code outputs = parse_op_params(description, node);
    if (outputs != ZT_SUCCESS && !(outputs == ZT_INVALID_VALUE && !node.has_ip_layer_offsets)) {
      logger_->error("failed to parse output params");
      return ZT_MODEL_PARSE_FAILURE;
    }
    if (parse_ip_params(description, node) != ZT_SUCCESS) {
      logger_->error("failed to parse input params");
      return ZT_MODEL_PARSE_FAILURE;
    }
    if (parse_model_bins(description.at("modelbins"), node.model_bins, description.at("scratch_size").get<uint32_t>()) !=
        ZT_SUCCESS)
      return ZT_MODEL_PARSE_FAILURE;

    node.checksum = checksum;
    // The performance block is optional. Without it ppa_config stays null and has_cp_layers is not
    // written.
    if (description.contains("ppa")) {
      const json& ppa = description.at("ppa");
      if (set_ppa_config_info(ppa, node) != ZT_SUCCESS) return ZT_MODEL_PARSE_FAILURE;
      // The colon and the trailing space are part of the key. Only CONFIG1 is consulted for this
      // flag.
      node.has_cp_layers = ppa.at("CONFIG1").at("number_of_CP_layers: ").get<int32_t>() != 0;
    }
  } catch (const std::exception& e) {
    logger_->error("Failed to parse model file, error: ", e.what());
    return ZT_MODEL_PARSE_FAILURE;
  }
  return ZT_SUCCESS;
}

std::string Zel1ModelParser::construct_model_name(const json& description) {
  // This runs before the list lengths are checked, so a list may be empty here; at(0) then throws,
  // and the catch in parse_model_header reports a parse failure.
  const json& first_input = array_at(description.at("inputs"), "input_list").at(0);
  const json& first_output = array_at(description.at("outputs"), "output_list").at(0);
  const auto& dims = array_at(first_input, "size");
  std::vector<int32_t> shape;
  // The name lists num, channels, height, width and then depth, unlike the description, where
  // depth comes third. A size of [1, 3, 224, 224] gives 1x3x224x224x1, and [1, 3, 16, 112, 112]
  // gives 1x3x112x112x16.
  if (dims.size() == 4) {
    shape = {dims[0].get<int32_t>(), dims[1].get<int32_t>(), dims[2].get<int32_t>(), dims[3].get<int32_t>(), 1};
  } else if (dims.size() == 5) {
    shape = {dims[0].get<int32_t>(), dims[1].get<int32_t>(), dims[3].get<int32_t>(), dims[4].get<int32_t>(),
             dims[2].get<int32_t>()};
  } else {
    throw std::invalid_argument("input size must hold 4 or 5 values");
  }
  std::string name = description.at("network_type").get<std::string>() + "_" +
                     first_output.at("name").get<std::string>() + "_" + first_input.at("name").get<std::string>() +
                     "_";
  for (size_t i = 0; i < shape.size(); ++i) name += (i ? "x" : "") + std::to_string(shape[i]);
  return name + "_" + std::to_string(description.at("checksum").get<uint32_t>());
}

zt_status_code Zel1ModelParser::allocate_ip_op_param(modelNode& node) {
  const auto inputs = static_cast<size_t>(std::max(node.num_inputs, 0));
  const auto outputs = static_cast<size_t>(std::max(node.num_outputs, 0));
  // calloc matters beyond the allocation: optional parts that are never filled, such as the output
  // records of a model without usable rows, read as zero.
  node.ip_params = static_cast<ztModelIpTensorParam*>(std::calloc(inputs, sizeof(ztModelIpTensorParam)));
  node.input_sizes = static_cast<uint32_t*>(std::calloc(inputs, sizeof(uint32_t)));
  node.op_params = static_cast<ztModelOpTensorParam*>(std::calloc(outputs, sizeof(ztModelOpTensorParam)));
  node.output_sizes = static_cast<uint32_t*>(std::calloc(outputs, sizeof(uint32_t)));
  if (node.has_ip_layer_offsets)
    node.ip_layer_offsets = static_cast<ZtModelLayerOffsets*>(std::calloc(inputs, sizeof(ZtModelLayerOffsets)));
  node.op_layer_offsets = static_cast<ZtModelLayerOffsets*>(std::calloc(outputs, sizeof(ZtModelLayerOffsets)));
  // calloc may return null for a count of zero, so a null pointer counts as a failure only when
  // there are elements to hold.
  const bool inputs_ok = inputs == 0 || (node.ip_params != nullptr && node.input_sizes != nullptr &&
                                         (!node.has_ip_layer_offsets || node.ip_layer_offsets != nullptr));
  const bool outputs_ok =
      outputs == 0 || (node.op_params != nullptr && node.output_sizes != nullptr && node.op_layer_offsets != nullptr);
  if (inputs_ok && outputs_ok) return ZT_SUCCESS;
  // release nulls each pointer, so the second release in parse_model, after the failure is passed
  // up, finds nothing left to free.
  detail::release_zel_arrays(node);
  return ZT_HOST_OUT_OF_MEMORY;
}

zt_status_code Zel1ModelParser::parseIpOpLayerOffsets(const json& layer_offsets, modelNode& node) {
  if (!node.has_ip_layer_offsets) return ZT_INVALID_VALUE;
  if (!layer_offsets.is_array() || layer_offsets.empty()) return ZT_MODEL_PARSE_FAILURE;

  // Row 0 decides for the whole list. If it has 18 entries, every row is read as having no blob
  // id, and a later row of 19 is refused.
  const bool has_blob_id_entry = layer_offsets.at(0).is_array() && layer_offsets.at(0).size() >= 19;
  size_t inputs = 0;
  size_t outputs = 0;
  for (const json& row : layer_offsets) {
    ZtModelLayerOffsets parsed{};
    if (!read_layer_row(row, has_blob_id_entry, parsed)) return ZT_MODEL_PARSE_FAILURE;
    const uint32_t kind = parsed.slots[layer_slot::kKind];
    // Rows of other kinds are checked for their layout and then dropped, so fewer rows than
    // tensors may be stored.
    if (kind != layer_slot::kKindInput && kind != layer_slot::kKindOutput) continue;
    if (parsed.slots[layer_slot::kPresent] == 0) return ZT_MODEL_PARSE_FAILURE;
    if (kind == layer_slot::kKindInput) {
      // The total number of rows matches the tensors, but the split need not: with 1 input and 2
      // outputs, a second input row would write past the end of ip_layer_offsets.
      if (inputs >= static_cast<size_t>(node.num_inputs)) return ZT_MODEL_PARSE_FAILURE;
      node.ip_layer_offsets[inputs++] = parsed;
    } else {
      if (outputs >= static_cast<size_t>(node.num_outputs)) return ZT_MODEL_PARSE_FAILURE;
      node.op_layer_offsets[outputs++] = parsed;
    }
  }
  // Rows that are still empty stay behind the filled ones.
  order_rows(node.op_layer_offsets, outputs);
  order_rows(node.ip_layer_offsets, inputs);
  return ZT_SUCCESS;
}

zt_status_code Zel1ModelParser::parse_op_params(const json& description, modelNode& node) {
  // The caller accepts this status only while has_ip_layer_offsets is 0, and then leaves the
  // output records and sizes empty.
  if (!node.has_ip_layer_offsets || node.op_layer_offsets == nullptr) return ZT_INVALID_VALUE;
  const auto& list = array_at(description.at("outputs"), "output_list");
  if (static_cast<int64_t>(list.size()) != node.num_outputs) return ZT_MODEL_PARSE_FAILURE;
  const auto count = static_cast<size_t>(node.num_outputs);
  for (size_t i = 0; i < count; ++i) {
    const json& entry = list[i];
    ztModelOpTensorParam& param = node.op_params[i];
    Shape shape;
    if (!read_shape(entry, shape)) return ZT_MODEL_PARSE_FAILURE;
    param.num = shape.num;
    param.channels = shape.channels;
    param.depth = shape.depth;
    param.height = shape.height;
    param.width = shape.width;
    // layer_id takes the fused parent's id, not an id of the output itself; this is the value
    // order_records compares with slot 0 of the output rows.
    param.layer_id = entry.at("fused_parent_id").get<int32_t>();
    param.output_buffer_size = entry.at("output_buffer_size").get<int32_t>();
    param.num_classes = entry.at("num_classes").get<int32_t>();
    param.bpp = entry.at("bpp").get<int32_t>();
    param.output_qn = entry.at("outputQn").get<float>();
    param.is_struct_format = entry.at("isStructFormat").get<bool>();
    param.is_output_float = entry.at("isOutputFloat").get<bool>();
    param.is_signed = entry.at("isSigned").get<bool>();
    param.output_scale = value_or<float>(entry, "outputScale", 1.0f);
    param.offset = value_or<int32_t>(entry, "offset", 0);
    copy_text(param.name, entry.at("name").get<std::string>());
    copy_text(param.fused_parent_name, entry.at("fused_parent_name").get<std::string>());
    copy_text(param.type, entry.at("type").get<std::string>());
    param.layer_output_type = getModelTypeENUM(entry.at("layer_output_type").get<std::string>());
    copy_text(param.layout, text_or(entry, "layout", "undefined"));
    copy_text(param.blob_name, text_or(entry, "blob_name", "default"));
    param.blob_id = value_or<int32_t>(entry, "blob_id", 0);
    param.max_dynamic_id = value_or<int32_t>(entry, "max_dynamic_id", 1);

    // Checked before the cast, which would turn -1 into 4294967295.
    if (param.output_buffer_size < 0) return ZT_MODEL_PARSE_FAILURE;
    // Stored by position in the description, while op_params is sorted afterwards. Index i of the
    // two arrays can therefore mean different tensors; output_buffer_size moves with its record.
    node.output_sizes[i] = static_cast<uint32_t>(param.output_buffer_size);
    if (!detail::add_size(node.total_output_size, node.output_sizes[i])) return ZT_MODEL_PARSE_FAILURE;
  }
  // output_sizes keeps the description's order.
  order_records(node.op_params, node.op_layer_offsets, count);

  if (node.total_output_size == 0) return ZT_MODEL_PARSE_FAILURE;
  node.declared_output_size = description.at("output_size").get<uint32_t>();
  // The declared size may exceed the sum of the outputs but not fall below it. Outputs of 1000 and
  // 500 bytes are accepted with 2048 declared and refused with 1024.
  if (node.declared_output_size == 0 || node.declared_output_size < node.total_output_size)
    return ZT_MODEL_PARSE_FAILURE;
  return ZT_SUCCESS;
}

zt_status_code Zel1ModelParser::parse_ip_params(const json& description, modelNode& node) {
  const auto& list = array_at(description.at("inputs"), "input_list");
  // At least one input is required, while zero outputs are caught by the zero total in
  // parse_op_params when rows are in use.
  if (static_cast<int64_t>(list.size()) != node.num_inputs || node.num_inputs < 1) return ZT_MODEL_PARSE_FAILURE;
  const auto count = static_cast<size_t>(node.num_inputs);
  for (size_t i = 0; i < count; ++i) {
    const json& entry = list[i];
    ztModelIpTensorParam& param = node.ip_params[i];
    Shape shape;
    if (!read_shape(entry, shape)) return ZT_MODEL_PARSE_FAILURE;
    param.num = shape.num;
    param.channels = shape.channels;
    param.depth = shape.depth;
    param.height = shape.height;
    param.width = shape.width;
    param.layer_id = entry.at("layer_id").get<int32_t>();
    param.bpp = value_or<int32_t>(entry, "bpp", 1);
    read_channel_values(entry.at("mean"), param.mean);
    read_channel_values(entry.at("scale"), param.scale);
    param.aspect_resize_scale = value_or<float>(entry, "aspect_resize_scale", 0.0f);
    param.input_qn = entry.at("inputQn").get<float>();
    param.mirror = entry.at("mirror").get<bool>();
    param.bgr2rgb = entry.at("bgr2rgb").get<bool>();
    param.center_crop = entry.at("center_crop").get<bool>();
    param.aspect_resize = entry.at("aspect_resize").get<bool>();
    param.interpolation = static_cast<float>(entry.at("interpolation").get<int32_t>());
    param.output_scale = value_or<float>(entry, "outputScale", 1.0f);
    param.is_signed = value_or<bool>(entry, "isSigned", true);
    copy_text(param.name, entry.at("name").get<std::string>());
    copy_text(param.type, entry.at("type").get<std::string>());
    copy_text(param.layout, text_or(entry, "layout", "undefined"));
    copy_text(param.blob_name, text_or(entry, "blob_name", "default"));
    param.blob_id = value_or<int32_t>(entry, "blob_id", 0);

    // With bpp 1, width and height 224, depth 1, 3 channels and num 1 this gives 150528 bytes. A
    // width and height of 65536 reach 4294967296, one more than 32 bits hold, and are refused.
    const auto bytes = detail::tensor_bytes({param.bpp, param.width, param.height, param.depth, param.channels, param.num});
    if (!bytes) return ZT_MODEL_PARSE_FAILURE;
    param.size_bytes = *bytes;
    node.input_sizes[i] = *bytes;
    if (!detail::add_size(node.total_input_size, *bytes)) return ZT_MODEL_PARSE_FAILURE;
  }
  // input_sizes keeps the description's order.
  if (node.has_ip_layer_offsets) order_records(node.ip_params, node.ip_layer_offsets, count);

  // A zero dimension passes the product above as 0 bytes, so a model whose inputs are all empty is
  // caught here.
  if (node.total_input_size == 0) return ZT_MODEL_PARSE_FAILURE;
  node.declared_input_size = description.at("input_size").get<uint32_t>();
  if (node.declared_input_size == 0 || node.declared_input_size < node.total_input_size) return ZT_MODEL_PARSE_FAILURE;
  return ZT_SUCCESS;
}

zt_status_code Zel1ModelParser::parse_model_bins(const json& model_bins, ZtModelBinParams (&bins)[kModelBinCount],
                                                 uint32_t scratch_size) {
  // The record holds a fixed array, so the list must have exactly kModelBinCount entries. Each
  // goes to its own position in the list; the id is stored but not used as an index.
  if (!model_bins.is_array() || model_bins.size() != kModelBinCount) return ZT_MODEL_PARSE_FAILURE;
  for (size_t i = 0; i < kModelBinCount; ++i) {
    const json& entry = model_bins[i];
    ZtModelBinParams& bin = bins[i];
    bin.id = entry.at("id").get<uint32_t>();
    const auto& filename = entry.at("filename").get_ref<const std::string&>();
    // A file name that is too long is refused, not cut: 255 characters pass and 256 fail.
    if (filename.size() > kMaxBinNameLength) return ZT_MODEL_PARSE_FAILURE;
    copy_text(bin.filename, filename);
    bin.filesize = entry.at("filesize").get<uint32_t>();
    bin.fileoffset = entry.at("fileoffset").get<uint32_t>();
    bin.devloc = entry.at("devloc").get<uint32_t>();
    bin.addrmode = entry.at("addrmode").get<uint32_t>();
    bin.isLoadable = entry.at("isLoadable").get<bool>();
    bin.isCompressed = entry.at("isCompressed").get<bool>();
    bin.checksum = entry.at("checksum").get<uint32_t>();
    // The scratch section takes its size from the description's scratch_size and a fixed name. Its
    // own filesize and filename must still be present and valid, because they are read first.
    if (bin.id == kScratchBinId) {
      bin.filesize = scratch_size;
      copy_text(bin.filename, "scratch");
    }
  }
  return ZT_SUCCESS;
}

zt_status_code Zel1ModelParser::set_ppa_config_info(const json& ppa, modelNode& node) {
  // Attached to the record before anything is read, so if a key is missing and at throws,
  // parse_model still frees the array.
  node.ppa_config = static_cast<ZtPpaConfig*>(std::calloc(kPpaConfigCount, sizeof(ZtPpaConfig)));
  if (node.ppa_config == nullptr) return ZT_MODEL_PARSE_FAILURE;
  const char* const names[kPpaConfigCount] = {"CONFIG1", "CONFIG2"};
  for (size_t i = 0; i < kPpaConfigCount; ++i) {
    // Both configurations are required once the block exists; a missing CONFIG2 fails the model.
    const json& config = ppa.at(names[i]);
    ZtPpaConfig& record = node.ppa_config[i];
    record.cycles = config.at("Cycles").get<int32_t>();
    record.ddr_bw = config.at("DDR_BW").get<float>();
    const auto& text = config.at("ZT1_CONFIG").get_ref<const std::string&>();
    if (text.size() > kMaxPpaConfigLength) return ZT_MODEL_PARSE_FAILURE;
    copy_text(record.config, text);
    record.ips = config.at("IPS").get<float>();
  }
  return ZT_SUCCESS;
}

// May be called repeatedly, as the pointers are null after the first release. The binary sections
// lie inside the record and need no release.
void Zel1ModelParser::free_mem_model_param(modelNode& node) { detail::release_zel_arrays(node); }

}  // namespace tvx::wox::client_lib::model
