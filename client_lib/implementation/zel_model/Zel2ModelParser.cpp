/*
 * Turns a flatbuffers model buffer into a filled modelNode: counts, version, and one record and
 * one byte size for each input and output that a layer entry orders. parse_model is the entry
 * point; parse_model_header verifies the buffer, checks the version, allocates the arrays, then
 * fills them through fill_model_ip_param and fill_model_op_param. The record order comes from the
 * layer list's io_order, not from the order of the tensors in the file. The arrays are owned by
 * the node and are given back through free_mem_model_param, which parse_model calls itself when
 * parsing fails.
 */
#include "zel_model/Zel2ModelParser.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "version/VersionCompat.hpp"
#include "zel2_model_generated.h"
#include "zel_model/ModelRecordHelpers.hpp"

namespace tvx::wox::client_lib::model {

namespace {

// Buffers of 2^31 - 1 bytes and more are beyond the flatbuffers format.
constexpr uint64_t kMaxBufferSize = 2147483647;
// Smaller buffers are refused before a byte is read, so the four bytes of the root offset lie
// inside the buffer and size - 1 cannot wrap.
constexpr uint64_t kMinBufferSize = 12;

using detail::copy_text;

// Optional strings are null pointers in flatbuffers; an absent one becomes an empty view, so
// callers that must tell absent from empty test the pointer first.
std::string_view text_of(const flatbuffers::String* s) { return s != nullptr ? s->string_view() : std::string_view{}; }

// (io_order, blob_id) of every layer entry that refers to one of `blob_ids`,
// sorted by io_order, then blob id.
template <typename Tensors>
std::vector<std::pair<int32_t, int32_t>> io_order_of(const Tensors& tensors,
                                                     const flatbuffers::Vector<flatbuffers::Offset<ZEL2_Model::LayerMeta>>& layers) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (const auto* tensor : tensors) {
    for (const auto* layer : layers) {
      // A tensor without a layer entry yields no pair, and one with two entries yields two. With
      // tensors 7 and 9 whose layers have io_order 1 and 0, the sorted result is (0, 9), (1, 7),
      // so record 0 describes blob 9.
      if (layer->blob_id() == tensor->blob_id()) pairs.emplace_back(layer->io_order(), tensor->blob_id());
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// A blob id that appears twice would fill two records from one tensor and
// count its bytes twice.
bool has_repeated_blob_id(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::set<int32_t> seen;
  for (const auto& pair : pairs) {
    // The pairs are sorted by io_order, so equal ids need not be neighbours: in (0, 9), (1, 7),
    // (2, 9) the third insert finds 9 already present and ends the search.
    if (!seen.insert(pair.second).second) return true;
  }
  return false;
}

// N is deduced from the record's array, so the bound follows the field's declaration. A missing
// list or one longer than N is refused before anything is written; a shorter one leaves the tail
// as it was, which is zero for the value-initialised record of the caller. With N = 3, two values
// set elements 0 and 1.
template <size_t N>
bool copy_values(float (&field)[N], const flatbuffers::Vector<float>* values) {
  if (values == nullptr || values->size() > N) return false;
  for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) field[i] = values->Get(i);
  return true;
}

}  // namespace

Zel2ModelParser::Zel2ModelParser(std::string instance_name)
    : instance_name_(std::move(instance_name)),
      logger_(logger::LoggerFactory::make("Zel2ModelParser", "Zel2ModelParser")) {}

std::string Zel2ModelParser::get_instance_name() { return instance_name_; }

zt_status_code Zel2ModelParser::parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) {
  // The buffer itself never goes into a line: it is binary and not terminated.
  logger_->trace("entry into parse_model", "buffer:", static_cast<const void*>(blob.data), "size:", blob.size);
  if (!node) return ZT_INVALID_HOST_PTR;
  const zt_status_code status = parse_model_header(static_cast<const uint8_t*>(blob.data), blob.size, *node);
  // Arrays may already hang on the node when a later check fails, so every failure status,
  // unsupported version and lack of memory included, goes through the release.
  if (status != ZT_SUCCESS) free_mem_model_param(*node);
  return status;
}

// Works on a node that owns no arrays yet, since the memset drops any pointers without freeing
// them. On failure the arrays allocated so far stay in the node: a caller that bypasses
// parse_model has to call free_mem_model_param itself.
zt_status_code Zel2ModelParser::parse_model_header(const uint8_t* data, uint64_t size, modelNode& node) {
  logger_->trace("entry to parse_model_header");
  std::memset(&node, 0, sizeof(node));

  // Shared exit for malformed input: logs the reason and yields the status to return. The version
  // and memory failures return their own codes without it.
  auto invalid = [&](const char* reason) {
    logger_->error("invalid model ztm buffer", "buffer:", static_cast<const void*>(data), "size:", size, reason);
    return ZT_MODEL_PARSE_FAILURE;
  };

  if (data == nullptr || size < kMinBufferSize || size >= kMaxBufferSize) return invalid("(size out of range)");
  int32_t root_offset = 0;
  // Copied out with memcpy because data carries no alignment promise for an int32_t. Read as
  // signed, an offset with the top bit set comes out negative and is refused along with zero.
  std::memcpy(&root_offset, data, sizeof(root_offset));
  if (root_offset <= 0 || static_cast<uint64_t>(root_offset) > size - 1) return invalid("(bad root offset)");
  // Limits the walk to tables nested 64 deep and 1000000 tables in total, with alignment checks
  // on. The accessors below do no bounds checks of their own, so they may run only after this
  // verification succeeds.
  flatbuffers::Verifier verifier(data, static_cast<size_t>(size), 64, 1000000, true);
  if (!ZEL2_Model::VerifyModelBuffer(verifier)) return invalid("(verification failed)");

  const ZEL2_Model::Model* root = ZEL2_Model::GetModel(data);
  // The meta field is a union: the accessor gives null when it is absent or holds another type.
  const ZEL2_Model::Meta* meta = root->meta_as_Meta();
  if (meta == nullptr) return invalid("(no meta table)");
  if (meta->layers() == nullptr || meta->inputs() == nullptr || meta->outputs() == nullptr)
    return invalid("(meta lacks its layer, input or output list)");
  if (root->version() == nullptr) return invalid("(no version table)");

  // The cast cannot overflow: each list element takes four bytes of a buffer shorter than 2^31 - 1
  // bytes.
  node.num_inputs = static_cast<int32_t>(meta->inputs()->size());
  node.num_outputs = static_cast<int32_t>(meta->outputs()->size());
  node.model_type = ZT_MODEL_TYPE_ZEL2_CNN;

  const ZEL2_Model::Version* v = root->version();
  const zt_version version{v->major(), v->minor(), v->patch(), v->patch_minor()};
  versioning::SupportedVersionsMap supported;
  versioning::get_supported_versions(supported);
  const auto cnn = supported.find("cnn_model");
  // Without a "cnn_model" entry the version is checked against an empty list.
  if (!versioning::is_version_compatible(cnn != supported.end() ? cnn->second : std::vector<zt_version>{}, version))
    return ZT_MODEL_UNSUPPORTED_VERSION;
  // The two version types are copied bytewise, so a change to the size of either must stop the
  // build here.
  static_assert(sizeof(node.model_version) == sizeof(version));
  std::memcpy(&node.model_version, &version, sizeof(version));

  const auto inputs = static_cast<size_t>(node.num_inputs);
  const auto outputs = static_cast<size_t>(node.num_outputs);
  // Stored straight in the node so that the failure path can find them. The zeroing matters too:
  // records that no layer entry orders stay all zero.
  node.ip_params = static_cast<ztModelIpTensorParam*>(std::calloc(inputs, sizeof(ztModelIpTensorParam)));
  node.input_sizes = static_cast<uint32_t*>(std::calloc(inputs, sizeof(uint32_t)));
  node.op_params = static_cast<ztModelOpTensorParam*>(std::calloc(outputs, sizeof(ztModelOpTensorParam)));
  node.output_sizes = static_cast<uint32_t*>(std::calloc(outputs, sizeof(uint32_t)));
  // calloc may return null for a count of zero, so null means failure only when there is something
  // to allocate.
  if (inputs > 0 && (node.ip_params == nullptr || node.input_sizes == nullptr)) return ZT_HOST_OUT_OF_MEMORY;
  if (outputs > 0 && (node.op_params == nullptr || node.output_sizes == nullptr)) return ZT_HOST_OUT_OF_MEMORY;

  const auto& layers = *meta->layers();
  const auto input_order = io_order_of(*meta->inputs(), layers);
  const auto output_order = io_order_of(*meta->outputs(), layers);
  // This check also bounds the loops below: with each blob id at most once, there are no more
  // pairs than tensors, and index j stays inside the arrays sized by the tensor counts.
  if (has_repeated_blob_id(input_order) || has_repeated_blob_id(output_order))
    return invalid("(a blob id is listed more than once)");

  for (size_t j = 0; j < input_order.size(); ++j) {
    ztModelIpTensorParam& param = node.ip_params[j];
    param.blob_id = input_order[j].second;
    // The id is passed by value, so it stays valid while the callee overwrites the whole record,
    // blob_id included.
    if (fill_model_ip_param(root, param, param.blob_id) != ZT_SUCCESS) return invalid("(incomplete input)");
    // An input's size is computed from its element size and dimensions; an empty result means they
    // give no usable byte count.
    const auto bytes = detail::tensor_bytes({param.bpp, param.width, param.height, param.depth, param.channels, param.num});
    if (!bytes) return invalid("(input size out of range)");
    param.size_bytes = *bytes;
    node.input_sizes[j] = *bytes;
    if (!detail::add_size(node.total_input_size, *bytes)) return invalid("(total input size out of range)");
  }

  for (size_t j = 0; j < output_order.size(); ++j) {
    ztModelOpTensorParam& param = node.op_params[j];
    param.blob_id = output_order[j].second;
    if (fill_model_op_param(root, param, param.blob_id) != ZT_SUCCESS) return invalid("(incomplete output)");
    // Output sizes are taken from the file as stored, not computed. The sign test has to precede
    // the cast, which would turn -1 into 4294967295.
    if (param.output_buffer_size < 0) return invalid("(output size out of range)");
    const auto bytes = static_cast<uint32_t>(param.output_buffer_size);
    node.output_sizes[j] = bytes;
    if (!detail::add_size(node.total_output_size, bytes)) return invalid("(total output size out of range)");
  }

  logger_->trace("exit from parse_model_header");
  return ZT_SUCCESS;
}

zt_status_code Zel2ModelParser::fill_model_ip_param(const ZEL2_Model::Model* root, ztModelIpTensorParam& param,
                                                    int32_t blob_id) {
  const ZEL2_Model::Meta* meta = root != nullptr ? root->meta_as_Meta() : nullptr;
  if (meta == nullptr || meta->inputs() == nullptr) return ZT_MODEL_PARSE_FAILURE;
  const ZEL2_Model::inputLayerMeta* input = nullptr;
  for (const auto* candidate : *meta->inputs()) {
    if (candidate->blob_id() == blob_id) {
      input = candidate;
      break;
    }
  }
  if (input == nullptr) return ZT_MODEL_PARSE_FAILURE;
  if (input->blob_name() == nullptr || input->layout() == nullptr || input->name() == nullptr ||
      input->type() == nullptr || input->mean() == nullptr || input->scale() == nullptr)
    return ZT_MODEL_PARSE_FAILURE;

  // Filled aside and assigned at the end, so a failure leaves the caller's record untouched.
  ztModelIpTensorParam filled{};
  if (!copy_values(filled.mean, input->mean()) || !copy_values(filled.scale, input->scale()))
    return ZT_MODEL_PARSE_FAILURE;
  filled.input_qn = input->input_qn();
  filled.aspect_resize = input->aspect_resize() != 0.0f;
  filled.aspect_resize_scale = input->aspect_resize_scale();
  filled.bgr2rgb = input->bgr2rgb() != 0;
  filled.blob_id = input->blob_id();
  copy_text(filled.blob_name, text_of(input->blob_name()));
  filled.bpp = input->bpp();
  filled.center_crop = input->center_crop() != 0;
  filled.interpolation = static_cast<float>(input->interpolation());
  filled.is_signed = input->is_signed() != 0;
  filled.layer_id = input->layer_id();
  copy_text(filled.layout, text_of(input->layout()));
  filled.mirror = input->mirror() != 0;
  copy_text(filled.name, text_of(input->name()));
  filled.output_scale = static_cast<float>(input->output_scale());
  filled.aux_param = input->aux_param();
  filled.qmode = input->qmode();
  filled.width = input->width();
  filled.height = input->height();
  filled.depth = input->depth();
  filled.channels = input->channels();
  filled.batch_size = input->batch_size();
  filled.num = input->num();
  copy_text(filled.type, text_of(input->type()));
  // Only an absent text becomes "unavailable"; one that is present but empty is copied as it is.
  copy_text(filled.aux_text, input->aux_text() != nullptr ? text_of(input->aux_text()) : "unavailable");
  param = filled;
  return ZT_SUCCESS;
}

zt_status_code Zel2ModelParser::fill_model_op_param(const ZEL2_Model::Model* root, ztModelOpTensorParam& param,
                                                    int32_t blob_id) {
  const ZEL2_Model::Meta* meta = root != nullptr ? root->meta_as_Meta() : nullptr;
  if (meta == nullptr || meta->outputs() == nullptr) return ZT_MODEL_PARSE_FAILURE;
  // Writes directly into param, with no break after a match. When called from parse_model_header
  // exactly one output matches, because the id comes from this same list and repeated ids were
  // refused before.
  for (const auto* output : *meta->outputs()) {
    if (output->blob_id() != blob_id) continue;
    if (output->blob_name() == nullptr || output->name() == nullptr || output->fused_parent_name() == nullptr ||
        output->layout() == nullptr || output->type() == nullptr)
      return ZT_MODEL_PARSE_FAILURE;
    param.blob_id = output->blob_id();
    copy_text(param.blob_name, text_of(output->blob_name()));
    param.bpp = output->bpp();
    param.layer_id = output->layer_id();
    copy_text(param.name, text_of(output->name()));
    param.fused_parent_id = output->fused_parent_id();
    copy_text(param.fused_parent_name, text_of(output->fused_parent_name()));
    param.is_output_float = output->is_output_float() != 0;
    param.is_signed = output->is_signed() != 0;
    param.is_struct_format = output->is_struct_format() != 0;
    // The layer output type is not among the required strings above; when absent, it reaches the
    // lookup as an empty view.
    param.layer_output_type = getModelTypeENUM(text_of(output->layer_output_type()));
    copy_text(param.layout, text_of(output->layout()));
    param.max_dynamic_id = output->max_dynamic_id();
    param.num_classes = output->num_classes();
    param.offset = output->offset();
    param.output_qn = output->output_qn();
    param.output_scale = static_cast<float>(output->output_scale());
    param.width = output->width();
    param.height = output->height();
    param.depth = output->depth();
    param.channels = output->channels();
    param.num = output->num();
    param.output_buffer_size = output->output_buffer_size();
    copy_text(param.type, text_of(output->type()));
    copy_text(param.aux_text, output->aux_text() != nullptr ? text_of(output->aux_text()) : "unavailable");
    param.aux_param = output->aux_param();
  }
  return ZT_SUCCESS;
}

void Zel2ModelParser::free_mem_model_param(modelNode& node) { detail::release_zel_arrays(node); }

}  // namespace tvx::wox::client_lib::model
