#include "client_manager/ConnectedClient.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "concurrent/Monitor.hpp"
#include "stats/StatsDPublishService.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {

bool is_shm_code(uint16_t code) {
  return code == PROXY_REQ_INFER_SHM || code == PROXY_REQ_LLM_V2_TOKEN_GEN_SHM ||
         code == PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM || code == PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM;
}

// Statistics flags 1 to 4 run the thermal threshold test on the devices.
bool runs_thermal_test(const proxy_req& request) {
  return request.req_type == PROXY_REQ_EP_STATS && request.flag >= 1 && request.flag <= 4;
}

constexpr uint16_t kModelLoadFromPath = 65;

}  // namespace

ConnectedClient::ConnectedClient(std::string instance_name, uint64_t client_id,
                                 std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                 flows::IFlowFactory* flow_factory, IConnectedClientManager* client_manager,
                                 model_map::IModelDirectory* model_directory)
    : instance_name_(std::move(instance_name)),
      device_manager_(std::move(device_manager)),
      flow_factory_(flow_factory),
      client_manager_(client_manager),
      model_directory_(model_directory),
      client_id_(client_id),
      shm_buffers_(std::make_shared<ShmBufferMap>()) {
  client_model_map_ = std::make_shared<model_map::ModelDeviceMap>("map_client_model_map" + instance_name_);
  concurrent::Monitor::get_instance()->observe(client_model_map_);
  client_map_view_ = std::make_shared<model_map::ClientModelMap>();
  client_map_view_->set_model_map(client_model_map_);
  flows_map_ = std::make_shared<FlowsMap>("map_flows_map" + instance_name_);
  concurrent::Monitor::get_instance()->observe(flows_map_);
  for (uint32_t id = 0; id < kMaxShmBuffers; ++id) free_shm_buf_ids_.push_back(id);
  logger_ = logger::LoggerFactory::make("ConnectedClient", "ConnectedClient");
}

ConnectedClient::~ConnectedClient() {
  logger_->info(instance_name_ + ": ~ConnectedClient executed");
  // The maps leave the watchdog with their owner.
  flows_map_->abort();
  client_model_map_->abort();
}

std::shared_ptr<proxy_resp> ConnectedClient::make_answer(const proxy_req& request, uint32_t status) {
  auto resp = std::make_shared<proxy_resp>();
  std::memset(resp.get(), 0, sizeof(proxy_resp));
  resp->vermagic = vermagic;
  resp->resp_id = request.req_id;
  resp->resp_type = request.req_type;
  resp->resp_ret_type = static_cast<uint8_t>(PROXY_RESP_RET_RESP);
  resp->echo_tag = request.echo_tag;
  resp->status = status;
  return resp;
}

int32_t ConnectedClient::send_status(const proxy_req& request, uint32_t status) {
  return send_response(make_answer(request, status), nullptr);
}

int32_t ConnectedClient::on_request(std::shared_ptr<proxy_req>, PayloadBytes, std::shared_ptr<void>) {
  logger_->trace("instance name:", instance_name_, "on_request: request received");
  return ZT_SUCCESS;
}

int32_t ConnectedClient::on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload) {
  return on_request(std::move(request), std::move(payload), std::shared_ptr<void>());
}

int32_t ConnectedClient::on_request(std::shared_ptr<proxy_req> request,
                                    std::shared_ptr<transporter::IZelPayload> payload) {
  logger_->trace("instance name:", instance_name_, "on_request: request received");
  if (!request) return ZT_REQUEST_PROCESSING_FAILED;
  const uint16_t code = request->req_type;
  PayloadBytes bytes = payload ? payload->get_payload_bytes() : PayloadBytes();
  const bool descriptors = payload && payload->get_payload_type() == transporter::kSfdPayloadType;
  // Passed descriptors are consumed only by registrations and by descriptor
  // inferences; any other request would leak them.
  if (descriptors && code != PROXY_REQ_CLIENT_REGSHM && code != PROXY_REQ_INFER_SFD) close_descriptors(payload);

  switch (code) {
    case PROXY_REQ_VERSION_GET: {
      auto resp = make_answer(*request, ZT_SUCCESS);
      resp->args.echo.msg = vermagic;
      return send_response(resp, nullptr);
    }
    case PROXY_REQ_CLIENT_REGISTER: {
      auto resp = make_answer(*request, ZT_SUCCESS);
      resp->args.echo.msg = request->ep_id;
      return send_response(resp, nullptr);
    }
    case PROXY_REQ_CLIENT_CLOSE:
      logger_->info(instance_name_ + ": disconnect the client");
      return on_disconnect();
    case PROXY_REQ_CLIENT_REGSHM:
      register_shm(request, payload);
      return ZT_SUCCESS;
    case PROXY_REQ_CLIENT_UNREGSHM:
      return unregister_shm(*request);
    case PROXY_REQ_CLIENT_VERSION_VALIDATE:
      run_service_flow(flows::CLIENT_VERSION_VALIDATE_FLOW, request, bytes,
                       "could not create client version validation flow",
                       ": processing client version validation request:");
      return ZT_SUCCESS;
    case PROXY_REQ_SUPPORTED_VERSIONS:
      run_service_flow(flows::SUPPORTED_VERSIONS_FLOW, request, bytes, "could not create supported version flow",
                       ": processing supported version request:");
      return ZT_SUCCESS;
    case PROXY_REQ_CURRENT_VERSIONS:
      run_service_flow(flows::CURRENT_VERSIONS_FLOW, request, bytes, "could not create current version flow",
                       ": processing current version request:");
      return ZT_SUCCESS;
    case PROXY_REQ_EP_LIST:
    case PROXY_REQ_EP_BRING_UP:
    case PROXY_REQ_EP_STATS:
    case PROXY_REQ_EP_DRAM_STATS:
    case PROXY_REQ_EP_POWER_STATE_SWITCH:
    case PROXY_REQ_EP_STATUS:
    case PROXY_REQ_EP_BSY_STATS:
    case PROXY_REQ_LLM_CFG_PARAM:
      if (runs_thermal_test(*request) && refuse_unprivileged(*request, "thermal test")) return ZT_SUCCESS;
      process_endpoint_request(std::make_shared<BytesPair>(std::move(request), std::move(bytes)));
      return ZT_SUCCESS;
    case PROXY_REQ_MODEL_LOAD:
    case PROXY_REQ_MODEL_REMOVE:
    case PROXY_REQ_LLM_MODEL_LOAD:
    case PROXY_REQ_LLM_V2_MODEL_LOAD:
    case kModelLoadFromPath:
      logger_->trace(instance_name_ + ": received the proxy model load/unload request", code);
      if (code == kModelLoadFromPath && !model_path_readable_by_peer(*request, bytes)) {
        send_status(*request, ZT_OPERATION_NOT_PERMITTED);
        return ZT_SUCCESS;
      }
      request_generating_task(std::make_shared<PayloadPair>(std::move(request), std::move(payload)));
      return ZT_SUCCESS;
    case PROXY_REQ_MODEL_REFCNT: {
      logger_->warn(instance_name_ + ": TODO: implement me PROXY_REQ_MODEL_REFCNT");
      auto resp = make_answer(*request, ZT_SUCCESS);
      const uint32_t one = 1;
      std::memcpy(resp->args.raw, &one, sizeof(one));
      return send_response(resp, nullptr);
    }
    case PROXY_REQ_INFER:
    case PROXY_REQ_INFER_SHM:
    case PROXY_REQ_INFER_SFD:
    case PROXY_REQ_LLM_TOKEN_GEN:
    case PROXY_REQ_LLM_PROMPT_PROCESSING:
    case PROXY_REQ_LLM_V2_TOKEN_GEN:
    case PROXY_REQ_LLM_V2_PROMPT_PROCESSING:
    case PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING:
    case PROXY_REQ_LLM_V2_TOKEN_GEN_SHM:
    case PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM:
    case PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM:
      logger_->trace(instance_name_ + ": received the proxy infer request:", code);
      process_infer_request(std::make_shared<PayloadPair>(std::move(request), std::move(payload)));
      return ZT_SUCCESS;
    case PROXY_REQ_QUARLO_REGREAD:
    case PROXY_REQ_QUARLO_MEMREAD:
    case PROXY_REQ_QUARLO_REGWRITE:
    case PROXY_REQ_QUARLO_MEMWRITE:
    case PROXY_REQ_QUARLO_BLKREAD:
    case PROXY_REQ_QUARLO_BLKWRITE:
    case PROXY_REQ_QUARLO_L1_READ:
    case PROXY_REQ_QUARLO_L1_WRITE:
      logger_->trace(instance_name_ + ": received quarlo request", code);
      if (refuse_unprivileged(*request, "debug access")) return ZT_SUCCESS;
      process_quarlo_request(std::make_shared<BytesPair>(std::move(request), std::move(bytes)));
      return ZT_SUCCESS;
    case PROXY_REQ_UTILS_ECHO: {
      auto resp = make_answer(*request, ZT_SUCCESS);
      resp->payload_size = request->payload_size;
      resp->args.echo.msg = request->ep_id;
      // The header never announces more than travels with it.
      if (!bytes || bytes->size() < resp->payload_size) resp->payload_size = bytes ? bytes->size() : 0;
      return send_response(resp, bytes);
    }
    case PROXY_REQ_KILL_PROXY:
      if (refuse_unprivileged(*request, "kill")) return ZT_SUCCESS;
      logger_->info("Killing Proxy");
      std::raise(SIGINT);
      return ZT_SUCCESS;
    default:
      if (is_shm_code(code)) release_payload_pins(payload);
      logger_->error(instance_name_ + ": req_type", code, "is not implemented");
      return ZT_REQUEST_PROCESSING_FAILED;
  }
}

void ConnectedClient::run_service_flow(flows::FlowType type, const std::shared_ptr<proxy_req>& request,
                                       const PayloadBytes& bytes, const char* missing_text,
                                       const char* processing_text) {
  auto flow = flow_factory_->create_flow(type, request, bytes, {}, {}, shared_from_this(), {}, {}, {}, {});
  if (!flow || !*flow) {
    logger_->error(instance_name_, missing_text);
    return;
  }
  logger_->trace(instance_name_ + processing_text, request->req_id);
  (*flow)->init();
  (*flow)->run();
  (*flow)->begin();
  (*flow)->wait();
  (*flow)->finish();
}

int32_t ConnectedClient::send_response(std::shared_ptr<proxy_resp> response, PayloadBytes payload) {
  if (!response) return ZT_INTERNAL_ERROR;
  logger_->debug(instance_name_ + ": sending response to resp_id", response->resp_id);
  int32_t result = ZT_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!transreceiver_ || marked_for_disconnect_.load()) {
      logger_->warn(instance_name_ + ": client is marked for disconnect, not sending response");
      result = ZT_INTERNAL_ERROR;
    } else {
      transreceiver_->send(response, std::move(payload));
    }
    flows_map_->erase(response->resp_id);
  }
  return result;
}

int32_t ConnectedClient::set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  transreceiver_ = std::move(transreceiver);
  return ZT_SUCCESS;
}

int32_t ConnectedClient::init() {
  model_directory_->insert_client_model_device_map(shared_from_this(), client_model_map_);
  return ZT_SUCCESS;
}

int32_t ConnectedClient::run() {
  logger_->trace(instance_name_ + ": run");
  return ZT_SUCCESS;
}

int32_t ConnectedClient::exit() {
  common::stats::StatsDPublishService::get_instance().publish(false);
  model_directory_->get_master_map()->erase(shared_from_this());
  return ZT_SUCCESS;
}

std::shared_ptr<model::IModel> ConnectedClient::get_model_obj_from_model_map(uint32_t model_id) {
  auto model = model_directory_->get_model_by_id(model_id);
  if (model && *model) return *model;
  logger_->error(instance_name_ + ": couldn't fetch model by model_id:", model_id, "from device_manager");
  return {};
}

std::optional<uint32_t> ConnectedClient::get_model_num_inputs(uint32_t model_id) {
  auto model = get_model_obj_from_model_map(model_id);
  if (!model) return std::nullopt;
  return model->get_num_ip();
}

std::shared_ptr<ConnectedClient::DeviceList> ConnectedClient::get_devices_by_epid_bitmask(uint64_t mask) {
  auto devices = device_manager_ ? device_manager_->devices_by_epid_bitmask(mask) : std::nullopt;
  if (!devices) {
    logger_->error(instance_name_ + ": no devices found for epid_bimask:", mask);
    return {};
  }
  return std::make_shared<DeviceList>(*devices);
}

std::shared_ptr<model_map::DeviceSet> ConnectedClient::get_model_devices(const std::shared_ptr<model::IModel>& model) {
  return get_client_map()->get_devices(model);
}

bool ConnectedClient::client_has_model(const std::shared_ptr<model::IModel>& model) {
  return get_client_map()->has_model(model);
}

void ConnectedClient::insert_into_flows_map(uint64_t req_id, std::shared_ptr<flows::IFlow> flow) {
  flows_map_->insert(req_id, std::move(flow));
}

// ---- access rules ---------------------------------------------------------

std::string ConnectedClient::peer_identity() {
  std::shared_ptr<transporter::ITransReceiver> tr;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    tr = transreceiver_;
  }
  auto creds = tr ? tr->get_peer_credentials() : std::nullopt;
  if (!creds) return "peer=tcp";
  return "peer pid=" + std::to_string(creds->pid) + " uid=" + std::to_string(creds->uid) +
         " gid=" + std::to_string(creds->gid);
}

bool ConnectedClient::peer_is_privileged() {
  std::shared_ptr<transporter::ITransReceiver> tr;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    tr = transreceiver_;
  }
  auto creds = tr ? tr->get_peer_credentials() : std::nullopt;
  return creds && (creds->uid == 0 || creds->uid == ::geteuid());
}

bool ConnectedClient::refuse_unprivileged(const proxy_req& request, const char* what) {
  if (peer_is_privileged()) return false;
  logger_->error(instance_name_ + ": refused privileged request (" + what + ") req_type", request.req_type,
                 "req_id", request.req_id, "from", peer_identity());
  send_status(request, ZT_OPERATION_NOT_PERMITTED);
  return true;
}

namespace {

// Opens the path with the peer's file-system identity on a thread of its own:
// the raw system calls change the credentials of that thread only, so the
// kernel checks every directory and the file itself as it would for the peer.
bool readable_as(const std::string& path, uid_t uid, gid_t gid) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      ::getgrouplist(found->pw_name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
  } else {
    groups.assign(1, gid);
  }
  bool readable = false;
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 && ::geteuid() == 0) return;
    ::syscall(SYS_setfsgid, gid);
    ::syscall(SYS_setfsuid, uid);
    // setfsuid reports the previous value: read it back to know it took.
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != uid) return;
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
  }).join();
  return readable;
}

}  // namespace

bool ConnectedClient::model_path_readable_by_peer(const proxy_req& request, const PayloadBytes& bytes) {
  std::shared_ptr<transporter::ITransReceiver> tr;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    tr = transreceiver_;
  }
  auto creds = tr ? tr->get_peer_credentials() : std::nullopt;
  if (!creds) {
    logger_->error(instance_name_ + ": model load from a file path is served on the Unix socket only, req_id",
                   request.req_id, peer_identity());
    return false;
  }
  std::string path;
  if (bytes) path.assign(bytes->begin(), bytes->end());
  if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  if (path.empty() || !readable_as(path, creds->uid, creds->gid)) {
    logger_->error(instance_name_ + ": model file not readable by the peer, req_id", request.req_id, "path", path,
                   peer_identity());
    return false;
  }
  return true;
}

}  // namespace tvx::wox::proxy::client_manager
