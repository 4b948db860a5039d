#pragma once
// The simulated client that serves every connection when the client-manager
// type is MOCK. It touches no device, flow, model or shared memory: model
// loads and unloads are answered by two worker tasks with fixed answers built
// from the request, loopback requests at once, every other code not at all.
// Each answer carries the request's own payload bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client_manager/IConnectedClient.hpp"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"

namespace tvx::wox::proxy::client_manager {

class MockConnectedClient : public IConnectedClient, public std::enable_shared_from_this<MockConnectedClient> {
 public:
  using RequestPair = std::pair<std::shared_ptr<proxy_req>, PayloadBytes>;
  using Worker = concurrent::Task<std::shared_ptr<MockConnectedClient>>;

  // Fixed answer values of a model load.
  static constexpr uint64_t kModelLoadEpId = 1;
  static constexpr uint32_t kModelLoadModelId = 361;

  MockConnectedClient(std::string name, uint64_t client_id);
  ~MockConnectedClient() override;

  int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload, std::shared_ptr<void> extra) override;
  int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload) override;
  int32_t on_request(std::shared_ptr<proxy_req> request, std::shared_ptr<transporter::IZelPayload> payload) override;
  int32_t send_response(std::shared_ptr<proxy_resp> response, PayloadBytes payload) override;
  int32_t set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) override;
  std::shared_ptr<model_map::ClientModelMap> get_client_map() override { return {}; }
  std::string get_instance_name() override { return name_; }
  int32_t on_disconnect() override;
  uint64_t get_id() override { return client_id_; }
  int32_t init() override;
  int32_t run() override;
  int32_t exit() override { return 0; }
  std::shared_ptr<ClientSHMBuffer> get_shm_buf(uint32_t) override { return {}; }
  std::shared_ptr<model::IModel> get_model_obj_from_model_map(uint32_t) override { return {}; }
  bool increment_shm_bufid_counter(uint32_t) override { return false; }
  bool decrement_shm_bufid_counter(uint32_t) override { return false; }
  uint32_t get_shm_bufid_counter(uint32_t) override { return 0; }
  std::optional<uint32_t> get_model_num_inputs(uint32_t) override { return std::nullopt; }

  // The fixed answer to a request: all zero but the request id, the type,
  // the payload size (that of `payload`, which travels with it) and, for a
  // model load, the endpoint mask and model id.
  static std::shared_ptr<proxy_resp> make_answer(const proxy_req& request, uint16_t resp_type,
                                                 const PayloadBytes& payload, uint64_t ep_id = 0,
                                                 uint32_t model_id = 0);

 private:
  enum class WorkerKind { kLoad, kUnload };

  int32_t handle_request(const std::shared_ptr<proxy_req>& request, const PayloadBytes& payload);
  static int32_t worker_loop(Worker::Ptr task, std::shared_ptr<MockConnectedClient> client, WorkerKind kind);
  void stop_workers();

  std::shared_ptr<transporter::ITransReceiver> transreceiver_;
  RequestPair held_infer_;
  std::shared_ptr<concurrent::Queue<RequestPair>> model_load_queue_;
  std::shared_ptr<concurrent::Queue<RequestPair>> model_unload_queue_;
  Worker::Ptr model_load_worker_;
  Worker::Ptr model_unload_worker_;
  const std::string name_;
  const uint64_t client_id_;
  bool disconnected_ = false;
};

}  // namespace tvx::wox::proxy::client_manager
