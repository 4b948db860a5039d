/*
 * Makes and frees single tensors, sizes them for a model and issues leases, for the pool managers
 * that derive from it. Both allocation calls end in `make_tensor`, which turns a tensor without a
 * range into an empty optional, so a caller that gets a tensor starts with a valid address. The
 * configuration is read once in the constructor; the retry limit and the pause serve the derived
 * classes' own loops.
 */
#include "tensor_manager/TensorManagerBase.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "tensor_manager/Tensor.hpp"

namespace tvx::wox::proxy::tensor_manager {

// A null `stats` is replaced by a fresh object, so the counters can be bumped without a null test.
TensorManagerBase::TensorManagerBase(std::string class_name, bool counted, std::string name,
                                     const conf_mgmnt::proxy::TensorManager& configuration,
                                     std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                                     std::shared_ptr<Stats> stats, const std::string& logger_name)
    : class_name_(std::move(class_name)),
      counted_(counted),
      stats_(stats ? std::move(stats) : std::make_shared<Stats>()),
      memory_manager_(std::move(memory_manager)),
      preallocated_slots_(configuration.preallocated_slots),
      padding_size_(configuration.padding_size),
      alignment_bytes_(configuration.alignment_bytes),
      max_trail_count_(configuration.max_trail_count),
      thread_sleep_time_(configuration.thread_sleep_time),
      configuration_(configuration),
      name_(std::move(name)),
      logger_(logger::LoggerFactory::make(logger_name)) {}

// Address 0 lets the memory manager choose the place. The request is counted before the outcome is
// known, so failures are included.
std::optional<std::shared_ptr<ITensor>> TensorManagerBase::allocate_tensor(uint64_t size) {
  logger_->trace(class_name_ + "::allocate_tensor");
  if (counted_) ++stats_->allocate_tensor_count;
  auto tensor = make_tensor(size, 0);
  if (!tensor) logger_->error("Failed to allocate memory for a tensor of size: ", size);
  return tensor;
}

std::optional<std::shared_ptr<ITensor>> TensorManagerBase::allocate_tensor_at_address(uint64_t size,
                                                                                     uint64_t address) {
  logger_->trace(class_name_ + (counted_ ? "::allocate_tensor_at_address" : "::allocate_tensor"));
  auto tensor = make_tensor(size, address);
  if (!tensor)
    logger_->error("Failed to allocate memory for a tensor of size: ", size,
                   fmt::format("at location=0x{:x}", address));
  return tensor;
}

std::optional<std::shared_ptr<ITensor>> TensorManagerBase::make_tensor(uint64_t size, uint64_t address) {
  auto tensor = std::make_shared<Tensor>(memory_manager_, size, padding_size_, alignment_bytes_, address);
  // The tensor's constructor reports failure only through a null address; returning nothing here
  // lets the object without a range die at once.
  if (!tensor->get_address_ptr()) return std::nullopt;
  return tensor;
}

int TensorManagerBase::deallocate_tensor(const std::shared_ptr<ITensor>& tensor) {
  logger_->trace(class_name_ + "::deallocate_tensor");
  if (counted_) ++stats_->deallocate_tensor_count;
  // A null tensor gives 0, the same result as a refused free; an already freed tensor gives 1.
  return tensor ? tensor->deallocate() : 0;
}

std::shared_ptr<IOSBufferEnvelope> TensorManagerBase::lease(const ModelPtr& model,
                                                            const std::shared_ptr<IOSBuffer>& set) {
  auto envelope = set->lease(set);
  if (envelope)
    logger_->debug("get_ios_buffer: issued: ", model->get_instance_name(), set->get_name(), envelope->generation);
  return envelope;
}

namespace {

// With a summed size of 300 and layers at (0, 100) and (512, 200), the ends are 100 and 712, so
// 712 bytes are needed. Without pairs the sum stands. The addition is done in 64 bits so that
// narrower offsets cannot wrap.
uint64_t covered_bytes(uint64_t summed, const std::shared_ptr<model::OffsetSizePairs>& pairs) {
  uint64_t end = summed;
  if (pairs)
    for (const auto& [offset, size] : *pairs) end = std::max<uint64_t>(end, uint64_t{offset} + size);
  return end;
}

}  // namespace

// LLM models have no layer pairs (and say so when asked).
uint64_t TensorManagerBase::input_tensor_size(const ModelPtr& model) {
  if (model::is_llm_model_type(model->get_model_type())) return model->get_ip_size();
  return covered_bytes(model->get_ip_size(), model->get_ip_offset_size_pair_vec());
}

uint64_t TensorManagerBase::output_tensor_size(const ModelPtr& model) {
  if (model::is_llm_model_type(model->get_model_type())) return model->get_op_size();
  return covered_bytes(model->get_op_size(), model->get_op_offset_size_pair_vec());
}

bool TensorManagerBase::skipped_as_llm(const ModelPtr& model, bool allocating) const {
  if (!model::is_llm_model_type(model->get_model_type())) return false;
  logger_->info(allocating ? "llm model doesnot require ios buffer allocation"
                           : "llm model doesnot have ios buffer deallocation");
  return true;
}

// Three empty tries with a configured pause of 10 make a caller wait at least 30 ms.
void TensorManagerBase::sleep_between_tries() const {
  // sleep_for resumes after a signal for the time that remains.
  std::this_thread::sleep_for(std::chrono::milliseconds(thread_sleep_time_));
}

}  // namespace tvx::wox::proxy::tensor_manager
