#pragma once
// The tool registry: every executable on the framework registers its tool(s)
// while static objects are built; main runs the first one through the fixed
// sequence banner, parser, factory, init, run, wait, exit.
#include <functional>
#include <memory>
#include <string>

#include "app/BaseWoxApp.hpp"
#include "args/Args.hpp"

namespace tvx::wox::common::app1 {

using AppFactory =
    std::function<std::shared_ptr<BaseWoxApp>(std::shared_ptr<args::Args> args, int argc, char** argv)>;

class UtilityBase {
 public:
  UtilityBase(std::string description, std::string name)
      : description(std::move(description)), name(std::move(name)) {}
  virtual ~UtilityBase() = default;
  virtual bool run(int argc, char** argv) = 0;
  virtual bool stop() = 0;

  const std::string& get_description() const { return description; }
  const std::string& get_name() const { return name; }

 protected:
  std::string description;
  std::string name;
};

class WoxUtility : public UtilityBase {
 public:
  WoxUtility(std::string description, std::string name, AppFactory factory);

  // Banner, parser "ToolArgParser", factory, then init, run, wait and exit,
  // each only while the previous one returned true; the result of exit.
  bool run(int argc, char** argv) override;
  // The application's stop; false before the factory has run.
  bool stop() override;
  std::shared_ptr<BaseWoxApp> get_app() const { return app; }

  // A name "x/a/b/c" registers as "a" (the last component of its
  // grandparent); names without one stay as given. The last registration of
  // a name wins.
  static void register_tool(std::string name, const std::string& description, AppFactory factory);
  static std::string registered_name(const std::string& name);
  // The entry with the smallest name; empty when nothing is registered.
  static std::shared_ptr<WoxUtility> instance();
  // False, with an error line, for a name that is not registered.
  static bool run_tool(const std::string& name, int argc, char** argv);
  static bool run_first_tool(int argc, char** argv);
  static void list_tools();
  // The table list_tools logs.
  static std::string tool_table();
  static std::string banner(int argc, char** argv);
  // Through $PAGER when it can be started, else to standard error.
  static void page_output(int argc, char** argv, const std::string& text);
  // Options of a front end hosting several tools, on a parser without its own help flag.
  static void add_tool_selection_options(const std::shared_ptr<args::Args>& args);

 private:
  AppFactory factory;
  std::shared_ptr<BaseWoxApp> app;
};

inline void register_tool(std::string name, const std::string& description, AppFactory factory) {
  WoxUtility::register_tool(std::move(name), description, std::move(factory));
}

// Defined at namespace scope in a tool's source file.
struct ToolRegistration {
  ToolRegistration(std::string name, const std::string& description, AppFactory factory) {
    WoxUtility::register_tool(std::move(name), description, std::move(factory));
  }
};

}  // namespace tvx::wox::common::app1
