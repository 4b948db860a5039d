/*
 * Turns a reader's modelNode into the heap-allocated zt_model that C callers see, and frees that
 * record again. make_model_record allocates a zeroed record, then fills either the LLM block or
 * the inputs, outputs and compiler stats, chosen by model type. The fill helpers attach an array
 * to the record only once it is complete, so a null pointer marks a part that was not filled.
 * release_model_record relies on this and also serves as the cleanup for a record that failed
 * halfway. Memory comes from the malloc family and goes back through free, except the handle,
 * which uses new and delete.
 */
#include "api/ModelRecord.hpp"

#include <cstdlib>
#include <cstring>

#include "api/ClientApi.hpp"

namespace tvx::wox::client_lib::api {

namespace {

constexpr const char* kUnavailable = "unavailable";

// A null text gives a null copy, which the caller cannot tell from a failed allocation;
// make_model_record treats both as an incomplete record.
char* copy_text(const char* text) { return text != nullptr ? ::strdup(text) : nullptr; }

// A fixed-size text field that may lack its terminator.
template <size_t N>
char* copy_field(const char (&field)[N]) {
  // strndup stops at the first terminator or after N characters and adds its own terminator. A
  // char[4] holding "conv" with no terminator therefore becomes a proper 5-byte string.
  return ::strndup(field, N);
}

// An empty field yields the placeholder text instead of an empty string. The placeholder is
// duplicated, not returned directly, because release_model_record frees src_graph_layer_name
// whatever its source.
template <size_t N>
char* copy_aux(const char (&field)[N]) {
  return field[0] != '\0' ? copy_field(field) : ::strdup(kUnavailable);
}

// Takes the pointer by reference so that the owner's field becomes null along with the free. Only
// for malloc-family memory; a null pointer passes through unharmed.
template <typename T>
void release(T*& pointer) {
  std::free(pointer);
  pointer = nullptr;
}

bool fill_inputs(zt_model& record, const model::modelNode& node) {
  auto logger = clientapi_logger();
  logger->trace("inside function alloc_fill_input_params_mem");
  // Zero inputs count as success and leave ip_params null; a negative count fails. This also keeps
  // the cast to size_t below from turning a negative count into a huge one.
  if (node.num_inputs <= 0) return node.num_inputs == 0;
  if (node.ip_params == nullptr) return false;
  const auto n = static_cast<size_t>(node.num_inputs);
  // Two parallel arrays: entry i of params points at entry i of preprocs. The preprocs form one
  // block, reachable afterwards only through params[0].preproc.
  auto* params = static_cast<zt_input_param*>(std::calloc(n, sizeof(zt_input_param)));
  auto* preprocs = static_cast<zt_input_preproc*>(std::calloc(n, sizeof(zt_input_preproc)));
  // Either allocation may have failed alone; free accepts null, so both are passed without a test.
  if (params == nullptr || preprocs == nullptr) {
    logger->error("failed to create memory");
    std::free(params);
    std::free(preprocs);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& from = node.ip_params[i];
    zt_input_preproc& pre = preprocs[i];
    pre.qn = from.input_qn;
    // With more than 3 channels, scale and mean stay null from calloc. With 3 or fewer, the full
    // kMaxChannelValues floats are copied whatever the count, so a 1-channel input gets as many
    // values as a 3-channel one.
    if (from.channels <= 3) {
      pre.scale = static_cast<float*>(std::malloc(sizeof(float) * model::kMaxChannelValues));
      pre.mean = static_cast<float*>(std::malloc(sizeof(float) * model::kMaxChannelValues));
      if (pre.scale != nullptr) std::memcpy(pre.scale, from.scale, sizeof(float) * model::kMaxChannelValues);
      if (pre.mean != nullptr) std::memcpy(pre.mean, from.mean, sizeof(float) * model::kMaxChannelValues);
    }
    pre.aspect_resize = from.aspect_resize;
    pre.mirror = from.mirror;
    pre.center_crop = from.center_crop;
    pre.bgr2rgb = from.bgr2rgb;
    pre.interpolation = static_cast<int32_t>(from.interpolation);
    pre.is_signed = from.is_signed;
    pre.bpp = from.bpp;
    pre.output_scale = from.output_scale;
    pre.aspect_resize_scale = from.aspect_resize_scale;
    pre.aux_param = from.aux_param;
    pre.qmode = from.qmode;

    zt_input_param& to = params[i];
    // Points into the shared block, so a single preproc must never be freed by itself.
    to.preproc = &pre;
    to.layer_id = from.layer_id;
    to.blob_id = from.blob_id;
    to.layer_name = copy_field(from.name);
    to.blob_name = copy_field(from.blob_name);
    to.layer_type = copy_field(from.type);
    to.layout = copy_field(from.layout);
    to.size = from.size_bytes;
    to.width = from.width;
    to.height = from.height;
    to.depth = from.depth;
    to.channels = from.channels;
    to.bpp = from.bpp;
    to.num = from.num;
    to.batch = from.batch_size;
    to.src_graph_layer_name = copy_aux(from.aux_text);
  }
  // Attached last: on the failure returns above, ip_params is still null and release_model_record
  // skips the inputs.
  record.ip_params = params;
  return true;
}

// Follows the same scheme as fill_inputs: zero outputs succeed with op_params null, a negative
// count or a missing source array fails, and formats is one block owned through params[0].format.
bool fill_outputs(zt_model& record, const model::modelNode& node) {
  clientapi_logger()->trace("inside function alloc_fill_output_params_mem");
  if (node.num_outputs <= 0) return node.num_outputs == 0;
  if (node.op_params == nullptr) return false;
  const auto n = static_cast<size_t>(node.num_outputs);
  auto* params = static_cast<zt_output_param*>(std::calloc(n, sizeof(zt_output_param)));
  auto* formats = static_cast<zt_output_format*>(std::calloc(n, sizeof(zt_output_format)));
  if (params == nullptr || formats == nullptr) {
    std::free(params);
    std::free(formats);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& from = node.op_params[i];
    zt_output_format& format = formats[i];
    format.qn = from.output_qn;
    format.is_struct_format = from.is_struct_format;
    format.is_output_float = from.is_output_float;
    format.is_signed = from.is_signed;
    format.output_scale = from.output_scale;
    format.offset = from.offset;

    zt_output_param& to = params[i];
    // Entry 0 must keep pointing at the start of the block, since release_model_record frees the
    // formats through it.
    to.format = &format;
    to.fused_parent_id = from.fused_parent_id;
    to.blob_id = from.blob_id;
    to.layer_id = from.layer_id;
    to.layer_name = copy_field(from.name);
    to.blob_name = copy_field(from.blob_name);
    to.fused_parent_name = copy_field(from.fused_parent_name);
    to.layer_type = copy_field(from.type);
    to.layout = copy_field(from.layout);
    to.size = from.output_buffer_size;
    to.width = from.width;
    to.height = from.height;
    to.depth = from.depth;
    to.channels = from.channels;
    to.bpp = from.bpp;
    to.num_classes = from.num_classes;
    to.layer_output_type = static_cast<ZT_LAYER_OUTPUT_TYPE>(from.layer_output_type);
    to.batch = from.num;
    to.max_dynamic_id = from.max_dynamic_id;
    to.src_graph_layer_name = copy_aux(from.aux_text);
    to.aux_param = from.aux_param;
  }
  record.op_params = params;
  return true;
}

bool fill_compiler_stats(zt_model& record) {
  clientapi_logger()->trace("in function alloc_fill_compiler_stats");
  // The 2 here must match num_compiler_stats in make_model_record, which sets the bound of the
  // release loop.
  auto* stats = static_cast<zt_compiler_stat*>(std::calloc(2, sizeof(zt_compiler_stat)));
  if (stats == nullptr) {
    clientapi_logger()->error("couldnt allocate memory");
    return false;
  }
  // Heap copies, not literals, because release_model_record frees each stat_name.
  stats[0].stat_name = ::strdup("NA");
  stats[1].stat_name = ::strdup("NA");
  record.compiler_stats = stats;
  return true;
}

bool fill_llm_params(zt_model& record, const model::modelNode& node) {
  auto logger = clientapi_logger();
  logger->trace("inside alloc_fill_llm_params_mem");
  if (node.llm_params == nullptr) {
    logger->error("could not fetch llm model params");
    return false;
  }
  // Zero-filled: the fields a type does not fill read 0.
  auto* params = static_cast<zt_llm_params*>(std::calloc(1, sizeof(zt_llm_params)));
  if (params == nullptr) return false;
  const model::llm_params_t& header = *node.llm_params;
  if (node.model_type == ZT_MODEL_TYPE_ZEL2_LLM) {
    logger->debug("filling hardcoaded llm_params from model fields");
    params->vocab_size = 151936;
    params->header_word_a = 4096;
    params->header_word_b = 1;
    params->header_word_c = 1;
    params->header_word_d = 4096;
    // This type takes fixed values instead of the node's header; just the dynamic flag is read
    // from it, through v1_is_dynamic. The fields not set in this branch, such as speculative and
    // header_flag, stay 0.
    for (uint32_t& id : params->special_token_ids) id = 151643;
    logger->debug("checking if model is dyn or not");
    params->is_dynamic = header.v1_is_dynamic;
  } else {
    logger->debug("filling llm_params from model fields");
    params->vocab_size = header.vocab_size;
    params->header_word_a = header.header_word_a;
    params->header_word_b = header.header_word_b;
    params->header_word_c = header.header_word_c;
    params->header_word_d = header.header_word_d;
    params->is_dynamic = header.is_dynamic;
    // The sizes of these copies come from the destination fields, so the source arrays in
    // llm_params_t must be at least as large. Check both structs when either changes.
    std::memcpy(params->special_token_ids, header.special_token_ids, sizeof params->special_token_ids);
    std::memcpy(params->header_block_a, header.header_block_a, sizeof params->header_block_a);
    params->speculative = header.speculative;
    std::memcpy(params->header_block_b, header.header_block_b, sizeof params->header_block_b);
    std::memcpy(&params->header_quad, header.header_quad, sizeof params->header_quad);
    params->header_flag = header.header_flag;
  }
  record.llm_params = params;
  return true;
}

}  // namespace

// Returns null on any failure. A null name also fails, since copy_text then gives null and the
// record counts as incomplete.
zt_model* make_model_record(const model::modelNode& node, zt_session* session, zt_endpoint* endpoint,
                            const char* name, ZT_MODEL_PRIORITY_LEVEL priority) {
  auto logger = clientapi_logger();
  logger->trace("allocating space for zt_model_t");
  auto* record = static_cast<zt_model*>(std::calloc(1, sizeof(zt_model)));
  if (record == nullptr) {
    logger->error("couldnt allocate memory");
    return nullptr;
  }
  logger->debug("allocating space for zt_model_handle_t");
  // The flag starts at 1, so a finished record frees its blob data on release. The failure path
  // below resets it.
  record->handle = new zt_model_handle_t{};
  record->handle->owns_blob_data = 1;
  record->session = session;
  record->endpoint = endpoint;
  std::memcpy(record->version, &node.model_version, sizeof record->version);
  record->name = copy_text(name);
  record->priority = priority;
  // Set for LLM records too, which have no compiler_stats array; release_model_record tests the
  // array pointer before it uses the count.
  record->num_compiler_stats = 2;
  record->internal_name = copy_field(node.model_name);
  record->num_inputs = node.num_inputs;
  record->num_outputs = node.num_outputs;
  record->has_cp_layers = node.has_cp_layers;

  bool complete = record->name != nullptr && record->internal_name != nullptr;
  if (node.model_type == ZT_MODEL_TYPE_ZEL2_LLM || node.model_type == ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2) {
    record->model_type = static_cast<ZT_MODEL_TYPE>(node.model_type);
    // The fill stands before && complete so that it runs even when a name copy has already failed.
    complete = fill_llm_params(*record, node) && complete;
  } else {
    // Every part is tried, so that a partial record is released whole.
    const bool inputs = fill_inputs(*record, node);
    const bool outputs = fill_outputs(*record, node);
    const bool stats = fill_compiler_stats(*record);
    // Any type other than the two LLM types and ZEL2_CNN is recorded as ZEL1_CNN.
    record->model_type = node.model_type == ZT_MODEL_TYPE_ZEL2_CNN ? ZT_MODEL_TYPE_ZEL2_CNN : ZT_MODEL_TYPE_ZEL1_CNN;
    complete = complete && inputs && outputs && stats;
  }
  if (!complete) {
    // The caller keeps the blob on this path: the record must not free it.
    record->handle->owns_blob_data = 0;
    // The endpoint goes with the record here as on a normal release, through
    // zt_endpoint_free_group.
    release_model_record(record);
    return nullptr;
  }
  return record;
}

// Accepts partial records: each optional part is tested for null first. The session pointer is
// only borrowed and is left alone.
void release_model_record(zt_model* record) {
  if (record == nullptr) return;
  release(record->internal_name);
  if (record->endpoint != nullptr) {
    zt_endpoint_free_group(record->endpoint);
    record->endpoint = nullptr;
  }
  release(record->name);
  if (record->handle != nullptr) {
    // Must come before the delete, as the blob pointer lives inside the handle.
    if (record->handle->owns_blob_data == 1) release(record->handle->blob.data);
    delete record->handle;
    record->handle = nullptr;
  }
  if (record->extra != nullptr) {
    // extra is read as a block whose first element is another heap pointer. That inner block goes
    // first, because its address is lost once the outer one is freed.
    void** inner = static_cast<void**>(record->extra);
    std::free(inner[0]);
    release(record->extra);
  }
  if (record->ip_params != nullptr) {
    // Saved before the loop, since the block is freed after it, when no entry needs its preproc
    // any more. A non-null ip_params implies at least one entry, so index 0 is valid.
    zt_input_preproc* preprocs = record->ip_params[0].preproc;
    for (int32_t i = 0; i < record->num_inputs; ++i) {
      zt_input_param& in = record->ip_params[i];
      if (in.preproc != nullptr) {
        release(in.preproc->scale);
        release(in.preproc->mean);
      }
      release(in.layer_name);
      release(in.blob_name);
      release(in.layer_type);
      release(in.layout);
      release(in.src_graph_layer_name);
    }
    // One free covers all entries, matching the single calloc in fill_inputs.
    std::free(preprocs);
    release(record->ip_params);
  }
  if (record->op_params != nullptr) {
    zt_output_format* formats = record->op_params[0].format;
    for (int32_t i = 0; i < record->num_outputs; ++i) {
      zt_output_param& out = record->op_params[i];
      release(out.layer_name);
      release(out.blob_name);
      release(out.fused_parent_name);
      release(out.layer_type);
      release(out.layout);
      release(out.src_graph_layer_name);
    }
    std::free(formats);
    release(record->op_params);
  }
  if (record->compiler_stats != nullptr) {
    for (int32_t i = 0; i < record->num_compiler_stats; ++i) release(record->compiler_stats[i].stat_name);
    release(record->compiler_stats);
  }
  release(record->llm_params);
  std::free(record);
}

}  // namespace tvx::wox::client_lib::api
