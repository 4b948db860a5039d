#pragma once
// Helpers of the parameter-record tests: decoding from YAML text, a small
// workspace of real files for the path checks, and the matcher for a
// validation exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "TempDir.hpp"
#include "config/ModelParameters.hpp"

namespace config_test {

namespace cfg = tvx::wox::modelrun::config;

template <typename R>
R decode(const std::string& text) {
  return YAML::Load(text).as<R>();
}

// The child's standard error holds exactly one error line, and it is the
// message, as exit_on_failure writes it.
MATCHER_P(FailsWith, message, "exactly one error line: " + std::string(message)) {
  size_t errors = 0;
  for (size_t at = arg.find("E:DIDEDI["); at != std::string::npos; at = arg.find("E:DIDEDI[", at + 1)) ++errors;
  const std::string prefix = "[misc_utils] ";
  const size_t start = arg.find(prefix);
  if (errors != 1 || start == std::string::npos) return false;
  std::string text = arg.substr(start + prefix.size());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  *result_listener << "error text: " << text;
  return text == message;
}

#define EXPECT_FAILS_WITH(statement, message) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(1), ::config_test::FailsWith(std::string(message)))

// A temporary working directory with a model file and the three output
// directories of a model.
class Workspace {
 public:
  Workspace() : cwd_(dir_.path()) {
    std::ofstream(dir_ / "model.ztm") << "model";
    for (const char* sub : {"in", "out", "golden"}) std::filesystem::create_directory(dir_ / sub);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A model record that passes validation for `app_type`.
  cfg::ModelParameters valid_model(const std::string& app_type) const {
    cfg::ModelParameters m;
    m.app_type = app_type;
    m.name = "m";
    m.path = path("model.ztm");
    m.llm_model_path = path("model.ztm");
    m.input_path = path("in");
    m.output_path = path("out");
    m.golden_output_path = path("golden");
    m.ep_list = {"0"};
    return m;
  }

 private:
  zel::testing::TempDir dir_;
  zel::testing::ScopedCwd cwd_;
};

// The common fields of a model record in one line, for tables.
inline std::string summary(const cfg::ModelParameters& m) {
  std::ostringstream os;
  os << "name=" << m.name << " path=" << m.path << " in=" << m.input_path << " gold=" << m.golden_output_path
     << " out=" << m.output_path << " b=" << m.batch_size << " i=" << m.iterations << " d=" << m.duration
     << " irt=" << m.inflight_request_threshold << " irs=" << m.inflight_req_sleep_time
     << " ts=" << m.infer_thermal_runaway_sleep << " tt=" << m.infer_thermal_runaway_temp << " ep=";
  for (size_t i = 0; i < m.ep_list.size(); ++i) os << (i ? "," : "") << m.ep_list[i];
  return os.str();
}

// The four flags copied from the application, as "1"/"0" in field order.
inline std::string flags(const cfg::ModelParameters& m) {
  return std::string() + (m.run_once_and_for_all ? '1' : '0') + (m.utilization_stats ? '1' : '0') +
         (m.dump_only_errors ? '1' : '0') + (m.dump_with_timestamp ? '1' : '0');
}

inline std::vector<std::string> keys_of(const YAML::Node& node) {
  std::vector<std::string> keys;
  for (const auto& entry : node) keys.push_back(entry.first.as<std::string>());
  return keys;
}

}  // namespace config_test
