#pragma once
// One prompt-processing request of an LLM run: the prompt padded to the
// model's token window, the token ids and (unless the device looks them up)
// their embedding rows and scales in one input buffer, a first or follow-up
// request, and the first token(s) from the scores or the device's choice.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/ModelrunParameters.hpp"
#include "mode/BaseApp.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::mode {

// The header fields a prompt request reads.
struct PromptHeader {
  uint32_t is_dynamic = 0;
  uint32_t vocab_size = 0;
  uint32_t embedding_dim = 0;
  uint32_t embedding_bits = 0;
  uint64_t token_output_size = 0;

  // From the model file's parameter header; zeros when it is too short.
  static PromptHeader read(const std::vector<uint8_t>* header);
};

struct ByteTable {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool present() const { return data != nullptr && size != 0; }
};

// The host copies of the embedding tables; the image ones only for the
// vision-language model.
struct PromptTables {
  ByteTable tokens;
  ByteTable token_scales;
  ByteTable images;
  ByteTable image_scales;
};

// `tokens` followed by `window` − (n mod window) copies of `eos`: a full
// block when n is a multiple of the window.
std::vector<int32_t> pad_prompt(const std::vector<int32_t>& tokens, int32_t window, int32_t eos);

// The request's input: the first `window` padded ids, then with a host
// lookup the embedding area and the scale area (zeros without dynamic
// scales). Every copy is checked first: an image block must fit the window
// and have its tables, every other id must be a row of the vocabulary and
// of the table. False with the reason in `error`.
bool gather_prompt_input(const std::vector<int32_t>& padded, uint32_t window, const PromptHeader& header,
                         bool host_lookup, const PromptTables& tables, std::vector<uint8_t>& input,
                         std::string& error);

struct PromptRequestSettings {
  int32_t max_token_number = 0;
  int32_t eos_token_id = -1;
  bool prompt_pre_on_mcp = false;
  bool prompt_post_on_mcp = false;
  bool llava = false;
};

class LlmPromptRequest {
 public:
  static constexpr int kTimeoutMs = 150000;
  static constexpr uint32_t kContextLimit = 569;
  static constexpr uint32_t kLlavaFollowupOffset = 512;

  LlmPromptRequest(const config::ModelrunParameters& params, zt_session* session,
                   std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm)
      : params_(params), session_(session), ep_handles_(std::move(ep_handles)), shm_(shm) {}

  // The accepted tokens; {eos} at the model's context limit and for a prompt
  // longer than the window; empty after a logged failure. The buffer set
  // lives for this one request; `sampler` picks a host-side next token.
  std::vector<int32_t> run(int32_t batch_index, const std::vector<int32_t>& tokens, const PromptRequestSettings& settings,
                           const std::vector<uint8_t>* header, zt_model* model, const PromptTables& tables,
                           bool first_prompt, const BaseApp& sampler, const std::vector<int64_t>& history);

  double first_prompt_time_ms() const { return first_prompt_time_ms_; }
  int64_t prompt_start_ns() const { return prompt_start_ns_; }
  int64_t prompt_end_ns() const { return prompt_end_ns_; }

 private:
  const config::ModelrunParameters& params_;
  zt_session* session_;
  std::shared_ptr<EpHandleMap> ep_handles_;
  zt_shm_descriptor* shm_;
  int64_t prompt_start_ns_ = 0;
  int64_t prompt_end_ns_ = 0;
  double first_prompt_time_ms_ = 0.0;
};

}  // namespace tvx::wox::modelrun::mode
