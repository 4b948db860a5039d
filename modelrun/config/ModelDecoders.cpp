// The decoders of the model entries: each application reads its own keys,
// in its own order, with its own absent values.
#include "config/ModelParameters.hpp"
#include "config/YamlRead.hpp"

namespace {

using tvx::wox::modelrun::config::ModelParameters;
namespace yaml = tvx::wox::modelrun::config::yaml;

// The three optional paths become empty text when absent, not the kNoPath marker that a new record
// starts with. apply_cmdline() takes empty text as a given path, so these decoders suit records
// read from the file, not ones that stand for the command line.
void read_head(const YAML::Node& node, ModelParameters& m) {
  m.name = yaml::required<std::string>(node, "name");
  m.path = yaml::required<std::string>(node, "path");
  yaml::optional(node, "input_path", m.input_path, "");
  yaml::optional(node, "golden_output_path", m.golden_output_path, "");
  yaml::optional(node, "output_path", m.output_path, "");
}

// The absent values equal the initial ones of a new record, which apply_cmdline() takes to mean
// unchanged. validate() wants all three above 0: an absent duration gives 10 and passes, a 0 does
// not.
void read_inflight(const YAML::Node& node, ModelParameters& m) {
  yaml::optional_u64<int32_t>(node, "duration", m.duration, 10);
  yaml::optional_u64<int32_t>(node, "inflight_request_threshold", m.inflight_request_threshold, 512);
  yaml::optional_u64<int32_t>(node, "inflight_req_sleep_time", m.inflight_req_sleep_time, 100);
}

void read_thermal(const YAML::Node& node, ModelParameters& m) {
  yaml::optional_u64<uint32_t>(node, "infer_thermal_runaway_sleep", m.infer_thermal_runaway_sleep, 0);
  yaml::optional_u64<uint32_t>(node, "infer_thermal_runaway_temp", m.infer_thermal_runaway_temp, 0);
}

// Absent iterations and batch_size become 0 here and stay 0, as validate() fills them in for sync
// and async models only.
void read_llm(const YAML::Node& node, ModelParameters& m) {
  yaml::optional_u64<int32_t>(node, "iterations", m.iterations, 0);
  yaml::optional(node, "batch_size", m.batch_size, 0);
  read_thermal(node, m);
  yaml::optional(node, "max_token_number", m.max_token_number, -1);
  yaml::optional(node, "eos_token_id", m.eos_token_id, -1);
  yaml::optional(node, "bos_token_id", m.bos_token_id, -1);
  yaml::optional(node, "pad_token_id", m.pad_token_id, -1);
  yaml::optional(node, "whisper_language_code", m.whisper_language_code, 50259);
  yaml::optional(node, "num_embeddings_per_token", m.num_embeddings_per_token, 0);
  yaml::optional(node, "tokenizer_path", m.tokenizer_path, "");
  // Absent means empty text, which replaces the address that a new record starts with.
  yaml::optional(node, "tokenizer_ip", m.tokenizer_ip, "");
  yaml::optional(node, "llava_image_path", m.llava_image_path, "");
  yaml::optional(node, "whisper_audio_path", m.whisper_audio_path, "");
  yaml::optional(node, "drafts_ref_path", m.drafts_ref_path, "");
  yaml::optional(node, "pre_post_on_mcp", m.pre_post_on_mcp, false);
  yaml::optional(node, "prompt_pre_on_mcp", m.prompt_pre_on_mcp, false);
  yaml::optional(node, "prompt_post_on_mcp", m.prompt_post_on_mcp, false);
  yaml::optional(node, "token_pre_on_mcp", m.token_pre_on_mcp, false);
  yaml::optional(node, "token_post_on_mcp", m.token_post_on_mcp, false);
  yaml::optional(node, "embedding_lookup", m.embedding_lookup, "");
  yaml::optional(node, "embedding_lookup_scale", m.embedding_lookup_scale, "");
  yaml::optional(node, "llm_model_path", m.llm_model_path, "");
  yaml::optional(node, "llm_input_path", m.llm_input_path, "");
  yaml::optional(node, "input_path", m.input_path, "");
  yaml::optional(node, "llm_output_path", m.llm_output_path, "");
  yaml::optional(node, "llm_golden_output_path", m.llm_golden_output_path, "");
  // An absent top_k gives 1.0, whereas a record that was never decoded holds 0.0.
  yaml::optional(node, "top_k", m.top_k, 1.0);
  yaml::optional(node, "top_p", m.top_p, 0.0);
  yaml::optional(node, "temperature", m.temperature, 0.0);
  yaml::optional(node, "repeat_penalty", m.repeat_penalty, 1.0);
  yaml::optional(node, "ngram_penalty", m.ngram_penalty, 0.0);
  yaml::optional(node, "repeat_last_n", m.repeat_last_n, 32.0);
  yaml::optional(node, "sampling_type", m.sampling_type, 1);
  // The seed is a double, which holds whole numbers exactly up to 2^53; a larger one may be
  // rounded.
  yaml::optional(node, "seed", m.seed, 42.0);
  yaml::optional(node, "dump_summary", m.dump_summary, false);
  yaml::optional(node, "disable_chat_template", m.disable_chat_template, false);
}

}  // namespace

namespace YAML {

using namespace tvx::wox::modelrun::config;

// Returning false tells yaml-cpp that the conversion failed. An entry without iterations gets 0,
// which validate() turns into 32.
bool convert<SyncAppModelParameters>::decode(const Node& node, SyncAppModelParameters& m) {
  if (!node.IsMap()) return false;
  read_head(node, m);
  // A negative count would run nothing and still end as a success.
  yaml::optional_u64<int32_t>(node, "iterations", m.iterations, 0);
  read_thermal(node, m);
  // The command line may replace this list, but validate() ends the process if it is empty.
  yaml::text_list(node, "ep_list", m.ep_list);
  return true;
}

bool convert<AsyncAppModelParameters>::decode(const Node& node, AsyncAppModelParameters& m) {
  if (!node.IsMap()) return false;
  read_head(node, m);
  // 0 stands for not given: validate() turns it into a batch_size of 8 and 32 iterations, not the
  // 1 of a new record.
  yaml::optional_u64<int32_t>(node, "batch_size", m.batch_size, 0);
  yaml::optional_u64<int32_t>(node, "iterations", m.iterations, 0);
  read_thermal(node, m);
  yaml::text_list(node, "ep_list", m.ep_list);
  return true;
}

// batch_size and iterations are not read here and keep their initial 1.
bool convert<AsyncParallelAppModelParameters>::decode(const Node& node, AsyncParallelAppModelParameters& m) {
  if (!node.IsMap()) return false;
  read_head(node, m);
  read_inflight(node, m);
  read_thermal(node, m);
  yaml::text_list(node, "ep_list", m.ep_list);
  return true;
}

// Differs from the asynchronous-parallel decoder in one point: thermal keys in the file are not
// read.
bool convert<FactoryTestAppModelParameters>::decode(const Node& node, FactoryTestAppModelParameters& m) {
  if (!node.IsMap()) return false;
  read_head(node, m);
  read_inflight(node, m);
  yaml::text_list(node, "ep_list", m.ep_list);
  return true;
}

bool convert<LLMAppModelParameters>::decode(const Node& node, LLMAppModelParameters& m) {
  if (!node.IsMap()) return false;
  // This requires path here too, although validate() looks for the model file in llm_model_path,
  // so an entry needs both.
  read_head(node, m);
  read_llm(node, m);
  yaml::text_list(node, "ep_list", m.ep_list);
  return true;
}

}  // namespace YAML
