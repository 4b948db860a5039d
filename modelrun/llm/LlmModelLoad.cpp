/*
 * Prepares the options for an LLM model load and times the load itself. The options record borrows
 * its name from the LlmLoadOptions object, which therefore has to outlive its use by the client
 * library.
 */
#include "llm/LlmModelLoad.hpp"

#include <chrono>

#include "common/printers.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
// Messages from here appear in the log under "BaseApp".
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseApp");
}

LlmLoadOptions::LlmLoadOptions(std::string model_name) : model_name_(std::move(model_name)) {
  // Points into the member string, not the moved-from parameter, so it stays valid as long as this
  // object.
  options_.name = model_name_.c_str();
  options_.priority = ZT_MODEL_PRIORITY_LEVEL_MEDIUM;
  options_.load_flag0 = 0;
  options_.load_flag1 = 0;
  options_.model_type = ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2;
}

zt_status_code load_llm_model(zt_session* session, zt_endpoint* endpoint, const std::string& path,
                              LlmLoadOptions& options, zt_model** model, double& load_ms) {
  L->info("Loading llm model");
  const auto start = std::chrono::steady_clock::now();
  const zt_status_code status =
      zt_model_load_from_file_with_options(session, endpoint, path.c_str(), model, options.get());
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const double ms = static_cast<double>(us) / 1000.0;
  // Added before the status is checked, so a failed load counts too. The value accumulates over
  // calls, and the caller must start it off: 2500 us adds 2.5.
  load_ms += ms;
  L->info("model time in ms: ", ms);
  if (status != ZT_SUCCESS) {
    L->error("llm model load failed: path=", path, "status=", to_cstring(status));
    return status;
  }
  L->info("model load is successful");
  return status;
}

}  // namespace tvx::wox::modelrun::mode
