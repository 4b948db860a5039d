/*
 * Splits the descriptors that came with a request into model inputs and outputs. The constructor
 * settles once, from the model's input count, where the split lies or why the request is refused;
 * the getters then build fresh records from three parallel arrays on each call. With 2 inputs and
 * 5 descriptors, records 0 and 1 are inputs and 2 to 4 are outputs.
 */
#include "transporter/ZelSfdPayload.hpp"

#include <stdexcept>
#include <string>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::transporter {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ZelSfdPayload");
}  // namespace

ZelSfdPayload::ZelSfdPayload(std::shared_ptr<proxy_req> request, std::shared_ptr<std::vector<int32_t>> fds,
                             std::shared_ptr<std::vector<uint64_t>> offsets,
                             std::shared_ptr<std::vector<uint64_t>> sizes,
                             std::shared_ptr<client_manager::IConnectedClient> client)
    : fds_(fds ? std::move(fds) : std::make_shared<std::vector<int32_t>>()),
      offsets_(offsets ? std::move(offsets) : std::make_shared<std::vector<uint64_t>>()),
      sizes_(sizes ? std::move(sizes) : std::make_shared<std::vector<uint64_t>>()),
      refusal_(ZT_SUCCESS) {
  // Other requests keep an input count of 0, so their descriptors all come back as outputs.
  if (!request || request->req_type != PROXY_REQ_INFER_SFD) return;
  const std::optional<uint32_t> num_inputs =
      client ? client->get_model_num_inputs(request->args.model.model_id) : std::nullopt;
  if (!num_inputs) {
    refusal_ = ZT_INFER_MODEL_NOT_FOUND;
    return;
  }
  if (fds_->size() < *num_inputs) {
    // The input records would reach past the descriptors that came.
    refusal_ = ZT_INFER_INVALID_INPUT;
    return;
  }
  num_inputs_ = static_cast<int32_t>(*num_inputs);
}

FdAttributeList ZelSfdPayload::records(size_t from, size_t to) const {
  auto list = std::make_shared<std::vector<std::shared_ptr<fd_attributes>>>();
  for (size_t i = from; i < to; ++i) {
    auto record = std::make_shared<fd_attributes>();
    // The bounds come from the descriptor count, so at() throws std::out_of_range if there are
    // fewer offsets or sizes.
    record->fd = fds_->at(i);
    record->offset = offsets_->at(i);
    record->size = sizes_->at(i);
    list->push_back(std::move(record));
  }
  return list;
}

FdAttributeList ZelSfdPayload::get_all_fd_attributes() { return records(0, fds_->size()); }

FdAttributeList ZelSfdPayload::get_input_fd_attributes() { return records(0, static_cast<size_t>(num_inputs_)); }

FdAttributeList ZelSfdPayload::get_output_fd_attributes() {
  return records(static_cast<size_t>(num_inputs_), fds_->size());
}

// Sums the sizes before index: sizes {100, 50} give 0, 100 and 150 for 0, 1 and 2. An index equal
// to the count yields the total; 3 throws.
uint64_t ZelSfdPayload::get_buffer_offset(uint32_t index) {
  if (index > sizes_->size())
    throw std::out_of_range("ZelSfdPayload::get_buffer_offset: index " + std::to_string(index));
  uint64_t offset = 0;
  for (uint32_t i = 0; i < index; ++i) offset += (*sizes_)[i];
  return offset;
}

}  // namespace tvx::wox::proxy::transporter
