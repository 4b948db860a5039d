/*
 * Passes work for a placed model on to its device and tensor manager, and keeps the marks and
 * settings that concurrent inferences consult. An inference leases a buffer set, writes its input
 * and reads its output through the functions here. The LLM settings are swapped as a whole record
 * through an atomic pointer, so readers need no lock. The mark for holding the device too long is
 * mirrored in a process-wide count, which has to change together with it.
 */
#include "model/ModelDeviceBinding.hpp"

#include <utility>

#include "common/zt_status_code.h"

namespace tvx::wox::proxy::model {

ModelDeviceBinding::ModelDeviceBinding(std::shared_ptr<IModel> model,
                                       std::shared_ptr<tensor_manager::ITensorManager> tensor_manager,
                                       std::shared_ptr<device_manager::IDevice> device,
                                       std::shared_ptr<TensorList> bin_tensors, std::shared_ptr<model_context> context,
                                       uint64_t cp_idx)
    : model_(std::move(model)),
      device_(std::move(device)),
      bin_tensors_(bin_tensors ? std::move(bin_tensors) : std::make_shared<TensorList>()),
      tensor_manager_(std::move(tensor_manager)),
      context_(std::move(context)),
      cp_idx_(cp_idx),
      logger_(logger::LoggerFactory::make("ModelDeviceBinding")) {}

// A binding destroyed while marked must give back its share of the process-wide count, or
// any_held_past_bound would stay true for good.
ModelDeviceBinding::~ModelDeviceBinding() { clear_held_past_bound(); }

bool ModelDeviceBinding::set_held_past_bound() {
  // The exchange lets one of several simultaneous callers win: it alone sees false, raises the
  // count and answers true.
  if (held_past_bound_.exchange(true)) return false;
  held_past_bound_count_.fetch_add(1);
  return true;
}

void ModelDeviceBinding::clear_held_past_bound() {
  // Subtracts only if this call removed the mark; clearing an unmarked binding would otherwise
  // take the unsigned count from 0 to 4294967295.
  if (held_past_bound_.exchange(false)) held_past_bound_count_.fetch_sub(1);
}

std::optional<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> ModelDeviceBinding::get_ios_buffer() {
  if (!tensor_manager_) return std::nullopt;
  return tensor_manager_->get_ios_buffer(model_);
}

uint32_t ModelDeviceBinding::write_input(const std::shared_ptr<tensor_manager::IIOSBuffer>& set,
                                         std::shared_ptr<std::vector<uint8_t>> source) {
  if (!device_ || !set || !set->get_input_tensor()) return ZT_TENSOR_WRITE_FAILURE;
  return device_->write_to_tensor(set->get_input_tensor(), std::move(source), nullptr);
}

uint32_t ModelDeviceBinding::read_output(const std::shared_ptr<tensor_manager::IIOSBuffer>& set,
                                         uint8_t* destination) {
  if (!device_ || !set || !set->get_output_tensor()) return ZT_TENSOR_READ_FAILURE;
  return device_->read_from_tensor(set->get_output_tensor(), destination, nullptr);
}

void ModelDeviceBinding::set_llm_params(std::shared_ptr<const zt_llm_cfg_upd_req_t> params) {
  llm_cfg_params_.store(std::move(params));
}

uint32_t ModelDeviceBinding::get_llm_params(zt_llm_cfg_upd_req_t& destination) {
  // Loaded once and held during the copy, so an update arriving meanwhile can neither free the
  // record nor mix its fields into the result.
  const auto params = llm_cfg_params_.load();
  if (!params) {
    logger_->warn("llm params were not set");
    return ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED;
  }
  destination = *params;
  return ZT_SUCCESS;
}

// Each flag getter loads the settings anew, so two flags read in turn may come from different
// updates; get_llm_params copies them from a single one.
std::shared_ptr<const zt_llm_cfg_upd_req_t> ModelDeviceBinding::params_for_flag() {
  auto params = llm_cfg_params_.load();
  if (!params) logger_->warn("config not set returning false default");
  return params;
}

bool ModelDeviceBinding::get_llm_cfg_token_post_on_mcp() {
  const auto params = params_for_flag();
  return params && params->token_post_on_mcp != 0;
}

bool ModelDeviceBinding::get_llm_cfg_token_pre_on_mcp() {
  const auto params = params_for_flag();
  return params && params->token_pre_on_mcp != 0;
}

bool ModelDeviceBinding::get_llm_cfg_prompt_post_on_mcp() {
  const auto params = params_for_flag();
  return params && params->prompt_post_on_mcp != 0;
}

bool ModelDeviceBinding::get_llm_cfg_prompt_pre_on_mcp() {
  const auto params = params_for_flag();
  return params && params->prompt_pre_on_mcp != 0;
}

}  // namespace tvx::wox::proxy::model
