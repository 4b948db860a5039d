#pragma once
// One token-generation step of an LLM on the accelerator: the step's input
// (token ids padded to the input block, and with the lookup on the host
// their embeddings and scales), one request of infer type 4, and the next
// token ids: the device's own, or the host's greedy choice, speculative
// verification, multi-row draft decoding or sampling over the logits.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LlmBufferSet.hpp"
#include "mode/BaseApp.hpp"

namespace tvx::wox::modelrun::mode {

class LLMTokenProcessingApp : public BaseApp {
 public:
  static constexpr int32_t kContextLimit = 569;
  static constexpr int kStepTimeoutMs = 2000000;

  LLMTokenProcessingApp(std::string name, config::ModelrunParameters* parameters, zt_session* session,
                        std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm_descriptor);
  ~LLMTokenProcessingApp() override;

  // The next token ids; empty after a failed step (logged), only
  // `eos_token_id` when the model's context is full. The buffer set is made
  // by the first call and kept: a later step that needs more room fails.
  // `max_token_number` has no effect here.
  std::vector<int32_t> token_processing(const std::shared_ptr<std::vector<uint8_t>>& llm_params, int32_t model_index,
                                        std::vector<int32_t> input_tokens, int32_t max_token_number,
                                        int32_t eos_token_id, bool token_pre_on_mcp, bool token_post_on_mcp,
                                        const std::shared_ptr<LLMPromptProcessingApp>& prompt_app,
                                        const std::vector<int32_t>& total_token_ids, int32_t pre_accepted_token_cnt,
                                        const std::vector<int64_t>& token_history);

  // Releases the buffer set when it belongs to `model`; nothing for null.
  void free_buffers(zt_model* model);
  double get_infer_time_ms() const { return infer_time_ms_; }
  void reset_infer_time() { infer_time_ms_ = 0.0; }
  int32_t get_infer_status() const { return infer_status_; }
  const LlmBufferSet& buffers() const { return buffers_; }

 private:
  bool init_buffers(zt_model* model, uint64_t input_size, uint64_t output_size);
  // Room for a step of these sizes in the set the first step made.
  bool fits(int32_t input_index, uint64_t input_size, uint64_t output_size) const;

  bool init_buffers_pending_ = true;
  int32_t infer_status_ = 0;
  std::shared_ptr<EpHandleMap> ep_handles_;
  zt_session* session_ = nullptr;
  zt_shm_descriptor* shm_descriptor_ = nullptr;
  double infer_time_ms_ = 0.0;
  zt_model* model_ = nullptr;
  LlmBufferSet buffers_;
};

}  // namespace tvx::wox::modelrun::mode
