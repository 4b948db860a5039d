#pragma once
// Payload of a request that passed descriptors over the Unix socket: the
// daemon's own duplicates of the descriptors, with the offset and size from
// the record that came with each. The consumers close the descriptors.
#include <cstdint>
#include <memory>
#include <vector>

#include "client_manager/IConnectedClient.hpp"
#include "protocol/proxy_proto.hpp"
#include "transporter/IZelPayload.hpp"

namespace tvx::wox::proxy::transporter {

class ZelSfdPayload : public IZelPayload, public std::enable_shared_from_this<ZelSfdPayload> {
 public:
  ZelSfdPayload(std::shared_ptr<proxy_req> request, std::shared_ptr<std::vector<int32_t>> fds,
                std::shared_ptr<std::vector<uint64_t>> offsets, std::shared_ptr<std::vector<uint64_t>> sizes,
                std::shared_ptr<client_manager::IConnectedClient> client);

  void init() override {}
  void run() override {}
  void exit() override {}
  std::shared_ptr<void> get_extra_payload() override { return {}; }
  int32_t get_payload_type() override { return payload_type_; }
  std::shared_ptr<std::vector<uint8_t*>> get_buffer_addresses() override { return {}; }
  PayloadBytes get_payload_bytes() override { return {}; }
  uint64_t get_extra_value() override { return 0; }
  int32_t get_extra_flag() override { return 0; }
  uint64_t get_buffer_offset(uint32_t index) override;
  FdAttributeList get_all_fd_attributes() override;
  FdAttributeList get_output_fd_attributes() override;
  FdAttributeList get_input_fd_attributes() override;

  // ZT_SUCCESS, or the status with which a descriptor inference must be
  // refused: its model is unknown, or it passed fewer descriptors than the
  // model has inputs.
  uint32_t refusal_status() const { return refusal_; }
  int32_t get_num_inputs() const { return num_inputs_; }
  const std::shared_ptr<std::vector<int32_t>>& descriptors() const { return fds_; }

 private:
  FdAttributeList records(size_t from, size_t to) const;

  int32_t num_inputs_ = 0;
  const int32_t payload_type_ = kSfdPayloadType;
  std::shared_ptr<std::vector<int32_t>> fds_;
  std::shared_ptr<std::vector<uint64_t>> offsets_;
  std::shared_ptr<std::vector<uint64_t>> sizes_;
  uint32_t refusal_;
};

}  // namespace tvx::wox::proxy::transporter
