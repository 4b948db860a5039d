/*
 * Merges, flags and validates the models of one application section. Command-line models are laid
 * over the present ones first, then the section's flags go over the result.
 */
#include "config/AppModels.hpp"

#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

void ModelFlags::copy_into(ModelMap& models) const {
  for (auto& [index, model] : models) {
    // An empty optional leaves the model's own value, while a present false overwrites a model's
    // true.
    if (run_once_and_for_all) model.run_once_and_for_all = *run_once_and_for_all;
    if (utilization_stats) model.utilization_stats = *utilization_stats;
    if (dump_only_errors) model.dump_only_errors = *dump_only_errors;
    if (dump_with_timestamp) model.dump_with_timestamp = *dump_with_timestamp;
  }
}

void validate_models(ModelMap& models, const std::string& message) {
  misc_utils::exit_on_failure(!models.empty(), message);
  for (auto& [index, model] : models) model.validate();
}

void overlay_models(ModelMap& models, const ModelMap& cmdline, const std::string& app_type, const ModelFlags& flags) {
  for (const auto& [index, given] : cmdline) {
    const auto found = models.find(index);
    if (found != models.end()) {
      found->second.apply_cmdline(given);
    } else {
      // Without its application's type a model would skip the defaults and checks of its kind.
      models.emplace(index, given).first->second.app_type = app_type;
    }
  }
  // Comes last so that models inserted by the loop get the section's flags too.
  flags.copy_into(models);
}

}  // namespace tvx::wox::modelrun::config
