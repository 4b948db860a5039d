/*
 * Loads an LLM model onto one device and adapts its parameter record to the place it got there.
 * The record's addresses are written as if the model lay at a fixed base, so after the bins are in
 * device memory a copy of the record is shifted to the first tensor's real address. That copy must
 * pass a range check before it is written to the device and the model is bound, because inferences
 * later transfer data wherever it points. A flag under a mutex lets abort tell whether begin has
 * started, and complete the flow itself if not.
 */
#include "flows/LlmLoadSubFlow.hpp"

#include <algorithm>
#include <cstring>

#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/LlmInferenceFlow.hpp"
#include "flows/LlmV1InferenceFlow.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMModelLoadSubFlow");

// The runs of 8-byte address fields of the parameter record: first and last
// offset of each run, the fields of a run 8 bytes apart.
struct FieldRun {
  size_t first;
  size_t last;
};
// Both ends of a run are included, so {48, 128} covers (128 - 48) / 8 + 1 = 11 fields. The gaps
// hold bytes that must stay as they are. Some runs start off an 8-byte boundary, such as 42916 and
// 44338.
constexpr FieldRun kAddressRuns[] = {
    {8, 8},         {48, 128},      {144, 168},     {32948, 33828}, {33984, 41376},
    {42568, 42856}, {42904, 42904}, {42916, 42940}, {42976, 43864}, {44020, 44308},
    {44338, 44362}, {44382, 46558}, {46930, 65122}, {68042, 68762},
};
constexpr size_t field_count() {
  size_t n = 0;
  for (const auto& run : kAddressRuns) n += (run.last - run.first) / 8 + 1;
  return n;
}
// Stops the build when an edit to the runs changes the number of fields. It does not notice a run
// that moves but keeps its length.
static_assert(field_count() == 3886);

// Assembles the value byte by byte, lowest first, which works at unaligned offsets and on a host
// of either byte order.
uint64_t read_u64(const uint8_t* at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

void write_u64(uint8_t* at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The list is built on the first call and shared afterwards; C++ makes that first initialisation
// safe between threads.
const std::vector<size_t>& LLMModelLoadSubFlow::rebased_field_offsets() {
  static const std::vector<size_t> offsets = [] {
    std::vector<size_t> all;
    for (const auto& run : kAddressRuns)
      for (size_t at = run.first; at <= run.last; at += 8) all.push_back(at);
    return all;
  }();
  return offsets;
}

LLMModelLoadSubFlow::LLMModelLoadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent, uint64_t id,
                                         std::shared_ptr<device_manager::IDevice> device,
                                         std::shared_ptr<model::IModel> model,
                                         std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                         ModelLoadSettings settings)
    : ModelLoadSubFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client),
                       std::move(parent), id, std::move(device), std::move(model), std::move(device_manager),
                       settings, LLM_MODEL_LOAD_SUB_FLOW) {}

// Shifts each listed field by the same distance, whatever its value: one holding kLlmMemoryBase +
// 0x400 becomes address + 0x400. If the tensor lies below the base, delta wraps, and the wrapping
// addition still gives the right address. The model's own record stays unchanged, so another load
// can start from it.
std::shared_ptr<model::model_context> LLMModelLoadSubFlow::rebase_llm_params(const model::model_context& record,
                                                                             uint64_t address) {
  const uint64_t delta = address - kLlmMemoryBase;
  auto copy = std::make_shared<model::model_context>(record);
  for (const size_t at : rebased_field_offsets()) write_u64(copy->bytes + at, read_u64(copy->bytes + at) + delta);
  return copy;
}

// Bins of another kind, or without a mapping handle, have no cache to drop and are passed over.
void LLMModelLoadSubFlow::drop_page_caches() {
  const auto bins = model ? model->get_model_bins() : nullptr;
  if (!bins) return;
  for (const auto& bin : *bins) {
    const auto meta = bin ? bin->get_bin_meta() : nullptr;
    if (meta && meta->kind == model::kBinKindMapped && meta->mmap_handle) meta->mmap_handle->free_map_cache();
  }
}

// The tensor must reach the scratch address as well as hold the whole bin, so the larger extent
// counts, plus the margin. With scratch at base + 0x5000 and a bin of 0x3000 bytes that is 0x5000
// plus kScratchMargin. It relies on begin having stored a scratch_addr not below the base.
uint64_t LLMModelLoadSubFlow::bin_tensor_size(uint64_t bin_size) {
  return std::max(scratch_addr - kLlmMemoryBase, bin_size) + kScratchMargin;
}

zt_status_code LLMModelLoadSubFlow::begin() {
  L->debug(instance_name, ": begin");
  {
    std::lock_guard<std::mutex> lock(begin_mutex);
    // Set before anything else, so that an abort arriving from now on leaves the completion to the
    // running flow.
    begun = true;
  }
  if (get_flow_state() != FLOW_ACTIVE || !model || !device) {
    if (model) drop_page_caches();
    // A flow that is no longer active keeps the status it already has; only one that lacks its
    // model or device is failed here.
    if (get_flow_state() == FLOW_ACTIVE) fail(ZT_MODEL_LOAD_FAILURE, {ZT_MODEL_LOAD_FAILURE, 0, 1, 1});
    return status;
  }
  // Comes before any allocation, so a flow that ends here has taken no tensors.
  if (placed_already(model->get_crc32())) return status;
  // The record, not the model's getter: the first format's record answers 0
  // there, though its files carry the address like the second format's.
  const auto record = model->get_proxy_model_metadata_ptr();
  scratch_addr = record ? read_u64(record->bytes + kScratchAddrOffset) : 0;
  if (!record || scratch_addr < kLlmMemoryBase) {
    // Its tensor size would wrap: nothing is asked of the tensor manager.
    L->error(instance_name, ": scratch address below the llm memory base, model refused: ", scratch_addr);
    fail(ZT_TENSOR_ALLOCTAION_FAILURE, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1});
    drop_page_caches();
    return status;
  }
  // The order matters: bin_tensors may be looked at only after a successful allocation, and the
  // code below needs at least one tensor for front().
  if (!tensor_manager || !allocate_bin_tensors() || bin_tensors->empty()) {
    L->error(instance_name, ": couldn't fetch tensors for model load");
    fail(ZT_TENSOR_ALLOCTAION_FAILURE, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1});
    drop_page_caches();
    return status;
  }
  L->debug(instance_name, ": fetched bin tensors for model load");
  if (!write_bins(true)) {
    L->error(instance_name, ": writing bins to device failed");
    fail(ZT_TENSOR_WRITE_FAILURE, {ZT_MODEL_LOAD_FAILURE, 4, 2, 1});
    drop_page_caches();
    return status;
  }
  L->debug(instance_name, ": writing model bins to device completed");
  if (settings.check_model_integrity) {
    if (!check_model_bin_integrity(model, *bin_tensors, device, false)) {
      L->error(instance_name, ": model bin integrity check failed");
      fail(ZT_TENSOR_INTEGRITY_CHECK_FAILURE, {ZT_MODEL_LOAD_FAILURE, 1, 2, 2});
      drop_page_caches();
      return status;
    }
    L->debug(instance_name, ": model bin integrity check passed");
  } else {
    L->info("skipping LLM model bin integrity check");
  }
  const uint64_t address = bin_tensors->front()->get_address();
  auto context = rebase_llm_params(*record, address);
  // Checked before the write, so a record that points outside never reaches the device and never
  // gets bound.
  if (!header_inside_tensor(*context, *bin_tensors->front())) {
    fail(ZT_TENSOR_ALLOCTAION_FAILURE, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1});
    drop_page_caches();
    return status;
  }
  if (const auto written = device->write_rebased_llm_params(address, context, nullptr); written != ZT_SUCCESS) {
    L->error(instance_name, ": failed to write rebase llm params");
    // The code is the device's own, while the fields report a load failure with the same numbers
    // as a failed bin write.
    fail(written, {ZT_MODEL_LOAD_FAILURE, 4, 2, 1});
    drop_page_caches();
    return status;
  }
  // Binding waits until the device holds the shifted record, as inferences take their addresses
  // from the bound context.
  announce_and_bind(context);
  drop_page_caches();
  return status;
}

// Every model type other than kModelTypeLlmV2 is measured by the first family's regions.
bool LLMModelLoadSubFlow::header_inside_tensor(const model::model_context& context, tensor_manager::ITensor& tensor) {
  // The inferences read and write where the header says: every stretch must
  // lie in this model's own tensor, or it would reach another client's memory.
  const auto regions = model->get_model_type() == model::kModelTypeLlmV2
                           ? LLMv2InferenceFlow::header_regions(context, *model)
                           : LLMInferenceFlow::header_regions(context, *model);
  for (const auto& region : regions) {
    // A region of length 0 is never transferred, so its address is not held against the model.
    if (region.length == 0 || region_inside(region.address, region.length, tensor.get_address(), tensor.get_size()))
      continue;
    L->error(instance_name, ": the header places", region.what, "at", region.address, "for", region.length,
             "bytes, outside the model's tensor at", tensor.get_address(), "of", tensor.get_size(),
             "bytes; model refused");
    return false;
  }
  return true;
}

// Setting begun here as well means a second abort does not finish the flow again. finish is called
// after the lock is released, so begin_mutex is not held while it runs.
zt_status_code LLMModelLoadSubFlow::abort() {
  const zt_status_code answer = ModelLoadSubFlow::abort();
  bool never_begun = false;
  {
    std::lock_guard<std::mutex> lock(begin_mutex);
    never_begun = !begun;
    begun = true;
  }
  // Nobody will run it: it completes here, having taken nothing.
  if (never_begun) finish();
  return answer;
}

}  // namespace tvx::wox::proxy::flows
