#pragma once
// The "llm" mode: one large language model driven through the proxy. Init
// connects, makes the tokenizer client and the helper applications, runs
// the vision model of a vision-language model, loads the LLM model, sends
// its configuration and collects the input files; run is the loop of
// LlmRunLoop over this application's steps; exit releases what init made.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LLMPromptRequest.hpp"
#include "llm/LLMRunLoop.hpp"
#include "llm/LLMTokenProcessingApp.hpp"
#include "llm/LLavaProcessingApp.hpp"
#include "llm/WhisperPromptProcessingApp.hpp"
#include "mode/BaseApp.hpp"
#include "utils/LLMPyClientTokenizer.hpp"

namespace tvx::wox::modelrun::mode {

// What the client library keeps with a loaded LLM model: the largest token
// count and the pad, end and begin token ids.
struct LlmModelInfo {
  int32_t max_token_count = 0;
  int32_t pad_token_id = 0;
  int32_t eos_token_id = 0;
  int32_t bos_token_id = 0;
};
LlmModelInfo llm_model_info(const zt_model* model);

// The 48 bytes sent with zt_model_set_llm_cfg_params.
zt_llm_cfg_params llm_cfg_params(const SamplingSettings& sampling, bool token_post_on_mcp, bool token_pre_on_mcp,
                                 bool prompt_post_on_mcp, bool prompt_pre_on_mcp);

class LLMApp : public BaseApp, private LlmRunSteps {
 public:
  LLMApp(std::string name, config::ModelrunParameters* params);
  ~LLMApp() override;

  int init() override;
  int run() override;
  int wait() override { return 0; }
  int exit() override;

  // What init settled, for the callers that check it.
  bool set_up() const { return set_up_; }
  const std::vector<std::string>& get_input_files() const { return input_files_; }
  bool is_dynamic_input() const { return dynamic_input_; }
  int32_t get_eos_token_id() const { return eos_token_id_; }
  int32_t get_bos_token_id() const { return bos_token_id_; }
  int32_t get_pad_token_id() const { return pad_token_id_; }
  int32_t get_max_token_number() const { return max_token_number_; }

 private:
  void init_params();
  bool init_proxy();
  // False after the error line that tells why the mode cannot run.
  bool set_up_helpers();
  bool load_llm_model();
  bool collect_input_files();

  // The prompt request of batch index `batch` (the run loop passes 0).
  std::vector<int32_t> prompt_processing(int32_t batch, const std::vector<int32_t>& tokens);
  std::vector<int32_t> generate_tokens(int32_t batch, const std::vector<int32_t>& tokens, const BatchState& state);
  // A tokenizer call; a failure is one error line naming the service and
  // stops the run.
  template <typename F>
  auto with_tokenizer(F&& call) -> decltype(call());

  // LlmRunSteps
  bool read_prompt_line(std::string& line) override;
  std::vector<int32_t> encode(const std::string& prompt) override;
  std::string decode(const std::vector<int32_t>& tokens) override;
  void process_audio(const std::string& audio_path) override;
  float read_temperature() override;
  void reset_token_time() override;
  std::vector<int32_t> prompt_step(const std::vector<int32_t>& tokens) override;
  double first_prompt_ms() override { return first_prompt_time_ms_; }
  std::vector<int32_t> token_step(const std::vector<int32_t>& tokens, const BatchState& state) override;
  double token_time_ms() override;
  double model_load_ms() override;
  bool dram_matches() override;
  void batch_finished() override;

  config::ModelMap models_;
  std::shared_ptr<EpHandleMap> ep_handles_;
  std::shared_ptr<LLMTokenProcessingApp> token_app_;
  std::shared_ptr<LLMPromptProcessingApp> prompt_app_;
  std::shared_ptr<LLavaProcessingApp> llava_app_;
  std::shared_ptr<WhisperPromptProcessingApp> whisper_app_;
  zt_model* model_handle_ = nullptr;
  zt_session* session_ = nullptr;
  zt_shm_descriptor* shm_descriptor_ = nullptr;
  std::unique_ptr<LlmPromptRequest> prompt_request_;
  int32_t iterations_ = 0;
  int32_t batch_size_ = 0;
  std::string llm_model_path_, tokenizer_path_, tokenizer_ip_, llava_image_path_, whisper_audio_path_;
  bool pre_post_on_mcp_ = false;
  int32_t max_token_number_ = -1, eos_token_id_ = -1, bos_token_id_ = -1, pad_token_id_ = -1;
  std::string cnn_model_path_, llm_input_path_, llm_output_path_, llm_golden_output_path_, drafts_ref_path_;
  double first_prompt_time_ms_ = 0.0;
  std::string model_name_;
  std::shared_ptr<utils::LLMPyClientTokenizer> tokenizer_;
  bool prompt_pre_on_mcp_ = false, prompt_post_on_mcp_ = false, token_pre_on_mcp_ = false,
       token_post_on_mcp_ = false;
  std::shared_ptr<std::vector<uint8_t>> llm_params_;
  bool first_prompt_ = true;
  bool dynamic_input_ = true;
  bool dump_summary_ = false, disable_chat_template_ = false;
  std::vector<std::string> input_files_;
  // Every step of init worked; without it run does nothing.
  bool set_up_ = false;
};

}  // namespace tvx::wox::modelrun::mode
