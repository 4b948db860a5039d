/*
 * Wraps one request and its payload bytes and, for shared-memory request types, reads the payload
 * as records that name buffers. Parsing happens once, in the constructor, which splits the records
 * into inputs and outputs and raises the client's counter for the buffer ids. A request that
 * cannot be parsed does not throw but leaves its reason in refusal_. The getters choose by request
 * type: shared-memory requests give out record lists, the others their payload bytes.
 */
#include "transporter/ZelRawPayload.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::transporter {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ZelRawPayload");

// One record is three 32-bit words: buffer id, offset and size, 12 bytes in all.
constexpr size_t kWordsPerRecord = 3;
}  // namespace

// The constructor and the getters all ask this, so a type added here changes parsing and access
// together; an unlisted type is treated as plain bytes.
bool ZelRawPayload::is_shm_request(uint16_t req_type) {
  switch (req_type) {
    case PROXY_REQ_INFER_SHM:
    case PROXY_REQ_LLM_V2_TOKEN_GEN_SHM:
    case PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM:
    case PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM:
      return true;
    default:
      return false;
  }
}

ZelRawPayload::ZelRawPayload(std::shared_ptr<proxy_req> request, PayloadBytes payload_bytes,
                             std::shared_ptr<client_manager::IConnectedClient> client)
    : request_(std::move(request)),
      payload_bytes_(std::move(payload_bytes)),
      client_(std::move(client)),
      refusal_(ZT_SUCCESS) {
  // Only shared-memory requests have records; the others are answered
  // without looking for any.
  if (!request_ || !is_shm_request(request_->req_type)) return;
  // Made before parsing, so a refused request has empty lists rather than null ones, which
  // get_all_fd_attributes() relies on when it copies them.
  inputs_ = std::make_shared<std::vector<std::shared_ptr<fd_attributes>>>();
  outputs_ = std::make_shared<std::vector<std::shared_ptr<fd_attributes>>>();
  parse_shm_records();
}

void ZelRawPayload::parse_shm_records() {
  const uint32_t model_id = request_->args.model.model_id;
  // This runs for every shared-memory inference: what only the debug lines
  // show is looked up only when they are written.
  const bool debug = L->get_log_level() <= spdlog::level::debug;
  const auto client_name = [this] { return client_ ? client_->get_instance_name() : std::string("none"); };
  // A null client ends in the same refusal as an unknown model, so the code below may use client_
  // unchecked.
  const std::optional<uint32_t> num_inputs = client_ ? client_->get_model_num_inputs(model_id) : std::nullopt;
  if (!num_inputs) {
    // Nothing can say which records are inputs: the request is refused
    // before anything is pinned.
    refusal_ = ZT_INFER_MODEL_NOT_FOUND;
    return;
  }
  if (debug) L->debug("num_ips:", *num_inputs, "client:", client_name());

  const size_t words = payload_bytes_ ? payload_bytes_->size() / sizeof(uint32_t) : 0;
  if (debug) L->debug("payload size for shm:", words, "client:", client_name());
  // Both divisions round down, so trailing bytes that fill no record are ignored: 28 bytes are 7
  // words and 2 records. With 3 model inputs that is too few and the request is refused; with 1 it
  // passes.
  const size_t record_count = words / kWordsPerRecord;
  if (record_count < *num_inputs) {
    refusal_ = ZT_INFER_INVALID_INPUT;
    return;
  }

  // A null pointer is never read: without payload bytes the record count is 0 and the loop does
  // not run.
  const uint8_t* data = payload_bytes_ ? payload_bytes_->data() : nullptr;
  for (size_t i = 0; i < record_count; ++i) {
    uint32_t group[kWordsPerRecord];
    // Copied rather than cast, because the byte buffer need not be aligned for 32-bit words.
    std::memcpy(group, data + i * sizeof(group), sizeof(group));
    auto record = std::make_shared<fd_attributes>();
    record->fd = static_cast<int32_t>(group[0]);
    record->offset = group[1];
    record->size = group[2];
    buffer_ids_.insert(group[0]);
    // Position alone decides the role: with 2 model inputs and 3 records, the first two become
    // inputs and the third an output.
    if (inputs_->size() < *num_inputs)
      inputs_->push_back(std::move(record));
    else
      outputs_->push_back(std::move(record));
  }

  // Runs only after every record is read, so a refused request raises no counter.
  for (uint32_t id : buffer_ids_) {
    if (client_->increment_shm_bufid_counter(id)) {
      if (debug)
        L->debug("incremented shm buffer id:", id, "counter:", client_->get_shm_bufid_counter(id), "client:",
                 client_name());
    } else {
      L->error("failed to increment the count for fd:", id, "client:", client_name());
    }
  }
  L->debug("number of inputs:", inputs_->size());
  L->debug("number of outputs:", outputs_->size());
}

std::shared_ptr<std::vector<uint8_t*>> ZelRawPayload::get_buffer_addresses() {
  return std::make_shared<std::vector<uint8_t*>>();
}

// Null for shared-memory requests, whose bytes are records and not tensor data.
PayloadBytes ZelRawPayload::get_payload_bytes() {
  if (request_ && is_shm_request(request_->req_type)) return {};
  return payload_bytes_;
}

// The payload is one buffer starting at 0, so any other index throws.
uint64_t ZelRawPayload::get_buffer_offset(uint32_t index) {
  if (index != 0) throw std::out_of_range("ZelRawPayload::get_buffer_offset: index " + std::to_string(index));
  return 0;
}

// Builds a new list, inputs first, on each call; the records in it are shared with the two member
// lists.
FdAttributeList ZelRawPayload::get_all_fd_attributes() {
  if (!request_ || !is_shm_request(request_->req_type)) return {};
  auto all = std::make_shared<std::vector<std::shared_ptr<fd_attributes>>>(*inputs_);
  all->insert(all->end(), outputs_->begin(), outputs_->end());
  return all;
}

// Hands out the member list itself, not a copy, so changes made through it show up here; null for
// other request types.
FdAttributeList ZelRawPayload::get_output_fd_attributes() {
  if (!request_ || !is_shm_request(request_->req_type)) {
    L->error("expected shm got wrong request type");
    return {};
  }
  return outputs_;
}

FdAttributeList ZelRawPayload::get_input_fd_attributes() {
  if (!request_ || !is_shm_request(request_->req_type)) {
    L->error("expected shm got wrong request type");
    return {};
  }
  return inputs_;
}

}  // namespace tvx::wox::proxy::transporter
