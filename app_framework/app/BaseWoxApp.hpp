#pragma once
// Base of every application a tool's factory builds: declares the common
// options, parses the command line, has the configuration manager read the
// configuration file, applies the logging options and the "configdb"
// settings, and answers "man" and "version".
#include <memory>
#include <optional>
#include <string>

#include "args/Args.hpp"
#include "conf_mgmnt/WoxConfiguration.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::common::app1 {

class BaseWoxApp {
 public:
  BaseWoxApp(const std::string& name, std::shared_ptr<args::Args> args, int argc, char** argv);
  virtual ~BaseWoxApp();
  BaseWoxApp(const BaseWoxApp&) = delete;
  BaseWoxApp& operator=(const BaseWoxApp&) = delete;

  // "log-level", "log-file", "config", "random-seed", "man", "version", "configdb".
  virtual void add_common_arguments();
  virtual void add_arguments() = 0;
  // Ends the process for help, parse errors, "man" (with a text), "version"
  // and a configuration file that cannot be used; otherwise returns true.
  virtual bool init();
  virtual bool run() = 0;
  // One second, resumed after a signal.
  virtual bool wait();
  virtual bool stop();
  virtual bool exit();
  virtual std::optional<std::string> get_documentation() = 0;

  // Applies the logging section to the logger factory; a failure ends the
  // process with status 255.
  void init_logger();
  // Empty until init has finished.
  std::shared_ptr<conf_mgmnt::WoxConfiguration> get_configuration() const;

 protected:
  std::shared_ptr<logger::LoggerFacade> logger;
  std::string name;
  std::shared_ptr<args::Args> args;
  int argc;
  char** argv;
  bool initialised = false;
  std::string app_name;
  std::shared_ptr<conf_mgmnt::WoxConfiguration> configuration;

 private:
  void load_configuration(const std::string& program, const std::string& dir, const std::string& output_dir);
};

}  // namespace tvx::wox::common::app1
