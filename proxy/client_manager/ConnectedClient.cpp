#include "client_manager/ConnectedClient.hpp"

#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "concurrent/Monitor.hpp"
#include "flows/BaseFlow.hpp"
#include "flows/InferenceFaultInjection.hpp"
#include "flows/InferenceFlow.hpp"
#include "stats/StatsDPublishService.hpp"
#include "utils/UniqueFd.hpp"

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

bool is_path_load(uint16_t code) {
  return code == PROXY_REQ_LLM_MODEL_LOAD || code == PROXY_REQ_LLM_V2_MODEL_LOAD || code == kModelLoadFromPath;
}

// What a queued step costs beside its payload (header, closures, queue
// entry), so that a flood of empty requests is bounded too.
constexpr uint64_t kQueuedStepBytes = 512;

uint64_t payload_bytes_of(const std::shared_ptr<transporter::IZelPayload>& payload) {
  const auto bytes = payload ? payload->get_payload_bytes() : nullptr;
  return bytes ? bytes->size() : 0;
}

// Device bring-up and the power-state switch change every client's devices.
bool changes_all_devices(uint16_t code) {
  return code == PROXY_REQ_EP_BRING_UP || code == PROXY_REQ_EP_POWER_STATE_SWITCH;
}

}  // namespace

ConnectedClient::ConnectedClient(std::string instance_name, uint64_t client_id,
                                 std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                 flows::IFlowFactory* flow_factory, IConnectedClientManager* client_manager)
    : instance_name_(std::move(instance_name)),
      device_manager_(std::move(device_manager)),
      flow_factory_(flow_factory),
      client_manager_(client_manager),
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
  return flows::make_response(request, status);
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
  // inferences; any other request is refused before a flow could see them.
  if (descriptors && code != PROXY_REQ_CLIENT_REGSHM && code != PROXY_REQ_INFER_SFD) {
    close_descriptors(payload);
    logger_->error(instance_name_ + ": req_type", code, "may not carry descriptors, req_id", request->req_id);
    send_status(*request, ZT_INVALID_VALUE);
    return ZT_SUCCESS;
  }

  switch (code) {
    case PROXY_REQ_VERSION_GET: {
      auto resp = make_answer(*request, ZT_SUCCESS);
      resp->args.echo.msg = vermagic;
      return send_answer(std::move(resp), nullptr, false);
    }
    case PROXY_REQ_CLIENT_REGISTER: {
      auto resp = make_answer(*request, ZT_SUCCESS);
      resp->args.echo.msg = request->ep_id;
      return send_answer(std::move(resp), nullptr, false);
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
      if (changes_all_devices(code) && refuse_unprivileged(*request, "device bring-up or power state")) {
        return ZT_SUCCESS;
      }
      if (code == PROXY_REQ_LLM_CFG_PARAM) {
        // Settings of a model: in order with this connection's model
        // requests and inferences, like a load.
        const uint64_t req_id = request->req_id;
        auto pair = std::make_shared<BytesPair>(std::move(request), std::move(bytes));
        OrderedStep step{req_id, [self = shared_from_this(), pair] { self->process_endpoint_request(pair); }, [] {},
                         true};
        step.after_earlier = true;
        step.request = pair->first;
        step.bytes = pair->second ? pair->second->size() : 0;
        queue_in_order(std::move(step));
        return ZT_SUCCESS;
      }
      process_endpoint_request(std::make_shared<BytesPair>(std::move(request), std::move(bytes)));
      return ZT_SUCCESS;
    case PROXY_REQ_MODEL_LOAD:
    case PROXY_REQ_MODEL_REMOVE:
    case PROXY_REQ_LLM_MODEL_LOAD:
    case PROXY_REQ_LLM_V2_MODEL_LOAD:
    case kModelLoadFromPath:
      logger_->trace(instance_name_ + ": received the proxy model load/unload request", code);
      if (is_path_load(code)) {
        start_path_load(std::move(request), bytes);
        return ZT_SUCCESS;
      }
      {
        const uint64_t req_id = request->req_id;
        auto pair = std::make_shared<PayloadPair>(std::move(request), std::move(payload));
        // Off the loop, after the answers to every earlier request of this
        // connection: a load parses the whole model, and an unload must not
        // cut off the inferences sent before it.
        OrderedStep step{req_id, [self = shared_from_this(), pair] { self->request_generating_task(pair); }, {}, true};
        step.after_earlier = true;
        step.request = pair->first;
        step.bytes = payload_bytes_of(pair->second);
        // A load taken up after the client went away aborts itself; for the
        // unloads the clean-up unloads whatever is left.
        if (code == PROXY_REQ_MODEL_REMOVE) step.drop = [] {};
        queue_in_order(std::move(step));
      }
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
      request_line(spdlog::level::trace, ": received the proxy infer request:", code);
      drop_unprivileged_fault_injection(*request);
      {
        const uint64_t req_id = request->req_id;
        auto pair = std::make_shared<PayloadPair>(std::move(request), std::move(payload));
        // Behind this connection's pending model requests, and off the loop
        // while inferences wait at the barrier: the loop serves other clients.
        // Started in order; their answers are not waited for, so inferences
        // between two model requests are answered as each finishes.
        OrderedStep step{req_id, [self = shared_from_this(), pair] { self->process_infer_request(pair); },
                         [self = shared_from_this(), pair] { self->drop_payload(pair->second); }, false};
        step.request = pair->first;
        step.bytes = payload_bytes_of(pair->second);
        bool in_place = false;
        {
          // Raising the barrier waits for this gate, so a start made here
          // counts as made before it and never waits at it.
          const flows::InferenceFlow::BarrierGate gate;
          in_place = !gate.set() && !ordered_requests_pending();
          if (in_place) process_infer_request(pair);
        }
        if (!in_place) queue_in_order(std::move(step));
      }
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
      return send_answer(std::move(resp), std::move(bytes), false);
    }
    case PROXY_REQ_KILL_PROXY:
      if (refuse_unprivileged(*request, "kill")) return ZT_SUCCESS;
      logger_->info("Killing Proxy");
      std::raise(SIGINT);
      return ZT_SUCCESS;
    default:
      if (is_shm_code(code)) release_payload_pins(payload);
      if (uint64_t held_back = 0; log_limit_.admit(held_back))
        logger_->error(instance_name_ + ": req_type", code, "is not implemented",
                       held_back > 0 ? "(" + std::to_string(held_back) + " similar lines suppressed)" : "");
      return ZT_REQUEST_PROCESSING_FAILED;
  }
}

void ConnectedClient::run_service_flow(flows::FlowType type, const std::shared_ptr<proxy_req>& request,
                                       const PayloadBytes& bytes, const char* missing_text,
                                       const char* processing_text) {
  auto flow = flow_factory_->create_flow(type, request, bytes, {}, {}, shared_from_this(), {}, {}, {}, {});
  if (!flow || !*flow) {
    logger_->error(instance_name_, missing_text);
    answer_without_flow(*request);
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
  return send_answer(std::move(response), std::move(payload), true);
}

int32_t ConnectedClient::send_answer(std::shared_ptr<proxy_resp> response, PayloadBytes payload, bool ends_flow) {
  if (!response) return ZT_INTERNAL_ERROR;
  request_line(spdlog::level::debug, ": sending response to resp_id", response->resp_id);
  int32_t result = ZT_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!transreceiver_ || marked_for_disconnect_.load()) {
      logger_->warn(instance_name_ + ": client is marked for disconnect, not sending response");
      result = ZT_INTERNAL_ERROR;
    } else {
      transreceiver_->send(response, std::move(payload));
    }
    // An answer made at once had no flow; a flow under the same id, if the
    // client reuses one, is not this answer's to end.
    if (ends_flow) flows_map_->erase(response->resp_id);
  }
  return result;
}

void ConnectedClient::apply_limits(const conf_mgmnt::proxy::ClientLimits& limits) {
  limits_ = limits;
  own_budget_ = std::make_shared<transporter::PayloadBudget>(limits.payload_budget_per_connection);
  log_limit_.set_per_second(limits.log_lines_per_connection_per_second);
}

int32_t ConnectedClient::set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (transreceiver && shared_budgets_.empty()) shared_budgets_ = transreceiver->payload_budgets();
  transreceiver_ = std::move(transreceiver);
  return ZT_SUCCESS;
}

std::shared_ptr<transporter::PayloadCharge> ConnectedClient::charge_host_bytes(uint64_t bytes) {
  return transporter::PayloadCharge::take(shared_budgets_.behind(own_budget_), bytes);
}

int32_t ConnectedClient::init() {
  device_manager_->insert_client_model_device_map(shared_from_this(), client_model_map_);
  return ZT_SUCCESS;
}

int32_t ConnectedClient::run() {
  logger_->trace(instance_name_ + ": run");
  return ZT_SUCCESS;
}

int32_t ConnectedClient::exit() {
  common::stats::StatsDPublishService::get_instance().publish(false);
  device_manager_->get_master_map()->erase(shared_from_this());
  return ZT_SUCCESS;
}

std::shared_ptr<model::IModel> ConnectedClient::get_model_obj_from_model_map(uint32_t model_id) {
  auto model = device_manager_->get_model_by_id(model_id);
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

void ConnectedClient::drop_unprivileged_fault_injection(proxy_req& request) {
  const uint16_t code = request.req_type;
  if (code != PROXY_REQ_INFER && code != PROXY_REQ_INFER_SHM && code != PROXY_REQ_INFER_SFD) return;
  if ((request.flag & flows::kInferenceFaultBits) == 0 || peer_is_privileged()) return;
  // The inference runs as a normal one: the bits can stall or fault a shared device.
  logger_->warn(instance_name_ + ": fault injection flags", request.flag & flows::kInferenceFaultBits,
                "of req_id", request.req_id, "ignored for unprivileged peer", peer_identity());
  request.flag = static_cast<uint16_t>(request.flag & ~flows::kInferenceFaultBits);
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
// kernel checks every directory and the file itself as it would for the peer,
// with exactly the groups the peer held when it connected. The descriptor (or
// -1 and the errno) is what the load gets: the path is never opened again.
std::pair<int, int> open_as(const std::string& path, const transporter::PeerCredentials& peer) {
  const uid_t uid = peer.uid;
  const gid_t gid = peer.gid;
  const std::vector<gid_t>& groups = peer.groups;
  int fd = -1;
  int error = EACCES;
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      if (::geteuid() == 0) return;
      // A daemon that may not change its groups opens only for a peer that
      // holds every group it holds itself: any other would gain one.
      std::vector<gid_t> own(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
      const int count = ::getgroups(static_cast<int>(own.size()), own.data());
      if (count < 0) return;
      own.resize(static_cast<size_t>(count));
      for (const gid_t g : own)
        if (g != gid && std::find(groups.begin(), groups.end(), g) == groups.end()) return;
    }
    ::syscall(SYS_setfsgid, gid);
    ::syscall(SYS_setfsuid, uid);
    // setfsuid reports the previous value: read it back to know it took.
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != uid) return;
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) return;
    // Non-blocking, so that a FIFO in place of the file cannot hold the opener.
    // Without magic links: /proc/self/fd/N and its kin name the daemon's own
    // descriptors, which the peer's identity would not stop.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    error = fd < 0 ? errno : 0;
  }).join();
  // Nothing under /proc is a model, and a kernel without openat2 resolved its
  // links: refuse it as a file the peer cannot read.
  struct statfs fs {};
  if (fd >= 0 && (::fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC)) {
    ::close(fd);
    fd = -1;
    error = EACCES;
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, error};
}

}  // namespace

void ConnectedClient::answer_without_flow(const proxy_req& request, uint32_t status) {
  // The client would otherwise wait out its whole time-out.
  send_status(request, status);
}

void ConnectedClient::start_path_load(std::shared_ptr<proxy_req> request, const PayloadBytes& bytes) {
  std::shared_ptr<transporter::ITransReceiver> tr;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    tr = transreceiver_;
  }
  auto creds = tr ? tr->get_peer_credentials() : std::nullopt;
  if (!creds) {
    logger_->error(instance_name_ + ": model load from a file path is served on the Unix socket only, req_id",
                   request->req_id, peer_identity());
    send_status(*request, ZT_OPERATION_NOT_PERMITTED);
    return;
  }
  // The path is the whole payload up to its one terminator: an inner zero
  // would let the check see another file than the text names.
  const bool framed = bytes && bytes->size() > 1 && bytes->back() == 0 &&
                      std::find(bytes->begin(), bytes->end() - 1, 0) == bytes->end() - 1;
  if (!framed) {
    logger_->error(instance_name_ + ": model path must be one zero-terminated text, req_id", request->req_id,
                   peer_identity());
    send_status(*request, ZT_INVALID_VALUE);
    return;
  }
  std::string path(bytes->begin(), bytes->end() - 1);
  // A relative name would resolve against the daemon's own directory, where
  // the peer may have no right to look: refused as a file it cannot read.
  if (path.front() != '/') {
    logger_->error(instance_name_ + ": model path is not absolute, req_id", request->req_id, "path", path,
                   peer_identity());
    send_status(*request, ZT_OPERATION_NOT_PERMITTED);
    return;
  }
  // A slow file system must not hold the loop, which serves every client.
  const uint64_t req_id = request->req_id;
  auto queued = request;
  OrderedStep step{req_id,
                  [self = shared_from_this(), request = std::move(request), path = std::move(path), creds = *creds] {
                    const auto [fd, error] = open_as(path, creds);
                    if (fd < 0) {
                      self->logger_->error(self->instance_name_ + ": model file cannot be opened by the peer, req_id",
                                           request->req_id, "path", path, std::strerror(error),
                                           self->peer_identity());
                    }
                    self->continue_path_load(request, fd, error);
                  },
                  {}, true};
  step.after_earlier = true;
  step.request = std::move(queued);
  step.bytes = bytes->size();
  queue_in_order(std::move(step));
}

void ConnectedClient::queue_in_order(OrderedStep step) {
  {
    std::lock_guard<std::mutex> lock(ordered_mutex_);
    step.charge = charge_host_bytes(step.bytes + kQueuedStepBytes);
    if (step.charge) {
      ordered_.push_back(std::move(step));
      if (ordered_thread_running_) return;
      ordered_thread_running_ = true;
      step = {};
    }
  }
  if (step.request) {
    // A client that pipelines behind a slow load gets refusals, not a
    // daemon that keeps all it sends.
    logger_->error(instance_name_ + ": queued requests would pass the payload budgets, req_id", step.req_id,
                   "bytes", step.bytes);
    refuse_step(step, ZT_HOST_OUT_OF_MEMORY);
    return;
  }
  try {
    std::thread([self = shared_from_this()] { self->drain_ordered(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had. What is queued is refused rather than served
    // here: its steps wait for answers and at the barrier, which would hold
    // the loop that serves every other client.
    std::deque<OrderedStep> refused;
    {
      std::lock_guard<std::mutex> lock(ordered_mutex_);
      refused.swap(ordered_);
      ordered_thread_running_ = false;
    }
    for (auto& queued : refused) {
      logger_->error(instance_name_ + ": cannot start the ordered request thread (", e.what(), "), req_id",
                     queued.req_id, "refused");
      refuse_step(queued, ZT_HOST_OUT_OF_MEMORY);
    }
  }
}

void ConnectedClient::refuse_step(OrderedStep& step, uint32_t status) {
  step.charge.reset();
  if (step.drop) step.drop();
  send_status(*step.request, status);
}

bool ConnectedClient::ordered_requests_pending() {
  std::lock_guard<std::mutex> lock(ordered_mutex_);
  return ordered_thread_running_;
}

void ConnectedClient::await_answer(uint64_t req_id) {
  const auto flow = flows_map_->at(req_id);
  if (!flow) return;
  // Gone from the map once answered (or aborted by the clean-up); an entry
  // replaced under the same id is another request's.
  const auto answered = [&](const FlowsMap::container_type& items) {
    const auto it = items.find(req_id);
    return it == items.end() || it->second != *flow;
  };
  while (!marked_for_disconnect_.load())
    if (flows_map_->wait_for(std::chrono::seconds(1), answered)) return;
}

void ConnectedClient::await_earlier(uint64_t req_id) {
  // On this road every earlier request has been started by now, and no later
  // inference or model request has: what is in flight came before, but for
  // the requests served at once beside the road, which are waited for too
  // and answer without waiting on anything here.
  std::vector<std::pair<uint64_t, std::shared_ptr<flows::IFlow>>> earlier;
  flows_map_->for_each([&](uint64_t id, const std::shared_ptr<flows::IFlow>& flow) {
    if (id != req_id) earlier.emplace_back(id, flow);
  });
  if (earlier.empty()) return;
  const auto answered = [&](const FlowsMap::container_type& items) {
    for (const auto& [id, flow] : earlier) {
      const auto it = items.find(id);
      if (it != items.end() && it->second == flow) return false;
    }
    return true;
  };
  while (!marked_for_disconnect_.load())
    if (flows_map_->wait_for(std::chrono::seconds(1), answered)) return;
}

void ConnectedClient::drain_ordered() {
  for (;;) {
    OrderedStep step;
    {
      std::lock_guard<std::mutex> lock(ordered_mutex_);
      if (ordered_.empty()) {
        ordered_thread_running_ = false;
        return;
      }
      step = std::move(ordered_.front());
      ordered_.pop_front();
    }
    try {
      // Looked at after the wait: the client may have gone meanwhile.
      if (step.after_earlier) await_earlier(step.req_id);
      // What is still queued when the client went away is let go unserved,
      // except loads, which abort themselves once made.
      if (marked_for_disconnect_.load() && step.drop) {
        step.drop();
        continue;
      }
      // The payload stays charged while it waits for the earlier answers;
      // the flow it is handed to charges what it keeps.
      step.charge.reset();
      if (step.run) step.run();
      if (step.wait_for_answer) await_answer(step.req_id);
    } catch (const std::exception& e) {
      logger_->error(instance_name_ + ": ordered request failed, req_id", step.req_id, ":", e.what());
    }
  }
}

void ConnectedClient::drop_payload(const std::shared_ptr<transporter::IZelPayload>& payload) {
  release_payload_pins(payload);
  if (payload && payload->get_payload_type() == transporter::kSfdPayloadType) close_descriptors(payload);
}

void ConnectedClient::continue_path_load(const std::shared_ptr<proxy_req>& request, int fd, int open_error) {
  transporter::UniqueFd file(fd);
  if (!file) {
    const bool missing = open_error == ENOENT || open_error == ENOTDIR;
    send_status(*request, missing ? ZT_RESOURCE_NOT_FOUND : ZT_OPERATION_NOT_PERMITTED);
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logger_->error(instance_name_ + ": model path is not a regular file, req_id", request->req_id);
    send_status(*request, ZT_INVALID_VALUE);
    return;
  }
  logger_->info(instance_name_ + ": model file opened as the peer, req_id", request->req_id, "device",
                static_cast<uint64_t>(st.st_dev), "inode", static_cast<uint64_t>(st.st_ino), "size",
                static_cast<int64_t>(st.st_size));
  auto record = std::make_shared<transporter::fd_attributes>();
  record->fd = file.get();
  record->size = static_cast<uint64_t>(st.st_size);
  auto model_file = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
  model_file->push_back(record);
  // A load flow that was made owns the descriptor from now on.
  if (request_generating_task(std::make_shared<PayloadPair>(request, nullptr), model_file) == ZT_SUCCESS)
    file.release();
}

}  // namespace tvx::wox::proxy::client_manager
