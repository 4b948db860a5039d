/*
 * Hands validation and the command-line overlay down to the section records, and merges only the
 * proxy flag itself. Validation belongs after the overlay, because it has to judge the merged
 * values.
 */
#include "config/ModelrunParameters.hpp"

#include "config/Overlay.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("modelrun_parameters");
}

ModelrunParameters ModelrunParameters::for_cmdline() {
  ModelrunParameters tree;
  // Only ifc_perf gets a starting state of its own here; the other sections start from their
  // record defaults.
  tree.mode.ifc_perf = IfcPerfParameters::for_cmdline();
  return tree;
}

void ModelrunParameters::validate() {
  log.validate();
  connection.validate();
  stats.validate();
  mode.validate();
}

void ModelrunParameters::apply_cmdline(const ModelrunParameters& cmdline) {
  log.apply_cmdline(cmdline.log);
  stats.apply_cmdline(cmdline.stats);
  connection.apply_cmdline(cmdline.connection);
  mode.apply_cmdline(cmdline.mode);
  sleep.apply_cmdline(cmdline.sleep);
  thresholds.apply_cmdline(cmdline.thresholds);
  overlay_flag(kill_proxy_after_run, cmdline.kill_proxy_after_run);
}

}  // namespace tvx::wox::modelrun::config
