// The processing routines of a client's requests: each checks its request,
// has the flow factory make the flow and starts it.
#include <sys/stat.h>

#include <set>

#include "client_manager/ConnectedClient.hpp"
#include "common/zt_status_code.h"

namespace tvx::wox::proxy::client_manager {

namespace {

// For these codes the fd field of a record holds the id of a registered buffer, not a file
// descriptor. The answer therefore decides how records are checked and whether a raw payload is
// read as records or as bytes.
bool is_shm_code(uint16_t code) {
  return code == PROXY_REQ_INFER_SHM || code == PROXY_REQ_LLM_V2_TOKEN_GEN_SHM ||
         code == PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM || code == PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM;
}

// Every reference must lie inside its region: flows touch exactly these bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// A passed descriptor must be a regular file that holds the whole reference.
bool descriptor_record_valid(const transporter::fd_attributes& record) {
  struct stat st {};
  // The size is compared with the file as it is at this moment. A record with offset 4096 and size
  // 4096 needs a file of at least 8192 bytes; the test for a negative st_size comes before the
  // cast, which would turn it into a huge limit.
  return ::fstat(record.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
         inside(record.offset, record.size, static_cast<uint64_t>(st.st_size));
}

// Calls f for the records of a, then those of b, skipping a list that is not there and entries
// that are empty. The walk cannot be stopped from inside f, so callers that want only the first
// bad record keep a flag and return early from the callback.
template <typename F>
void for_each_record(const transporter::FdAttributeList& a, const transporter::FdAttributeList& b, F&& f) {
  for (const auto* list : {&a, &b})
    if (*list)
      for (const auto& record : **list)
        if (record) f(*record);
}

}  // namespace

// Starts a flow without waiting for its end: after a successful run the flow stays in the map
// until its answer removes it. When init or run fails, finish is called here, since the flow will
// not get further by itself.
void ConnectedClient::standard_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow) {
  // The entry goes in before anything runs, because the answer takes it out again and could
  // otherwise come first and leave a dead entry behind. It also precedes the look at the
  // disconnect mark: the other way round, a clean-up between the two steps would miss the flow.
  insert_into_flows_map(req_id, flow);
  // The clean-up may have taken the flows map before this flow entered it:
  // aborted here, it does not wait at the barrier for nobody.
  if (marked_for_disconnect_.load()) flow->abort();
  if (flow->init() != ZT_SUCCESS) {
    flow->finish();
    return;
  }
  if (flow->run() != ZT_SUCCESS) flow->finish();
}

// Takes a flow through all its stages on the calling thread and returns only when it is over. The
// conditions stop at the first stage that fails, so later stages are not entered, and finish is
// called once on either path.
void ConnectedClient::full_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow) {
  insert_into_flows_map(req_id, flow);
  if (flow->init() != ZT_SUCCESS || flow->run() != ZT_SUCCESS || flow->begin() != ZT_SUCCESS) {
    flow->finish();
    return;
  }
  flow->wait();
  flow->finish();
}

// Sets the flow up and runs it on the calling thread, with no begin or wait stage as in
// full_start.
void ConnectedClient::debug_access_start(uint64_t req_id, const std::shared_ptr<flows::IFlow>& flow) {
  insert_into_flows_map(req_id, flow);
  // A flow that could not be set up must not touch the device; it answers
  // with its failure.
  if (flow->init() != ZT_SUCCESS) {
    flow->finish();
    return;
  }
  flow->run();
}

// Undoes the pins of a payload that no flow will take over. Other payload types return at once,
// because their fd fields are real descriptors and not buffer ids; callers can therefore call this
// without looking at the type first.
void ConnectedClient::release_payload_pins(const std::shared_ptr<transporter::IZelPayload>& payload) {
  if (!payload || payload->get_payload_type() != transporter::kRawPayloadType) return;
  // The set makes the count go down once per buffer, however many records name it: records for
  // buffers 5, 5 and 7 lower 5 once and 7 once.
  std::set<uint32_t> ids;
  for_each_record(payload->get_input_fd_attributes(), payload->get_output_fd_attributes(),
                  [&](const transporter::fd_attributes& record) { ids.insert(static_cast<uint32_t>(record.fd)); });
  // Only registered buffers were pinned when the payload was built.
  for (uint32_t id : ids)
    if (shm_buffers_->contains(id)) decrement_shm_bufid_counter(id);
}

// Checks that the records name registered buffers and stay within them. It changes no pins, so
// after a false the caller has to release them. Lists without records pass.
bool ConnectedClient::shm_records_valid(const transporter::FdAttributeList& inputs,
                                        const transporter::FdAttributeList& outputs) {
  bool valid = true;
  for_each_record(inputs, outputs, [&](const transporter::fd_attributes& record) {
    // Once one record has failed the rest are skipped, which also keeps a bad request to a single
    // error line from here.
    if (!valid) return;
    // The sign is tested before the cast, as -1 would become the largest 64-bit key. A negative id
    // is treated like an unknown buffer.
    auto entry = record.fd >= 0 ? shm_buffers_->at(static_cast<uint64_t>(record.fd)) : std::nullopt;
    if (!entry || !*entry) {
      valid = false;
      return;
    }
    // With 8192 bytes mapped, offset 4096 and size 4096 pass, while size 4097 fails. The
    // comparison subtracts the offset from the limit instead of adding offset and size, so a huge
    // size cannot wrap round to a small sum.
    if (!inside(record.offset, record.size, (*entry)->get_mapped_size())) {
      logger_->error(instance_name_ + ": shm reference outside its buffer, buf_id:", record.fd, "offset:",
                     record.offset, "size:", record.size, "buffer size:", (*entry)->get_mapped_size());
      valid = false;
    }
  });
  return valid;
}

// Takes the records or bytes out of the payload, checks the records, picks the flow by request
// code and hands it to standard_start. It returns ZT_SUCCESS on refusals too; the client learns of
// those from the answer sent here, so the caller must not send another.
int32_t ConnectedClient::process_infer_request(std::shared_ptr<PayloadPair> pair) {
  request_line(spdlog::level::trace, ": reading the o_req_payload_pair request value");
  std::shared_ptr<proxy_req> request = pair->first;
  std::shared_ptr<transporter::IZelPayload> payload = pair->second;
  const uint16_t code = request->req_type;
  // -1 stands for a request without a payload. It matches no known type, so the error below is
  // logged and the request goes on with empty bytes and lists.
  const int32_t type = payload ? payload->get_payload_type() : -1;
  PayloadBytes bytes;
  transporter::FdAttributeList inputs;
  transporter::FdAttributeList outputs;
  // Descriptor payloads are read as records whatever the code. Raw payloads are read as records
  // only for the shared-memory codes, and otherwise as plain bytes.
  if (type == transporter::kSfdPayloadType || (type == transporter::kRawPayloadType && is_shm_code(code))) {
    inputs = payload->get_input_fd_attributes();
    outputs = payload->get_output_fd_attributes();
  } else if (type == transporter::kRawPayloadType) {
    bytes = payload->get_payload_bytes();
  } else {
    logger_->error("wrong zel payload type");
  }

  bool refused = false;
  if (type == transporter::kRawPayloadType && is_shm_code(code) && inputs && outputs) {
    refused = !shm_records_valid(inputs, outputs);
  } else if (type == transporter::kSfdPayloadType && code == PROXY_REQ_INFER_SFD) {
    for_each_record(inputs, outputs, [&](const transporter::fd_attributes& record) {
      if (!refused && !descriptor_record_valid(record)) {
        logger_->error(instance_name_ + ": sfd reference outside its file, fd:", record.fd, "offset:",
                       record.offset, "size:", record.size);
        refused = true;
      }
    });
  }
  if (refused) {
    // A refused request gets no flow, so what its payload holds has to be let go here: pins for a
    // raw payload, descriptors for the other kind.
    release_payload_pins(payload);
    // Only this payload type owns descriptors. In a raw payload the same field is a buffer id, and
    // closing that number would hit some unrelated descriptor of the process.
    if (type == transporter::kSfdPayloadType) close_descriptors(payload);
    // Shared-memory references name buffers; a descriptor that is no file
    // or too short is a bad request.
    send_status(*request, type == transporter::kSfdPayloadType ? ZT_INVALID_VALUE : ZT_INFER_INVALID_SHM_BUFFERS);
    request_line(spdlog::level::trace, ": exiting infer_request_processing_task!!");
    return ZT_SUCCESS;
  }

  std::optional<std::shared_ptr<flows::IFlow>> flow;
  // The flow gets a shared pointer to the client, not a bare one. shared_from_this throws unless a
  // shared_ptr already owns the client.
  auto self = shared_from_this();
  switch (code) {
    case PROXY_REQ_INFER:
    case PROXY_REQ_INFER_SHM:
    case PROXY_REQ_INFER_SFD:
      flow = flow_factory_->create_flow(flows::INFERENCE_FLOW, request, bytes, inputs, outputs, self, {}, {}, {}, {});
      break;
    case PROXY_REQ_LLM_TOKEN_GEN:
    case PROXY_REQ_LLM_PROMPT_PROCESSING:
      // These two codes pass no input records, only the bytes and the output list.
      flow = flow_factory_->create_flow(flows::LLM_INFERENCE_FLOW, request, bytes, {}, outputs, self, {}, {}, {}, {});
      break;
    // Whatever is not named above becomes an LLM v2 flow, with or without shared memory. No code
    // is rejected at this point, so the dispatcher must send only inference requests here.
    default:
      flow =
          flow_factory_->create_flow(flows::LLMV2_INFERENCE_FLOW, request, bytes, inputs, outputs, self, {}, {}, {}, {});
      break;
  }
  // The factory can fail in two ways, with an empty optional or with a null pointer inside it, and
  // both are tested before the flow is used.
  if (!flow || !*flow) {
    // Nobody else will let go of what the payload holds.
    release_payload_pins(payload);
    if (type == transporter::kSfdPayloadType) close_descriptors(payload);
    answer_without_flow(*request);
  } else {
    request_line(spdlog::level::debug, ": processing infer request:", request->req_id);
    standard_start(request->req_id, *flow);
  }
  request_line(spdlog::level::trace, ": exiting infer_request_processing_task!!");
  return ZT_SUCCESS;
}

// Serves model loads and unloads. A load whose flow cannot be made returns ZT_FLOW_CREATE_FAILED,
// whereas a failed unload returns ZT_SUCCESS; in both cases the client has already been answered
// here.
int32_t ConnectedClient::request_generating_task(std::shared_ptr<PayloadPair> pair,
                                                 transporter::FdAttributeList model_file) {
  logger_->trace(instance_name_ + " request_generating_task()");
  logger_->info(instance_name_ + ": running the model request thread");
  std::shared_ptr<proxy_req> request = pair->first;
  std::shared_ptr<transporter::IZelPayload> payload = pair->second;
  const int32_t type = payload ? payload->get_payload_type() : -1;
  PayloadBytes bytes;
  if (type == transporter::kRawPayloadType || type == transporter::kSfdPayloadType)
    bytes = payload->get_payload_bytes();
  auto self = shared_from_this();
  const uint32_t model_id = request->args.model.model_id;

  switch (request->req_type) {
    case PROXY_REQ_MODEL_LOAD:
    case PROXY_REQ_LLM_MODEL_LOAD:
    case PROXY_REQ_LLM_V2_MODEL_LOAD:
    // 65 is one of the loads by a host path, where model_file brings the opened descriptor. Loads
    // that carry the model in their payload take the same way with an empty list.
    case 65: {
      auto flow =
          flow_factory_->create_flow(flows::MODEL_LOAD_FLOW, request, bytes, model_file, {}, self, {}, {}, {}, {});
      if (!flow || !*flow) {
        logger_->error(instance_name_ + ": couldn't create model flow");
        answer_without_flow(*request);
        return ZT_FLOW_CREATE_FAILED;
      }
      // Only the low 32 bits of the mask are logged, as a signed number: a mask with just bit 31
      // set shows as negative, and one with just bit 33 set shows as 0.
      logger_->info(instance_name_ + ": epid_bitmask:", static_cast<int32_t>(request->ep_id & 0xffffffffu));
      logger_->info(instance_name_ + ": processing model load request:", request->req_id);
      insert_into_flows_map(request->req_id, *flow);
      // Made off the loop: the client may have gone since the clean-up took
      // the flows map, and nothing else would stop the load placing a model
      // for nobody.
      if (marked_for_disconnect_.load()) (*flow)->abort();
      if ((*flow)->init() != ZT_SUCCESS || (*flow)->run() != ZT_SUCCESS) (*flow)->finish();
      break;
    }
    case PROXY_REQ_MODEL_REMOVE: {
      // A rejected request is answered with why, and no flow runs.
      if (const auto rejected = check_model_unload(*request); rejected != ZT_SUCCESS) {
        logger_->warn(instance_name_ + ": invalid request for model_id:", model_id);
        answer_without_flow(*request, rejected);
        break;
      }
      // Looked up again because check_model_unload returns only a status. The flow is given the
      // model and device objects themselves, not their ids.
      auto model = get_model_obj_from_model_map(model_id);
      auto devices = get_devices_by_epid_bitmask(request->ep_id);
      auto flow =
          flow_factory_->create_flow(flows::MODEL_UNLOAD_FLOW, request, bytes, {}, {}, self, {}, {}, model, devices);
      if (!flow || !*flow) {
        logger_->error(instance_name_ + ": couldn't create model unload flow for model_id:", model_id);
        answer_without_flow(*request);
      } else {
        logger_->info("processing model_unload request req_id =", request->req_id, "model_id =", model_id);
        standard_start(request->req_id, *flow);
      }
      break;
    }
    default:
      logger_->error(instance_name_ + ": req_type is neither of load or unload");
      answer_without_flow(*request, ZT_OPERATION_NOT_SUPPORTED);
      return ZT_SUCCESS;
  }
  logger_->trace(instance_name_ + " exiting model_load_request_processing");
  return ZT_SUCCESS;
}

// Accepts the mask if it names at least one good device. With good devices 0 and 2 the good mask
// is 5: a request mask of 4 or 6 overlaps it and passes, a mask of 2 does not. Callers that need
// every selected device to fit must check them one by one, as check_model_unload does.
bool ConnectedClient::validate_epid_bitmask(const proxy_req& request) {
  // Without a device manager the result is the same as a list that could not be fetched: the
  // request is refused.
  auto good = device_manager_ ? device_manager_->get_list_of_good_devices() : std::nullopt;
  if (!good) {
    logger_->error(instance_name_ + ": couldn't fetch list of good devices from device_manager");
    return false;
  }
  if (good->empty()) {
    logger_->error(instance_name_ + ": invalid epid bit mask received");
    return false;
  }
  uint64_t good_mask = 0;
  for (const auto& device : *good) {
    // Ids past the mask's width cannot be named by a request.
    if (device && device->get_id() < 64) good_mask |= uint64_t{1} << device->get_id();
  }
  if ((good_mask & request.ep_id) != 0) {
    logger_->debug(instance_name_ + ": received a valid epid bitmask");
    return true;
  }
  logger_->error(instance_name_ + ": invalid epid bit mask received");
  return false;
}

// For callers that need only yes or no; the reason for a refusal comes from check_model_unload.
bool ConnectedClient::validate_model_unload(const proxy_req& request) {
  return check_model_unload(request) == ZT_SUCCESS;
}

// Checks the device selection first, then the model, then whether the two belong together. A
// request that is wrong in both device mask and model is thus answered for its devices. Nothing is
// changed, so a refusal needs no undoing.
zt_status_code ConnectedClient::check_model_unload(const proxy_req& request) {
  if (!validate_epid_bitmask(request)) {
    logger_->error(instance_name_ + ": invalid epid_bitmask:", static_cast<int32_t>(request.ep_id & 0xffffffffu),
                   "provided for model unload, some devices are in bad state");
    return ZT_ENDPOINT_NOT_FOUND;
  }
  auto devices = get_devices_by_epid_bitmask(request.ep_id);
  if (!devices) return ZT_ENDPOINT_NOT_FOUND;
  auto model = get_model_obj_from_model_map(request.args.model.model_id);
  if (!model) return ZT_MODEL_INVALID_HANDLE;
  // Finding the model by its id is not enough: it must also stand in this client's own model map,
  // and below it must have at least one device there.
  if (!client_has_model(model)) {
    logger_->error(instance_name_ + ": model doesn't exist in client model map, model_id:", model->get_crc32());
    return ZT_MODEL_INVALID_HANDLE;
  }
  auto loaded = get_model_devices(model);
  if (!loaded || loaded->empty()) {
    logger_->error(instance_name_ + ": couldn't fetch loaded_device_set by model from client_model_map, model_id:",
                   model->get_crc32());
    return ZT_MODEL_INVALID_HANDLE;
  }
  // One device that does not hold the model refuses the whole request, so no partial unload
  // starts. With the model on devices 0 and 2, a selection of 0 and 1 fails at 1.
  for (const auto& device : *devices) {
    if (loaded->count(device) == 0) {
      logger_->error(instance_name_ + ": incorrect model unload requested for ep_id:", device ? device->get_id() : 0,
                     "model_id:", request.args.model.model_id);
      return ZT_ENDPOINT_NOT_FOUND;
    }
  }
  return ZT_SUCCESS;
}

// Turns the request code into a flow type and a log text, has the factory make the flow and starts
// it. An unknown code is answered inside the first switch, before the factory is asked.
int32_t ConnectedClient::process_endpoint_request(std::shared_ptr<BytesPair> pair) {
  logger_->debug(instance_name_ + ": reading the req_payload_pair request value");
  std::shared_ptr<proxy_req> request = pair->first;
  PayloadBytes bytes = pair->second;
  auto self = shared_from_this();
  const uint64_t req_id = request->req_id;

  // Pairs a flow type with the line logged when the factory cannot make that flow, so that
  // creation and its error handling are written once for all codes.
  struct Row {
    flows::FlowType type;
    const char* missing;
  };
  std::optional<Row> row;
  switch (request->req_type) {
    case PROXY_REQ_EP_LIST: row = Row{flows::ENDPOINT_LIST_FLOW, ": couldn't create fetch ep_list flow"}; break;
    case PROXY_REQ_EP_BRING_UP: row = Row{flows::ENDPOINT_BRINGUP_FLOW, ": couldnt create ep bringup flow"}; break;
    case PROXY_REQ_EP_STATS: row = Row{flows::ENDPOINT_STATS_FLOW, ": couldn't create ep stats flow"}; break;
    case PROXY_REQ_EP_DRAM_STATS: row = Row{flows::ENDPOINT_DRAM_STAT_FLOW, ": couldn't create ep dram stats flow"}; break;
    case PROXY_REQ_EP_POWER_STATE_SWITCH:
      row = Row{flows::ENDPOINT_POWER_SWITCH_FLOW, ": couldn't create ep statusflow"};
      break;
    case PROXY_REQ_EP_STATUS: row = Row{flows::ENDPOINT_STATUS_FLOW, ": couldnt create ep status flow"}; break;
    case PROXY_REQ_EP_BSY_STATS: row = Row{flows::ENDPOINT_BUSY_STATS_FLOW, ": couldn't create ep busy stats flow"}; break;
    case PROXY_REQ_LLM_CFG_PARAM: row = Row{flows::LLM_CONFIG_UPDATE_FLOW, ": couldn't create llm config update flow"}; break;
    default:
      logger_->error(instance_name_ +
                     ": req_type is neither for ep_list/ep_bringup/ep_pow_state/ep_dram_stats/ep_busy_stats flow");
      answer_without_flow(*request, ZT_OPERATION_NOT_SUPPORTED);
      logger_->trace(instance_name_ + ": exiting endpoint_flows_sending_task");
      return ZT_SUCCESS;
  }

  // Filled only for a status request, with the first device its mask selects. It stays null for
  // the other codes, and also when there is no device manager or no device matches; the factory is
  // then called with the null pointer.
  std::shared_ptr<device_manager::IDevice> device;
  if (request->req_type == PROXY_REQ_EP_STATUS && device_manager_) {
    auto devices = device_manager_->devices_by_epid_bitmask(request->ep_id);
    if (devices && !devices->empty()) device = devices->front();
  }
  auto flow = flow_factory_->create_flow(row->type, request, bytes, {}, {}, self, {}, device, {}, {});
  if (!flow || !*flow) {
    logger_->error(instance_name_ + row->missing);
    answer_without_flow(*request);
  } else {
    switch (request->req_type) {
      case PROXY_REQ_EP_LIST: logger_->trace(instance_name_ + ": processing eplist request:", req_id); break;
      case PROXY_REQ_EP_BRING_UP: logger_->trace(instance_name_ + ": processing ep bringup request:", req_id); break;
      case PROXY_REQ_EP_DRAM_STATS:
        logger_->info("instance name:", instance_name_, "processing ep dram stats request:", req_id);
        break;
      case PROXY_REQ_EP_POWER_STATE_SWITCH:
        logger_->trace(instance_name_ + ": processing pwr switch request:", req_id);
        break;
      case PROXY_REQ_EP_STATUS: logger_->trace(instance_name_ + ": processing ep status request:", req_id); break;
      case PROXY_REQ_EP_BSY_STATS:
        logger_->debug(instance_name_ + ": processing ep busy stats request=", req_id);
        break;
      case PROXY_REQ_LLM_CFG_PARAM:
        logger_->trace(instance_name_ + ": processing llm config update request:", req_id);
        break;
      default: break;
    }
    // A status request is carried to its end here and holds the calling thread until then. The
    // others return as soon as their run does.
    if (request->req_type == PROXY_REQ_EP_STATUS)
      full_start(req_id, *flow);
    else
      standard_start(req_id, *flow);
  }
  logger_->trace(instance_name_ + ": exiting endpoint_flows_sending_task");
  return ZT_SUCCESS;
}

// Maps the six register, memory and block codes to their flows and starts them through
// debug_access_start. It returns ZT_SUCCESS even when the request was refused, as the answer tells
// the client.
int32_t ConnectedClient::process_quarlo_request(std::shared_ptr<BytesPair> pair) {
  std::shared_ptr<proxy_req> request = pair->first;
  PayloadBytes bytes = pair->second;
  // Stays empty for a code outside the switch. The factory is then not called, and the shared
  // error branch below uses the empty value to answer "not supported" instead of "flow creation
  // failed".
  std::optional<flows::FlowType> type;
  switch (request->req_type) {
    case PROXY_REQ_QUARLO_REGREAD: type = flows::QUARLO_REG_READ_FLOW; break;
    case PROXY_REQ_QUARLO_MEMREAD: type = flows::QUARLO_MEM_READ_FLOW; break;
    case PROXY_REQ_QUARLO_REGWRITE: type = flows::QUARLO_REG_WRITE_FLOW; break;
    case PROXY_REQ_QUARLO_MEMWRITE: type = flows::QUARLO_MEM_WRITE_FLOW; break;
    case PROXY_REQ_QUARLO_BLKREAD: type = flows::QUARLO_BLK_READ_FLOW; break;
    case PROXY_REQ_QUARLO_BLKWRITE: type = flows::QUARLO_BLK_WRITE_FLOW; break;
    default: logger_->error("req_type does not belong to quarlo flow"); break;
  }
  std::optional<std::shared_ptr<flows::IFlow>> flow;
  if (type) flow = flow_factory_->create_flow(*type, request, bytes, {}, {}, shared_from_this(), {}, {}, {}, {});
  if (!flow || !*flow) {
    logger_->error("couldn't create reg read flow");
    // The L1 accesses have no flow at all.
    answer_without_flow(*request, type ? ZT_FLOW_CREATE_FAILED : ZT_OPERATION_NOT_SUPPORTED);
  } else {
    logger_->debug("processing reg read request:", request->req_id);
    debug_access_start(request->req_id, *flow);
  }
  logger_->trace("exiting quarlo_flows_processing");
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::client_manager
