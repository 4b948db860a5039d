#pragma once
// The command-line parser of the framework: a CLI11 parser with one typed
// value holder per declared option, and lookups that answer only for options
// given on the command line. Not copyable: the parsers point into it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "logger/Logger.hpp"

namespace tvx::wox::common::args {

class Args {
 public:
  // no_help drops CLI11's "-h,--help" (and help-all) so that the caller may
  // declare its own "help".
  explicit Args(std::string name, bool no_help = false);
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // "-s,--long", or "--long" without a short name.
  std::string make_option_name(const std::string& short_name, const std::string& long_name) const;

  // Declares an option of type bool (a flag), std::string, int32_t or
  // std::vector<std::string> (one or more values; repeated occurrences add
  // up) on the target parser. A name the parser already has raises CLI11's
  // OptionAlreadyAdded.
  template <typename T>
  CLI::Option* add_argument(const std::string& subcommand, CLI::App* target, const std::string& short_name,
                            const std::string& long_name, const std::string& help, bool required);
  template <typename T>
  CLI::Option* add_argument(const std::string& short_name, const std::string& long_name, const std::string& help,
                            bool required) {
    return add_argument<T>("", &parser_, short_name, long_name, help, required);
  }

  // The given value, only when the option was declared with type T and given.
  template <typename T>
  std::optional<T> get(const std::string& long_name) const;
  std::optional<std::string> get_text(const std::string& long_name) const { return get<std::string>(long_name); }
  std::optional<int32_t> get_int(const std::string& long_name) const { return get<int32_t>(long_name); }
  // The CLI11 option declared under the long name, or none.
  CLI::Option* get_option(const std::string& long_name, const std::string& subcommand = "") const;

  bool is_set(const std::string& long_name) const;
  bool is_set(const std::string& subcommand, const std::string& long_name) const;
  bool subcommand_given(const std::string& subcommand) const;
  // The command line must then name exactly one subcommand.
  CLI::App* add_subcommand(const std::string& name, const std::string& description);

  // Words no option or subcommand takes are left to other tools and layers
  // unless the program has none: then parse refuses them, naming them.
  void refuse_unknown_arguments() { refuse_unknown_ = true; }

  std::string help() const;
  // Help ends the process with status 0 (help on standard output), any other
  // parse error with status 1.
  void parse(int argc, char** argv);

  const std::string& name() const { return name_; }
  CLI::App& parser() { return parser_; }

 private:
  template <typename T>
  using Store = std::map<std::string, std::map<std::string, std::shared_ptr<T>>>;

  template <typename T>
  Store<T>& store();
  template <typename T>
  const Store<T>& store() const {
    return const_cast<Args*>(this)->store<T>();
  }
  void report_duplicate(const std::string& long_name) const;

  std::string name_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  CLI::App parser_;
  bool refuse_unknown_ = false;
  std::map<std::string, CLI::App*> parsers_;
  std::map<std::string, std::map<std::string, CLI::Option*>> options_;
  Store<bool> flags_;
  Store<std::string> texts_;
  Store<int32_t> integers_;
  Store<std::vector<std::string>> lists_;
};

template <typename T>
Args::Store<T>& Args::store() {
  if constexpr (std::is_same_v<T, bool>) {
    return flags_;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return texts_;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return integers_;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return lists_;
  } else {
    static_assert(sizeof(T) == 0, "no value store for this option type");
  }
}

template <typename T>
CLI::Option* Args::add_argument(const std::string& subcommand, CLI::App* target, const std::string& short_name,
                                const std::string& long_name, const std::string& help, bool required) {
  auto holder = std::make_shared<T>();
  const std::string option_name = make_option_name(short_name, long_name);
  CLI::Option* option = nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    option = target->add_flag(option_name, *holder, help);
  } else {
    option = target->add_option(option_name, *holder, help);
  }
  option->required(required);
  auto& values = store<T>()[subcommand];
  if (values.count(long_name) != 0) report_duplicate(long_name);
  options_[subcommand][long_name] = option;
  values[long_name] = holder;
  return option;
}

template <typename T>
std::optional<T> Args::get(const std::string& long_name) const {
  if (!is_set(long_name)) return std::nullopt;
  const auto& stores = store<T>();
  const auto main = stores.find("");
  if (main == stores.end()) return std::nullopt;
  const auto holder = main->second.find(long_name);
  if (holder == main->second.end()) return std::nullopt;
  return *holder->second;
}

}  // namespace tvx::wox::common::args
