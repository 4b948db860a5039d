#pragma once
// Per session: the models it loaded (by the id the proxy gave them) and the
// inferences it has in flight, with the waits that collect their responses.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "concurrent/Map.hpp"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "requests/Request.hpp"
#include "zel_model/IModelParser.hpp"
#include "zel_model/ModelNode.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib {

class Session;

namespace inference {

// A model record filled by a reader; the reader's arrays go with the last owner.
struct ModelEntry {
  ModelEntry(std::shared_ptr<model::modelNode> node, std::shared_ptr<model::IModelParser> parser)
      : node(std::move(node)), parser(std::move(parser)) {}
  ~ModelEntry();
  ModelEntry(const ModelEntry&) = delete;
  ModelEntry& operator=(const ModelEntry&) = delete;

  std::shared_ptr<model::modelNode> node;
  std::shared_ptr<model::IModelParser> parser;
};

using InferPtr = std::shared_ptr<zt_infer_request>;

// A new inference record owning a new context; record and context are freed
// together by the last owner.
InferPtr make_infer_request();

class SessionInference {
 public:
  SessionInference();

  // One load of a model on the endpoints of `loaded_mask`. The proxy
  // answers every load of the same file with the same model id and keeps
  // one use per client and endpoint, so the session counts the loads: the
  // first load's record serves them all.
  void add_model(uint32_t model_id, std::shared_ptr<const ModelEntry> entry, uint64_t loaded_mask);
  std::shared_ptr<const ModelEntry> find_model(uint32_t model_id);
  // The endpoints of `loaded_mask` that no other load of the model holds:
  // what an unload of that load must ask the proxy for. A load not counted
  // (yet) is set against every counted one.
  uint64_t unload_mask(uint32_t model_id, uint64_t loaded_mask);
  // Takes one load off the count; the last one takes the record with it.
  void release_load(uint32_t model_id, uint64_t loaded_mask);

  int32_t register_infer(const InferPtr& inference);
  int32_t deregister_infer(Session& session, zt_infer_request* inference);
  uint32_t get_inflight_infer_count();
  bool is_registered(const zt_infer_request* inference);

  zt_status_info fill_infer_resp_buffers_s(Session& session, zt_infer_request* inference,
                                           const std::shared_ptr<Request>& request);
  zt_status_info wait_on_single_infer_s(Session& session, zt_infer_request** list, int count, unsigned int timeout_ms,
                                        zt_infer_request** out);
  zt_status_info wait_on_given_infer_list_s(Session& session, zt_infer_request** list, int count,
                                            unsigned int timeout_ms, zt_infer_request** out);
  zt_status_info wait_on_internal_infer_list_s(Session& session, unsigned int timeout_ms, zt_infer_request** out);
  zt_status_info wait_for_infer_completion_s(Session& session, zt_infer_request** list, int count,
                                             unsigned int timeout_ms, zt_infer_request** out);
  zt_status_info wait_for_all_infer_completion_s(Session& session, zt_infer_request** list, int count,
                                                 unsigned int timeout_ms, zt_infer_request** done, int* done_count);

  zt_status_code fill_infer_resp_buffers(Session& session, zt_infer_request* inference,
                                         const std::shared_ptr<Request>& request) {
    return static_cast<zt_status_code>(fill_infer_resp_buffers_s(session, inference, request).status);
  }
  zt_status_code wait_for_infer_completion(Session& session, zt_infer_request** list, int count,
                                           unsigned int timeout_ms, zt_infer_request** out) {
    return static_cast<zt_status_code>(wait_for_infer_completion_s(session, list, count, timeout_ms, out).status);
  }
  zt_status_code wait_for_all_infer_completion(Session& session, zt_infer_request** list, int count,
                                               unsigned int timeout_ms, zt_infer_request** done, int* done_count) {
    return static_cast<zt_status_code>(
        wait_for_all_infer_completion_s(session, list, count, timeout_ms, done, done_count).status);
  }

 private:
  enum class Take { NotPending, NotComplete, Taken };
  // Collects the response of a pending inference that is complete. Guarded,
  // so that a response is read into the record by one thread only.
  Take take(Session& session, zt_infer_request* inference, zt_status_info* result);
  // An inference whose request left the request map without its response
  // being collected never completed: it failed.
  zt_status_info settle_uncollected(zt_infer_request* inference);

  concurrent::Map<uint32_t, std::shared_ptr<const ModelEntry>> models_;
  // The loaded masks of the live loads, by model id.
  std::mutex loads_mutex_;
  std::map<uint32_t, std::vector<uint64_t>> loads_;
  concurrent::Map<uint32_t, InferPtr> inflight_;
  std::mutex take_mutex_;
  LibLogger logger_;
};

// The session's own state.
std::shared_ptr<SessionInference> session_inference(const std::shared_ptr<Session>& session);

}  // namespace inference
}  // namespace tvx::wox::client_lib
