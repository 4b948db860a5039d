// The configuration manager against real files: beside the program, named on
// the command line, missing, malformed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "args/Args.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "logger/Logger.hpp"

using tvx::wox::common::args::Args;
using namespace tvx::wox::conf_mgmnt;

namespace {

// Replaces a file that exists already, which the reload tests rely on. The directory must be there
// beforehand. The stream closes on return, so the text is complete when the manager opens the
// file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A parsed command line with the options the manager and the log hook read.
std::shared_ptr<Args> parse(std::vector<std::string> words) {
  // The options are declared before parsing because a lookup answers only for declared ones. The
  // program name is inserted before the pointers are taken, as the insertion moves the texts.
  auto args = std::make_shared<Args>("ConfigTestArgs", false);
  args->add_argument<std::string>("", "config", "file to read configuration from", false);
  args->add_argument<std::string>("", "log-level", "console and file logging level (global setting)", false);
  args->add_argument<std::string>("", "log-file", "enable and direct log messages to file", false);
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  args->parse(static_cast<int>(argv.size()), argv.data());
  return args;
}

// Every test gets a fresh directory and a manager of its own. The process-wide manager would not
// do, since a manager keeps the first configuration it loads.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Hands over what start-up would work out: the program path, its directory and the output
  // directory beside it. No file is passed here; the manager takes it from --config in the
  // arguments or falls back to config.yaml in the program's directory.
  void load(const std::shared_ptr<Args>& args, const std::string& app = "proxy") {
    manager.set_application_parameters(app, (dir / "prog").string(), dir.path().string(),
                                       dir.path().string() + "_output", args);
  }

  zel::testing::TempDir dir;
  ConfigManager manager;
};

// Before loading there is no configuration at all. Afterwards there is one even without a file:
// the start-up parameters are filled in, the sections stay empty, and the path still names the
// file that was looked for.
TEST_F(ConfigManagerTest, NoFileGivesDefaultConfiguration) {
  EXPECT_FALSE(manager.get_configuration());
  load(parse({}));
  const auto config = manager.get_configuration();
  ASSERT_TRUE(config);
  EXPECT_EQ(manager.get_configuration_path(), dir.path().string() + "/config.yaml");
  EXPECT_FALSE(config->logger);
  EXPECT_FALSE(config->metrics);
  EXPECT_FALSE(config->util);
  EXPECT_EQ(config->app_name, "proxy");
  EXPECT_EQ(config->executable_path, (dir / "prog").string());
  EXPECT_EQ(config->program_dir, dir.path().string());
  EXPECT_EQ(config->output_dir, dir.path().string() + "_output");
}

// Both directories hold a config.yaml with the same key, so the value tells which was read.
TEST_F(ConfigManagerTest, ReadsFileBesideTheProgramNotTheWorkingDirectory) {
  write_file(dir / "config.yaml", "proxy:\n  key: beside\n__app_name: other\nlogger:\n  sink_type: syslog\n");
  zel::testing::TempDir elsewhere;
  write_file(elsewhere / "config.yaml", "proxy:\n  key: cwd\n");
  // Declared after the directory it enters, so it is destroyed first, while that directory object
  // still exists.
  zel::testing::ScopedCwd cwd(elsewhere.path());

  load(parse({}));
  const auto config = manager.get_configuration();
  // Found under "proxy" although the file names another application itself.
  ASSERT_TRUE(config && config->util);
  EXPECT_EQ((*config->util->node)["key"].as<std::string>(), "beside");
  ASSERT_TRUE(config->logger);
  EXPECT_EQ(config->logger->sink_type, LOGGER_SINK_SYSLOG);
}

// The file beside the program holds the same key with another value and must lose. The stored path
// is made absolute: "conf/tool.yaml" is kept as the working directory followed by conf/tool.yaml.
TEST_F(ConfigManagerTest, NamedRelativeFileIsTakenFromTheWorkingDirectory) {
  zel::testing::TempDir work;
  std::filesystem::create_directory(work / "conf");
  write_file(work / "conf" / "tool.yaml", "memtune:\n  zel_physical_id: \"0000:01:00.0\"\n");
  write_file(dir / "config.yaml", "memtune:\n  zel_physical_id: beside\n");
  zel::testing::ScopedCwd cwd(work.path());

  load(parse({"--config", "conf/tool.yaml"}), "memtune");
  EXPECT_EQ(manager.get_configuration_path(), (work / "conf" / "tool.yaml").string());
  const auto config = manager.get_configuration();
  ASSERT_TRUE(config && config->util);
  EXPECT_EQ((*config->util->node)["zel_physical_id"].as<std::string>(), "0000:01:00.0");
}

// A missing file is no error, in contrast to a malformed one, which makes the same call throw.
TEST_F(ConfigManagerTest, NamedMissingFileGivesDefaults) {
  write_file(dir / "config.yaml", "proxy:\n  n: 1\n");
  load(parse({"--config", (dir / "absent.yaml").string()}));
  const auto config = manager.get_configuration();
  ASSERT_TRUE(config);
  // the file beside the program does not stand in for the named one
  EXPECT_FALSE(config->util);
}

// A document with nothing but a comment has no content and passes as an empty configuration, while
// a scalar or a list at the top level is refused.
TEST_F(ConfigManagerTest, EmptyDocumentHasNoSections) {
  write_file(dir / "config.yaml", "# nothing configured\n");
  load(parse({}));
  const auto config = manager.get_configuration();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->logger);
  EXPECT_FALSE(config->util);
}

// The second call differs in both the file content and the application name, yet neither takes
// effect: the pointer still refers to the object of the first load, so a holder of it never sees
// it replaced.
TEST_F(ConfigManagerTest, SecondCallKeepsTheFirstConfiguration) {
  write_file(dir / "config.yaml", "proxy:\n  n: 1\n");
  load(parse({}));
  const auto first = manager.get_configuration();
  write_file(dir / "config.yaml", "proxy:\n  n: 2\n");
  load(parse({}), "memtune");
  EXPECT_EQ(manager.get_configuration(), first);
  EXPECT_EQ(first->app_name, "proxy");
}

// --log-level overwrites the levels of named loggers as well as the default, so the WARNING of
// ModelLoadFlow becomes DEBUG. --log-file switches the sink from console to file and sets its
// path, so the file need not mention one.
TEST_F(ConfigManagerTest, LogOptionsOverrideTheLoggerSection) {
  write_file(dir / "config.yaml",
             "logger:\n  sink_type: console\n  default_log_level: ERROR\n  ModelLoadFlow: WARNING\n");
  load(parse({"--log-level", "DEBUG", "--log-file", (dir / "run.log").string()}));
  const auto logger = manager.get_configuration()->logger;
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->default_log_level, LOG_LEVEL_DEBUG);
  EXPECT_EQ(logger->logger_levels.at("ModelLoadFlow"), LOG_LEVEL_DEBUG);
  EXPECT_EQ(logger->sink_type, LOGGER_SINK_FILE);
  EXPECT_EQ(logger->file_sink_path, (dir / "run.log").string());
}

// Level words are matched in upper case. "debug" is no level, so ERROR and TRACE both stay, and
// the sink stays too because no --log-file was given.
TEST_F(ConfigManagerTest, UnknownLogLevelWordChangesNothing) {
  write_file(dir / "config.yaml", "logger:\n  sink_type: console\n  default_log_level: ERROR\n  Flow: TRACE\n");
  load(parse({"--log-level", "debug"}));
  const auto logger = manager.get_configuration()->logger;
  EXPECT_EQ(logger->default_log_level, LOG_LEVEL_ERROR);
  EXPECT_EQ(logger->logger_levels.at("Flow"), LOG_LEVEL_TRACE);
  EXPECT_EQ(logger->sink_type, LOGGER_SINK_CONSOLE);
}

// apply_log_arguments needs a shared pointer to its own object, which exists only when a
// shared_ptr already owns it. The object here lives on the stack, so the call throws; a
// configuration has to be created through make_shared or the like.
TEST(ConfigOptions, LogArgumentsNeedASharedOwner) {
  WoxConfiguration unowned;
  unowned.logger = std::make_shared<LoggerConfiguration>();
  EXPECT_THROW(unowned.apply_log_arguments(parse({"--log-level", "TRACE"})), std::bad_weak_ptr);
}

// A file that must be refused. The name also serves as test name and so may hold letters and
// digits only.
struct MalformedCase {
  std::string name;
  std::string yaml;
  std::string reason;  // part of the error text
};

// Shows a case by its name in the test library's messages.
std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << c.name; }

class ConfigManagerMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Loads a bad file, checks that the error names file and reason, then loads from the same path
// again after correcting it. The second load works only because the failed one left the manager
// without a configuration; a half-filled one would be kept as the first.
TEST_P(ConfigManagerMalformed, ReportsTheFileAndKeepsTheManagerUnloaded) {
  const auto& param = GetParam();
  zel::testing::TempDir dir;
  write_file(dir / "bad.yaml", param.yaml);
  ConfigManager manager;
  const auto args = parse({"--config", (dir / "bad.yaml").string()});
  // As at start-up: the logger's own settings are not applied yet, and the
  // first error would still end the program.
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  // The factory is shared by the whole process, so its maximum is put back after the attempt;
  // otherwise the limit of 1 would carry over into later tests.
  const int32_t saved = factory->get_max_error_count();
  factory->set_max_error_count(1);
  try {
    manager.set_application_parameters("proxy", "", dir.path().string(), "_output", args);
    // Records the failure without leaving the function, so the maximum is restored in this case
    // too.
    ADD_FAILURE() << "a malformed file must not load";
  } catch (const ConfigurationError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find((dir / "bad.yaml").string()), std::string::npos) << what;
    EXPECT_NE(what.find(param.reason), std::string::npos) << what;
    EXPECT_EQ(e.path(), (dir / "bad.yaml").string());
  }
  factory->set_max_error_count(saved);
  EXPECT_FALSE(manager.get_configuration());

  // Not loaded, so a corrected file can still be taken.
  write_file(dir / "bad.yaml", "proxy: {}\n");
  manager.set_application_parameters("proxy", "", dir.path().string(), "_output", args);
  EXPECT_TRUE(manager.get_configuration());
}

// The cases follow the stages of loading: YAML syntax, where the parser gives a line, then the
// shape of the document, then the decoding of the sections. The reason is a fragment of the
// message and must be specific enough to show that the intended stage refused the file. In the
// last case "lots" cannot become a number.
const std::vector<MalformedCase> kMalformed = {
    {"NotYaml", "proxy: [unclosed\n", "line"},
    {"ScalarTopLevel", "just words\n", "not a map"},
    {"ListTopLevel", "- logger\n- proxy\n", "not a map"},
    {"LoggerDoesNotDecode", "logger:\n  sink_type: file\n", "section logger"},
    {"MetricsDoesNotDecode", "metrics:\n  hostname: h\n", "section metrics"},
    {"CryptoMissingKey", "crypto:\n  provider: HashiCorpVault\n  vault_cfg: {url: u}\n", "api_key"},
    {"ValueDoesNotConvert", "logger:\n  sink_type: console\n  max_warning_count: lots\n", "bad conversion"},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigManagerMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return info.param.name; });

// First checks that the real key was loaded, since a key that never arrived would be missing from
// the summary as well. The placeholder must then be there, so the entry is still listed and only
// its value is hidden.
TEST(ConfigManagerPrint, SummaryRedactsTheApiKey) {
  zel::testing::TempDir dir;
  const std::string key = "hvs.CAESIJ-secret";
  write_file(dir / "config.yaml",
             "crypto:\n  provider: HashiCorpVault\n  vault_cfg:\n    url: https://vault\n    api_key: " + key + "\n");
  ConfigManager manager;
  manager.set_application_parameters("proxy", "", dir.path().string(), "_output", parse({}));
  ASSERT_EQ(manager.get_configuration()->crypto->api_key.value(), key);
  std::ostringstream out;
  manager.print_configuration(out);
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(out.str().rfind("run configuration : \n", 0), 0u);
  EXPECT_EQ(out.str().find(key), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("api_key=<redacted>"), std::string::npos) << out.str();
}

// Compares the two pointers: both calls must hand out the same manager, so a configuration loaded
// through one is seen through the other.
TEST(ConfigManagerInstance, OneManagerPerProcess) {
  EXPECT_EQ(ConfigManager::get_instance(), ConfigManager::get_instance());
}

}  // namespace
