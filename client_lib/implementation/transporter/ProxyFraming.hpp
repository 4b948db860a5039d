#pragma once
// Framing constants of the proxy protocol that the wire header records leave
// out, and the one place that fills a request header's fixed fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/proxy_enums.hpp"
#include "protocol/proxy_proto.hpp"
#include "transporter/ThreadRecords.hpp"

namespace tvx::wox::client_lib::transporter {

using ::fd_message;

inline constexpr size_t kRequestHeaderSize = sizeof(proxy_req);
inline constexpr size_t kResponseHeaderSize = sizeof(proxy_resp);
// Byte 19 of every request; the proxy copies it into the response.
inline constexpr uint8_t kRequestEchoTag = 0xff;
// A descriptor-passing request carries at most this many descriptors.
inline constexpr size_t kMaxPassedDescriptors = 10;

// A zeroed request header with the fields every request carries; its record
// is kept for the next one by the thread that lets go of it.
inline std::shared_ptr<proxy_req> make_request_header(uint64_t req_id, uint16_t req_type, uint64_t payload_size,
                                                      uint8_t fd_count = 0) {
  auto header = std::allocate_shared<proxy_req>(ThreadRecords<128>::Allocator<proxy_req>());
  std::memset(header.get(), 0, sizeof(proxy_req));
  header->vermagic = vermagic;
  header->req_id = req_id;
  header->req_type = req_type;
  header->req_ret_type = static_cast<uint8_t>(PROXY_REQ_RET_RESP);
  header->echo_tag = kRequestEchoTag;
  header->payload_size = payload_size;
  header->fd_count = fd_count;
  return header;
}

}  // namespace tvx::wox::client_lib::transporter
