#pragma once
// One model that an application drives: its files, endpoints and the numbers
// that shape its run, with the language-model settings at the end.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/InputStream.hpp"

namespace tvx::wox::modelrun::config {

struct ModelParameters {
  // Marks a path that was not given; validation turns it into the empty text.
  static inline const std::string kNoPath = "<>";

  ModelParameters() = default;
  // Every field back to its default; `app_type` and `input_stream` stay.
  void set_default();
  // Checks and completes the record; the first violation ends the process.
  void validate();
  void apply_cmdline(const ModelParameters& cmdline);

  std::string app_type;
  // Copies of the application record's flags.
  bool run_once_and_for_all = false;
  bool utilization_stats = false;
  bool dump_only_errors = false;
  bool dump_with_timestamp = false;
  std::string name;
  std::string path;
  std::string input_path = kNoPath;
  std::string output_path = kNoPath;
  std::string golden_output_path = kNoPath;
  std::vector<std::string> ep_list;
  int32_t batch_size = 1;
  int32_t iterations = 1;
  int32_t duration = 10;
  int32_t inflight_request_threshold = 512;
  int32_t inflight_req_sleep_time = 100;
  uint32_t infer_thermal_runaway_sleep = 0;
  uint32_t infer_thermal_runaway_temp = 0;
  std::shared_ptr<InputStream> input_stream;

  // Language-model settings, read only by the decoder of the llm models.
  std::string tokenizer_path;
  std::string tokenizer_ip = "127.0.0.1:8080";
  std::string llava_image_path;
  std::string whisper_audio_path;
  int32_t whisper_language_code = 50259;
  std::string drafts_ref_path;
  std::string embedding_lookup_scale;
  std::string embedding_lookup;
  bool pre_post_on_mcp = false;
  bool prompt_pre_on_mcp = false;
  bool prompt_post_on_mcp = false;
  bool token_pre_on_mcp = false;
  bool token_post_on_mcp = false;
  int32_t max_token_number = -1;
  int32_t eos_token_id = -1;
  int32_t bos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t num_embeddings_per_token = 0;
  std::string llm_model_path;
  std::string llm_input_path;
  std::string llm_output_path;
  std::string llm_golden_output_path;
  double top_k = 0.0;
  double top_p = 0.0;
  double temperature = 0.0;
  double repeat_penalty = 1.0;
  double ngram_penalty = 0.0;
  double repeat_last_n = 32.0;
  int32_t sampling_type = 1;  // greedy, as the decoder gives it when absent
  double seed = 42.0;
  bool dump_summary = false;
  bool disable_chat_template = false;
};

// The model record of each application; they differ only in their decoders.
struct SyncAppModelParameters : ModelParameters {};
struct AsyncAppModelParameters : ModelParameters {};
struct AsyncParallelAppModelParameters : ModelParameters {};
struct FactoryTestAppModelParameters : ModelParameters {};
struct LLMAppModelParameters : ModelParameters {};

// Models of one application by model index, visited in ascending order.
using ModelMap = std::map<uint64_t, ModelParameters>;

}  // namespace tvx::wox::modelrun::config

namespace YAML {

template <>
struct convert<tvx::wox::modelrun::config::ModelParameters> {
  static Node encode(const tvx::wox::modelrun::config::ModelParameters& model);
};

#define MODELRUN_MODEL_DECODER(Type)                                               \
  template <>                                                                      \
  struct convert<tvx::wox::modelrun::config::Type> {                               \
    static bool decode(const Node& node, tvx::wox::modelrun::config::Type& model); \
  };
MODELRUN_MODEL_DECODER(SyncAppModelParameters)
MODELRUN_MODEL_DECODER(AsyncAppModelParameters)
MODELRUN_MODEL_DECODER(AsyncParallelAppModelParameters)
MODELRUN_MODEL_DECODER(FactoryTestAppModelParameters)
MODELRUN_MODEL_DECODER(LLMAppModelParameters)
#undef MODELRUN_MODEL_DECODER

}  // namespace YAML
