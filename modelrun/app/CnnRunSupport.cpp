/*
 * Watches endpoints, reads temperatures and manages the buffers and loaded models around a model
 * run. Connection settings are first turned into a BufferRow by buffer_row, and that row then
 * picks the matching fill and free operations of the MemoryManager singleton, so allocation and
 * release of a set need the same row. shm_holds can check beforehand whether the sets of several
 * models fit the shared area together, using the sizes of shm_bytes_of_set. At the end,
 * unload_models hands back the models it could not unload, and free_kept_models takes that list
 * once the session is closed.
 */
#include "app/CnnRunSupport.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <unistd.h>

#include <algorithm>

#include "common/printers.hpp"
#include "mode/BaseApp.hpp"
#include "utils/MemoryManager.hpp"

namespace tvx::wox::modelrun::mode {

// A null list or a count of zero or less gives no slots and no threads. With `enabled` false the
// slots still exist, so report() prints "no sample taken" for each endpoint.
BusynessSamplers::BusynessSamplers(zt_session* session, int32_t count, zt_endpoint* list, bool enabled) {
  const size_t n = count > 0 && list != nullptr ? static_cast<size_t>(count) : 0;
  // Both counter vectors get their final size before a thread starts, because each thread keeps
  // references into them; a later resize would leave those references dangling.
  busy_.assign(n, 0);
  samples_.assign(n, 0);
  // An atomic can be neither copied nor moved, so it sits behind a pointer; its address also stays
  // the same while running_ grows.
  for (size_t j = 0; j < n; ++j) running_.push_back(std::make_unique<std::atomic<bool>>(true));
  if (!enabled) return;
  for (size_t j = 0; j < n; ++j)
    threads_.emplace_back(sample, session, &list[j], std::cref(*running_[j]), std::ref(busy_[j]),
                          std::ref(samples_[j]));
}

// Harmless after an explicit stop(): joined threads are no longer joinable and are skipped.
BusynessSamplers::~BusynessSamplers() { stop(); }

void BusynessSamplers::stop() {
  // Clearing the flags before the first join lets the threads wind down side by side, so the wait
  // is about that of the slowest one and not the sum.
  for (auto& flag : running_) flag->store(false);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

// The counters are plain integers written by the sampler threads; the join in stop() is what makes
// their final values visible here.
void BusynessSamplers::report(logger::LoggerFacade& log) const {
  for (size_t j = 0; j < busy_.size(); ++j) report_line(log, j, busy_[j], samples_[j]);
}

void BusynessSamplers::report_line(logger::LoggerFacade& log, size_t position, uint64_t busy, uint64_t samples) {
  // Avoids dividing by zero when sampling was disabled or a thread was stopped before its first
  // query. Otherwise 30 busy answers in 120 samples print as 25 %.
  if (samples == 0) {
    log.info("percentage busyness of endpoint", position, ":", "no sample taken");
    return;
  }
  log.info("percentage busyness of endpoint", position, ":",
           static_cast<double>(busy) / static_cast<double>(samples) * 100.0, "%");
}

void BusynessSamplers::sample(zt_session* session, zt_endpoint* endpoint, const std::atomic<bool>& running,
                              uint64_t& busy, uint64_t& samples) {
  while (running.load()) {
    ++samples;
    // Reset for each query, so an earlier busy answer is not carried over. The status is ignored
    // and the sample counts either way.
    bool answer = false;
    (void)zt_get_endpoint_busyness(session, endpoint, &answer);
    if (answer) ++busy;
    sleep_us(50);
  }
}

// On a failed query the caller's `temperature` keeps its old value; a successful query without
// records sets it to 0.
zt_status_code read_temperature(zt_session* session, zt_endpoint* group, float& temperature) {
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_statistics(session, group, &stats, &count);
  if (status != ZT_SUCCESS) return status;
  temperature = stats != nullptr && count > 0 ? stats[0].temperature : 0.0f;
  zt_endpoint_free_statistics(stats, count);
  return ZT_SUCCESS;
}

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep_us(int64_t microseconds) {
  if (microseconds <= 0) return;
  // tv_nsec has to stay below one second, hence the split: 1500000 microseconds become 1 s and
  // 500000000 ns.
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  // nanosleep writes the unslept time back into `left`, so a retry after a signal sleeps just the
  // rest. Any other error ends the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void sleep_ms(int64_t milliseconds) {
  if (milliseconds > 0) sleep_us(milliseconds * 1000);
}

// The order of the tests decides: tcp is raw even with a shared-memory path set, and a unix or
// named_pipe connection without a path is raw too. With a path, "enable" gives sfd where the mode
// allows it and shm where it does not.
BufferRow buffer_row(const config::ConnectionParameters& connection, bool sfd_allowed) {
  const std::string& type = connection.type;
  if (type == "tcp") return BufferRow::raw;
  if (type != "unix" && type != "named_pipe") return BufferRow::none;
  if (connection.shm_mem_file_path.empty()) return BufferRow::raw;
  if (sfd_allowed && connection.sfd_connection == "enable") return BufferRow::sfd;
  return BufferRow::shm;
}

bool allocate_buffer_set(const zt_model* model, BufferSet& set, BufferRow row, zt_shm_descriptor* shm,
                         const config::ConnectionParameters& connection, std::string& reason) {
  utils::MemoryManager* memory = utils::MemoryManager::get_instance();
  const bool in_area = row == BufferRow::shm || row == BufferRow::sfd;
  // Nothing has been allocated yet, so this failure returns without freeing.
  if (in_area && (shm == nullptr || memory->get_buf() == nullptr)) {
    reason = "no shared-memory area is registered with the proxy (shm_mem_file_path=" +
             connection.shm_mem_file_path + ")";
    return false;
  }
  // Output descriptor texts only for the descriptor-passing row.
  config::ConnectionParameters form = connection;
  if (row != BufferRow::sfd) form.sfd_connection.clear();
  memory->alloc_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers, set.output_buffers,
                        set.output_handles, form);
  const bool arrays = set.input_blobs != nullptr && set.output_blobs != nullptr && set.input_buffers != nullptr &&
                      set.output_buffers != nullptr && (row != BufferRow::sfd || set.output_handles != nullptr);
  // Starting at -1 sends missing arrays down the same failure path as a negative fill result. With
  // the arrays present, the `none` row leaves it at 0 and counts as success.
  int32_t filled = arrays ? 0 : -1;
  if (arrays) switch (row) {
      case BufferRow::raw:
        filled = memory->fill_raw_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers,
                                          set.output_buffers, 0, 0);
        break;
      case BufferRow::shm:
        filled = memory->fill_shm_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers,
                                          set.output_buffers, shm, 0, 0);
        break;
      case BufferRow::sfd:
        filled = memory->fill_sfd_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers,
                                          set.output_buffers, shm, set.output_handles, 0, 0);
        break;
      case BufferRow::none:
        break;
    }
  if (filled >= 0) return true;
  reason = !arrays ? std::string("host memory exhausted")
                   : "the shared-memory area of " + std::to_string(memory->get_size() / 1048576) +
                         " MiB has no room left for the set's " + std::to_string(shm_bytes_of_set(model, row)) +
                         " bytes";
  // The free operations skip what was never made.
  free_buffer_set(model, set, row);
  return false;
}

uint64_t shm_bytes_of_set(const zt_model* model, BufferRow row) {
  if (model == nullptr || (row != BufferRow::shm && row != BufferRow::sfd)) return 0;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages. With 4096-byte pages, 1 and 4096 both give 4096, 4097 gives 8192 and
  // 0 stays 0.
  auto block = [](uint64_t size) { return (size + page - 1) / page * page; };
  uint64_t bytes = 0;
  // Descriptor passing keeps the inputs in their own files.
  if (row == BufferRow::shm && model->ip_params != nullptr)
    for (int32_t i = 0; i < model->num_inputs; ++i) bytes += block(model->ip_params[i].size);
  // An output size that is not positive counts as 0; a negative one cast to unsigned would become
  // a huge number.
  if (model->op_params != nullptr)
    for (int32_t i = 0; i < model->num_outputs; ++i)
      bytes += block(model->op_params[i].size > 0 ? static_cast<uint64_t>(model->op_params[i].size) : 0);
  return bytes;
}

bool shm_holds(const zt_model* model, BufferRow row, uint64_t sets, uint64_t& reserved, std::string& reason) {
  const uint64_t one = shm_bytes_of_set(model, row);
  // Rows outside the shared area need no room there, so `reserved` stays as it is.
  if (one == 0) return true;
  // A negative size is raised to 0 first, since the cast would otherwise turn it into an enormous
  // area.
  const auto area = static_cast<uint64_t>(std::max<int32_t>(utils::MemoryManager::get_instance()->get_size(), 0));
  const uint64_t needed = one * sets;
  // The division exposes a product that wrapped around. Testing `needed > area` first keeps the
  // subtraction from going below zero, and subtracting avoids an overflow in reserved + needed.
  // With an area of 1048576 bytes, 100 sets of 8192 need 819200, which leaves up to 229376 for
  // `reserved`.
  if (sets != 0 && (needed / sets != one || needed > area || reserved > area - needed)) {
    reason = "the shared-memory area of " + std::to_string(area / 1048576) + " MiB cannot hold " +
             std::to_string(sets) + (sets == 1 ? " buffer set" : " buffer sets") + " of " + std::to_string(one) +
             " bytes" + (reserved != 0 ? " beside the other models' " + std::to_string(reserved) + " bytes" : "") +
             " (raise shm_mem_size)";
    return false;
  }
  reserved += needed;
  return true;
}

// True does not mean that a session exists, since a null session passes as well.
bool connected(const IApp& app, logger::LoggerFacade& log) {
  const zt_status_code status = app.get_connect_status();
  // Without a session the version exchange reports the connection.
  if (status == ZT_SUCCESS || app.get_telvix_proxy_session() == nullptr) return true;
  log.error("no usable proxy session, no model runs: connect status=", to_cstring(status));
  return false;
}

// Also called by allocate_buffer_set for a set it could not complete, so some of the arrays may be
// null.
void free_buffer_set(const zt_model* model, BufferSet& set, BufferRow row) {
  utils::MemoryManager* memory = utils::MemoryManager::get_instance();
  switch (row) {
    case BufferRow::raw:
      memory->free_raw_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers, set.output_buffers);
      break;
    case BufferRow::shm:
      memory->free_shm_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers, set.output_buffers);
      break;
    case BufferRow::sfd:
      memory->free_sfd_buffers(model, set.input_blobs, set.output_blobs, set.input_buffers, set.output_buffers,
                               set.output_handles);
      break;
    case BufferRow::none:
      break;
  }
}

std::vector<std::pair<uint64_t, zt_model*>> unload_models(const std::shared_ptr<ModelHandleMap>& handles,
                                                          logger::LoggerFacade& log) {
  std::vector<std::pair<uint64_t, zt_model*>> kept;
  if (handles == nullptr) return kept;
  for (uint64_t key : handles->keys()) {
    // A missing entry and a stored null both end up as null here. Such a key gives an error line
    // while the session lives, but is not kept, as there is no record to free.
    zt_model* model = handles->at(key).value_or(nullptr);
    // Without a session nothing can be unloaded: the daemon dropped the models with it.
    if (BaseApp::session_lost()) {
      if (model != nullptr) kept.emplace_back(key, model);
      continue;
    }
    if (model != nullptr && zt_model_unload(model) == ZT_SUCCESS) continue;
    log.error("model unload failed for model_id=", key);
    if (model != nullptr) kept.emplace_back(key, model);
  }
  return kept;
}

void free_kept_models(const std::shared_ptr<ModelHandleMap>& handles,
                      const std::vector<std::pair<uint64_t, zt_model*>>& kept) {
  for (const auto& [key, model] : kept) {
    // Erased before the record is freed, so the map does not hold a pointer to released memory.
    if (handles != nullptr) handles->erase(key);
    zt_model_free_parameters(model);
  }
}

// "/data/faces/quantized/in0" gives "faces". No files, or a path with fewer than two folders such
// as "in0", gives an empty name.
std::string input_set_name(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  return std::filesystem::path(files.front()).parent_path().parent_path().filename().string();
}

}  // namespace tvx::wox::modelrun::mode
