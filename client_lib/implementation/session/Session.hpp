#pragma once
// One connection of the process to the proxy: the map of requests that await
// a response (each written by its caller's own thread), and the session's own
// endpoint table, models and inferences.
#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/zt_status_code.h"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "endpoints/ZtEndpoint.hpp"
#include "inference/SessionInference.hpp"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"
#include "requests/Request.hpp"
#include "transporter/ITransceiver.hpp"

namespace tvx::wox::client_lib {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using RequestPtr = std::shared_ptr<Request>;
  using PayloadPtr = std::shared_ptr<transporter::IZelPayload>;
  using CleanupTask = concurrent::Task<std::shared_ptr<Session>>;

  // How long disconnect() waits for the clean-up.
  static constexpr std::chrono::seconds kCleanupWait{10};

  Session(std::string name, std::shared_ptr<transporter::ITransceiver> transceiver);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int32_t init();
  int32_t run();
  int32_t exit();

  // Enters the request in the request map and writes it from the calling
  // thread (the transceiver takes over what the socket cannot take yet). On
  // a session whose connection has ended the request fails at once with 301
  // (and 301 is returned); a request the transceiver refuses fails with its
  // status, collected by the wait.
  int32_t send_request_async(RequestPtr request);
  // Completes the request the response answers; loop thread.
  int32_t notify_response(std::shared_ptr<proxy_resp> header, PayloadPtr payload);
  // The same for the request the response answers, found already (empty:
  // nobody waits for it).
  int32_t complete_request(const RequestPtr& request, std::shared_ptr<proxy_resp> header, PayloadPtr payload);
  // Fails a request that cannot be answered any more; loop or sender thread.
  int32_t fail_request(uint64_t id, zt_status_code status);
  // The response's status, 402 on time-out, or the failure's status; the
  // request leaves the request map in every case.
  zt_status_code wait_for_response(RequestPtr request, uint32_t timeout_ms);
  int32_t wait_for_any_response(std::list<RequestPtr> requests, uint32_t timeout_ms);
  // Waits until the request completes or the deadline passes, reading the
  // connection on this thread while no other thread reads it (answers for
  // other requests are handed on as they come). True once complete.
  bool await(const RequestPtr& request, Request::Clock::time_point deadline);
  // Waits until any request of the process completes after `seen` (a
  // Request::completion_count() read before the caller looked at its
  // requests) or the deadline, reading the connection meanwhile when nobody
  // else does. True when one completed.
  bool await_any(uint64_t seen, Request::Clock::time_point deadline);

  // Held by a thread from before it sends a request until it has waited for
  // the answer: when nobody else reads the connection, this thread does,
  // and the answer wakes it alone.
  class ReadClaim {
   public:
    // Nothing when there is no session.
    explicit ReadClaim(const std::shared_ptr<Session>& session);
    ~ReadClaim();
    ReadClaim(const ReadClaim&) = delete;
    ReadClaim& operator=(const ReadClaim&) = delete;

   private:
    std::shared_ptr<transporter::ITransceiver> transceiver_;
  };

  // The pending request under the low 32 bits of id, or empty.
  RequestPtr find_request(uint64_t id);
  // Drops the request from the request map if it is still the one filed
  // under its key; true when it was.
  bool forget_request(const RequestPtr& request);
  PayloadPtr get_resp_payload(unsigned long id);
  std::shared_ptr<transporter::ITransceiver> get_transceiver();

  PayloadPtr create_raw_payload(char** buffers, unsigned int* sizes, int count);
  PayloadPtr create_sfd_payload(std::shared_ptr<std::vector<int64_t>> descriptors,
                                std::shared_ptr<std::vector<uint64_t>> offsets,
                                std::shared_ptr<std::vector<uint64_t>> sizes);
  PayloadPtr create_receive_payload(std::shared_ptr<std::vector<uint8_t>> bytes);

  // Marks the session disconnected and starts its clean-up; any thread,
  // including the loop thread (it never waits for anything there).
  int32_t on_disconnect();
  // on_disconnect(), then waits for the clean-up at most kCleanupWait.
  int32_t disconnect();

  // What the session owns for the application: its endpoint table and its
  // models and inferences in flight. They live as long as the session
  // object, so that a session whose connection ended still releases them.
  const std::shared_ptr<ZtEndpoint>& endpoint_table() const { return endpoints_; }
  const std::shared_ptr<inference::SessionInference>& inference_state() const { return inference_; }

  void set_session_id(uint64_t id) { session_id_.store(id); }
  uint64_t get_session_id() const { return session_id_.load(); }
  const std::string& get_name() const { return name_; }
  bool is_disconnected() const { return disconnected_.load(); }
  size_t pending_request_count() const { return request_map_.size(); }

 private:
  static void cleanup_body(CleanupTask::Ptr task, std::shared_ptr<Session> self);
  std::shared_ptr<transporter::ITransceiver> transceiver() const;

  std::string name_;
  // transceiver_ is read under either lock and changed (by exit) under both.
  mutable std::mutex transceiver_mutex_;
  std::shared_ptr<transporter::ITransceiver> transceiver_;
  // Guards sending against the clean-up: a request is either in the map
  // before the clean-up fails what is pending, or refused. Held across the
  // write, it also keeps the session's requests in the order of their sends.
  std::mutex send_mutex_;
  bool accepting_ = false;

  // The requests that await an answer, by key, under one lock shared by the
  // senders, the reader that hands answers on, the waiters that collect
  // them and the clean-up. The nodes of requests collected are kept (up to
  // kSpareNodes) for the next sends, so that a send allocates nothing here;
  // they go with the session.
  class RequestTable {
   public:
    RequestTable() { spare_.reserve(kSpareNodes); }
    // Files the request under the key, in place of any filed there.
    void insert(uint32_t key, RequestPtr request);
    RequestPtr find(uint32_t key) const;
    // Takes out the request filed under its key if it is still that one.
    bool extract_if_same(uint32_t key, const RequestPtr& request);
    std::vector<RequestPtr> values() const;
    size_t size() const;

   private:
    using Table = std::unordered_map<uint32_t, RequestPtr>;
    static constexpr size_t kSpareNodes = 256;
    mutable std::mutex mutex_;
    Table table_;
    std::vector<Table::node_type> spare_;
  };
  RequestTable request_map_;
  std::atomic<bool> disconnected_{false};
  std::mutex disconnect_mutex_;
  std::promise<bool> cleanup_done_;
  std::shared_future<bool> cleanup_future_;
  std::atomic<uint64_t> session_id_{0};
  LibLogger logger_;
  const std::shared_ptr<ZtEndpoint> endpoints_;
  const std::shared_ptr<inference::SessionInference> inference_;
};

}  // namespace tvx::wox::client_lib
