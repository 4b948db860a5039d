#pragma once
#include <string>

#include "args/AppArgs.hpp"

namespace tvx::wox::modelrun::app {

class ModelrunArgs : public args_parser::AppArgs {
 public:
  explicit ModelrunArgs(const std::string& app_name) : AppArgs(app_name) {}

  // Turns the parse into the command-line tree and lays it over the
  // configuration; false when a file named by "--config" did not load.
  bool process_args();

  // Parses the "--override" text into the models of `app_type`'s section of
  // the command-line tree; a malformed text ends the process with status 1.
  void apply_model_override(const std::string& app_type);

  // The command-line tree as processed so far.
  const config::ModelrunParameters& cmdline_parameters() const { return params; }
};

}  // namespace tvx::wox::modelrun::app
