#pragma once
// One buffer set of an LLM helper application: the blob records and host
// pointers of one model, filled in the form the connection asks for (raw
// buffers, shared memory, or descriptors of the shared-memory file) with one
// size per input and one per output (0 and 0: the model's own sizes).
// Writes and reads check their sizes against what was allocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ModelrunParameters.hpp"
#include "llm/LlmParams.hpp"
#include "mode/IApp.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::mode {

class LlmBufferSet {
 public:
  enum class Form { raw, shm, sfd, none };

  // `shm` is the registered shared-memory descriptor, or null.
  LlmBufferSet(const config::ModelrunParameters* params, zt_shm_descriptor* shm);
  ~LlmBufferSet();
  LlmBufferSet(const LlmBufferSet&) = delete;
  LlmBufferSet& operator=(const LlmBufferSet&) = delete;

  // By the connection type: "unix"/"named_pipe" raw, sfd or shm by the
  // shared-memory settings; "tcp" raw; anything else fills nothing. False
  // (logged) when no set could be made; a set already held is freed first.
  bool init(zt_model* model, uint64_t input_size, uint64_t output_size);
  // Logs "freeing the memory for input and output buffers" first.
  void free();

  bool allocated() const { return model_ != nullptr; }
  Form form() const { return form_; }
  zt_model* model() const { return model_; }
  zt_blob* inputs() const { return inputs_; }
  zt_blob* outputs() const { return outputs_; }
  void** input_buffers() const { return input_buffers_; }
  int32_t input_count() const;
  int32_t output_count() const;
  uint64_t input_size(int32_t index) const;
  uint64_t output_size(int32_t index) const;

  // Copies `size` bytes into input `index` (the descriptor form gets a new
  // memory file holding them); false (logged) when they do not fit.
  bool write_input(int32_t index, const void* data, uint64_t size);
  // Up to `size` bytes of output `index` into `dest` (shared memory by a
  // positioned read of the file); the count read, or -1 (logged).
  int64_t read_output(int32_t index, void* dest, uint64_t size) const;
  // Where output `index` lies in host memory, or null.
  const uint8_t* output_data(int32_t index) const;

 private:
  const config::ModelrunParameters* params_;
  zt_shm_descriptor* shm_descriptor_;
  Form form_ = Form::none;
  zt_model* model_ = nullptr;
  zt_blob* inputs_ = nullptr;
  zt_blob* outputs_ = nullptr;
  void** input_buffers_ = nullptr;
  void** output_buffers_ = nullptr;
  char** sfd_list_ = nullptr;
};

// Ids per input block (G), output rows (F) and values per row (V) of a
// token step by the header; none (logged) when a block holds no id.
struct TokenStepShape {
  uint64_t ids_per_block = 0;
  uint64_t rows = 0;
  uint64_t vocab = 0;
};
std::optional<TokenStepShape> token_step_shape(const LlmParams& params);

// The values of a completed token step: F x V logits (or ids) and six
// more, zero-filled, with the first `output_size` bytes of output 0 read
// over them (never more than they hold). Empty when the read failed.
std::vector<int32_t> read_token_values(const LlmBufferSet& buffers, uint64_t rows, uint64_t vocab,
                                       uint64_t output_size);

// One synchronous LLM request on the endpoint group of model index 0 with
// the set's blobs; the request is freed before this returns.
struct LlmRequestResult {
  zt_status_code status = ZT_SUCCESS;
  double time_ms = 0.0;          // wall clock, whole microseconds
  int32_t device_count = 0;      // values the device reports producing
};
LlmRequestResult send_llm_request(zt_session* session, EpHandleMap* ep_handles, const LlmBufferSet& buffers,
                                  zt_infer_options options, int timeout_ms);

}  // namespace tvx::wox::modelrun::mode
