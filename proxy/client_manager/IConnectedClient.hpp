#pragma once
// One client connection as the transport, the payloads and the flows see it.
// The transreceiver calls on_request for every complete request and
// on_disconnect when the connection ends, both on the loop thread;
// send_response may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/proxy_proto.hpp"
#include "transporter/PayloadBudget.hpp"

namespace tvx::wox::proxy::transporter {
class IZelPayload;
class ITransReceiver;
}  // namespace tvx::wox::proxy::transporter

namespace tvx::wox::proxy::model {
class IModel;
}

namespace tvx::wox::proxy::model_map {
class ClientModelMap;
}

namespace tvx::wox::proxy::client_manager {

class ClientSHMBuffer;

using PayloadBytes = std::shared_ptr<std::vector<uint8_t>>;

class IConnectedClient {
 public:
  virtual ~IConnectedClient() = default;

  // Logs the request and does nothing else.
  virtual int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload,
                             std::shared_ptr<void> extra) = 0;
  virtual int32_t on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload) = 0;
  // Every complete request, synchronously on the loop thread.
  virtual int32_t on_request(std::shared_ptr<proxy_req> request,
                             std::shared_ptr<transporter::IZelPayload> payload) = 0;
  // Queues one answer; `payload` holds at least response->payload_size bytes or is empty.
  virtual int32_t send_response(std::shared_ptr<proxy_resp> response, PayloadBytes payload) = 0;
  virtual int32_t set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) = 0;
  virtual std::shared_ptr<model_map::ClientModelMap> get_client_map() = 0;
  // The name every log line about this client begins with.
  virtual std::string get_instance_name() = 0;
  // The connection has ended (or the client asked to close): stop answering
  // and shut the transreceiver down.
  virtual int32_t on_disconnect() = 0;
  virtual uint64_t get_id() = 0;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
  // The registered shared-memory buffer with that id, or empty.
  virtual std::shared_ptr<ClientSHMBuffer> get_shm_buf(uint32_t buf_id) = 0;
  // The loaded model with that id, or empty.
  virtual std::shared_ptr<model::IModel> get_model_obj_from_model_map(uint32_t model_id) = 0;
  // Pin and unpin a registered buffer; false for an unknown id.
  virtual bool increment_shm_bufid_counter(uint32_t buf_id) = 0;
  virtual bool decrement_shm_bufid_counter(uint32_t buf_id) = 0;
  virtual uint32_t get_shm_bufid_counter(uint32_t buf_id) = 0;
  // Number of inputs of the model with that id (its get_num_ip), or empty
  // when this client can reach no such model. The payloads need only this
  // of a model.
  virtual std::optional<uint32_t> get_model_num_inputs(uint32_t model_id) = 0;
  // Host bytes held for this client (a model's bytes while it is read and
  // its sections while it is loaded, outputs until their answer is sent),
  // taken from its own payload budget, its peer's share and those all peers
  // share; nullptr when they do not fit.
  virtual std::shared_ptr<transporter::PayloadCharge> charge_host_bytes(uint64_t bytes) {
    return transporter::PayloadCharge::take({}, bytes);
  }
};

}  // namespace tvx::wox::proxy::client_manager
