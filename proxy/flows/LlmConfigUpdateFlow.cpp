/*
 * Carries one settings block from a client request to one device and, once the device has answered
 * positively, into the model's binding there. init resolves model, device and binding from the ids
 * in the request, run submits the flow to the device, begin copies the payload and pushes the
 * request, wait judges the answer and finish replies to the client. The steps share `status`: a
 * failing step leaves its code there, and finish derives both the final flow state and the reply
 * from it. The order matters, because begin uses what init stored and wait uses the handle that
 * begin made.
 */
#include "flows/LlmConfigUpdateFlow.hpp"

#include <cstring>
#include <sstream>

#include "client_manager/IConnectedClient.hpp"
#include "device_manager/DeviceManager.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model_map/ClientModelMap.hpp"
#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMConfigUpdateFlow");

namespace req_field = zeldevice::hif_req_field;
namespace rsp_field = zeldevice::hif_rsp_field;

}  // namespace

// `params` is allocated and zeroed here, so begin can copy into it without a null check.
LLMConfigUpdateFlow::LLMConfigUpdateFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                                         std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), nullptr, id,
               LLM_CONFIG_UPDATE_FLOW),
      device_manager(std::move(device_manager)),
      params(std::make_shared<zt_llm_cfg_upd_req_t>()) {}

// Gives the refusals that use it one shared code and lets init end with a single return. The
// failed state set here is what makes run and begin leave early with that code.
zt_status_code LLMConfigUpdateFlow::refuse(const char* message) {
  L->error(instance_name, message);
  set_flow_state(FLOW_FAILURE);
  status = ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED;
  return status;
}

zt_status_code LLMConfigUpdateFlow::init() {
  L->debug(instance_name, ": init");
  // A missing request reads as id 0 only to give the log line a number; the lookup itself is
  // skipped without a request or a device manager.
  const uint32_t model_id = req ? req->args.model.model_id : 0;
  auto found = req && device_manager ? device_manager->get_model_by_id(model_id) : std::nullopt;
  // Two layers can be empty, the optional and the pointer inside it, so both are tested before
  // `*found` is stored.
  if (!found || !*found) {
    L->error(instance_name, "no model object found corresponding to requested model_id : ", model_id);
    set_flow_state(FLOW_FAILURE);
    status = ZT_INFER_MODEL_NOT_FOUND;
    return status;
  }
  model = *found;
  if (model->get_model_type() != model::kModelTypeLlmV2) return refuse("not a valid model to do LLM config");
  const auto devices = device_manager->devices_by_epid_bitmask(req->ep_id);
  if (!devices) return refuse("no device found");
  // The size test comes first, so front() is not called on an empty list. A mask that yields two
  // devices gives size 2 and is refused as well.
  if (devices->size() != 1 || !devices->front()) return refuse("more or none ep_id passed. should be only 1");
  device = devices->front();
  // Only the client that holds the model there may change how it runs.
  const auto client_map = client ? client->get_client_map() : nullptr;
  // A missing client, a client without a map and a model without an entry all end up as null here
  // and share the refusal below.
  const auto held_on = client_map ? client_map->get_devices(model) : nullptr;
  if (!held_on || !held_on->contains(device))
    return refuse(": the model is not loaded by this client on the device");
  // The lookup key is the model's CRC32, not the model_id of the request.
  auto bound = device->get_model_device_bind_by_id(model->get_crc32());
  if (!bound || !*bound) {
    L->error(instance_name, "no device binding found for model_id: ", model_id);
    return refuse(": no binding");
  }
  binding = *bound;
  status = ZT_SUCCESS;
  return status;
}

zt_status_code LLMConfigUpdateFlow::run() {
  L->debug(instance_name, ": run");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  if (!device) {
    L->error(instance_name, ": device is not valid");
    status = ZT_ENDPOINT_NOT_AVAILABLE;
    return status;
  }
  if (device->get_device_state() != ENDPOINT_STATE_ACTIVE) {
    L->error(instance_name, ": device is not in active state", device->get_instance_name());
    set_flow_state(FLOW_FAILURE);
    status = ZT_ENDPOINT_NOT_AVAILABLE;
    return status;
  }
  // shared_from_this passes an owning pointer, so the flow lives as long as the device holds it.
  // The flow must already be owned by a shared_ptr, or this call throws.
  if (device->submit(shared_from_this()) != ZT_SUCCESS) {
    L->debug(instance_name, "Failed to submmit config update to the device", device->get_instance_name());
    set_flow_state(FLOW_FAILURE);
    status = ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED;
    return status;
  }
  L->debug(instance_name, "submmitted llm config update to the device");
  // Not the status: the device's task may have run the flow by now, and
  // its outcome is answered by its own finish.
  return ZT_SUCCESS;
}

zt_status_code LLMConfigUpdateFlow::begin() {
  L->debug(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  // The client decides how long the payload is, so its real size is passed next to the size of the
  // block; a missing payload goes in as null with length 0. No request is built unless the copy
  // succeeds.
  const zt_status_code copied = common_utils::tvx_memcpy(params.get(), sizeof(zt_llm_cfg_upd_req_t),
                                                         payload ? payload->data() : nullptr,
                                                         payload ? payload->size() : 0, sizeof(zt_llm_cfg_upd_req_t));
  if (copied != ZT_SUCCESS) {
    L->error(instance_name, "tvx_memcpy failed zt_status_code: ", copied);
    set_flow_state(FLOW_FAILURE);
    status = copied;
    return status;
  }
  auto request = std::make_shared<zeldevice::hif_req_t>();
  request->type = zeldevice::LLM_CONFIG_UPDATE;
  std::memcpy(reinterpret_cast<uint8_t*>(request.get()) + req_field::LLM_CONFIG, params.get(),
              req_field::LLM_CONFIG_SIZE);
  // The cp index comes from the binding that init found on this device, not from the client.
  zeldevice::hif_put<req_field::LLM_CONFIG_CP_IDX, uint32_t>(*request, static_cast<uint32_t>(binding->get_cp_idx()));
  hif_handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, request);
  status = device->push_hif_req_async(hif_handle);
  pushed = status == ZT_SUCCESS;
  return status;
}

zt_status_code LLMConfigUpdateFlow::wait() {
  L->debug(instance_name, ": wait");
  // A refused push is answered with its own status at once.
  if (get_flow_state() != FLOW_ACTIVE || !pushed) return status;
  L->debug("LLMv2InferenceFlow: before wait_for_hif_resp");
  // The limit of 60000000 microseconds is one minute. This failure and the ones below only set
  // `status`; the flow stays active until finish turns the code into FLOW_FAILURE.
  if (device->wait_for_hif_resp(hif_handle, kWaitUs) != ZT_SUCCESS) {
    L->warn("infer timedout");
    status = ZT_HIF_TIMEOUT;
    return status;
  }
  const auto response = hif_handle->get_hif_rsp();
  if (!response) {
    status = ZT_HIF_ERROR;
    return status;
  }
  L->trace("[HIF_RSP] id=", response->cmd_id);
  const uint32_t word = zeldevice::hif_get<rsp_field::COMMAND_STATUS, uint32_t>(*response);
  if (word != zeldevice::HIF_RSP_POSITIVE) {
    std::ostringstream text;
    text << std::hex << word;
    L->error("[HIF_RSP] Received negative response for inference: 0x" + text.str());
    status = ZT_HIF_ERROR;
    return status;
  }
  if (response->cmd_id != hif_handle->get_hif_req()->cmd_id) {
    L->error("request and response cmd_id not matching");
    status = ZT_HIF_ERROR;
    return status;
  }
  L->trace("Received positive response");
  // Reached only after each check above has passed, so an update that was refused or not answered
  // leaves the binding's settings as they were.
  binding->set_llm_params(params);
  return status;
}

// The state is rewritten from `status` alone: an aborted flow arrives with a code other than
// success and therefore ends as FLOW_FAILURE.
zt_status_code LLMConfigUpdateFlow::finish() {
  L->debug(instance_name, ": finish");
  if (status != ZT_SUCCESS) {
    set_flow_state(FLOW_FAILURE);
  } else {
    set_flow_state(FLOW_SUCCESS);
  }
  if (client && req) client->send_response(make_response(*req, static_cast<uint32_t>(status.load())), nullptr);
  return status;
}

// The state changes first, so a step that has not started yet returns at its own state check. A
// failure already recorded is kept as the cause; only a success is replaced by ZT_FLOW_ABORTED.
zt_status_code LLMConfigUpdateFlow::abort() {
  set_flow_state(FLOW_ABORTED);
  if (status != ZT_SUCCESS) return status;
  L->debug(instance_name, ": abort is called explicitly");
  status = ZT_FLOW_ABORTED;
  return status;
}

// The device manager is fetched when a flow is made, not when the row is created. make_shared
// provides the ownership that run needs for shared_from_this.
FlowMaker llm_config_update_flow_row() {
  return [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<LLMConfigUpdateFlow>(name, a.req, a.payload, a.client, id,
                                                 device_manager::DeviceManager::get_device_manager());
  };
}

}  // namespace tvx::wox::proxy::flows
