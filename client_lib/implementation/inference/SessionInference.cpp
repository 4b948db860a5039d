/*
 * Counts model loads for a session, keeps its in-flight inferences, and turns finished responses
 * into a result on the caller's record. An inference is registered first; its pending request is
 * then found through the session by the context's req_id. The wait methods call take, which fills
 * the record through fill_infer_resp_buffers_s and drops the request, so each response is read
 * once. When no request is left to collect, settle_uncollected answers from the status already on
 * the record. Collecting does not remove the record from inflight_: only deregister_infer does
 * that.
 */
#include "inference/SessionInference.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "endpoints/SessionEndpoints.hpp"
#include "inference/InferCtx.hpp"
#include "session/Session.hpp"

namespace tvx::wox::client_lib::inference {

namespace {

using Clock = std::chrono::steady_clock;
// The longest sleep between passes when no request completes: a pass also
// notices what no completion announces (a lost connection, a closed handle).
constexpr auto kLongestPause = std::chrono::milliseconds(50);

constexpr zt_status_info kInvalidInfer{ZT_INFER_REQUEST_INVALID_HANDLE, 35, 0, 0};
constexpr zt_status_info kTimedOut{ZT_REQUEST_TIMEDOUT, 19, 0, 0};
// Differs from kAllDone only in the third value: the 1 marks an answer taken from a record whose
// response was collected earlier.
constexpr zt_status_info kAlreadyCompleted{ZT_SUCCESS, 0, 1, 0};
constexpr zt_status_info kAllDone{ZT_SUCCESS, 0, 0, 0};

// The key keeps the low 32 bits of req_id, so lookups in inflight_ also compare the stored pointer
// before they accept a match. The context must not be null here; callers check that first.
uint32_t key_of(const zt_infer_request* inference) { return static_cast<uint32_t>(inference->ctx->req_id); }

// The cast rounds down, so 99.9 ms counts as 99 and a wait of 100 ms is not ended early. The
// steady clock keeps changes of the system time out of it.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits until some request completes after `seen` was read, the time-out
// passes, or kLongestPause; reads the session's connection meanwhile when no
// other thread does.
void wait_for_any(Session& session, uint64_t seen, Clock::time_point start, unsigned int timeout_ms) {
  // The earlier of the two limits wins. With a time-out of 120 ms, a pass ending at 10 ms sleeps
  // at most 50 ms, while one ending at 100 ms sleeps only the 20 ms that remain.
  const auto deadline = std::min(start + std::chrono::milliseconds(timeout_ms), Clock::now() + kLongestPause);
  session.await_any(seen, deadline);
}

// Copies the bytes instead of casting the pointer, because fields such as the 64-bit one at offset
// 36 need not be aligned for their type. T must be trivially copyable.
template <typename T>
T read_at(const uint8_t* tail, size_t offset) {
  T value;
  std::memcpy(&value, tail + offset, sizeof value);
  return value;
}

// The offsets are fixed positions in the tail, which must be readable up to 112 plus the size of
// block_c. The 64-bit counters keep only their low 32 bits. The time is hw_cycles divided by the
// 32-bit value at offset 28: 2000000 cycles and a value of 800 give 2500.
void fill_stats(zt_infer_stats& stats, const uint8_t* tail) {
  std::memcpy(stats.words, tail + 20, sizeof stats.words);
  stats.hw_cycles = static_cast<uint32_t>(read_at<uint64_t>(tail, 36));
  stats.second_count = static_cast<uint32_t>(read_at<uint64_t>(tail, 44));
  std::memcpy(stats.block_a, tail + 60, sizeof stats.block_a);
  stats.word_a = read_at<uint32_t>(tail, 68);
  std::memcpy(stats.block_b, tail + 52, sizeof stats.block_b);
  std::memcpy(stats.block_c, tail + 112, sizeof stats.block_c);
  // A clock of 0 gives an infinite or undefined time; nothing fails over it.
  stats.hw_time_us =
      static_cast<float>(static_cast<double>(stats.hw_cycles) / static_cast<double>(read_at<int32_t>(tail, 28)));
  stats.third_count = static_cast<uint32_t>(read_at<uint64_t>(tail, 96));
  stats.fourth_count = static_cast<uint32_t>(read_at<uint64_t>(tail, 104));
}

}  // namespace

// The destructor body runs before the members are destroyed, so the parser still exists when it
// frees what it put into the node.
ModelEntry::~ModelEntry() {
  if (parser && node) parser->free_mem_model_param(*node);
}

// Both structures start value-initialised, which matters because later code tests or deletes
// pointers in the record. The custom deleter frees the context first, since it is reached through
// the record.
InferPtr make_infer_request() {
  auto* record = new zt_infer_request{};
  record->ctx = new zt_infer_ctx{};
  return InferPtr(record, [](zt_infer_request* doomed) {
    delete doomed->ctx;
    delete doomed;
  });
}

SessionInference::SessionInference() : logger_(logger::LoggerFactory::make("SessionInference")) {}

void SessionInference::add_model(uint32_t model_id, std::shared_ptr<const ModelEntry> entry,
                                 uint64_t loaded_mask) {
  // One lock covers both maps, so the record and the list of masks appear together. An entry
  // passed with a later load of the same id is dropped, and only its mask is kept.
  std::lock_guard<std::mutex> lock(loads_mutex_);
  std::vector<uint64_t>& loads = loads_[model_id];
  if (loads.empty()) models_.insert(model_id, std::move(entry));
  loads.push_back(loaded_mask);
}

// The caller gets shared ownership, so the entry stays valid for it even if the last load is
// released meanwhile. An unknown id gives null.
std::shared_ptr<const ModelEntry> SessionInference::find_model(uint32_t model_id) {
  auto found = models_.at(model_id);
  return found ? *found : nullptr;
}

// Only computes the mask; the count changes in release_load, which must come afterwards. With
// loads 0b0011 and 0b0110, unloading 0b0011 gives 0b0001, as the other load still holds the second
// endpoint.
uint64_t SessionInference::unload_mask(uint32_t model_id, uint64_t loaded_mask) {
  std::lock_guard<std::mutex> lock(loads_mutex_);
  const auto found = loads_.find(model_id);
  if (found == loads_.end()) return loaded_mask;
  uint64_t others = 0;
  bool skipped = false;
  for (uint64_t mask : found->second) {
    // Leaves out one matching load only. With two loads of 0b0011 the second still counts as
    // another holder, so the result is 0. Had release_load run first, the remaining load would be
    // skipped here and its endpoints given up.
    if (!skipped && mask == loaded_mask) {
      skipped = true;
      continue;
    }
    others |= mask;
  }
  return loaded_mask & ~others;
}

void SessionInference::release_load(uint32_t model_id, uint64_t loaded_mask) {
  std::lock_guard<std::mutex> lock(loads_mutex_);
  const auto found = loads_.find(model_id);
  if (found != loads_.end()) {
    std::vector<uint64_t>& loads = found->second;
    const auto mine = std::find(loads.begin(), loads.end(), loaded_mask);
    // A mask that was not counted removes nothing, and the record then stays as long as other
    // loads are listed.
    if (mine != loads.end()) loads.erase(mine);
    if (!loads.empty()) return;
    // Removing the empty list along with the model makes the next load of this id count as a first
    // load again, which stores its new record.
    loads_.erase(found);
  }
  models_.erase(model_id);
}

// The map becomes one of the record's owners, so the record outlives the caller's pointer until
// deregister_infer. The context must already carry its req_id, since the key is taken from it now.
int32_t SessionInference::register_infer(const InferPtr& inference) {
  if (!inference || !inference->ctx) return ZT_INFER_REQUEST_INVALID_HANDLE;
  inflight_.insert(key_of(inference.get()), inference);
  return ZT_SUCCESS;
}

// Drops a still pending request as well, so its response will not be collected. A null record or
// context counts as already gone and succeeds.
int32_t SessionInference::deregister_infer(Session& session, zt_infer_request* inference) {
  if (inference == nullptr || inference->ctx == nullptr) return ZT_SUCCESS;
  const uint32_t key = key_of(inference);
  if (auto request = session.find_request(inference->ctx->req_id)) session.forget_request(request);
  // The context goes with the record, when its last owner lets go of it.
  auto found = inflight_.at(key);
  // Erases only if the key still belongs to this very record. The erase may release the last
  // owner, so nothing reads the inference after it.
  if (found && found->get() == inference) inflight_.erase(key);
  return ZT_SUCCESS;
}

// Counts registered records, including those whose response was collected but which have not been
// deregistered.
uint32_t SessionInference::get_inflight_infer_count() { return static_cast<uint32_t>(inflight_.size()); }

// Reads the context through the pointer before looking it up, so the pointer must refer to a live
// record.
bool SessionInference::is_registered(const zt_infer_request* inference) {
  if (inference == nullptr || inference->ctx == nullptr) return false;
  auto found = inflight_.at(key_of(inference));
  return found && found->get() == inference;
}

// Checks in order: was there an answer, did the header accept it, does the status word report
// success, is there an output buffer to read. Each failed check marks the record FAILED and
// returns its own status. Called from take, it runs under take_mutex_.
zt_status_info SessionInference::fill_infer_resp_buffers_s(Session& session, zt_infer_request* inference,
                                                           const std::shared_ptr<Request>& request) {
  if (!request->received()) {
    // Never answered: the connection ended or the request could not be sent.
    const zt_status_code why = request->get_status() != ZT_SUCCESS ? request->get_status() : ZT_CONNECTION_ERROR;
    inference->status = ZT_INFERENCE_STATUS_FAILED;
    logger_->error("infer failed without response, status", why);
    return {static_cast<uint32_t>(why), 0, 0, 0};
  }
  auto header = request->get_resp_header();
  // Requires the session to be owned by a shared_ptr; otherwise shared_from_this throws.
  auto sess = session.shared_from_this();
  auto table = endpoint_table(sess);
  // A first choice of endpoint, made even for a refused inference. The index in the tail may
  // replace it further down.
  if (zt_endpoint* by_mask = table->get_endpoint(header->args.infer.ep_id)) inference->done_endpoint = by_mask;

  // The header's status first: a refused inference may leave the word at 0.
  if (header->status != ZT_SUCCESS && header->status != ZT_PARTIAL_SUCCESS) {
    inference->status = ZT_INFERENCE_STATUS_FAILED;
    logger_->error("infer refused by the proxy, status", header->status);
    return {header->status, 0, 0, 0};
  }
  const uint64_t word = header->status_word;
  // Splits the word into 32, 16, 8 and 8 bits from the low end. For example, 0x0102002300000007
  // gives status 7, then 35, 2 and 1. On success the last three values still reach the caller.
  const zt_status_info from_word{static_cast<uint32_t>(word), static_cast<uint32_t>((word >> 32) & 0xffff),
                                 static_cast<uint32_t>((word >> 48) & 0xff), static_cast<uint32_t>(word >> 56)};
  if (from_word.status != ZT_SUCCESS) {
    inference->status = ZT_INFERENCE_STATUS_FAILED;
    logger_->error("infer error from proxy");
    return from_word;
  }
  auto payload = request->get_resp_payload();
  auto pieces = payload ? payload->get_buffer_from_payload() : nullptr;

  zt_infer_ctx* ctx = inference->ctx;
  // A record may be filled more than once, so the earlier value is freed first. The pointer must
  // be null or come from the allocation below.
  delete inference->llm_info;
  inference->llm_info = nullptr;
  if (ctx->model_type == ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2) {
    logger_->debug("filling llm infer info for llm infer");
    inference->llm_info = new int32_t(static_cast<int32_t>(header->args.infer.accepted_tokens));
  }
  if (!pieces || pieces->empty() || ctx->out_ptrs == nullptr || ctx->out_count < 1) {
    inference->status = ZT_INFERENCE_STATUS_FAILED;
    logger_->error("infer error no payload");
    return {ZT_ENDPOINT_INVALID_PARAMS, 34, 2, 0};
  }
  logger_->debug("filling infer stats");
  // The statistics are read from the last output buffer; the payload's pieces are only checked for
  // presence.
  const auto* tail = reinterpret_cast<const uint8_t*>(ctx->out_ptrs[ctx->out_count - 1]);
  // A statistics block already on the record is overwritten in place, so pointers to it stay
  // valid.
  auto* stats = inference->stats != nullptr ? inference->stats : new zt_infer_stats{};
  fill_stats(*stats, tail);
  inference->stats = stats;
  // The proxy's index is trusted only inside the endpoint array.
  const uint64_t index = read_at<uint64_t>(tail, 8);
  zt_endpoint* endpoints = table->get_endpoint_list();
  // With 4 endpoints, indexes 0 to 3 are accepted; an index of 4 keeps the endpoint chosen from
  // the header.
  if (endpoints != nullptr && index < static_cast<uint64_t>(table->get_endpoint_count()))
    inference->done_endpoint = &endpoints[index];
  inference->status = ZT_INFERENCE_STATUS_COMPLETED;
  return from_word;
}

SessionInference::Take SessionInference::take(Session& session, zt_infer_request* inference,
                                              zt_status_info* result) {
  auto request = session.find_request(inference->ctx->req_id);
  if (!request) return Take::NotPending;
  // Tested before taking the lock, so polling unfinished requests does not hold up a thread that
  // is filling a record.
  if (!request->is_complete()) return Take::NotComplete;
  std::lock_guard<std::mutex> guard(take_mutex_);
  // Another thread may have collected it meanwhile.
  if (session.find_request(inference->ctx->req_id) != request) return Take::NotPending;
  *result = fill_infer_resp_buffers_s(session, inference, request);
  // Forgotten only after the record is filled, still under the lock: a thread that no longer finds
  // the request will then find the final status on the record.
  session.forget_request(request);
  return Take::Taken;
}

zt_status_info SessionInference::settle_uncollected(zt_infer_request* inference) {
  // Waits for a thread that is still filling a record. take has released this non-recursive mutex
  // by the time a wait method calls here.
  std::lock_guard<std::mutex> guard(take_mutex_);
  if (inference->status == ZT_INFERENCE_STATUS_COMPLETED) return kAlreadyCompleted;
  if (inference->status != ZT_INFERENCE_STATUS_FAILED) inference->status = ZT_INFERENCE_STATUS_FAILED;
  return {ZT_CONNECTION_ERROR, 0, 1, 0};
}

zt_status_info SessionInference::wait_on_single_infer_s(Session& session, zt_infer_request** list, int,
                                                        unsigned int timeout_ms, zt_infer_request** out) {
  logger_->trace("in wait_on_single_infer");
  const auto start = Clock::now();
  zt_infer_request* x = list[0];
  if (x == nullptr || x->ctx == nullptr || !is_registered(x)) {
    logger_->error(x != nullptr && x->ctx == nullptr ? "invalid handle" : "invalid infer obj passed");
    *out = nullptr;
    return kInvalidInfer;
  }
  auto request = session.find_request(x->ctx->req_id);
  if (!request) {
    *out = x;
    logger_->debug("infer already completed, returning status");
    return settle_uncollected(x);
  }
  // A time-out of 0 skips the wait and only polls. After a failed wait, completion is checked once
  // more, so a response arriving right at the deadline is still collected.
  if (timeout_ms == 0 || !session.await(request, start + std::chrono::milliseconds(timeout_ms))) {
    if (!request->is_complete()) {
      logger_->error("infer timeout");
      return kTimedOut;
    }
  }
  zt_status_info result{};
  // Another thread may have collected the response since the lookup; the answer then comes from
  // the status it left.
  if (take(session, x, &result) != Take::Taken) {
    *out = x;
    return settle_uncollected(x);
  }
  *out = x;
  logger_->debug("returning status");
  return result;
}

// Returns the first entry, in list order, that is finished or no longer pending. A lost connection
// ends the loop with kInvalidInfer.
zt_status_info SessionInference::wait_on_given_infer_list_s(Session& session, zt_infer_request** list, int count,
                                                            unsigned int timeout_ms, zt_infer_request** out) {
  logger_->trace("in wait_on_given_infer_list");
  const auto start = Clock::now();
  while (!session.is_disconnected()) {
    // Read before the pass: a completion during it ends the wait at once.
    const uint64_t seen = Request::completion_count();
    for (int i = 0; i < count; ++i) {
      zt_infer_request* x = list[i];
      // Repeated in every pass, because another thread may deregister an entry during the sleep.
      if (x == nullptr || x->ctx == nullptr || !is_registered(x)) {
        logger_->error(x != nullptr && x->ctx == nullptr ? "invalid handle" : "invalid infer obj passed");
        *out = nullptr;
        return kInvalidInfer;
      }
      zt_status_info result{};
      switch (take(session, x, &result)) {
        case Take::NotPending:
          *out = x;
          logger_->debug("infer already completed, returning status");
          return settle_uncollected(x);
        case Take::Taken:
          *out = x;
          logger_->debug("returning status");
          return result;
        case Take::NotComplete:
          logger_->trace("continue to other infer obj");
          break;
      }
    }
    // Checked after the pass, so a time-out of 0 still looks at every entry once.
    if (elapsed_ms(start) >= timeout_ms) {
      logger_->error("Waitfor_infer timeout");
      *out = nullptr;
      return kTimedOut;
    }
    wait_for_any(session, seen, start, timeout_ms);
  }
  *out = nullptr;
  return kInvalidInfer;
}

zt_status_info SessionInference::wait_on_internal_infer_list_s(Session& session, unsigned int timeout_ms,
                                                               zt_infer_request** out) {
  logger_->trace("in wait_on_internal_infer_list");
  const auto start = Clock::now();
  // After a lost connection every request is settled: completed ones are
  // still collected, the others fail with the connection status.
  for (;;) {
    // Read before the pass: a completion during it ends the wait at once.
    const uint64_t seen = Request::completion_count();
    // The copied shared pointers keep the records alive during the pass while other threads
    // deregister them. A fresh copy each time also picks up inferences registered during the wait.
    const std::vector<InferPtr> copied = inflight_.values();
    if (copied.empty()) {
      logger_->warn("No pending infers for the session");
      return kInvalidInfer;
    }
    for (const auto& x : copied) {
      if (x->ctx == nullptr) {
        *out = nullptr;
        return kInvalidInfer;
      }
      zt_status_info result{};
      switch (take(session, x.get(), &result)) {
        // A collected inference that is still registered ends the wait here again, so callers must
        // deregister it before waiting for the next one.
        case Take::NotPending:
          logger_->debug("already completed infer received.");
          *out = x.get();
          return settle_uncollected(x.get());
        case Take::Taken:
          *out = x.get();
          return result;
        case Take::NotComplete:
          break;
      }
    }
    if (elapsed_ms(start) >= timeout_ms) {
      logger_->error("Waitfor_infer timeout");
      *out = nullptr;
      return kTimedOut;
    }
    wait_for_any(session, seen, start, timeout_ms);
  }
}

zt_status_info SessionInference::wait_for_infer_completion_s(Session& session, zt_infer_request** list, int count,
                                                             unsigned int timeout_ms, zt_infer_request** out) {
  logger_->trace("in wait_for_infer_completion");
  (void)count;
  // With a list, only its first entry is waited for, whatever the count; without one, any
  // inference in flight will do.
  if (list != nullptr) return wait_on_single_infer_s(session, list, 1, timeout_ms, out);
  if (!inflight_.empty()) return wait_on_internal_infer_list_s(session, timeout_ms, out);
  logger_->warn("No pending infers for the session");
  return kInvalidInfer;
}

// Fills done in the order of collection, not list order, so it needs room for count entries. On a
// time-out or an invalid entry, the first done_count entries remain valid.
zt_status_info SessionInference::wait_for_all_infer_completion_s(Session& session, zt_infer_request** list,
                                                                 int count, unsigned int timeout_ms,
                                                                 zt_infer_request** done, int* done_count) {
  logger_->trace("in wait_for_all_infer_completion");
  const auto start = Clock::now();
  *done_count = 0;
  if (count < 1) return count == 0 ? kAllDone : kTimedOut;
  // Marks list positions rather than records. If a record is listed twice, the first position
  // takes the response, the second finds it no longer pending, and both are counted.
  std::vector<bool> collected(static_cast<size_t>(count), false);
  auto collect = [&](int i) {
    collected[static_cast<size_t>(i)] = true;
    done[(*done_count)++] = list[i];
  };
  // Records already finished are accepted by status alone, without having to be registered any
  // more. Null entries are passed over here and rejected in the loop below.
  for (int i = 0; i < count; ++i) {
    zt_infer_request* x = list[i];
    if (x != nullptr && (x->status == ZT_INFERENCE_STATUS_COMPLETED || x->status == ZT_INFERENCE_STATUS_FAILED))
      collect(i);
  }
  while (*done_count < count) {
    // Read before the pass: a completion during it ends the wait at once.
    const uint64_t seen = Request::completion_count();
    for (int i = 0; i < count; ++i) {
      if (collected[static_cast<size_t>(i)]) continue;
      zt_infer_request* x = list[i];
      if (x == nullptr) {
        logger_->error("null infer sent..");
        return kInvalidInfer;
      }
      if (x->ctx == nullptr) {
        logger_->warn("invalid req handle");
        return kInvalidInfer;
      }
      if (!is_registered(x)) {
        logger_->error("invalid infer sent..");
        return kInvalidInfer;
      }
      // Single results are not returned: kAllDone means that all are settled, not that all
      // succeeded. The caller reads each record's status for that.
      zt_status_info ignored{};
      switch (take(session, x, &ignored)) {
        case Take::NotPending:
          logger_->debug("infer already completed.");
          settle_uncollected(x);
          collect(i);
          break;
        case Take::Taken:
          collect(i);
          break;
        case Take::NotComplete:
          logger_->debug("didnt receive infer resp, moving to next resp");
          break;
      }
    }
    // All collected in this pass: done, whatever the clock says.
    if (*done_count >= count) break;
    if (elapsed_ms(start) >= timeout_ms) return kTimedOut;
    wait_for_any(session, seen, start, timeout_ms);
  }
  return kAllDone;
}

// A null session gives a null state, which callers must check.
std::shared_ptr<SessionInference> session_inference(const std::shared_ptr<Session>& session) {
  return session ? session->inference_state() : nullptr;
}

}  // namespace tvx::wox::client_lib::inference
