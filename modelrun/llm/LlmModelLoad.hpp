#pragma once
// Loading an LLM model file as an LLM model (version 2, read from a mapped
// file by the client library): the load-options record and the timed load.
#include <string>

#include "zelclient.h"

namespace tvx::wox::modelrun::mode {

// Owns the model name that its options record points at.
class LlmLoadOptions {
 public:
  explicit LlmLoadOptions(std::string model_name);
  LlmLoadOptions(const LlmLoadOptions&) = delete;
  LlmLoadOptions& operator=(const LlmLoadOptions&) = delete;

  const std::string& model_name() const { return model_name_; }
  // Name, 1, 0 and model type 3; the other fields zero.
  zt_model_options* get() { return &options_; }

 private:
  std::string model_name_;
  zt_model_options options_{};
};

// Loads `path` on `endpoint` with the options; on success `model` holds the
// handle and `load_ms` grows by the load's duration in milliseconds.
zt_status_code load_llm_model(zt_session* session, zt_endpoint* endpoint, const std::string& path,
                              LlmLoadOptions& options, zt_model** model, double& load_ms);

}  // namespace tvx::wox::modelrun::mode
