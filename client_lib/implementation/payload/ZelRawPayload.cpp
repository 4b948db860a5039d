/*
 * Describes a caller's parallel arrays of addresses and lengths as pieces, either as separately
 * shared records or written straight into a list passed in.
 */
#include "payload/ZelRawPayload.hpp"

#include <cstdint>

namespace tvx::wox::client_lib::transporter {

ZelRawPayload::ZelRawPayload(char** buffers, unsigned int* sizes, int count)
    : buffers_(buffers), sizes_(sizes), count_(count), logger_(ZEL_COMPONENT_LOGGER("ZelRawPayload")) {}

std::shared_ptr<PayloadBuffers> ZelRawPayload::get_buffer_from_payload() {
  auto pieces = std::make_shared<PayloadBuffers>();
  // A count of zero or less, or a null array, gives an empty list, not a null pointer.
  if (count_ <= 0 || buffers_ == nullptr || sizes_ == nullptr) return pieces;
  pieces->reserve(static_cast<size_t>(count_));
  for (int i = 0; i < count_; ++i)
    pieces->push_back(std::make_shared<payload_buffer>(
        payload_buffer{reinterpret_cast<uintptr_t>(buffers_[i]), 0, static_cast<uint64_t>(sizes_[i])}));
  return pieces;
}

std::shared_ptr<const void> ZelRawPayload::list_pieces(PieceList& out) {
  out.clear();
  if (count_ <= 0 || buffers_ == nullptr || sizes_ == nullptr) return nullptr;
  for (int i = 0; i < count_; ++i)
    out.push_back(payload_buffer{reinterpret_cast<uintptr_t>(buffers_[i]), 0, static_cast<uint64_t>(sizes_[i])});
  // Null here as well as for missing input, so only out tells the two apart.
  return nullptr;
}

}  // namespace tvx::wox::client_lib::transporter
