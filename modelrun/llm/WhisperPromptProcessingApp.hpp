#pragma once
// The prompt of a speech model: audio embeddings and scales from the
// tokenizer service behind a block of pad token ids (one prompt request),
// then the decoder primed with four forced start tokens, one token request
// each; the token after them starts the transcription.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LlmBufferSet.hpp"
#include "mode/BaseApp.hpp"
#include "utils/ITokenizer.hpp"

namespace tvx::wox::modelrun::mode {

class WhisperPromptProcessingApp : public BaseApp {
 public:
  static constexpr int kPromptTimeoutMs = 20000;
  static constexpr int kStepTimeoutMs = 2000000;
  // The forced start; the second is the model entry's language code.
  static constexpr std::array<int32_t, 4> kForcedStart{50258, 0, 50359, 50363};

  WhisperPromptProcessingApp(std::string name, config::ModelrunParameters* parameters, zt_session* session,
                             std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm_descriptor,
                             std::shared_ptr<utils::ITokenizer> tokenizer);
  ~WhisperPromptProcessingApp() override;

  // Replaces the audio embeddings and scales with the service's for `audio_path`.
  void process_audio(const std::string& audio_path);
  // The ids of the last forced step; empty when the prompt request failed
  // or the audio does not fill the prompt (logged).
  std::vector<int32_t> prompt_processing(int32_t model_index, const std::shared_ptr<LLMPromptProcessingApp>& prompt_app);
  // One step on `tokens` padded with zeros; the first output value, or empty.
  std::vector<int32_t> token_processing(int32_t model_index, std::vector<int32_t> tokens,
                                        const std::shared_ptr<LLMPromptProcessingApp>& prompt_app);
  double get_prompt_time_ms() const { return prompt_time_ms_; }
  int32_t get_infer_status() const { return infer_status_; }
  const std::vector<std::vector<uint8_t>>& get_audio() const { return audio_; }
  const LlmBufferSet& buffers() const { return buffers_; }

 private:
  std::shared_ptr<utils::ITokenizer> tokenizer_;
  int32_t infer_status_ = 0;
  double prompt_time_ms_ = 0.0;
  std::shared_ptr<EpHandleMap> ep_handles_;
  zt_session* session_ = nullptr;
  std::shared_ptr<std::vector<uint8_t>> llm_params_;
  std::vector<std::vector<uint8_t>> audio_{2};
  LlmBufferSet buffers_;
};

}  // namespace tvx::wox::modelrun::mode
