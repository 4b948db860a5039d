// The zel_inference_ functions: one handle that runs one model on the proxy
// through the client library, with its results in a pool of output buffer
// sets or in one registered shared-memory file.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "AppLog.hpp"
#include "GivenSize.hpp"
#include "MonotonicClock.hpp"
#include "Shmbuf.hpp"
#include "zel_vision_inference.h"
#include "zelclient.h"

using tvx::wox::vision::app_log;
using tvx::wox::vision::AppLevel;
using tvx::wox::vision::monotonic_us;
using tvx::wox::vision::Shmbuf;

struct zel_inference_request;

namespace {

// One buffer per model output, each exactly that output's size. `request`
// is the record of the submission it is lent to, once that exists: cleanup
// finds there what was never waited for.
struct OutputSet {
  void** buffers;
  uint8_t in_use;
  zel_inference_request* request;
};

// The place of one request's outputs in the shared memory.
struct RingSlot {
  uint8_t in_use;
  zel_inference_request* request;
};

// A handle's lock, taken only where the handle asks for it.
class HandleLock {
 public:
  HandleLock(std::mutex& mutex, bool take) : mutex_(take ? &mutex : nullptr) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~HandleLock() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  std::mutex* mutex_;
};

}  // namespace

struct zel_inference_handle {
  zt_session* session = nullptr;
  zt_model* model = nullptr;
  zt_endpoint* group = nullptr;
  zt_endpoint* endpoints = nullptr;  // the session's
  uint32_t endpoint_count = 0;

  uint8_t shm = 0;
  std::shared_ptr<Shmbuf> shmbuf;
  zt_shm_descriptor* shm_registration = nullptr;
  // Input blocks are carved from the front of the region, up to input_space;
  // behind it lie ring_slots slots of one request's outputs each.
  uint64_t shm_offset = 0;
  uint64_t input_space = 0;
  int32_t ring_slots = 0;
  int32_t ring_next = 0;
  RingSlot* ring = nullptr;
  std::mutex shm_lock;

  int32_t num_inputs = 0;
  int32_t num_outputs = 0;
  uint64_t input_size = 0;
  uint64_t* output_sizes = nullptr;
  uint64_t outputs_total = 0;

  OutputSet* pool = nullptr;
  int32_t pool_size = 0;
  // Input blocks given back while a request not yet waited for still reads
  // them: freed at cleanup, once nothing is sent any more.
  std::vector<void*> deferred_blocks;
  // Over the sets and the ring slots (their in-use flags and requests), and
  // the deferred blocks.
  std::mutex pool_lock;

  uint8_t flags = 0;
  std::mutex async_lock;
  uint64_t total_wait_us = 0;
  uint32_t completed = 0;
  std::mutex stats_lock;

  bool thread_safe() const { return (flags & ZEL_INFERENCE_THREAD_SAFE) != 0; }
  bool shared() const { return (shm & 1u) != 0; }
};

struct zel_inference_request {
  zt_infer_request* request;
  // The input, then one per output: the client library reads them until
  // the inference completes.
  zt_blob* descriptors;
  uint32_t output_count;
  // The lent output buffer set, or the ring slot in shared-memory mode.
  int32_t set_index;
};

namespace {

void free_pool(zel_inference_handle* h) {
  if (h->pool == nullptr) return;
  for (int32_t s = 0; s < h->pool_size; ++s) {
    if (h->pool[s].buffers == nullptr) continue;
    for (int32_t i = 0; i < h->num_outputs; ++i) std::free(h->pool[s].buffers[i]);
    std::free(h->pool[s].buffers);
  }
  std::free(h->pool);
  h->pool = nullptr;
}

// The proxy lets go of its mapping, and the record is freed.
void unregister_shared_memory(zel_inference_handle* h) {
  if (h->shm_registration == nullptr) return;
  zt_shmfd_unregister(h->shm_registration);
  h->shm_registration = nullptr;
}

// The mapping, and the file if its name is still there.
void release_shared_memory(zel_inference_handle* h) {
  h->shmbuf.reset();
  std::free(h->ring);
  h->ring = nullptr;
  h->ring_slots = 0;
  h->shm = 0;
}

void finish_request(zel_inference_handle* h, zel_inference_request* r);

// Requests that were never waited for. Freeing them first detaches their
// outputs in the client library: answers that still arrive, while the
// model is unloaded or at any later point, no longer land in the sets or
// the ring, which are freed after the session is closed.
void cancel_outstanding(zel_inference_handle* h) {
  std::vector<zel_inference_request*> outstanding;
  {
    std::lock_guard<std::mutex> guard(h->pool_lock);
    for (int32_t s = 0; h->pool != nullptr && s < h->pool_size; ++s)
      if (h->pool[s].request != nullptr) outstanding.push_back(h->pool[s].request);
    for (int32_t s = 0; h->ring != nullptr && s < h->ring_slots; ++s)
      if (h->ring[s].request != nullptr) outstanding.push_back(h->ring[s].request);
  }
  for (zel_inference_request* r : outstanding) finish_request(h, r);
}

// Everything the handle holds. The memory that answers are written to goes
// last, once nothing can write there any more.
void destroy(zel_inference_handle* h) {
  cancel_outstanding(h);
  unregister_shared_memory(h);
  if (h->model != nullptr && zt_model_unload(h->model) == ZT_SUCCESS) h->model = nullptr;
  if (h->session != nullptr) zt_session_close(h->session);
  // A model the proxy could not unload left with the session; its record
  // is still ours.
  if (h->model != nullptr) zt_model_free_parameters(h->model);
  free_pool(h);
  for (void* block : h->deferred_blocks) std::free(block);
  release_shared_memory(h);
  std::free(h->output_sizes);
  delete h;
}

int open_session(zel_inference_handle* h, const char* address) {
  zt_status_code status;
  const char* colon = address != nullptr ? std::strchr(address, ':') : nullptr;
  if (colon != nullptr) {
    const std::string host(address, colon);
    status = zt_session_create_via_tcp_ipv4_socket(host.c_str(), std::atoi(colon + 1), &h->session);
  } else {
    status = zt_session_create_via_unix_socket(address, &h->session);
  }
  if (status != ZT_SUCCESS || h->session == nullptr) {
    app_log(AppLevel::error, "Inference init: failed to create session (status=%d)\n", static_cast<int>(status));
    h->session = nullptr;
    return ZEL_ERROR_CLIENT;
  }
  return ZEL_SUCCESS;
}

int choose_group(zel_inference_handle* h, const zel_inference_config* config) {
  int count = 0;
  zt_status_code status = zt_endpoint_get_list(h->session, &h->endpoints, &count);
  if (status != ZT_SUCCESS || count <= 0) {
    app_log(AppLevel::error, "Inference init: no endpoints available (status=%d)\n", static_cast<int>(status));
    return ZEL_ERROR_CLIENT;
  }
  h->endpoint_count = static_cast<uint32_t>(count);
  if (config->endpoint_group != 0) {
    status = zt_endpoint_get_default_group(h->session, static_cast<int>(config->endpoint_group), &h->group);
    if (status != ZT_SUCCESS || h->group == nullptr) {
      app_log(AppLevel::error, "Inference init: failed to get endpoint group (status=%d)\n", static_cast<int>(status));
      return ZEL_ERROR_CLIENT;
    }
    return ZEL_SUCCESS;
  }
  if (config->endpoint_index < 0 || config->endpoint_index >= count) {
    app_log(AppLevel::error, "Inference init: endpoint index out of range (%d >= %d)\n", config->endpoint_index, count);
    return ZEL_ERROR_INVALID_PARAMS;
  }
  h->group = &h->endpoints[config->endpoint_index];
  return ZEL_SUCCESS;
}

int load_model(zel_inference_handle* h, const char* path) {
  const zt_status_code status =
      zt_model_load_from_file(h->session, h->group, path, "model", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &h->model);
  if (status != ZT_SUCCESS || h->model == nullptr) {
    app_log(AppLevel::error, "Inference init: failed to load model (status=%d)\n", static_cast<int>(status));
    h->model = nullptr;
    return ZEL_ERROR_CLIENT;
  }
  const zt_model* m = h->model;
  // One input descriptor is sent: a model with more inputs would have the
  // client library read descriptors that do not exist.
  if (m->num_inputs != 1 || m->num_outputs < 1 || m->ip_params == nullptr || m->op_params == nullptr) {
    app_log(AppLevel::error, "Inference init: model has %d inputs and %d outputs (one input and outputs needed)\n",
            m->num_inputs, m->num_outputs);
    return ZEL_ERROR_CLIENT;
  }
  h->num_inputs = m->num_inputs;
  h->num_outputs = m->num_outputs;
  h->input_size = m->ip_params[0].size;
  h->output_sizes = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(h->num_outputs), sizeof(uint64_t)));
  if (h->output_sizes == nullptr) {
    app_log(AppLevel::error, "Inference init: failed to allocate output sizes array\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  for (int32_t i = 0; i < h->num_outputs; ++i) {
    h->output_sizes[i] = static_cast<uint64_t>(std::max<int32_t>(m->op_params[i].size, 0));
    h->outputs_total += h->output_sizes[i];
  }
  return ZEL_SUCCESS;
}

// Problems of the file or the proxy leave the handle without shared memory,
// to use the pool. A name that is taken, or a region too small for the
// model, is the configuration's fault and refused.
int set_up_shared_memory(zel_inference_handle* h, const zel_inference_config* config) {
  if (config->shm_path == nullptr) {
    h->shm = 0;
    return ZEL_SUCCESS;
  }
  try {
    auto buffer = std::make_shared<Shmbuf>(config->shm_path, static_cast<uint32_t>(config->shm_size_mb));
    if (buffer->name_taken()) {
      app_log(AppLevel::error, "Inference init: shared memory file %s already exists\n", config->shm_path);
      return ZEL_ERROR_INVALID_PARAMS;
    }
    if (buffer->base() == nullptr) {
      app_log(AppLevel::warn, "Inference init: cannot create shared memory %s (%s), falling back\n",
              config->shm_path, buffer->error().c_str());
      h->shm = 0;
      return ZEL_SUCCESS;
    }
    // The ring holds the outputs of pool_size requests, or of as many as
    // fit; in front of it there must be room for one input.
    const auto wanted = static_cast<uint64_t>(h->pool_size);
    const uint64_t fit = h->outputs_total == 0 ? wanted : buffer->size() / h->outputs_total;
    const auto slots = static_cast<int32_t>(std::clamp<uint64_t>(fit, 1, wanted));
    const uint64_t ring_bytes = static_cast<uint64_t>(slots) * h->outputs_total;
    if (ring_bytes > buffer->size() || buffer->size() - ring_bytes < h->input_size) {
      app_log(AppLevel::error,
              "Inference init: shared memory %s of %u bytes cannot hold an input of %" PRIu64
              " bytes beside %d x %" PRIu64 " bytes of outputs\n",
              config->shm_path, buffer->size(), h->input_size, slots, h->outputs_total);
      return ZEL_ERROR_INVALID_PARAMS;
    }
    auto* ring = static_cast<RingSlot*>(std::calloc(static_cast<size_t>(slots), sizeof(RingSlot)));
    if (ring == nullptr) throw std::bad_alloc();
    zt_shm_descriptor* registration = nullptr;
    const zt_status_code status = zt_shmfd_register(h->session, buffer->fd(), buffer->size(), 0, 0, &registration);
    if (status != ZT_SUCCESS || registration == nullptr) {
      std::free(ring);
      app_log(AppLevel::warn, "Inference init: failed to register shared memory (status=%d), falling back\n",
              static_cast<int>(status));
      h->shm = 0;
      return ZEL_SUCCESS;
    }
    // The proxy holds the region now: the name has done its work, and a
    // process killed from here on leaves no file behind.
    buffer->remove_name();
    h->shmbuf = std::move(buffer);
    h->shm_registration = registration;
    h->ring = ring;
    h->ring_slots = slots;
    h->input_space = h->shmbuf->size() - ring_bytes;
    h->shm_offset = 0;
    app_log(AppLevel::info, "Inference init: shared memory enabled (%zu MB)\n", static_cast<size_t>(config->shm_size_mb));
  } catch (const std::exception& e) {
    app_log(AppLevel::warn, "Inference init: shared memory exception: %s, falling back\n", e.what());
    unregister_shared_memory(h);
    release_shared_memory(h);
  }
  return ZEL_SUCCESS;
}

int create_pool(zel_inference_handle* h) {
  h->pool = static_cast<OutputSet*>(std::calloc(static_cast<size_t>(h->pool_size), sizeof(OutputSet)));
  if (h->pool == nullptr) {
    app_log(AppLevel::error, "Inference init: failed to allocate buffer pool\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  for (int32_t s = 0; s < h->pool_size; ++s) {
    h->pool[s].buffers = static_cast<void**>(std::calloc(static_cast<size_t>(h->num_outputs), sizeof(void*)));
    if (h->pool[s].buffers == nullptr) {
      app_log(AppLevel::error, "Inference init: failed to allocate buffer pool entry\n");
      return ZEL_ERROR_NO_MEMORY;
    }
    for (int32_t i = 0; i < h->num_outputs; ++i) {
      h->pool[s].buffers[i] = std::malloc(std::max<uint64_t>(h->output_sizes[i], 1));
      if (h->pool[s].buffers[i] == nullptr) {
        app_log(AppLevel::error, "Inference init: failed to allocate output buffer %d in pool entry %d\n", i, s);
        return ZEL_ERROR_NO_MEMORY;
      }
    }
    h->pool[s].in_use = 0;
    h->pool[s].request = nullptr;
  }
  app_log(AppLevel::info, "Inference init: buffer pool created (%d entries)\n", h->pool_size);
  return ZEL_SUCCESS;
}

// The lowest free set, or -1.
int32_t acquire_output_set(zel_inference_handle* h) {
  std::lock_guard<std::mutex> guard(h->pool_lock);
  for (int32_t s = 0; s < h->pool_size; ++s) {
    if (h->pool[s].in_use == 0) {
      h->pool[s].in_use = 1;
      return s;
    }
  }
  return -1;
}

// The next free ring slot from where the last one ended, or -1: outputs of
// a request still in flight are never placed over.
int32_t acquire_ring_slot(zel_inference_handle* h) {
  std::lock_guard<std::mutex> guard(h->pool_lock);
  for (int32_t k = 0; k < h->ring_slots; ++k) {
    const int32_t slot = (h->ring_next + k) % h->ring_slots;
    if (h->ring[slot].in_use == 0) {
      h->ring[slot].in_use = 1;
      h->ring_next = (slot + 1) % h->ring_slots;
      return slot;
    }
  }
  return -1;
}

// Notes the submission a lent set or slot belongs to.
void lend(zel_inference_handle* h, int32_t index, zel_inference_request* r) {
  std::lock_guard<std::mutex> guard(h->pool_lock);
  if (h->shared())
    h->ring[index].request = r;
  else
    h->pool[index].request = r;
}

void release_output_set(zel_inference_handle* h, int32_t index) {
  if (index < 0) return;
  std::lock_guard<std::mutex> guard(h->pool_lock);
  if (h->shared())
    h->ring[index] = RingSlot{0, nullptr};
  else
    h->pool[index] = OutputSet{h->pool[index].buffers, 0, nullptr};
}

void finish_request(zel_inference_handle* h, zel_inference_request* r) {
  zt_infer_free(r->request);
  release_output_set(h, r->set_index);
  std::free(r->descriptors);
  std::free(r);
}

}  // namespace

extern "C" {

int zel_inference_init(const zel_inference_config* config, zel_inference_handle** handle) {
  if (config == nullptr || handle == nullptr) {
    app_log(AppLevel::error, "Inference init: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  auto* h = new (std::nothrow) zel_inference_handle();
  if (h == nullptr) {
    app_log(AppLevel::error, "Inference init: out of memory\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  h->flags = static_cast<uint8_t>(config->flags & 0xffu);
  h->shm = config->use_shared_memory;
  h->pool_size = config->pool_size < 1 ? 4 : config->pool_size;

  int result = open_session(h, config->proxy_address);
  if (result == ZEL_SUCCESS) result = choose_group(h, config);
  if (result == ZEL_SUCCESS) result = load_model(h, config->model_path);
  if (result == ZEL_SUCCESS && h->shared()) result = set_up_shared_memory(h, config);
  if (result == ZEL_SUCCESS && !h->shared()) result = create_pool(h);
  if (result != ZEL_SUCCESS) {
    destroy(h);
    return result;
  }
  app_log(AppLevel::info, "Inference init: %d inputs, %d outputs, shm=%d, thread_safe=%d\n", h->num_inputs,
          h->num_outputs, h->shm, h->flags);
  *handle = h;
  return ZEL_SUCCESS;
}

int zel_inference_get_input_size(zel_inference_handle* handle, uint64_t* size) {
  if (handle == nullptr || size == nullptr) return ZEL_ERROR_INVALID_PARAMS;
  *size = handle->input_size;
  return ZEL_SUCCESS;
}

int zel_inference_get_output_sizes(zel_inference_handle* handle, uint64_t* sizes, int32_t* count) {
  if (handle == nullptr || sizes == nullptr || count == nullptr) return ZEL_ERROR_INVALID_PARAMS;
  *count = handle->num_outputs;
  for (int32_t i = 0; i < handle->num_outputs; ++i) sizes[i] = handle->output_sizes[i];
  return ZEL_SUCCESS;
}

int zel_inference_alloc_buffer(zel_inference_handle* handle, uint64_t size, void** buffer) {
  if (handle == nullptr || buffer == nullptr) return ZEL_ERROR_INVALID_PARAMS;
  zel_inference_handle* h = handle;
  if (h->shared()) {
    HandleLock guard(h->shm_lock, h->thread_safe());
    // Only the space before the output ring is handed out.
    if (size > h->input_space - h->shm_offset) {
      app_log(AppLevel::error, "Inference alloc_buffer: shared memory exhausted\n");
      return ZEL_ERROR_NO_MEMORY;
    }
    void* block = static_cast<char*>(h->shmbuf->base()) + h->shm_offset;
    h->shmbuf->add_block(block, size);
    h->shm_offset += size;
    *buffer = block;
    return ZEL_SUCCESS;
  }
  void* block = std::malloc(size);
  if (block == nullptr) {
    app_log(AppLevel::error, "Inference alloc_buffer: malloc failed for %zu bytes\n", static_cast<size_t>(size));
    return ZEL_ERROR_NO_MEMORY;
  }
  *buffer = block;
  return ZEL_SUCCESS;
}

void zel_inference_free_buffer(zel_inference_handle* handle, void* buffer) {
  // Shared-memory blocks stay until cleanup.
  if (handle == nullptr || buffer == nullptr || handle->shared()) return;
  zel_inference_handle* h = handle;
  {
    std::lock_guard<std::mutex> guard(h->pool_lock);
    for (int32_t s = 0; s < h->pool_size; ++s) {
      const zel_inference_request* r = h->pool[s].request;
      if (r == nullptr || r->descriptors[0].data != buffer) continue;
      // Still read by a request in flight (one that cleanup may cancel).
      try {
        h->deferred_blocks.push_back(buffer);
      } catch (const std::bad_alloc&) {
        // Kept rather than freed under the request's feet.
      }
      return;
    }
  }
  std::free(buffer);
}

int zel_inference_async(zel_inference_handle* handle, const zel_buffer* input, zel_inference_request** request) {
  if (handle == nullptr || input == nullptr || request == nullptr) {
    app_log(AppLevel::error, "Inference async: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  zel_inference_handle* h = handle;
  HandleLock whole(h->async_lock, h->thread_safe());

  // The model's input size is sent: a smaller buffer would send what lies
  // beyond it.
  if (tvx::wox::vision::given_size_too_small(*input, h->input_size)) {
    app_log(AppLevel::error, "Inference async: input buffer too small (%zu < %zu)\n", static_cast<size_t>(input->size),
            static_cast<size_t>(h->input_size));
    return ZEL_ERROR_INVALID_PARAMS;
  }
  zt_blob in{input->data, 0, h->input_size, ZT_BLOB_TYPE_RAW_POINTER};
  if (h->shared()) {
    std::optional<Shmbuf::Block> block;
    {
      HandleLock guard(h->shm_lock, h->thread_safe());
      block = h->shmbuf->find_block(input->data);
    }
    // Any other address would be sent as some offset of the region, and the
    // request would carry other data.
    if (!block) {
      app_log(AppLevel::error, "Inference async: input is not a block from zel_inference_alloc_buffer\n");
      return ZEL_ERROR_INVALID_PARAMS;
    }
    if (block->size < h->input_size) {
      app_log(AppLevel::error, "Inference async: input buffer too small (%zu < %zu)\n", static_cast<size_t>(block->size),
              static_cast<size_t>(h->input_size));
      return ZEL_ERROR_INVALID_PARAMS;
    }
    in = zt_blob{h->shm_registration, block->offset, h->input_size, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
  }

  auto* descriptors = static_cast<zt_blob*>(std::calloc(static_cast<size_t>(h->num_outputs) + 1, sizeof(zt_blob)));
  if (descriptors == nullptr) {
    app_log(AppLevel::error, "Inference async: failed to allocate output tensor array\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  descriptors[0] = in;
  zt_blob* outputs = descriptors + 1;

  int32_t set = -1;
  if (h->shared()) {
    set = acquire_ring_slot(h);
    if (set < 0) {
      app_log(AppLevel::error, "Inference async: shared memory outputs exhausted\n");
      std::free(descriptors);
      return ZEL_ERROR_NO_MEMORY;
    }
    uint64_t offset = h->input_space + static_cast<uint64_t>(set) * h->outputs_total;
    for (int32_t i = 0; i < h->num_outputs; ++i) {
      outputs[i] = zt_blob{h->shm_registration, offset, h->output_sizes[i], ZT_BLOB_TYPE_SHM_DESCRIPTOR};
      offset += h->output_sizes[i];
    }
  } else {
    set = acquire_output_set(h);
    if (set < 0) {
      app_log(AppLevel::error, "Inference async: buffer pool exhausted\n");
      std::free(descriptors);
      return ZEL_ERROR_NO_MEMORY;
    }
    for (int32_t i = 0; i < h->num_outputs; ++i)
      outputs[i] = zt_blob{h->pool[set].buffers[i], 0, h->output_sizes[i], ZT_BLOB_TYPE_RAW_POINTER};
  }

  zt_infer_request* submitted = nullptr;
  const zt_status_code status = zt_infer_async(h->session, h->group, h->model, descriptors, outputs, 1, &submitted);
  if (status != ZT_SUCCESS) {
    app_log(AppLevel::error, "Inference async: zt_infer_async failed (status=%d)\n", static_cast<int>(status));
    release_output_set(h, set);
    std::free(descriptors);
    return ZEL_ERROR_INFERENCE;
  }
  auto* record = static_cast<zel_inference_request*>(std::malloc(sizeof(zel_inference_request)));
  if (record == nullptr) {
    app_log(AppLevel::error, "Inference async: failed to allocate request info\n");
    zt_infer_free(submitted);
    release_output_set(h, set);
    std::free(descriptors);
    return ZEL_ERROR_NO_MEMORY;
  }
  *record = zel_inference_request{submitted, descriptors, static_cast<uint32_t>(h->num_outputs), set};
  lend(h, set, record);
  *request = record;
  return ZEL_SUCCESS;
}

int zel_inference_wait(zel_inference_handle* handle, zel_inference_request* request, zel_buffer* outputs,
                       int32_t count) {
  if (handle == nullptr || request == nullptr || outputs == nullptr) {
    app_log(AppLevel::error, "Inference wait: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  zel_inference_handle* h = handle;
  zel_inference_request* r = request;
  const uint64_t start = monotonic_us();
  const zt_status_code status = zt_infer_wait_for_completion(h->session, &r->request, 1, -1, nullptr);
  const uint64_t end = monotonic_us();
  if (status != ZT_SUCCESS) {
    app_log(AppLevel::error, "Inference wait: zt_infer_wait_for_completion failed (status=%d)\n",
            static_cast<int>(status));
    finish_request(h, r);
    return ZEL_ERROR_INFERENCE;
  }
  const int32_t filled = std::min<int32_t>(count, static_cast<int32_t>(r->output_count));
  for (int32_t i = 0; i < filled; ++i) {
    if (outputs[i].size < h->output_sizes[i]) {
      app_log(AppLevel::error, "Inference wait: output buffer %d too small (%zu < %zu)\n", i,
              static_cast<size_t>(outputs[i].size), static_cast<size_t>(h->output_sizes[i]));
      finish_request(h, r);
      return ZEL_ERROR_INVALID_PARAMS;
    }
    const zt_blob& placed = r->descriptors[1 + i];
    outputs[i].data = h->shared() ? static_cast<void*>(static_cast<char*>(h->shmbuf->base()) + placed.offset)
                                  : placed.data;
    outputs[i].size = h->output_sizes[i];
  }
  {
    HandleLock guard(h->stats_lock, h->thread_safe());
    h->total_wait_us += end - start;
    ++h->completed;
  }
  finish_request(h, r);
  return ZEL_SUCCESS;
}

int zel_inference_run(zel_inference_handle* handle, const zel_buffer* input, zel_buffer* outputs, int32_t count) {
  zel_inference_request* request = nullptr;
  const int result = zel_inference_async(handle, input, &request);
  if (result != ZEL_SUCCESS) return result;
  return zel_inference_wait(handle, request, outputs, count);
}

void zel_inference_cleanup(zel_inference_handle* handle) {
  if (handle == nullptr) return;
  if (handle->completed > 0) {
    const uint64_t average = handle->total_wait_us / handle->completed;
    const double fps = 1000000.0 / static_cast<double>(average);
    app_log(AppLevel::info, "Inference cleanup: %u frames, avg inference time: %llu us (%.2f FPS)\n", handle->completed,
            static_cast<unsigned long long>(average), fps);
  }
  destroy(handle);
}

}  // extern "C"
