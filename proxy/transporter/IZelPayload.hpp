#pragma once
// The payload object that travels with every complete request from the
// transreceiver to the client and on to the flows: the request's own bytes,
// references into registered shared-memory buffers, or passed descriptors.
#include <cstdint>
#include <memory>
#include <vector>

namespace tvx::wox::proxy::transporter {

// One buffer reference. In a descriptor payload `fd` is a passed descriptor;
// in a shared-memory payload it is the id of a registered buffer.
struct fd_attributes {
  int32_t fd = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

using FdAttributeList = std::shared_ptr<std::vector<std::shared_ptr<fd_attributes>>>;
using PayloadBytes = std::shared_ptr<std::vector<uint8_t>>;

// Payload kinds of get_payload_type.
inline constexpr int32_t kRawPayloadType = 0;
inline constexpr int32_t kSfdPayloadType = 1;

class IZelPayload {
 public:
  virtual void init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
  virtual std::shared_ptr<void> get_extra_payload() = 0;
  // kRawPayloadType or kSfdPayloadType.
  virtual int32_t get_payload_type() = 0;
  virtual std::shared_ptr<std::vector<uint8_t*>> get_buffer_addresses() = 0;
  // The request's payload bytes; empty for shared-memory and descriptor requests.
  virtual PayloadBytes get_payload_bytes() = 0;
  virtual uint64_t get_extra_value() = 0;
  virtual int32_t get_extra_flag() = 0;
  // Byte offset of buffer `index` when the buffers lie back to back;
  // std::out_of_range past the last one.
  virtual uint64_t get_buffer_offset(uint32_t index) = 0;
  virtual FdAttributeList get_all_fd_attributes() = 0;
  virtual FdAttributeList get_output_fd_attributes() = 0;
  virtual FdAttributeList get_input_fd_attributes() = 0;

 protected:
  // Payloads are always owned as shared objects of their concrete kind.
  ~IZelPayload() = default;
};

}  // namespace tvx::wox::proxy::transporter
