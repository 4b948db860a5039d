#include "payload/ZelVectorPayload.hpp"

namespace tvx::wox::client_lib::transporter {

ZelVectorPayload::ZelVectorPayload(std::shared_ptr<std::vector<uint8_t>> bytes)
    : bytes_(std::move(bytes)), logger_(ZEL_COMPONENT_LOGGER("ZelVectorPayload")) {}

std::shared_ptr<PayloadBuffers> ZelVectorPayload::get_buffer_from_payload() {
  auto pieces = std::make_shared<PayloadBuffers>();
  payload_buffer piece;
  if (bytes_) {
    piece.address = reinterpret_cast<uintptr_t>(bytes_->data());
    piece.size = bytes_->size();
  }
  pieces->push_back(std::make_shared<payload_buffer>(piece));
  return pieces;
}

std::shared_ptr<const void> ZelVectorPayload::list_pieces(PieceList& out) {
  payload_buffer piece;
  if (bytes_) {
    piece.address = reinterpret_cast<uintptr_t>(bytes_->data());
    piece.size = bytes_->size();
  }
  // Built whole, not appended after clear(): gcc takes the append's growth
  // path for a copy into no room at all.
  out = PieceList(1, piece);
  return nullptr;
}

}  // namespace tvx::wox::client_lib::transporter
