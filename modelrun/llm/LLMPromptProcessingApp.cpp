/*
 * Loads the LLM model through the base class and answers later lookups for its handles. The
 * load-options record is handed over by set_model_load_options before load_model starts the base's
 * load; the header and tables come separately from map_model_file.
 */
#include "llm/LLMPromptProcessingApp.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMPromptProcessingApp");
// Each model index has a map of named handles; the LLM model is found in it under this key.
const std::string kLlmModelKey = "llm_model_name";
}  // namespace

LLMPromptProcessingApp::LLMPromptProcessingApp(std::string name, config::ModelrunParameters* parameters,
                                               zt_session* session, std::shared_ptr<EpHandleMap> ep_handles,
                                               zt_shm_descriptor* shm_descriptor)
    : BaseApp(std::move(name), parameters),
      shm_descriptor_(shm_descriptor),
      ep_handles_(ep_handles),
      session_(session) {
  L->trace("LLMPromptProcessingApp::LLMPromptProcessingApp");
  // The member took its own share of the endpoint map in the initializer list, so this move leaves
  // ep_handles_ intact.
  borrow_from(session, std::move(ep_handles), shm_descriptor);
}

LLMPromptProcessingApp::~LLMPromptProcessingApp() { L->trace("LLMPromptProcessingApp::~LLMPromptProcessingApp"); }

void LLMPromptProcessingApp::map_model_file(int32_t, const std::string& llm_model_path) {
  L->trace("LLMPromptProcessingApp::map_model_file");
  model_file_.map_model_file(llm_model_path);
}

void LLMPromptProcessingApp::set_model_load_options(int32_t, const std::string& model_name) {
  L->trace("LLMPromptProcessingApp::set_model_load_options");
  // Held in a member so that the record given to the base outlives this call.
  model_load_options_ = std::make_unique<LlmLoadOptions>(model_name);
  set_llm_context(model_load_options_->get());
}

int32_t LLMPromptProcessingApp::load_model(config::ModelMap models) {
  L->trace("LLMPromptProcessingApp::load_model");
  load_status_ = static_cast<int32_t>(load_models());
  // After a failed load the handles kept from before stay unchanged.
  if (load_status_ != 0) return load_status_;
  // The argument only supplies the indices to look up. Each pass overwrites both handles, so with
  // indices 0 and 1 those of 1 remain, even if they are null.
  for (const auto& [key, model] : models) {
    L->info("model id in llm_prompt: ", key);
    const auto named = get_llm_model_handles()->at(key);
    zt_model* handle = nullptr;
    if (named) {
      if (auto found = named->find(kLlmModelKey); found != named->end()) handle = found->second;
    }
    model_handle_ = handle;
    const auto endpoint = get_ep_handle() ? get_ep_handle()->at(key) : std::nullopt;
    endpoint_handle_ = endpoint.value_or(nullptr);
  }
  return load_status_;
}

zt_model* LLMPromptProcessingApp::get_llm_model_handle(int32_t model_index) {
  const auto map = get_llm_model_handles();
  // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned index.
  const auto named = map && model_index >= 0 ? map->at(static_cast<uint64_t>(model_index)) : std::nullopt;
  if (named) {
    if (auto found = named->find(kLlmModelKey); found != named->end()) return found->second;
  }
  L->error("no LLM model loaded for model index", model_index);
  return nullptr;
}

}  // namespace tvx::wox::modelrun::mode
