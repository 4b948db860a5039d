/*
 * Answers requests by echoing their payload, without doing any real work. The three on_request
 * overloads end in handle_request, which answers a loopback on the calling thread, queues model
 * loads and unloads for one worker each, and holds an inference until the next init(). init()
 * creates the workers and run() starts them, so they must be called in that order. Answers are
 * built by make_answer and leave through send_response. on_disconnect aborts the workers, stops
 * the queues and takes the client out of the manager's table.
 */
#include "client_manager/MockConnectedClient.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "client_manager/IConnectedClientManager.hpp"
#include "logger/Logger.hpp"
#include "transporter/ITransReceiver.hpp"
#include "transporter/IZelPayload.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("MockConnectedClient");

// The longest a worker waits on an empty queue before it calls advance() and checks for an abort
// again.
constexpr std::chrono::seconds kWorkerPoll{1};

}  // namespace

MockConnectedClient::MockConnectedClient(std::string name, uint64_t client_id)
    : model_load_queue_(concurrent::Queue<RequestPair>::make("model_load_flow_req_queue")),
      model_unload_queue_(concurrent::Queue<RequestPair>::make("model_unload_flow_req_queue")),
      name_(std::move(name)),
      client_id_(client_id) {}

MockConnectedClient::~MockConnectedClient() = default;

// Zeroes the whole struct first, so fields that are not set here, vermagic among them, go out as 0
// rather than as stray memory.
std::shared_ptr<proxy_resp> MockConnectedClient::make_answer(const proxy_req& request, uint16_t resp_type,
                                                             const PayloadBytes& payload, uint64_t ep_id,
                                                             uint32_t model_id) {
  auto answer = std::make_shared<proxy_resp>();
  std::memset(answer.get(), 0, sizeof(proxy_resp));
  answer->resp_id = request.req_id;
  answer->resp_type = resp_type;
  // Exactly the bytes that go with the answer, so that the client's stream
  // stays in step.
  answer->payload_size = payload ? payload->size() : 0;
  answer->args.model_load.ep_id = ep_id;
  answer->args.model_load.model_id_t = model_id;
  return answer;
}

int32_t MockConnectedClient::on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload,
                                        std::shared_ptr<void>) {
  return handle_request(request, payload);
}

int32_t MockConnectedClient::on_request(std::shared_ptr<proxy_req> request, PayloadBytes payload) {
  return handle_request(request, payload);
}

int32_t MockConnectedClient::on_request(std::shared_ptr<proxy_req> request,
                                        std::shared_ptr<transporter::IZelPayload> payload) {
  if (payload && payload->get_payload_type() == transporter::kSfdPayloadType) {
    // Passed descriptors are the consumer's to close, and nothing here
    // consumes them.
    if (auto records = payload->get_all_fd_attributes())
      for (const auto& record : *records) ::close(record->fd);
  }
  return handle_request(request, payload ? payload->get_payload_bytes() : nullptr);
}

// A null request is logged and dropped, so whatever reaches the queues or held_infer_ from here
// has a request that can be dereferenced.
int32_t MockConnectedClient::handle_request(const std::shared_ptr<proxy_req>& request, const PayloadBytes& payload) {
  L->info(fmt::format("instance name: {}, on_request: request received", name_));
  if (!request) return 0;
  switch (request->req_type) {
    case PROXY_REQ_MODEL_LOAD:
      L->debug(fmt::format("instance name: {}, received the proxy model load request", name_));
      model_load_queue_->push(RequestPair{request, payload});
      break;
    case PROXY_REQ_MODEL_REMOVE:
      L->debug(fmt::format("instance name: {}, received the proxy unload model request", name_));
      model_unload_queue_->push(RequestPair{request, payload});
      break;
    case PROXY_REQ_INFER:
      L->debug(fmt::format("instance name: {}, received the proxy infer request", name_));
      // Only one inference is held: if requests 41 and 42 both arrive before init(), 42 replaces
      // 41 and is the one answered.
      held_infer_ = RequestPair{request, payload};
      break;
    case PROXY_REQ_LOOPBACK:
      // A loopback answer carries type 0, not the request's own code.
      return send_response(make_answer(*request, 0, payload), payload);
    default:
      break;
  }
  return 0;
}

// Without a transreceiver the answer is dropped, and the result is still 0.
int32_t MockConnectedClient::send_response(std::shared_ptr<proxy_resp> response, PayloadBytes payload) {
  if (auto transreceiver = transreceiver_) transreceiver->send(std::move(response), std::move(payload));
  return 0;
}

int32_t MockConnectedClient::set_transreceiver(std::shared_ptr<transporter::ITransReceiver> transreceiver) {
  transreceiver_ = std::move(transreceiver);
  return 0;
}

int32_t MockConnectedClient::init() {
  L->trace(fmt::format("instance name: {}, infer request thread", name_));
  if (held_infer_.first) {
    L->debug(fmt::format("instance name: {}, reading the req_payload_pair request value", name_));
    auto answer = make_answer(*held_infer_.first, PROXY_REQ_INFER, held_infer_.second);
    L->debug(fmt::format("instance name: {}, sending infer response", name_));
    send_response(answer, held_infer_.second);
  }
  // Workers of an earlier init() are aborted first; otherwise they would go on taking requests
  // from the same queues next to the new ones.
  stop_workers();
  model_load_worker_ = Worker::make("model_load_request_thread", [](Worker::Ptr task, std::shared_ptr<MockConnectedClient> c) {
    return worker_loop(std::move(task), std::move(c), WorkerKind::kLoad);
  });
  model_unload_worker_ = Worker::make("model_unload_request_thread", [](Worker::Ptr task, std::shared_ptr<MockConnectedClient> c) {
    return worker_loop(std::move(task), std::move(c), WorkerKind::kUnload);
  });
  return 0;
}

// Each worker gets a shared reference to the client, so the object cannot go away while a worker
// uses it. In turn, the workers have to be stopped before the client can be destroyed.
int32_t MockConnectedClient::run() {
  auto self = shared_from_this();
  if (model_load_worker_) model_load_worker_->run(self);
  if (model_unload_worker_) model_unload_worker_->run(self);
  return 0;
}

// The body of both workers; kind picks the queue, the log texts and the answer. It takes one
// request at a time, so the answers of one kind keep the order of their queue.
int32_t MockConnectedClient::worker_loop(Worker::Ptr task, std::shared_ptr<MockConnectedClient> client,
                                         WorkerKind kind) {
  const bool load = kind == WorkerKind::kLoad;
  const std::string& name = client->name_;
  auto queue = load ? client->model_load_queue_ : client->model_unload_queue_;
  L->trace(fmt::format(fmt::runtime(load ? "instance name: {}, model load request thread"
                                         : "instance name: {}, model unload request thread"),
                       name));
  while (true) {
    task->advance();
    if (task->is_aborted()) break;
    auto pair = queue->tpop(kWorkerPoll);
    // After a timeout the loop simply goes round. A request taken after an abort is not answered;
    // the next check ends the loop.
    if (!pair || task->is_aborted()) continue;
    L->debug(fmt::format(fmt::runtime(load ? "instance name: {}, reading the o_req_payload_pair request value"
                                           : "instance name: {}, reading the front request value"),
                         name));
    // Only a load gets the fixed endpoint mask and model id; an unload leaves both at the default
    // 0.
    auto answer = load ? make_answer(*pair->first, PROXY_REQ_MODEL_LOAD, pair->second, kModelLoadEpId,
                                     kModelLoadModelId)
                       : make_answer(*pair->first, PROXY_REQ_MODEL_REMOVE, pair->second);
    L->debug(fmt::format(fmt::runtime(load ? "instance name: {}, sending model response"
                                           : "instance name: {}, sending model unload response"),
                         name));
    client->send_response(answer, pair->second);
  }
  return 0;
}

// Skips workers that do not exist, so it can be called before the first init() and again after a
// disconnect.
void MockConnectedClient::stop_workers() {
  for (Worker::Ptr* worker : {&model_load_worker_, &model_unload_worker_}) {
    if (*worker) (*worker)->abort();
    worker->reset();
  }
}

// Only the first call does anything. The workers are aborted before the queues are stopped, so a
// worker woken by the stop finds the abort and leaves instead of waiting again. Removal from the
// table comes last because it may drop the last reference to this client, and no member is used
// after it.
int32_t MockConnectedClient::on_disconnect() {
  if (disconnected_) return 0;
  disconnected_ = true;
  stop_workers();
  // Wakes the workers at once rather than at their next poll.
  model_load_queue_->stop();
  model_unload_queue_->stop();
  if (auto transreceiver = transreceiver_) transreceiver->shutdown();
  // The table entry would otherwise keep this client for the life of the daemon.
  get_client_manager()->remove_client(client_id_);
  return 0;
}

}  // namespace tvx::wox::proxy::client_manager
