#pragma once
// Payload of a request that passes no descriptors: the received payload
// bytes, held by reference. For the shared-memory inference requests (102,
// 109, 110, 111) the bytes are groups of three 32-bit words (buffer id,
// offset, size) naming the model's inputs, then its outputs; construction
// turns them into records and pins every buffer named once.
#include <cstdint>
#include <memory>
#include <set>

#include "client_manager/IConnectedClient.hpp"
#include "protocol/proxy_proto.hpp"
#include "transporter/IZelPayload.hpp"

namespace tvx::wox::proxy::transporter {

class ZelRawPayload : public IZelPayload, public std::enable_shared_from_this<ZelRawPayload> {
 public:
  ZelRawPayload(std::shared_ptr<proxy_req> request, PayloadBytes payload_bytes,
                std::shared_ptr<client_manager::IConnectedClient> client);

  void init() override {}
  void run() override {}
  void exit() override {}
  std::shared_ptr<void> get_extra_payload() override { return {}; }
  int32_t get_payload_type() override { return payload_type_; }
  std::shared_ptr<std::vector<uint8_t*>> get_buffer_addresses() override;
  PayloadBytes get_payload_bytes() override;
  uint64_t get_extra_value() override { return 0; }
  int32_t get_extra_flag() override { return 0; }
  uint64_t get_buffer_offset(uint32_t index) override;
  FdAttributeList get_all_fd_attributes() override;
  FdAttributeList get_output_fd_attributes() override;
  FdAttributeList get_input_fd_attributes() override;

  // ZT_SUCCESS, or the status with which the request must be refused: its
  // model is unknown, or it names fewer buffers than the model has inputs.
  // A refused payload holds no records and has pinned nothing.
  uint32_t refusal_status() const { return refusal_; }
  // The distinct buffer ids that the records name.
  const std::set<uint32_t>& buffer_ids() const { return buffer_ids_; }

  static bool is_shm_request(uint16_t req_type);

 private:
  void parse_shm_records();

  const int32_t payload_type_ = kRawPayloadType;
  std::shared_ptr<proxy_req> request_;
  PayloadBytes payload_bytes_;
  FdAttributeList inputs_;
  FdAttributeList outputs_;
  std::set<uint32_t> buffer_ids_;
  std::shared_ptr<client_manager::IConnectedClient> client_;
  uint32_t refusal_;
};

}  // namespace tvx::wox::proxy::transporter
