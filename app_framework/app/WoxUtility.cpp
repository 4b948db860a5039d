/*
 * Keeps a sorted map of named tools and runs one of them on request. Registrations fill the map, a
 * caller then picks an entry by name or takes the first, and run builds the application through
 * the entry's factory and drives its stages. The application stays in the entry afterwards, which
 * is how stop and get_app reach it.
 */
#include "app/WoxUtility.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "table/FortTable.hpp"

namespace tvx::wox::common::app1 {

namespace {

constexpr const char* kVersion = "0.5.10";

// Function-local statics: tools register from static initialisers of other
// units, whatever the link order.
std::map<std::string, std::shared_ptr<WoxUtility>>& registry() {
  static std::map<std::string, std::shared_ptr<WoxUtility>> tools;
  return tools;
}

const std::shared_ptr<logger::LoggerFacade>& registry_logger() {
  static const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("Registry");
  return L;
}
// Forces the logger to be made during this unit's static initialisation, unless an earlier
// registry_logger call already did so.
[[maybe_unused]] const bool registry_logger_made = (registry_logger(), true);

}  // namespace

WoxUtility::WoxUtility(std::string description, std::string name, AppFactory factory)
    : UtilityBase(std::move(description), std::move(name)), factory(std::move(factory)) {}

// "app/main.cpp" has an empty grandparent and is kept whole, while "tools/flash/app/main.cpp"
// becomes "flash".
std::string WoxUtility::registered_name(const std::string& name) {
  const std::filesystem::path grandparent = std::filesystem::path(name).parent_path().parent_path();
  const std::string last = grandparent.filename().string();
  return last.empty() ? name : last;
}

void WoxUtility::register_tool(std::string name, const std::string& description, AppFactory factory) {
  const std::string registered = registered_name(name);
  registry()[registered] = std::make_shared<WoxUtility>(description, registered, std::move(factory));
}

std::shared_ptr<WoxUtility> WoxUtility::instance() {
  const auto& tools = registry();
  return tools.empty() ? nullptr : tools.begin()->second;
}

// The name must be the registered form: a tool registered with "x/a/b/c" is found as "a", not by
// its path.
bool WoxUtility::run_tool(const std::string& name, int argc, char** argv) {
  const auto& tools = registry();
  const auto tool = tools.find(name);
  if (tool == tools.end()) {
    registry_logger()->error("no such tool=", name);
    return false;
  }
  return tool->second->run(argc, argv);
}

bool WoxUtility::run_first_tool(int argc, char** argv) {
  const auto tool = instance();
  if (!tool) {
    registry_logger()->info("no tools");
    return false;
  }
  return tool->run(argc, argv);
}

// Rows follow the map's order, so they come sorted by name. Empty text counts as a failed
// conversion, because the header row is present even with no tools.
std::string WoxUtility::tool_table() {
  table::FortTable table;
  table.set_border_style(table::BorderStyle::Simple);
  table.add_row({"name", "description"}, true);
  for (const auto& [name, tool] : registry()) table.add_row({name, tool->get_description()});
  std::string text = table.to_string();
  if (text.empty()) throw std::runtime_error("Error during table to string conversion");
  return text;
}

void WoxUtility::list_tools() {
  registry_logger()->info("list of tools ");
  registry_logger()->info("\n", tool_table());
}

std::string WoxUtility::banner(int argc, char** argv) {
  std::error_code ec;
  // The error_code overload does not throw: if the working directory cannot be read, the path
  // stays empty and the banner is still built.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::string text = std::string("Telvix Inc. Silicon utilities version ") + kVersion + "\n\n";
  text += "Run directory: " + cwd.string() + "\n";
  for (int i = 0; i < argc; ++i) {
    text += (argv[i] != nullptr ? argv[i] : "");
    text += ' ';
  }
  text += '\n';
  return text;
}

void WoxUtility::page_output(int argc, char** argv, const std::string& text) {
  const std::string paged = banner(argc, argv) + "\n\n" + text;
  // An unset PAGER or a failed popen falls through to standard error; the return after pclose
  // keeps the text from appearing twice.
  if (const char* pager = std::getenv("PAGER")) {
    if (FILE* pipe = popen(pager, "w")) {
      std::fwrite(paged.data(), 1, paged.size(), pipe);
      // Waits for the pager to end.
      pclose(pipe);
      return;
    }
  }
  std::cerr << paged << std::endl;
}

void WoxUtility::add_tool_selection_options(const std::shared_ptr<args::Args>& args) {
  // Options meant for the chosen tool must not fail this parse.
  args->parser().allow_extras(true);
  args->add_argument<bool>("", "list", "list all the registered tools", false);
  args->add_argument<std::string>("", "tool", "tool to run", false);
  args->add_argument<bool>("", "help", "show this message and exit", false);
  args->add_argument<bool>("", "version", "show version", false);
}

bool WoxUtility::run(int argc, char** argv) {
  std::cerr << banner(argc, argv) << std::endl;
  auto parser = std::make_shared<args::Args>("ToolArgParser");
  // Stored before init so that stop can reach the application while it runs. An empty factory
  // leaves it null, and the result is then false.
  app = factory ? factory(parser, argc, argv) : nullptr;
  bool result = false;
  if (app && app->init() && app->run() && app->wait()) result = app->exit();
  // Drops only this function's reference; an application that stored the pointer keeps the parser
  // alive.
  parser.reset();
  return result;
}

bool WoxUtility::stop() { return app ? app->stop() : false; }

}  // namespace tvx::wox::common::app1
