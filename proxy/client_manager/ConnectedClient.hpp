#pragma once
// The normal client of one connection: answers what it can at once, hands
// the rest to its processing routines, which check it and start its flows,
// keeps the client's registered shared-memory buffers, and cleans up when the
// connection goes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_manager/ClientSHMBuffer.hpp"
#include "client_manager/IConnectedClient.hpp"
#include "concurrent/Map.hpp"
#include "common/zt_status_code.h"
#include "conf_mgmnt/ClientLimitsConfiguration.hpp"
#include "concurrent/Task.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/IFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "logger/Logger.hpp"
#include "model/ClientModelMap.hpp"
#include "model_map/MasterMap.hpp"
#include "transporter/ITransReceiver.hpp"
#include "transporter/IZelPayload.hpp"
#include "transporter/LogRateLimit.hpp"

namespace tvx::wox::proxy::client_manager {

class IConnectedClientManager;

class ConnectedClient : public IConnectedClient, public std::enable_shared_from_this<ConnectedClient> {
 public:
  using FlowsMap = concurrent::Map<uint64_t, std::shared_ptr<flows::IFlow>>;
  using ShmBufferMap = concurrent::Map<uint64_t, std::shared_ptr<ClientSHMBuffer>>;
  using CleanupTask = concurrent::Task<std::shared_ptr<ConnectedClient>>;
  using PayloadPair = std::pair<std::shared_ptr<proxy_req>, std::shared_ptr<transporter::IZelPayload>>;
  using BytesPair = std::pair<std::shared_ptr<proxy_req>, PayloadBytes>;
  using DeviceList = std::vector<std::shared_ptr<device_manager::IDevice>>;

  static constexpr uint32_t kMaxShmBuffers = 128;

  ConnectedClient(std::string instance_name, uint64_t client_id,
                  std::shared_ptr<device_manager::IDeviceManager> device_manager, flows::IFlowFactory* flow_factory,
                  IConnectedClientManager* client_manager);
  ~ConnectedClient() override;

  int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload, std::shared_ptr<void> extra) override;
  int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload) override;
  int32_t on_request(std::shared_ptr<proxy_req> request, std::shared_ptr<transporter::IZelPayload> payload) override;
  int32_t send_response(std::shared_ptr<proxy_resp> response, PayloadBytes payload) override;
  int32_t set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) override;
  std::shared_ptr<model_map::ClientModelMap> get_client_map() override { return client_map_view_; }
  std::string get_instance_name() override { return instance_name_; }
  int32_t on_disconnect() override;
  uint64_t get_id() override { return client_id_; }
  int32_t init() override;
  int32_t run() override;
  int32_t exit() override;
  std::shared_ptr<ClientSHMBuffer> get_shm_buf(uint32_t buf_id) override;
  std::shared_ptr<model::IModel> get_model_obj_from_model_map(uint32_t model_id) override;
  bool increment_shm_bufid_counter(uint32_t buf_id) override;
  bool decrement_shm_bufid_counter(uint32_t buf_id) override;
  uint32_t get_shm_bufid_counter(uint32_t buf_id) override;
  std::optional<uint32_t> get_model_num_inputs(uint32_t model_id) override;
  std::shared_ptr<transporter::PayloadCharge> charge_host_bytes(uint64_t bytes) override;

  std::shared_ptr<DeviceList> get_devices_by_epid_bitmask(uint64_t mask);
  std::shared_ptr<model_map::DeviceSet> get_model_devices(const std::shared_ptr<model::IModel>& model);
  bool client_has_model(const std::shared_ptr<model::IModel>& model);
  void insert_into_flows_map(uint64_t req_id, std::shared_ptr<flows::IFlow> flow);

  // The processing routines; the dispatcher calls them on the loop thread.
  int32_t process_infer_request(std::shared_ptr<PayloadPair> pair);
  // `model_file` carries the descriptor of a load by path, else empty.
  int32_t request_generating_task(std::shared_ptr<PayloadPair> pair, transporter::FdAttributeList model_file = {});
  int32_t process_endpoint_request(std::shared_ptr<BytesPair> pair);
  int32_t process_quarlo_request(std::shared_ptr<BytesPair> pair);
  bool validate_epid_bitmask(const proxy_req& request);
  bool validate_model_unload(const proxy_req& request);
  // 0, 232 for a device selection that fails the checks, 241 for a model the client does not hold.
  zt_status_code check_model_unload(const proxy_req& request);

  // The clean-up after a disconnect, on the clean-up task's thread.
  static int32_t disconnect_cleanup(CleanupTask::Ptr task, std::shared_ptr<ConnectedClient> client);
  int32_t unload_all_models();
  int32_t unregister_all_shm_buffers();

  bool is_marked_for_disconnect() const { return marked_for_disconnect_.load(); }
  // The pending result of the clean-up task, invalid before a disconnect.
  std::shared_future<int32_t> cleanup_completion();
  size_t flows_in_flight() const { return flows_map_->size(); }
  size_t registered_shm_buffers() const { return shm_buffers_->size(); }
  // Whether model requests of this connection are still queued or awaited.
  bool ordered_requests_pending();

  // The bounds of this client's registrations and log lines.
  void apply_limits(const conf_mgmnt::proxy::ClientLimits& limits);

  // A fresh answer to `request`: marker, ids, type, byte 19, the status.
  static std::shared_ptr<proxy_resp> make_answer(const proxy_req& request, uint32_t status);

 private:
  int32_t send_status(const proxy_req& request, uint32_t status);
  // `ends_flow`: the answer ends the flow of its request id, which leaves
  // the flows map; answers made at once have none.
  int32_t send_answer(std::shared_ptr<proxy_resp> response, PayloadBytes payload, bool ends_flow);
  // A trace or debug line of a step that runs for every request: the line,
  // which begins with the instance name, is composed only when written.
  template <typename... Args>
  void request_line(spdlog::level::level_enum level, const char* text, const Args&... args) {
    if (logger_->get_log_level() > level) return;
    if (level == spdlog::level::trace)
      logger_->trace(instance_name_ + text, args...);
    else
      logger_->debug(instance_name_ + text, args...);
  }
  void run_service_flow(flows::FlowType type, const std::shared_ptr<proxy_req>& request, const PayloadBytes& bytes,
                        const char* missing_text, const char* processing_text);
  void register_shm(const std::shared_ptr<proxy_req>& request,
                    const std::shared_ptr<transporter::IZelPayload>& payload);
  int32_t unregister_shm(const proxy_req& request);
  // Takes an idle buffer out of the table; false while it is pinned.
  bool release_idle_buffer(uint32_t buf_id, bool log_in_use);

  // Peer identity and the access rules of privileged requests.
  bool peer_is_privileged();
  std::string peer_identity();
  bool refuse_unprivileged(const proxy_req& request, const char* what);
  // CNN inference flags that inject faults are cleared for other peers.
  void drop_unprivileged_fault_injection(proxy_req& request);
  // Loads by a host path (63, 64, 65): checks the request, then opens the
  // file as the peer off the loop thread and hands that descriptor on.
  void start_path_load(std::shared_ptr<proxy_req> request, const PayloadBytes& bytes);
  void continue_path_load(const std::shared_ptr<proxy_req>& request, int fd, int open_error);
  // The ordered road of this connection's model requests (loads, unloads,
  // model settings) and of the inferences behind them. A model request waits
  // for the answers to every earlier request of the connection, and later
  // ones wait for its answer; inferences between two model requests are
  // started in order and answered as each finishes. Its thread exists while
  // steps are pending; loads parse whole models and open files there, which
  // must not hold the loop that serves other clients.
  struct OrderedStep {
    uint64_t req_id = 0;
    std::function<void()> run;
    // Instead of `run` once the client went away: lets go of what the
    // request holds. Without it the step runs all the same.
    std::function<void()> drop;
    // Later steps wait until this request is answered (it changes models).
    bool wait_for_answer = false;
    // The request served and the payload bytes it holds while queued: they
    // count against this client's budgets until the step is taken up, and a
    // step that does not fit is answered out of host memory instead.
    std::shared_ptr<proxy_req> request = nullptr;
    uint64_t bytes = 0;
    std::shared_ptr<transporter::PayloadCharge> charge = nullptr;
    // Waits first for the answers to every earlier request (it changes models).
    bool after_earlier = false;
  };
  // Queues the step, or answers it with a refusal: past the budgets, or when
  // no thread can be started for the road.
  void queue_in_order(OrderedStep step);
  void refuse_step(OrderedStep& step, uint32_t status);
  void await_answer(uint64_t req_id);
  void await_earlier(uint64_t req_id);
  void drain_ordered();
  void drop_payload(const std::shared_ptr<transporter::IZelPayload>& payload);
  // The one answer to a request for which no flow could be made.
  void answer_without_flow(const proxy_req& request, uint32_t status = ZT_FLOW_CREATE_FAILED);

  // Starts of flows.
  void standard_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow);
  void full_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow);
  void debug_access_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow);
  // Lowers every pin that a refused shared-memory payload took.
  void release_payload_pins(const std::shared_ptr<transporter::IZelPayload>& payload);
  bool shm_records_valid(const transporter::FdAttributeList& inputs, const transporter::FdAttributeList& outputs);
  static void close_descriptors(const std::shared_ptr<transporter::IZelPayload>& payload);

  std::shared_ptr<transporter::ITransReceiver> transreceiver_;
  std::shared_ptr<FlowsMap> flows_map_;
  const std::string instance_name_;
  std::shared_ptr<model_map::ClientModelMap> client_map_view_;
  std::shared_ptr<device_manager::IDeviceManager> device_manager_;
  flows::IFlowFactory* flow_factory_;
  IConnectedClientManager* client_manager_;
  std::atomic<bool> marked_for_disconnect_{false};
  std::atomic<bool> cleaned_{false};
  std::mutex send_mutex_;
  const uint64_t client_id_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<model_map::ModelDeviceMap> client_model_map_;
  std::shared_ptr<ShmBufferMap> shm_buffers_;
  // The registration, the unregistration and the clean-up may run on
  // different threads once a buffer's last pin ends after the disconnect.
  std::mutex free_ids_mutex_;
  std::deque<uint32_t> free_shm_buf_ids_;
  uint64_t shm_bytes_registered_ = 0;
  conf_mgmnt::proxy::ClientLimits limits_;
  // This connection's own payload budget (set once, before the first request).
  std::shared_ptr<transporter::PayloadBudget> own_budget_;
  // Its peer's share and those all peers share (the transreceiver's); read
  // by the flows that charge host bytes, set once with the transreceiver.
  transporter::PayloadBudgets shared_budgets_;
  transporter::LogRateLimit log_limit_;
  std::mutex cleanup_mutex_;
  std::shared_future<int32_t> cleanup_done_;
  // The steps of the ordered road, and whether its thread runs: shared by the
  // loop thread, which queues, and the road's thread, which takes them up and
  // ends once it finds none (a refusal empties them on the loop).
  std::mutex ordered_mutex_;
  std::deque<OrderedStep> ordered_;
  bool ordered_thread_running_ = false;
};

}  // namespace tvx::wox::proxy::client_manager
