/*
 * Pairs each descriptor with the offset and size at the same index, one piece per descriptor.
 */
#include "payload/ZelSfdPayload.hpp"

#include <stdexcept>

namespace tvx::wox::client_lib::transporter {

ZelSfdPayload::ZelSfdPayload(std::shared_ptr<std::vector<int64_t>> descriptors,
                             std::shared_ptr<std::vector<uint64_t>> offsets,
                             std::shared_ptr<std::vector<uint64_t>> sizes)
    : descriptors_(std::move(descriptors)),
      offsets_(std::move(offsets)),
      sizes_(std::move(sizes)),
      logger_(ZEL_COMPONENT_LOGGER("ZelSfdPayload")) {}

std::shared_ptr<PayloadBuffers> ZelSfdPayload::get_buffer_from_payload() {
  auto pieces = std::make_shared<PayloadBuffers>();
  if (!descriptors_) return pieces;
  // With no descriptors the other two vectors may be null; from one descriptor on, the loop
  // dereferences both.
  if (!descriptors_->empty() && (!offsets_ || !sizes_))
    throw std::out_of_range("descriptor payload without offsets or sizes");
  pieces->reserve(descriptors_->size());
  // With three descriptors and two offsets, at(2) throws and the pieces built so far are released;
  // surplus offsets or sizes are ignored.
  for (size_t i = 0; i < descriptors_->size(); ++i)
    pieces->push_back(std::make_shared<payload_buffer>(
        payload_buffer{static_cast<uint64_t>((*descriptors_)[i]), offsets_->at(i), sizes_->at(i)}));
  return pieces;
}

}  // namespace tvx::wox::client_lib::transporter
