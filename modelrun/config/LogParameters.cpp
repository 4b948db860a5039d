/*
 * Reads, merges and checks where the run's files go, their tag and the error limit. An empty path
 * or tag means not set and passes validation. A path that is set must already exist, since nothing
 * here creates it.
 */
#include "config/LogParameters.hpp"

#include <unistd.h>

#include "config/Overlay.hpp"
#include "config/PathCheck.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("log_parameters");
}

void LogParameters::validate() const {
  // Goes from existing to directory to writable, so the message names the first thing that fails.
  // Creating entries in a directory takes both W_OK and X_OK.
  if (!dump_path.empty()) {
    misc_utils::exit_on_failure(path_exists(dump_path), "[log_parameters] incorrect dump_path=" + dump_path);
    // The error_code overload returns false where the plain one would throw, so a failed lookup
    // also ends in the message below.
    std::error_code ec;
    misc_utils::exit_on_failure(std::filesystem::is_directory(dump_path, ec),
                                "[log_parameters] dump_path= has to be a directory" + dump_path);
    // Checked now: the files go there only at the end of the run.
    misc_utils::exit_on_failure(::access(dump_path.c_str(), W_OK | X_OK) == 0,
                                "[log_parameters] dump_path= is not writable" + dump_path);
  }
  // "run 1" is refused, "run_1" passes.
  if (!tag.empty())
    misc_utils::exit_on_failure(tag.find_first_of("\t\n ") == std::string::npos,
                                "[log_parameters] name tag= cannot contain tab, space or new line" + tag);
}

void LogParameters::apply_cmdline(const LogParameters& cmdline) {
  overlay_text(dump_path, cmdline.dump_path);
  overlay_text(tag, cmdline.tag);
  overlay_number(max_error_count, cmdline.max_error_count);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::LogParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::LogParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  yaml::optional(node, "dump_path", record.dump_path, "");
  yaml::optional(node, "max_error_count", record.max_error_count, 0);
  yaml::optional(node, "tag", record.tag, "");
  return true;
}
