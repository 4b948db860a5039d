/*
 * Keeps a separate pool of input, output and scratch tensors for each non-LLM model and lends its
 * sets out one at a time. Allocation builds a queue and a list over the same sets and publishes
 * both in maps keyed by model. Leasing pops the queue, and handing back lets the set rejoin it if
 * the envelope still fits. A model must be allocated before its first lease, and after its unload
 * later calls find no queue.
 */
#include "tensor_manager/PerModelIOSBufferTensorManager.hpp"

#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::tensor_manager {

namespace {
constexpr const char* kClass = "PerModelIOSBufferTensorManager";
}

PerModelIOSBufferTensorManager::PerModelIOSBufferTensorManager(
    std::string name, const conf_mgmnt::proxy::TensorManager& configuration,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats)
    : TensorManagerBase(kClass, false, std::move(name), configuration, std::move(memory_manager), std::move(stats),
                        "PMIOSBTensorManager") {}

void PerModelIOSBufferTensorManager::init() { logger_->trace("init"); }
void PerModelIOSBufferTensorManager::run() { logger_->trace("run"); }
void PerModelIOSBufferTensorManager::exit() { logger_->trace("TensorManager::exit"); }

// Returns true for an LLM model without building anything. Otherwise the maps get the model only
// when every configured slot has its set. Slots have their own input and output but share one
// scratch tensor, so three slots take seven tensors.
bool PerModelIOSBufferTensorManager::allocate_ios_buffers(const ModelPtr& model) {
  if (skipped_as_llm(model, true)) return true;
  const std::string set_name = "ios_buffer_0_" + std::to_string(model->get_crc32());
  auto queue = std::make_shared<IOSBufferQueue>(set_name);
  auto list = std::make_shared<IOSBufferList>();

  // Each step runs only if the one before succeeded, so an empty `scratch` stands for a failure
  // anywhere in the chain, and `input` and `output` tell what has to be given back.
  auto input = allocate_tensor(input_tensor_size(model));
  auto output = input ? allocate_tensor(output_tensor_size(model)) : std::nullopt;
  auto scratch = output ? allocate_tensor(model->get_scratch_size()) : std::nullopt;
  if (!scratch) {
    if (input) deallocate_tensor(*input);
    if (output) deallocate_tensor(*output);
    return false;
  }
  auto first = std::make_shared<IOSBuffer>(set_name, *input, *output, *scratch, 0);
  queue->push(first);
  list->push_back(first);

  for (uint32_t slot = 1; slot < slot_count(); ++slot) {
    auto slot_input = allocate_tensor(input_tensor_size(model));
    if (!slot_input) break;
    auto slot_output = allocate_tensor(output_tensor_size(model));
    if (!slot_output) {
      deallocate_tensor(*slot_input);
      break;
    }
    auto set = std::make_shared<IOSBuffer>(set_name, *slot_input, *slot_output, *scratch, static_cast<int>(slot));
    queue->push(set);
    list->push_back(set);
  }

  // Nothing is in the maps yet, so a short pool is never leased from; the local queue and list let
  // go of its sets on return.
  if (queue->size() != slot_count()) {
    logger_->error("Failed to create ios buffers for model:", model->get_instance_name());
    return false;
  }
  logger_->debug("allocate_ios_buffers:  buffers are allocated for the model: ", model->get_crc32());
  queue_map_.insert(model, queue);
  list_map_.insert(model, list);
  return true;
}

std::optional<std::shared_ptr<IOSBufferEnvelope>> PerModelIOSBufferTensorManager::get_ios_buffer(
    const ModelPtr& model) {
  logger_->trace("PerModelIOSBufferTensorManager::get_ios_buffer");
  // Only an empty queue costs a try. With a limit of 0 the body does not run and the call fails at
  // once.
  for (uint64_t tries = 0; tries < max_trail_count_;) {
    // Looked up on every try: an unload may remove the queue meanwhile. The
    // wait and the sleep below happen outside the map's lock.
    auto queue = queue_map_.at(model);
    if (!queue) {
      logger_->error("get_ios_buffer: ios buffers are not created for this model or model is unloaded: ",
                     model->get_instance_name());
      return std::nullopt;
    }
    if (auto set = (*queue)->tpop()) {
      // A set that yields no envelope is not put back, and the next one is popped without a pause.
      if (auto envelope = lease(model, *set)) return envelope;
      continue;
    }
    sleep_between_tries();
    ++tries;
  }
  logger_->error("get_ios_buffer: failed to get the ios buffer for model_id: ", model->get_crc32());
  return std::nullopt;
}

void PerModelIOSBufferTensorManager::return_ios_buffer(const ModelPtr& model,
                                                       const std::shared_ptr<IOSBufferEnvelope>& envelope) {
  logger_->trace("PerModelIOSBufferTensorManager::return_ios_buffer: ", model->get_instance_name());
  if (!envelope || !envelope->ios_buffer) return;
  const auto& set = envelope->ios_buffer;
  logger_->trace("PerModelIOSBufferTensorManager::return_ios_buffer: ", set->get_name(), envelope->generation);
  // A set that comes back after its model was unloaded finds no queue here and is not stored
  // again.
  auto queue = queue_map_.at(model);
  if (!queue) {
    logger_->debug("return_ios_buffer: ios buffers are not created for this model: ", model->get_instance_name());
    return;
  }
  // The set compares the envelope's generation with its own state, so a repeated or outdated
  // hand-back cannot queue it twice.
  switch (set->hand_back(set, envelope->generation, **queue)) {
    case IOSBuffer::HandBack::kQueued:
      logger_->debug("return_ios_buffer ios_buffer is queued for reuse: ", model->get_instance_name(),
                     set->get_name(), envelope->generation);
      break;
    case IOSBuffer::HandBack::kAlreadyReturned:
      logger_->error("return_ios_buffer ios_buffer is already returned ", model->get_instance_name(),
                     set->get_name(), envelope->generation);
      break;
    case IOSBuffer::HandBack::kStale:
    case IOSBuffer::HandBack::kExpired:
      logger_->error("return_ios_buffer: ios_buffer is currupted and discarded: ", model->get_instance_name(),
                     set->get_name(), envelope->generation);
      break;
  }
}

bool PerModelIOSBufferTensorManager::deallocate_ios_buffers(const ModelPtr& model) {
  if (skipped_as_llm(model, false)) return true;
  list_map_.erase(model);
  // Taking the queue out of the map before draining makes a waiting get_ios_buffer fail on its
  // next lookup. Sets still on lease are not in the queue, so the drain does not wait for them.
  auto queue = queue_map_.extract(model);
  if (!queue) {
    logger_->error("model is not found model: ", model->get_crc32());
    return true;
  }
  uint64_t tries = 0;
  while (!(*queue)->empty()) {
    if (auto set = (*queue)->tpop()) {
      // Leases are made under this lock too, so the set cannot be lent between the test and the
      // release.
      std::lock_guard<std::mutex> lock((*set)->lease_lock);
      if ((*set)->returned.load()) (*set)->release_tensors();
      tries = 0;
      continue;
    }
    sleep_between_tries();
    // The count restarts after each popped set, so the limit applies to empty pops in a row.
    if (++tries >= max_trail_count_) {
      logger_->error("not able to empty all the ios buffers model: ", model->get_crc32());
      return false;
    }
  }
  logger_->debug("deallocate_ios_buffers: ios buffers are removed for model: ", model->get_crc32());
  return true;
}

std::shared_ptr<IOSBufferList> PerModelIOSBufferTensorManager::get_list_of_ios_buffer(const ModelPtr& model) {
  // Null for a model without a pool. Leasing pops only the queue, so the list still names sets
  // that are out.
  return list_map_.at(model).value_or(nullptr);
}

}  // namespace tvx::wox::proxy::tensor_manager
