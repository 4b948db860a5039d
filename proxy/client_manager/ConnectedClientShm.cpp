// The shared-memory buffer table of a client, and the end of a client.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <system_error>

#include "client_manager/ConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "concurrent/Monitor.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {

// One past the last valid id: get_shm_buf and increment_shm_bufid_counter refuse ids from
// kMaxShmBuffers up, so this value can never name a buffer and marks a refusal in the answer.
constexpr uint32_t kNoBufferId = ConnectedClient::kMaxShmBuffers;

// Ignores negative values and 0 to 2, so a record carrying the number of a standard stream cannot
// close the daemon's own stdin, stdout or stderr.
void close_fd(int32_t fd) {
  if (fd > STDERR_FILENO) ::close(fd);
}

}  // namespace

// For a payload whose descriptors no buffer has taken over: once a ClientSHMBuffer owns one,
// closing it here would pull it away from under the buffer.
void ConnectedClient::close_descriptors(const std::shared_ptr<transporter::IZelPayload>& payload) {
  auto records = payload ? payload->get_all_fd_attributes() : transporter::FdAttributeList();
  if (!records) return;
  for (const auto& record : *records)
    if (record) close_fd(record->fd);
}

// Checks the region, then the limits, then takes an id and puts a buffer into the table. Until the
// buffer exists, a refusal has to close the descriptor itself; from the UniqueFd on, the buffer
// owns it and another close here would be a double close.
void ConnectedClient::register_shm(const std::shared_ptr<proxy_req>& request,
                                   const std::shared_ptr<transporter::IZelPayload>& payload) {
  // The answer starts out as a refusal, so every early return can send it as it is; only the last
  // lines turn it into a success with a real id.
  auto resp = make_answer(*request, ZT_INFER_INVALID_SHM_BUFFERS);
  resp->args.shm.buf_id = kNoBufferId;
  auto records = payload && payload->get_payload_type() == transporter::kSfdPayloadType
                     ? payload->get_all_fd_attributes()
                     : transporter::FdAttributeList();
  if (!records || records->empty() || !records->front()) {
    logger_->error(instance_name_ + ": shm registration without a passed descriptor, req_id", request->req_id);
    send_response(resp, nullptr);
    return;
  }
  // Only the first region is registered; the others would leak.
  for (size_t i = 1; i < records->size(); ++i)
    if ((*records)[i]) close_fd((*records)[i]->fd);
  const transporter::fd_attributes record = *records->front();

  // The region must lie inside a regular file (memfds are regular files).
  // It is never mapped (see ClientSHMBuffer), so nothing here touches the
  // client's memory.
  struct stat st {};
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The first failing check names the problem and the later ones are skipped, so st is read only
  // after fstat has filled it.
  const char* problem = nullptr;
  // The end of the region is checked by subtraction because offset + size could wrap around in 64
  // bits. With 4096-byte pages, a file of 8192 bytes and an offset of 4096, 4096 bytes remain: a
  // size of 4096 passes, 4097 is refused.
  if (::fstat(record.fd, &st) != 0 || !S_ISREG(st.st_mode))
    problem = "descriptor is not a regular file or memfd";
  else if (record.size == 0 || record.size > static_cast<uint64_t>(INT64_MAX))
    problem = "invalid region size";
  else if (record.offset % page != 0)
    problem = "region offset is not page aligned";
  else if (record.offset > static_cast<uint64_t>(st.st_size) ||
           record.size > static_cast<uint64_t>(st.st_size) - record.offset)
    problem = "region reaches past the end of the file";
  if (problem != nullptr) {
    logger_->error(instance_name_ + ": failed to register the fd:", record.fd, "for shm registration:", problem,
                   "offset", record.offset, "size", record.size);
    close_fd(record.fd);
    send_response(resp, nullptr);
    return;
  }

  // The lock covers only the comparison with the limits; logging, closing and answering happen
  // after it is released.
  const char* limit = nullptr;
  uint64_t bound = 0;
  {
    std::lock_guard<std::mutex> lock(free_ids_mutex_);
    // A configured limit above kMaxShmBuffers has no effect, since the smaller of the two counts;
    // a configured 0 refuses every registration.
    if (shm_buffers_->size() >= std::min<uint64_t>(limits_.shm_buffers_per_client, kMaxShmBuffers)) {
      limit = "buffers of one client";
      bound = std::min<uint64_t>(limits_.shm_buffers_per_client, kMaxShmBuffers);
    } else if (ClientSHMBuffer::registered_in_total() >= limits_.shm_buffers_total) {
      limit = "buffers of all clients";
      bound = limits_.shm_buffers_total;
    } else if (record.size >
               limits_.shm_bytes_per_client - std::min(shm_bytes_registered_, limits_.shm_bytes_per_client)) {
      // The room left is the limit less what is registered, and 0 rather than a wrapped value if
      // more than the limit is already registered. With a limit of 100 and 70 registered, 30 bytes
      // still fit and 31 do not.
      limit = "bytes of one client";
      bound = limits_.shm_bytes_per_client;
    }
  }
  if (limit != nullptr) {
    uint64_t held_back = 0;
    // A client can repeat a refused registration as fast as it likes, so this line is
    // rate-limited; held_back tells how many were left out since.
    if (log_limit_.admit(held_back))
      logger_->error(instance_name_ + ": shm registration refused,", peer_identity(), "reached the limit of", bound,
                     limit, held_back > 0 ? "(" + std::to_string(held_back) + " similar lines suppressed)" : "");
    close_fd(record.fd);
    send_response(resp, nullptr);
    return;
  }

  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(free_ids_mutex_);
    // The list can be empty although the count check passed: release_idle_buffer takes the entry
    // out of the table first and returns its id afterwards.
    if (free_shm_buf_ids_.empty()) {
      id = kNoBufferId;
    } else {
      // Ids are reused last in, first out: if 3 was the last one released, the next registration
      // gets 3 again.
      id = free_shm_buf_ids_.back();
      free_shm_buf_ids_.pop_back();
      // Charged under the same lock that takes the id, as release_idle_buffer gives both back
      // together.
      shm_bytes_registered_ += record.size;
    }
  }
  if (id == kNoBufferId) {
    logger_->error(instance_name_ + ": reached maximum limit of shm registration");
    close_fd(record.fd);
    send_response(resp, nullptr);
    return;
  }

  // The descriptor stays with the buffer: its bytes are read through it.
  auto buffer = std::make_shared<ClientSHMBuffer>(shared_from_this(), transporter::UniqueFd(record.fd), record.offset,
                                                  record.size, id);
  shm_buffers_->insert(id, buffer);
  // This first count stands for the registration itself. Pins come on top of it, so a count of 1
  // means registered but idle, and 2 means one pin is held.
  if (!increment_shm_bufid_counter(id)) {
    logger_->error(instance_name_ + ": failed to increment the count for buf_id:", id, "client:", instance_name_);
    send_response(resp, nullptr);
    return;
  }
  logger_->info(instance_name_ + ": shm buffer successfully registered buf_id:", id, "counter:",
                get_shm_bufid_counter(id), "client:", instance_name_);
  resp->status = ZT_SUCCESS;
  resp->args.shm.buf_id = id;
  send_response(resp, nullptr);
}

// The buffer id travels in the request's ep_id. A client can unregister only an idle buffer; while
// a pin is held the request is refused and the buffer stays registered, so the client has to ask
// again later.
int32_t ConnectedClient::unregister_shm(const proxy_req& request) {
  const uint32_t id = static_cast<uint32_t>(request.ep_id);
  if (!shm_buffers_->contains(id)) {
    logger_->error(instance_name_ + ": shm buffer is already unregistered. shm_buf_id:", id, "client:",
                   instance_name_);
    return send_status(request, ZT_INFER_INVALID_SHM_BUFFERS);
  }
  auto entry = shm_buffers_->at(id);
  if (!entry || !*entry) {
    logger_->error(instance_name_ + ": shm buffer not found for shm_buf_id:", id, "client:", instance_name_);
    return send_status(request, ZT_INFER_INVALID_SHM_BUFFERS);
  }
  // Read here to log why the request is refused; release_idle_buffer reads the counter again, as
  // it may have changed by then.
  const uint32_t count = (*entry)->get_counter();
  if (count != 1) {
    if (count == 0)
      logger_->error(instance_name_ + ": shm buffer has no holder, cannot unregister. shm_buf_id:", id, "client:",
                     instance_name_);
    else
      logger_->error(instance_name_ + ": shm buffer is still in use, cannot unregister. shm_buf_id:", id,
                     "counter:", count, "client:", instance_name_);
    return send_status(request, ZT_INFER_INVALID_SHM_BUFFERS);
  }
  // False also when the buffer was pinned or taken out of the table since the check above.
  if (!release_idle_buffer(id, true)) return send_status(request, ZT_INFER_INVALID_SHM_BUFFERS);
  return send_status(request, ZT_SUCCESS);
}

// Shared by the client's own request, the clean-up and the end of a last pin. Returns true only to
// the caller that really took the entry out, so the id and its bytes are given back once.
// log_in_use is false where a pinned buffer is no surprise.
bool ConnectedClient::release_idle_buffer(uint32_t buf_id, bool log_in_use) {
  auto entry = shm_buffers_->at(buf_id);
  if (!entry || !*entry) return false;
  const uint32_t count = (*entry)->get_counter();
  if (count != 1) {
    if (count > 1 && log_in_use)
      logger_->error(instance_name_ + ": shm buffer is still in use, cannot unregister. shm_buf_id:", buf_id,
                     "counter:", count, "client:", instance_name_);
    return false;
  }
  // Nobody else takes the entry out while it is idle, except a last pin
  // ending after the clean-up, which only one of them wins.
  if (!shm_buffers_->extract(buf_id)) return false;
  {
    // Must follow the extract: if the id were free while its entry was still in the table, a new
    // registration could pick it and collide with the old buffer.
    std::lock_guard<std::mutex> lock(free_ids_mutex_);
    free_shm_buf_ids_.push_back(buf_id);
    // Stops at 0, because an unsigned total that wrapped around would make every later
    // registration look over the limit.
    shm_bytes_registered_ -= std::min(shm_bytes_registered_, (*entry)->get_mapped_size());
  }
  logger_->info(instance_name_ + ": shm buffer unregister successfully. shm_buf_id:", buf_id, "client:",
                instance_name_);
  return true;
}

// The returned reference keeps the object alive but is no pin: release_idle_buffer goes by the
// counter alone. Code that needs the buffer to stay registered must also call
// increment_shm_bufid_counter.
std::shared_ptr<ClientSHMBuffer> ConnectedClient::get_shm_buf(uint32_t buf_id) {
  if (buf_id >= kMaxShmBuffers) {
    logger_->error(instance_name_ + ": shm buffer index out of bounds, client:", instance_name_);
    return {};
  }
  auto entry = shm_buffers_->at(buf_id);
  if (!entry || !*entry) {
    logger_->error(instance_name_ + ": shm buffer is not valid for id:", buf_id, "client:", instance_name_);
    return {};
  }
  return *entry;
}

bool ConnectedClient::increment_shm_bufid_counter(uint32_t buf_id) {
  if (buf_id >= kMaxShmBuffers) {
    logger_->error(instance_name_ + ": shm buffer index out of bounds");
    return false;
  }
  auto entry = shm_buffers_->at(buf_id);
  if (!entry || !*entry) {
    logger_->error(instance_name_ + ": shm buffer is not valid for id:", buf_id);
    return false;
  }
  (*entry)->increment_counter();
  request_line(spdlog::level::debug, ": incremented shm buffer with id:", buf_id, "count:", (*entry)->get_counter(),
               "client:", instance_name_);
  return true;
}

// Ends one pin. Going from 2 to 1 leaves only the registration's own count, and if the clean-up
// has already gone past, nobody else would release the buffer, so it happens here.
bool ConnectedClient::decrement_shm_bufid_counter(uint32_t buf_id) {
  auto buffer = get_shm_buf(buf_id);
  if (!buffer) return false;
  const uint32_t count = buffer->decrement_counter();
  request_line(spdlog::level::debug, ": decremented shm buffer with id:", buf_id, "count:", count, "client:",
               instance_name_);
  // A buffer that was pinned when its client went away is released when its
  // last pin ends.
  if (count == 1 && cleaned_.load()) release_idle_buffer(buf_id, false);
  return true;
}

// 0 stands for an unknown id as well as for a buffer without a holder.
uint32_t ConnectedClient::get_shm_bufid_counter(uint32_t buf_id) {
  auto buffer = get_shm_buf(buf_id);
  return buffer ? buffer->get_counter() : 0;
}

// ---- end of a client ------------------------------------------------------

int32_t ConnectedClient::on_disconnect() {
  // Lets a call nested in the steps below return before it tries to lock send_mutex_, which this
  // thread already holds.
  if (marked_for_disconnect_.load()) return ZT_SUCCESS;
  // The caller's reference may go during the steps below.
  auto self = shared_from_this();
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Of several threads that passed the first check, one sets the flag and the others leave here
  // once they get the lock.
  if (marked_for_disconnect_.exchange(true)) return ZT_SUCCESS;
  if (client_manager_ != nullptr) client_manager_->remove_client(client_id_);
  const std::string task_name = "cc_disconnect_cleanup" + std::to_string(client_id_);
  if (transreceiver_) {
    logger_->debug(instance_name_ + ": removing transreceiver");
    transreceiver_->shutdown();
  }
  auto task = CleanupTask::make(task_name, &ConnectedClient::disconnect_cleanup);
  concurrent::Monitor::get_instance()->register_task(task);
  std::shared_future<int32_t> completion;
  try {
    task->run(self);
    completion = task->get_completion();
  } catch (const std::system_error& e) {
    // No thread to be had (processes, memory or mappings exhausted): clean
    // up here rather than let the exception end the daemon.
    logger_->error(instance_name_ + ": cannot start the clean-up thread (", e.what(), "), cleaning up in place");
    task->finish();
    // Wraps the result in a future that is already ready, so cleanup_completion() works the same
    // whether the clean-up ran in a thread or in place.
    std::promise<int32_t> done;
    done.set_value(disconnect_cleanup(task, self));
    completion = done.get_future().share();
  }
  if (const uint64_t held_back = log_limit_.take_suppressed(); held_back > 0)
    logger_->error(instance_name_ + ":", held_back, "similar lines about this client were suppressed");
  {
    std::lock_guard<std::mutex> task_lock(cleanup_mutex_);
    cleanup_done_ = completion;
  }
  device_manager_->get_master_map()->erase(self);
  return ZT_SUCCESS;
}

// Hands out a copy, so the caller can wait on it without holding cleanup_mutex_.
std::shared_future<int32_t> ConnectedClient::cleanup_completion() {
  std::lock_guard<std::mutex> lock(cleanup_mutex_);
  return cleanup_done_;
}

// Runs in the clean-up thread, or in place when none can be started. The client parameter keeps
// the object alive to the end, even after the manager has dropped it. Flows are aborted before the
// models and buffers are released.
int32_t ConnectedClient::disconnect_cleanup(CleanupTask::Ptr task, std::shared_ptr<ConnectedClient> client) {
  if (!client || !client->marked_for_disconnect_.load()) return ZT_SUCCESS;
  client->logger_->info(client->instance_name_ + ": client got disconnected... cleaning up stuff:",
                        static_cast<const void*>(task.get()));
  const std::vector<uint64_t> ids = client->flows_map_->keys();
  client->logger_->debug(client->instance_name_ + ": items in flow map:", ids.size());
  for (uint64_t id : ids) {
    // The keys are a snapshot, so a flow may have left the map since and the lookup has to be
    // checked.
    if (auto flow = client->flows_map_->at(id); flow && *flow) (*flow)->abort();
    client->flows_map_->erase(id);
  }
  client->unload_all_models();
  client->unregister_all_shm_buffers();
  return ZT_SUCCESS;
}

// Succeeds even if the flow cannot be made, started or run, so that disconnect_cleanup still goes
// on to the shared-memory buffers.
int32_t ConnectedClient::unload_all_models() {
  auto flow = flow_factory_->create_flow(flows::CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW, {}, {}, {}, {},
                                         shared_from_this(), {}, {}, {}, {});
  if (!flow || !*flow) return ZT_SUCCESS;
  logger_->trace(instance_name_ + ": processing client disconnect model_unload_all request");
  if ((*flow)->init() != ZT_SUCCESS) {
    (*flow)->finish();
  } else if ((*flow)->run() != ZT_SUCCESS) {
    (*flow)->finish();
  }
  return ZT_SUCCESS;
}

int32_t ConnectedClient::unregister_all_shm_buffers() {
  // From here on, a buffer whose last pin ends is released at once.
  cleaned_.store(true);
  // Setting cleaned_ before this walk closes the gap between the two: a pin that ends before its
  // buffer is visited leaves a count of 1 for the walk to find, and one that ends later sees
  // cleaned_ and releases the buffer itself.
  for (uint64_t id : shm_buffers_->keys()) {
    auto entry = shm_buffers_->at(id);
    if (!entry || !*entry) {
      logger_->error(instance_name_ + ": shm buffer not found for shm_buf_id:", id, "client:", instance_name_);
      continue;
    }
    release_idle_buffer(static_cast<uint32_t>(id), true);
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::client_manager
