#pragma once
// The private context of one submitted inference, and the payload that lists
// its buffers to the transport.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "payload/IZelPayload.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib::inference {

struct ModelEntry;

// Bytes of the per-inference statistics the proxy appends to the outputs.
inline constexpr uint32_t kStatsTailSize = 160;
// One shared-memory table entry: buffer id, offset, size.
inline constexpr uint32_t kShmEntrySize = 12;

// Storage behind the context's arrays. Shared with the request's payloads, so
// that a release while the transport still writes or reads the request never
// leaves it with freed library memory.
struct InferBuffers {
  std::vector<char*> in_ptrs;
  std::vector<unsigned int> in_sizes;
  std::vector<char*> out_ptrs;
  std::vector<unsigned int> out_sizes;
  std::vector<uint8_t> shm_table;
  std::vector<uint8_t> stats_tail = std::vector<uint8_t>(kStatsTailSize, 0);
};

// Lists the input or the output pieces of an inference. Once detached (the
// inference was released), a listing no longer names the caller's buffers but
// scratch space of the same sizes, so a late read or write stays in the
// library's own memory.
class InferPayload final : public transporter::IZelPayload {
 public:
  enum class Side { Send, Receive };

  InferPayload(std::shared_ptr<InferBuffers> buffers, Side side) : buffers_(std::move(buffers)), side_(side) {}

  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  std::shared_ptr<transporter::PayloadBuffers> get_buffer_from_payload() override;

  // Redirects later listings to scratch; true when an earlier listing may
  // still be in use by the transport.
  bool detach();
  // Waits until the transport has let go of every listing it took before the
  // detach (a gathered write may still be reading the caller's buffers);
  // false when the deadline passed first.
  bool wait_unlisted(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::shared_ptr<InferBuffers> buffers_;
  const Side side_;
  bool listed_ = false;
  bool detached_ = false;
  // The listings that name the caller's buffers; the transport holds each
  // until its write or read is over.
  std::vector<std::weak_ptr<transporter::PayloadBuffers>> caller_listings_;
  std::vector<uint8_t> scratch_;
};

// One node of the list of arrays handed out by zt_fetch_outputs_by_layer_name.
struct FetchedNode {
  FetchedNode* next = nullptr;
  zt_blob* blobs = nullptr;
};

}  // namespace tvx::wox::client_lib::inference

struct zt_infer_ctx {
  // Descriptor requests: the descriptor texts of all inputs, then all outputs.
  std::shared_ptr<std::vector<int64_t>> fd_texts;
  uint32_t num_fd_inputs = 0;
  char** in_ptrs = nullptr;
  unsigned int* in_sizes = nullptr;
  int32_t in_count = 0;
  // The last entry is the statistics tail.
  char** out_ptrs = nullptr;
  unsigned int* out_sizes = nullptr;
  int32_t out_count = 0;
  uint64_t req_id = 0;
  tvx::wox::client_lib::inference::FetchedNode* fetched = nullptr;

  // Owners of what the pointers above name.
  std::shared_ptr<tvx::wox::client_lib::inference::InferBuffers> buffers;
  std::shared_ptr<tvx::wox::client_lib::inference::InferPayload> send_payload;
  std::shared_ptr<tvx::wox::client_lib::inference::InferPayload> receive_payload;
  // The session's record of the model, kept while the inference lives.
  std::shared_ptr<const tvx::wox::client_lib::inference::ModelEntry> model_entry;
  int32_t model_type = 0;
};
