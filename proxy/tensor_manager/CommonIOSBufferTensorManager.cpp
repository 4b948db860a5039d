/*
 * Admitting and releasing a model both end in rebuild, which resizes the three kinds of tensor,
 * builds new sets for the slots and swaps them in through replace_available_ios_buffers. Flows
 * take sets off queue_ with get_ios_buffer and give them back with return_ios_buffer. A superseded
 * set still on lease is tracked in holds_, and its slot's new set joins the queue once that lease
 * is over. pool_mutex_ guards the sizes and tensors across a whole rebuild; hold_mutex_ guards
 * holds_ and is taken after a set's lease lock, not the other way round.
 */
#include "tensor_manager/CommonIOSBufferTensorManager.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::tensor_manager {

namespace {

constexpr const char* kClass = "CommonIOSBufferTensorManager";

// Set names are unique across every common pool of the process.
std::atomic<uint64_t> set_name_counter{0};

}  // namespace

CommonIOSBufferTensorManager::CommonIOSBufferTensorManager(
    std::string name, const conf_mgmnt::proxy::TensorManager& configuration,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats)
    : TensorManagerBase(kClass, true, std::move(name), configuration, std::move(memory_manager), std::move(stats),
                        "CommonIOSTensorManager"),
      queue_(std::make_shared<IOSBufferQueue>(name_ + "_ios_buffers")),
      input_tensors_(slot_count()),
      output_tensors_(slot_count()) {}

void CommonIOSBufferTensorManager::init() {
  logger_->trace("CommonIOSBufferTensorManager::init");
  std::lock_guard<std::mutex> lock(pool_mutex_);
  input_tensors_.resize(slot_count());
  output_tensors_.resize(slot_count());
}

void CommonIOSBufferTensorManager::run() { logger_->trace("CommonIOSBufferTensorManager::run"); }
void CommonIOSBufferTensorManager::exit() { logger_->trace("CommonIOSBufferTensorManager::exit"); }

// Sets belong to the pool and not to a model, so there is no list to give and the result is an
// empty pointer.
std::shared_ptr<IOSBufferList> CommonIOSBufferTensorManager::get_list_of_ios_buffer(const ModelPtr&) {
  logger_->trace("not implemented for CommonIOSBufferTensorManager");
  return nullptr;
}

// Passes the model's own sizes as growth targets, so a kind that is already large enough stays as
// it is. With current sizes 100/50/10, a model needing 80/70/10 replaces only the output tensors,
// by ones of 70. A model already served returns true without a second entry in sizes_.
bool CommonIOSBufferTensorManager::allocate_ios_buffers(const ModelPtr& model) {
  logger_->trace("CommonIOSBufferTensorManager::allocate_ios_buffer");
  if (skipped_as_llm(model, true)) return true;
  ++stats_->allocate_ios_buffers_count;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (served_models_.count(model)) {
    logger_->debug("IOS buffers are already allocated for this model: ", model->get_instance_name());
    return true;
  }
  const Sizes sizes{input_tensor_size(model), output_tensor_size(model), model->get_scratch_size()};
  if (!rebuild(sizes, true)) return false;
  // Recorded only after the rebuild succeeded, so a refused model leaves no size behind that would
  // later count as a maximum.
  for (int kind = kInput; kind <= kScratch; ++kind) sizes_[kind].insert(sizes[kind]);
  served_models_.insert(model);
  ++stats_->models_with_ios_buffers;
  logger_->debug("allocate_ios_buffer: allocated ios buffers ", sizes[kInput], sizes[kOutput], sizes[kScratch],
                 " for", model->get_instance_name());
  return true;
}

// Takes the model's sizes out of the records and shrinks each kind to the largest that remains. If
// inputs of 100 and 80 were served and the 100 leaves, the target is 80; when the last model
// leaves, all targets are 0. An unknown model is logged and reported as success.
bool CommonIOSBufferTensorManager::deallocate_ios_buffers(const ModelPtr& model) {
  logger_->trace("CommonIOSBufferTensorManager::deallocate_ios_buffer");
  if (skipped_as_llm(model, false)) return true;
  ++stats_->deallocate_ios_buffers_count;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (!served_models_.count(model)) {
    logger_->error("model is not found: ", model->get_instance_name());
    return true;
  }
  const Sizes sizes{input_tensor_size(model), output_tensor_size(model), model->get_scratch_size()};
  Sizes targets{};
  for (int kind = kInput; kind <= kScratch; ++kind) {
    auto entry = sizes_[kind].find(sizes[kind]);
    // Erasing by iterator removes one entry; erasing by value would also drop the equal sizes of
    // other models still served.
    if (entry != sizes_[kind].end()) sizes_[kind].erase(entry);
    targets[kind] = find_max_size(sizes_[kind]);
  }
  served_models_.erase(model);
  --stats_->models_with_ios_buffers;
  return rebuild(targets, false);
}

uint64_t CommonIOSBufferTensorManager::find_max_size(const std::multiset<uint64_t>& sizes) const {
  logger_->trace("CommonIOSBufferTensorManager::find_max_size");
  // A multiset is sorted ascending, so its last element is the maximum.
  return sizes.empty() ? 0 : *sizes.rbegin();
}

CommonIOSBufferTensorManager::Tensors CommonIOSBufferTensorManager::current_tensors(Kind kind) const {
  if (kind == kInput) return input_tensors_;
  if (kind == kOutput) return output_tensors_;
  // One scratch tensor serves all slots, hence a list of one, which holds an empty pointer while
  // there is no scratch area.
  return Tensors{scratch_tensor_};
}

// All or nothing: if the third of four tensors fails, the two already made are deallocated and the
// result is empty.
std::optional<CommonIOSBufferTensorManager::Tensors> CommonIOSBufferTensorManager::allocate_tensors(uint32_t count,
                                                                                                  uint64_t size) {
  logger_->trace("CommonIOSBufferTensorManager::allocate_tensors");
  Tensors tensors;
  for (uint32_t i = 0; i < count; ++i) {
    auto tensor = allocate_tensor(size);
    if (!tensor) {
      logger_->debug("Failed to create a tensor of count: ", count, " and size: ", size);
      for (const auto& made : tensors) deallocate_tensor(made);
      return std::nullopt;
    }
    tensors.push_back(*tensor);
  }
  return tensors;
}

// Prepares the tensors of one kind without touching the pool's own members. `changed` is false
// when the present tensors are carried over, which happens when the target does not lie beyond the
// current size in the asked direction. An empty result means that device memory could not be had.
std::optional<CommonIOSBufferTensorManager::Resized> CommonIOSBufferTensorManager::resize(Kind kind, uint64_t target,
                                                                                        bool grow) {
  static constexpr const char* kSteps[2][3] = {
      {"decrease_input_tensors_size", "decrease_output_tensors_size", "decrease_scratch_tensor_size"},
      {"increase_input_tensors_size", "increase_output_tensors_size", "increase_scratch_tensor_size"}};
  logger_->trace(std::string(kClass) + "::" + kSteps[grow ? 1 : 0][kind]);
  const uint64_t current = current_[kind];
  const bool change = grow ? target > current : target < current;
  if (!change) return Resized{current_tensors(kind), false};
  const uint32_t count = kind == kScratch ? 1 : slot_count();
  // Nothing is left to serve: the list keeps its length but holds empty pointers, so indexing by
  // slot and front() stay valid.
  if (target == 0) return Resized{Tensors(count), true};
  auto tensors = allocate_tensors(count, target);
  if (!tensors) {
    if (kind == kInput)
      logger_->error("Failed to create input tensors no_of_slots: ", count, " size: ", target);
    else if (kind == kOutput)
      logger_->error("Failed to create output tensors no_of_slots: ", count, " size: ", target);
    else
      logger_->error("Failed to create scratch tensor size: ", target);
    return std::nullopt;
  }
  return Resized{std::move(*tensors), true};
}

// Works in two phases: first all three kinds are resized into a local array, then the sets,
// members and statistics are switched over. A failure in the first phase returns before the pool
// is altered. The caller holds pool_mutex_.
bool CommonIOSBufferTensorManager::rebuild(const Sizes& targets, bool grow) {
  logger_->trace(grow ? "CommonIOSBufferTensorManager::expand_ios_buffers"
                      : "CommonIOSBufferTensorManager::shrink_ios_buffers");
  std::array<Resized, 3> resized;
  bool changed = false;
  for (int kind = kInput; kind <= kScratch; ++kind) {
    auto step = resize(static_cast<Kind>(kind), targets[kind], grow);
    // The tensors made by earlier steps go with `resized`: the pool is unchanged.
    if (!step) return false;
    changed = changed || step->changed;
    resized[kind] = std::move(*step);
  }
  // No kind changed size, so the sets in circulation stay valid and no lease is disturbed.
  if (!changed) return true;

  std::vector<std::shared_ptr<IOSBuffer>> sets(slot_count());
  const auto& scratch = resized[kScratch].tensors.front();
  for (uint32_t slot = 0; slot < slot_count(); ++slot) {
    const std::string set_name = "ios_buffers_" + std::to_string(++set_name_counter);
    const auto& input = resized[kInput].tensors[slot];
    const auto& output = resized[kOutput].tensors[slot];
    // A slot with no tensor of any kind gets no set; its empty entry tells the replacement to
    // remove the slot from the map.
    if (!input && !output && !scratch) continue;
    sets[slot] = std::make_shared<IOSBuffer>(set_name, input, output, scratch, static_cast<int>(slot));
  }
  replace_available_ios_buffers(std::move(sets));

  input_tensors_ = std::move(resized[kInput].tensors);
  output_tensors_ = std::move(resized[kOutput].tensors);
  scratch_tensor_ = resized[kScratch].tensors.front();
  std::atomic<uint64_t>* const statistic[3] = {&stats_->input_tensor_size, &stats_->output_tensor_size,
                                               &stats_->scratch_tensor_size};
  for (int kind = kInput; kind <= kScratch; ++kind) {
    if (!resized[kind].changed) continue;
    current_[kind] = targets[kind];
    // Stored only once the whole rebuild stands; 0 once the kind is gone.
    statistic[kind]->store(targets[kind]);
  }
  return true;
}

// Retires the old sets first, then installs the new ones, then clears the queue of expired sets.
// Marking has to come first: release_hold needs the leased predecessors recorded to know that a
// new set must wait, and the last loop recognises old sets by their mark.
void CommonIOSBufferTensorManager::replace_available_ios_buffers(std::vector<std::shared_ptr<IOSBuffer>> sets) {
  logger_->trace("CommonIOSBufferTensorManager::replace_available_ios_buffers");
  for (auto& [slot, old] : slot_map_) {
    // Marked under the lease lock, so a lease either happened before (and the
    // set is counted as out) or sees the mark and discards the set.
    std::lock_guard<std::mutex> lease(old->lease_lock);
    old->expired.store(true);
    // Not returned means a flow still uses the set. Its tensors may be carried over into the new
    // set, and two flows would then share one input or output.
    if (!old->returned.load()) {
      std::lock_guard<std::mutex> lock(hold_mutex_);
      holds_[slot].out_on_lease.push_back(old);
    }
  }
  for (uint32_t slot = 0; slot < sets.size(); ++slot) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    SlotHold& hold = holds_[slot];
    // Drops a set from an earlier rebuild that was still waiting and so was never queued; it has
    // just been marked expired.
    hold.held.reset();
    if (sets[slot]) {
      slot_map_[slot] = sets[slot];
      hold.held = sets[slot];
      release_hold(hold);
    } else {
      slot_map_.erase(slot);
    }
  }
  // Every superseded set still waiting leaves the queue; each item is seen once.
  for (size_t pending = queue_->size(); pending > 0; --pending) {
    // The queue can run empty before the count does, since flows may pop from it at the same time.
    auto item = queue_->try_pop();
    if (!item) break;
    if (!(*item)->expired.load()) queue_->push(std::move(*item));
  }
}

void CommonIOSBufferTensorManager::release_hold(SlotHold& hold) {
  auto& out = hold.out_on_lease;
  // A predecessor whose holder dropped it without a hand-back holds nothing.
  out.erase(std::remove_if(out.begin(), out.end(), [](const auto& set) { return set.expired(); }), out.end());
  if (!out.empty() || !hold.held) return;
  // A rebuild may have marked the held set in the meantime; it is then dropped instead of queued.
  if (!hold.held->expired.load()) queue_->push(hold.held);
  hold.held.reset();
}

void CommonIOSBufferTensorManager::release_unblocked_holds() {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  for (auto& [slot, hold] : holds_) release_hold(hold);
}

// Only an empty pop uses up a try and sleeps; an expired set is discarded and the next one is
// taken at once. The result is empty after max_trail_count_ empty pops.
std::optional<std::shared_ptr<IOSBufferEnvelope>> CommonIOSBufferTensorManager::get_ios_buffer(
    const ModelPtr& model) {
  logger_->trace("CommonIOSBufferTensorManager::get_ios_buffer");
  ++stats_->get_ios_buffer_count;
  for (uint64_t tries = 0; tries < max_trail_count_;) {
    auto set = queue_->tpop();
    if (!set) {
      // The slow path only: frees slots whose superseded set was dropped
      // without coming back.
      release_unblocked_holds();
      sleep_between_tries();
      ++tries;
      continue;
    }
    if (!(*set)->expired.load())
      if (auto envelope = lease(model, *set)) return envelope;
    logger_->warn("get_ios_buffer: Encountered an expired ios buffer in the current IOS buffers queue: ",
                  model->get_instance_name(), (*set)->get_name(), (*set)->get_generation());
  }
  logger_->error("get_ios_buffer: failed to  get the IOS Buffer: ", model->get_instance_name());
  return std::nullopt;
}

// A live set goes back on the queue inside hand_back. A stale or doubled hand-back is logged and
// changes nothing more, so it cannot unblock a slot. Only an expired set goes on to the code after
// the switch, where its end of lease may let the slot's waiting set into the queue.
void CommonIOSBufferTensorManager::return_ios_buffer(const ModelPtr& model,
                                                     const std::shared_ptr<IOSBufferEnvelope>& envelope) {
  ++stats_->return_ios_buffer_count;
  if (!envelope || !envelope->ios_buffer) return;
  const auto& set = envelope->ios_buffer;
  logger_->trace("CommonIOSBufferTensorManager::return_ios_buffer ", model->get_instance_name(), set->get_name(),
                 envelope->generation);
  switch (set->hand_back(set, envelope->generation, *queue_)) {
    case IOSBuffer::HandBack::kQueued:
      logger_->debug("return_ios_buffer ios_buffer is queued for reuse ", model->get_instance_name(),
                     set->get_name(), envelope->generation);
      return;
    case IOSBuffer::HandBack::kStale:
      logger_->error("return_ios_buffer ios_buffer is currupted ", model->get_instance_name(), set->get_name(),
                     envelope->generation);
      return;
    case IOSBuffer::HandBack::kAlreadyReturned:
      logger_->error("return_ios_buffer ios_buffer is already returned ", model->get_instance_name(),
                     set->get_name(), envelope->generation);
      return;
    case IOSBuffer::HandBack::kExpired:
      break;
  }
  logger_->debug("return_ios_buffer ios_buffer is expired ", model->get_instance_name(), set->get_name(),
                 envelope->generation);
  set->release_tensors();
  std::lock_guard<std::mutex> lock(hold_mutex_);
  auto hold = holds_.find(static_cast<uint32_t>(set->get_index()));
  // No hold was recorded for this slot, so no newer set is waiting on it.
  if (hold == holds_.end()) return;
  auto& out = hold->second.out_on_lease;
  // Removes this set together with predecessors that no longer exist; others still on lease keep
  // the slot blocked.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const auto& entry) { return entry.expired() || entry.lock() == set; }),
            out.end());
  release_hold(hold->second);
}

}  // namespace tvx::wox::proxy::tensor_manager
