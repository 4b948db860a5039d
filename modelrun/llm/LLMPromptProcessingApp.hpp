#pragma once
// The holder of an LLM run's model: the parameter header and the host copies
// of the token embedding tables read out of the model file, the load-options
// record under which the base loads that file as an LLM model, and the
// lookups that the prompt, token and speech requests make afterwards. It is
// made and shared by the LLM application, never run through main's steps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/LlmModelFile.hpp"
#include "llm/LlmModelLoad.hpp"
#include "llm/LlmParams.hpp"
#include "mode/BaseApp.hpp"

namespace tvx::wox::modelrun::mode {

class LLMPromptProcessingApp : public BaseApp {
 public:
  // Borrows the LLM application's session, endpoint groups and shared memory.
  LLMPromptProcessingApp(std::string name, config::ModelrunParameters* parameters, zt_session* session,
                         std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm_descriptor);
  ~LLMPromptProcessingApp() override;

  // Maps the file and copies its header and tables; an empty path, a file
  // that cannot be mapped, a short file or tables outside it leave a
  // zero-filled header (logged). The index is not used.
  void map_model_file(int32_t model_index, const std::string& llm_model_path);
  // Name, 1, 0 and model type 3, handed to the base for its LLM load.
  void set_model_load_options(int32_t model_index, const std::string& model_name);
  // The base's load; then the handles of the highest model index are kept.
  int32_t load_model(config::ModelMap models);

  std::shared_ptr<std::vector<uint8_t>> get_llm_params() const { return model_file_.get_llm_params(); }
  // Null (logged) when the index has no model loaded as an LLM model.
  zt_model* get_llm_model_handle(int32_t model_index);
  const uint8_t* get_token_embeddings() const { return model_file_.get_token_embeddings(); }
  const uint8_t* get_token_embedding_scales() const { return model_file_.get_token_embedding_scales(); }
  // Bytes behind the two table pointers.
  uint64_t get_embedding_table_size() const { return model_file_.embedding_table_size(); }
  uint64_t get_embedding_scale_size() const { return model_file_.embedding_scale_size(); }
  double get_model_load_time_ms() const { return get_llm_metric(); }

  int32_t get_load_status() const { return load_status_; }
  zt_model* get_model_handle_of_last_index() const { return model_handle_; }
  zt_endpoint* get_endpoint_handle_of_last_index() const { return endpoint_handle_; }

 private:
  int32_t load_status_ = 0;
  zt_model* model_handle_ = nullptr;
  zt_endpoint* endpoint_handle_ = nullptr;
  zt_shm_descriptor* shm_descriptor_ = nullptr;
  std::shared_ptr<EpHandleMap> ep_handles_;
  zt_session* session_ = nullptr;
  std::unique_ptr<LlmLoadOptions> model_load_options_;
  LlmModelFile model_file_;
};

}  // namespace tvx::wox::modelrun::mode
