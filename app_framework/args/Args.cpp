/*
 * Declares options on a CLI11 parser, runs the parse and answers what was given. The main parser
 * and its subcommands share one map keyed by subcommand name, with the empty name for the main
 * one. Options have to be declared before parse, which writes the values into their holders, and
 * the is_set queries mean something only after it.
 */
#include "args/Args.hpp"

#include <cstdlib>
#include <iostream>

namespace tvx::wox::common::args {

Args::Args(std::string name, bool no_help)
    : name_(std::move(name)), logger_(logger::LoggerFactory::make(name_, "Args")), parser_("", "") {
  if (no_help) {
    // Called without a name, CLI11's setters remove the flag.
    parser_.set_help_flag();
    parser_.set_help_all_flag();
  }
  logger_->trace("Args::Args");
  parsers_[""] = &parser_;
  // Words of other tools or layers are left alone.
  parser_.allow_extras(true);
}

std::string Args::make_option_name(const std::string& short_name, const std::string& long_name) const {
  if (long_name.empty()) logger_->critical("name ", long_name);
  if (short_name.empty()) return "--" + long_name;
  return "-" + short_name + ",--" + long_name;
}

void Args::report_duplicate(const std::string& long_name) const {
  logger_->error("cannot add duplicate argument : arg=", long_name);
}

// Finds an option whether or not it was given; is_set is the test for that.
CLI::Option* Args::get_option(const std::string& long_name, const std::string& subcommand) const {
  const auto group = options_.find(subcommand);
  if (group == options_.end()) return nullptr;
  const auto option = group->second.find(long_name);
  return option == group->second.end() ? nullptr : option->second;
}

// The no-throw lookup makes an undeclared name count as not given, so parse can ask for "man" in a
// program that never declared it.
bool Args::is_set(const std::string& long_name) const {
  const CLI::Option* option = parser_.get_option_no_throw("--" + long_name);
  return option != nullptr && option->count() > 0;
}

bool Args::is_set(const std::string& subcommand, const std::string& long_name) const {
  // Also guards the at() below, which would throw for a name missing from the map.
  if (!subcommand_given(subcommand)) return false;
  const CLI::Option* option = parsers_.at(subcommand)->get_option_no_throw("--" + long_name);
  return option != nullptr && option->count() > 0;
}

bool Args::subcommand_given(const std::string& subcommand) const {
  // The empty name is the main parser's key, not a subcommand.
  if (subcommand.empty()) return false;
  const auto parser = parsers_.find(subcommand);
  return parser != parsers_.end() && parser->second->count() > 0;
}

CLI::App* Args::add_subcommand(const std::string& name, const std::string& description) {
  parser_.require_subcommand(1, 1);
  CLI::App* subcommand = parser_.add_subcommand(name, description);
  parsers_[name] = subcommand;
  return subcommand;
}

std::string Args::help() const { return parser_.help("", CLI::AppFormatMode::All); }

void Args::parse(int argc, char** argv) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) parser_.name(argv[0]);
  // Named before any other complaint: "--config is required" would hide a
  // misspelt "--confg".
  const auto refuse_unknown = [this] {
    if (!refuse_unknown_) return;
    // With extras allowed, CLI11 collects unmatched words instead of throwing, so they have to be
    // fetched and refused here.
    const std::vector<std::string> unknown = parser_.remaining();
    if (unknown.empty()) return;
    std::string words;
    for (const auto& word : unknown) words += (words.empty() ? "" : " ") + word;
    std::cout << "failed to parse commandline args : unknown arguments: " << words << " (see --help)" << std::endl;
    std::exit(1);
  };
  // The specific exception types derive from CLI::ParseError, so their handlers must stand before
  // the general one.
  try {
    parser_.parse(argc, argv);
    refuse_unknown();
  } catch (const CLI::CallForHelp&) {
    std::cout << help() << std::endl;
    std::exit(0);
  } catch (const CLI::CallForAllHelp&) {
    std::cout << help() << std::endl;
    std::exit(0);
  } catch (const CLI::RequiredError& e) {
    // CLI11 checks requirements after reading the words, so both the unknown words and the option
    // counts are already available here.
    refuse_unknown();
    // Documentation and version are shown without the options a run needs.
    if (is_set("man") || is_set("version")) return;
    std::cout << "failed to parse commandline args : " << e.what() << std::endl;
    std::exit(1);
  } catch (const CLI::ParseError& e) {
    refuse_unknown();
    std::cout << "failed to parse commandline args : " << e.what() << std::endl;
    std::exit(1);
  }
}

}  // namespace tvx::wox::common::args
