// Decoding of the configuration records from YAML text, with their defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "conf_mgmnt/ConfigDecoders.hpp"
#include "conf_mgmnt/LogLevel.hpp"
#include "conf_mgmnt/WoxConfiguration.hpp"

using namespace tvx::wox::conf_mgmnt;

namespace {

// Decodes a document the way the manager does: the application's name goes in
// under "__app_name" first.
std::shared_ptr<WoxConfiguration> decode(const std::string& text, const std::string& app_name = "proxy") {
  // Empty text loads as a null node, which the assignment below turns into a map, so even an empty
  // document reaches the decoder as a map with one entry.
  YAML::Node root = YAML::Load(text);
  // Has to happen before the conversion, because the decoder picks the application's section by
  // this name.
  root["__app_name"] = app_name;
  // Conversion errors leave here as YAML exceptions; the rejection tests below depend on them not
  // being caught or translated.
  return std::make_shared<WoxConfiguration>(root.as<WoxConfiguration>());
}

struct DecodeCase {
  std::string name;
  std::string yaml;
  // Runs on the decoded record after a successful decode and holds the expectations of the case.
  std::function<void(const WoxConfiguration&)> check;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class ConfigRecordsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigRecordsDecode, Decodes) {
  const auto& param = GetParam();
  // Declared outside the macro so that the result outlives it. ASSERT_NO_THROW ends the test when
  // decoding fails, so the pointer is not dereferenced while null.
  std::shared_ptr<WoxConfiguration> config;
  ASSERT_NO_THROW(config = decode(param.yaml)) << param.yaml;
  param.check(*config);
}

// Each case feeds a small document and checks what was read next to what was left at its default,
// since an absent key and an absent section are different outcomes: the first gives a default
// value, the second an empty member.
const std::vector<DecodeCase> kDecodeCases = {
    {"EmptyDocumentHasNoSections", "",
     [](const WoxConfiguration& c) {
       EXPECT_FALSE(c.logger);
       EXPECT_FALSE(c.metrics);
       EXPECT_FALSE(c.device);
       EXPECT_FALSE(c.control_plane);
       EXPECT_FALSE(c.crypto);
       EXPECT_FALSE(c.util);
       // The name inserted under "__app_name" serves the lookup of the section and is not copied
       // into the record.
       EXPECT_TRUE(c.app_name.empty());
       EXPECT_TRUE(c.executable_path.empty());
     }},
    {"ApplicationSectionKeptUndecoded", "proxy:\n  transporters: [a, b]\nmemtune:\n  x: 1\nunknown_top: 3\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.util);
       ASSERT_TRUE(c.util->node);
       // The section is kept as a YAML node, so its reader can still index it: element 1 of [a, b]
       // is "b".
       EXPECT_EQ((*c.util->node)["transporters"][1].as<std::string>(), "b");
       // "x" belongs to memtune, not to the running application proxy. Looking up an absent key
       // gives a node that tests false, without throwing.
       EXPECT_FALSE((*c.util->node)["x"]);
     }},
    {"NullApplicationSectionIsPresent", "proxy:\n",
     [](const WoxConfiguration& c) {
       // A key with no value still counts as a present section, which its reader must expect to be
       // null and not a map.
       ASSERT_TRUE(c.util);
       EXPECT_TRUE(c.util->node->IsNull());
     }},
    {"LoggerConsoleDefaults", "logger:\n  sink_type: console\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.logger);
       EXPECT_EQ(c.logger->sink_type, LOGGER_SINK_CONSOLE);
       EXPECT_EQ(c.logger->default_log_level, LOG_LEVEL_INFO);
       // Without the keys, the first error reaches its maximum, while -1 sets no limit for
       // warnings.
       EXPECT_EQ(c.logger->max_error_count, 1);
       EXPECT_EQ(c.logger->max_warning_count, -1);
       EXPECT_FALSE(c.logger->file_rotation);
       EXPECT_TRUE(c.logger->logger_levels.empty());
     }},
    {"LoggerSyslog", "logger:\n  sink_type: syslog\n  default_log_level: TRACE\n",
     [](const WoxConfiguration& c) {
       EXPECT_EQ(c.logger->sink_type, LOGGER_SINK_SYSLOG);
       EXPECT_EQ(c.logger->default_log_level, LOG_LEVEL_TRACE);
     }},
    {"LoggerFileRotationDefaults",
     "logger:\n  sink_type: file\n  file_sink_path: /tmp/x.log\n  file_rotation: true\n",
     [](const WoxConfiguration& c) {
       EXPECT_EQ(c.logger->sink_type, LOGGER_SINK_FILE);
       EXPECT_EQ(c.logger->file_sink_path, "/tmp/x.log");
       ASSERT_TRUE(c.logger->file_rotation);
       // The default size is 32 * 1024 * 1024 = 33554432 bytes.
       EXPECT_EQ(c.logger->file_rotation->max_file_size, 33554432u);
       EXPECT_EQ(c.logger->file_rotation->max_files, 24u);
     }},
    {"LoggerFileRotationGiven",
     "logger:\n  sink_type: file\n  file_sink_path: a.log\n  file_rotation: yes\n"
     "  file_rotate_on_size_gt: 0x1000\n  file_rotate_max_files_to_retain: 3\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.logger->file_rotation);
       // Hexadecimal is accepted for the size, so 0x1000 becomes 4096, and the word "yes" counts
       // as true for the switch.
       EXPECT_EQ(c.logger->file_rotation->max_file_size, 4096u);
       EXPECT_EQ(c.logger->file_rotation->max_files, 3u);
     }},
    {"LoggerFileWithoutRotation", "logger:\n  sink_type: file\n  file_sink_path: a.log\n  file_rotation: off\n",
     [](const WoxConfiguration& c) { EXPECT_FALSE(c.logger->file_rotation); }},
    {"LoggerConsoleIgnoresFileKeys",
     "logger:\n  sink_type: console\n  file_sink_path: a.log\n  file_rotation: true\n",
     [](const WoxConfiguration& c) {
       // With a console sink the file keys are skipped rather than stored. They must not be taken
       // for logger names either, because "a.log" is no level word and would fail the whole
       // configuration.
       EXPECT_TRUE(c.logger->file_sink_path.empty());
       EXPECT_FALSE(c.logger->file_rotation);
       EXPECT_EQ(c.logger->logger_levels.count("file_sink_path"), 0u);
     }},
    {"LoggerLevelsWithoutValueGiveInfo",
     "logger:\n  sink_type: console\n  default_log_level:\n  Empty:\n",
     [](const WoxConfiguration& c) {
       // A level key that is present but has no value means INFO, both for the default and for a
       // named logger.
       EXPECT_EQ(c.logger->default_log_level, LOG_LEVEL_INFO);
       EXPECT_EQ(c.logger->logger_levels.at("Empty"), LOG_LEVEL_INFO);
     }},
    {"LoggerPerLoggerLevelsTakeEveryOtherKey",
     "logger:\n  sink_type: console\n  default_log_level: ERROR\n  max_error_count: 3\n"
     "  max_warning_count: 7\n  ModelLoadFlow: DEBUG\n",
     [](const WoxConfiguration& c) {
       EXPECT_EQ(c.logger->default_log_level, LOG_LEVEL_ERROR);
       EXPECT_EQ(c.logger->max_error_count, 3);
       EXPECT_EQ(c.logger->max_warning_count, 7);
       // Comparing the whole map shows which keys are taken as logger names: sink_type and
       // default_log_level are not, while the two maxima appear at INFO although their values, 3
       // and 7, are numbers.
       const std::map<std::string, LogLevel> expected{
           {"ModelLoadFlow", LOG_LEVEL_DEBUG}, {"max_error_count", LOG_LEVEL_INFO}, {"max_warning_count", LOG_LEVEL_INFO}};
       EXPECT_EQ(c.logger->logger_levels, expected);
     }},
    {"MetricsTagsAlternate",
     "metrics:\n  hostname: stats.local\n  port: 9125\n  prefix: px\n  tags_key: [host, rack]\n"
     "  tags_value: [h1, r7]\n  publish_proc_stats: true\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.metrics);
       EXPECT_EQ(c.metrics->hostname, "stats.local");
       EXPECT_EQ(c.metrics->port, 9125);
       EXPECT_EQ(c.metrics->prefix, "px");
       // Keys and values are paired by index and flattened: [host, rack] with [h1, r7] gives host,
       // h1, rack, r7. A reader has to step through the list two at a time.
       EXPECT_EQ(c.metrics->tags, (std::vector<std::string>{"host", "h1", "rack", "r7"}));
       EXPECT_TRUE(c.metrics->publish_proc_stats);
       EXPECT_FALSE(c.metrics->print_stats_to_log);
     }},
    {"MetricsScalarTagsCountAsNone",
     "metrics:\n  hostname: localhost\n  port: 8999\n  prefix: p\n  tags_key: none\n  tags_value: ~\n",
     [](const WoxConfiguration& c) {
       // A plain word and a null both mean no tags. Leaving the two keys out is different and is
       // rejected in the failing cases below.
       EXPECT_TRUE(c.metrics->tags.empty());
       EXPECT_FALSE(c.metrics->publish_proc_stats);
     }},
    {"DeviceSimulatorGroupOnly",
     "device:\n  sim_binary_path: /opt/sim\n  sim_standalone_mode: true\n  sim_log_path: /tmp/sim\n"
     "  pcie_enable_host_ddr: true\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.device);
       EXPECT_EQ(c.device->sim_binary_path, "/opt/sim");
       EXPECT_TRUE(c.device->sim_standalone_mode);
       EXPECT_EQ(c.device->sim_log_path, "/tmp/sim");
       // an incomplete group is ignored
       EXPECT_FALSE(c.device->pcie_enable_host_ddr);
       EXPECT_EQ(c.device->pcie_ste_dma_num_ch, 0u);
     }},
    {"DevicePcieGroupOnly",
     "device:\n  pcie_enable_host_ddr: true\n  pcie_enable_ste_dma: false\n  pcie_ste_dma_num_ch: 4\n"
     "  pcie_ste_dma_chunk_size: 0x100000\n",
     [](const WoxConfiguration& c) {
       EXPECT_TRUE(c.device->pcie_enable_host_ddr);
       EXPECT_FALSE(c.device->pcie_enable_ste_dma);
       EXPECT_EQ(c.device->pcie_ste_dma_num_ch, 4u);
       EXPECT_EQ(c.device->pcie_ste_dma_chunk_size, 0x100000u);
       // The simulator group is absent here; one complete group is enough for the device section
       // to decode.
       EXPECT_TRUE(c.device->sim_binary_path.empty());
     }},
    {"ControlPlane", "control_plane:\n  hostname: cp\n  uart_poll_interval_ms: -5\n  uart_buffer_size_bytes: 4096\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.control_plane);
       EXPECT_EQ(c.control_plane->hostname, "cp");
       // The interval is signed and a negative number passes the decoder unchanged, so code that
       // uses it cannot rely on a positive value.
       EXPECT_EQ(c.control_plane->uart_poll_interval_ms, -5);
       EXPECT_EQ(c.control_plane->uart_buffer_size_bytes, 4096);
     }},
    {"CryptoVault",
     "crypto:\n  provider: HashiCorpVault\n  vault_cfg:\n    url: https://vault:8200\n    api_key: k-123\n",
     [](const WoxConfiguration& c) {
       ASSERT_TRUE(c.crypto);
       EXPECT_EQ(c.crypto->provider, "HashiCorpVault");
       EXPECT_EQ(c.crypto->url, "https://vault:8200");
       // The key is held in a wrapper whose plain text is reached through value(), unlike the url
       // beside it.
       EXPECT_EQ(c.crypto->api_key.value(), "k-123");
       EXPECT_TRUE(c.crypto->engine.empty());
     }},
    {"CryptoOpenSsl", "crypto:\n  provider: OpenSSL\n  openssl_cfg:\n    engine: pkcs11\n",
     [](const WoxConfiguration& c) {
       EXPECT_EQ(c.crypto->provider, "OpenSSL");
       EXPECT_EQ(c.crypto->engine, "pkcs11");
       // Each provider fills its own fields, so those of the other one stay empty.
       EXPECT_TRUE(c.crypto->api_key.empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(Sections, ConfigRecordsDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.name; });

// Tells apart the ways decoding can fail: a value or section that does not convert, a read through
// a key that is not there, and a level word outside the accepted set.
enum class Failure { BadConversion, InvalidNode, UnknownWord };

struct FailCase {
  std::string name;
  std::string yaml;
  Failure failure;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << c.name; }

class ConfigRecordsReject : public ::testing::TestWithParam<FailCase> {};

// One bad section is enough to make the whole decode throw, so no partly filled configuration is
// returned.
TEST_P(ConfigRecordsReject, FailsTheWholeConfiguration) {
  const auto& param = GetParam();
  switch (param.failure) {
    case Failure::BadConversion:
      // The library throws a typed subclass that names the target type; EXPECT_THROW accepts it
      // through its base class.
      EXPECT_THROW(decode(param.yaml), YAML::BadConversion) << param.yaml;
      break;
    case Failure::InvalidNode:
      EXPECT_THROW(decode(param.yaml), YAML::InvalidNode) << param.yaml;
      break;
    case Failure::UnknownWord:
      try {
        decode(param.yaml);
        // Reached if nothing was thrown. An exception of an unrelated type passes the handler
        // below and is reported by GoogleTest as a failure.
        ADD_FAILURE() << "accepted: " << param.yaml;
      } catch (const YAML::RepresentationException& e) {
        // BadConversion and InvalidNode share this base class, so the type alone proves little;
        // the message shows that the level word was the cause.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("is not a level word (ERROR, WARNING, INFO, DEBUG, TRACE)"));
      }
      break;
  }
}

// The cases mark the edges of what is accepted. Port 70000 exceeds the 65535 a 16-bit port can
// hold, two tag keys do not pair with one value, and a crypto section with a third entry is
// refused even if the other two are good. A missing sink type is a bad conversion, while a missing
// provider or vault key shows up as an invalid node.
const std::vector<FailCase> kFailCases = {
    {"LoggerNull", "logger:\n", Failure::BadConversion},
    {"LoggerWithoutSink", "logger:\n  default_log_level: INFO\n", Failure::BadConversion},
    {"LoggerSinkWordIsExact", "logger:\n  sink_type: Console\n", Failure::BadConversion},
    {"LoggerFileWithoutPath", "logger:\n  sink_type: file\n", Failure::BadConversion},
    {"LoggerListValue", "logger:\n  sink_type: console\n  Flow: [DEBUG]\n", Failure::BadConversion},
    {"LoggerUnknownDefaultLevelWord", "logger:\n  sink_type: console\n  default_log_level: debug\n",
     Failure::UnknownWord},
    {"LoggerUnknownLevelWordOfALogger", "logger:\n  sink_type: console\n  Flow: verbose\n", Failure::UnknownWord},
    {"LoggerCountNotNumber", "logger:\n  sink_type: console\n  max_error_count: many\n", Failure::BadConversion},
    {"LoggerRotationSizeNegative",
     "logger:\n  sink_type: file\n  file_sink_path: a\n  file_rotation: true\n  file_rotate_on_size_gt: -1\n",
     Failure::BadConversion},
    {"MetricsTagCountsDiffer",
     "metrics:\n  hostname: h\n  port: 1\n  prefix: p\n  tags_key: [a, b]\n  tags_value: [x]\n", Failure::BadConversion},
    {"MetricsWithoutTags", "metrics:\n  hostname: h\n  port: 1\n  prefix: p\n", Failure::BadConversion},
    {"MetricsWithoutPort", "metrics:\n  hostname: h\n  prefix: p\n  tags_key: []\n  tags_value: []\n",
     Failure::BadConversion},
    {"MetricsPortTooWide",
     "metrics:\n  hostname: h\n  port: 70000\n  prefix: p\n  tags_key: []\n  tags_value: []\n", Failure::BadConversion},
    {"DeviceNoCompleteGroup", "device:\n  sim_binary_path: /opt/sim\n", Failure::BadConversion},
    {"DeviceBadBool",
     "device:\n  sim_binary_path: a\n  sim_standalone_mode: maybe\n  sim_log_path: b\n", Failure::BadConversion},
    {"ControlPlaneMissingKey", "control_plane:\n  hostname: cp\n  uart_poll_interval_ms: 5\n", Failure::BadConversion},
    {"CryptoThreeEntries", "crypto:\n  provider: OpenSSL\n  openssl_cfg:\n    engine: e\n  extra: 1\n",
     Failure::BadConversion},
    {"CryptoUnknownProvider", "crypto:\n  provider: KeyStore\n  cfg: {}\n", Failure::BadConversion},
    {"CryptoVaultWithoutKey", "crypto:\n  provider: HashiCorpVault\n  vault_cfg:\n    url: u\n", Failure::InvalidNode},
    {"CryptoWithoutProvider", "crypto:\n  a: 1\n  b: 2\n", Failure::InvalidNode},
};

INSTANTIATE_TEST_SUITE_P(Sections, ConfigRecordsReject, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return info.param.name; });

TEST(ConfigRecords, RootMustBeMapOrNull) {
  // Converted directly and not through decode(), because inserting "__app_name" would turn the
  // list into a map and would throw on the plain word before the decoder ran.
  EXPECT_THROW(YAML::Load("[a, b]").as<WoxConfiguration>(), YAML::BadConversion);
  EXPECT_THROW(YAML::Load("word").as<WoxConfiguration>(), YAML::BadConversion);
}

TEST(ConfigRecords, ApplicationSectionFollowsTheRunningApplication) {
  // Both sections are in the document and the name decides: memtune gets b, and proxy's entry is
  // passed over.
  const auto config = decode("proxy:\n  a: 1\nmemtune:\n  b: 2\n", "memtune");
  ASSERT_TRUE(config->util);
  EXPECT_EQ((*config->util->node)["b"].as<int>(), 2);
  // A section for another application is no error; the running one just has none.
  EXPECT_FALSE(decode("proxy:\n  a: 1\n", "dieprobe")->util);
}

TEST(ConfigRecords, LevelWordsAreExactUpperCase) {
  EXPECT_EQ(to_log_level("ERROR"), LOG_LEVEL_ERROR);
  EXPECT_EQ(to_log_level("WARNING"), LOG_LEVEL_WARNING);
  EXPECT_EQ(to_log_level("INFO"), LOG_LEVEL_INFO);
  EXPECT_EQ(to_log_level("DEBUG"), LOG_LEVEL_DEBUG);
  EXPECT_EQ(to_log_level("TRACE"), LOG_LEVEL_TRACE);
  // There is no trimming, case folding or abbreviation: "TRACE " fails for its trailing blank and
  // "WARN" because the word is WARNING.
  for (const char* word : {"WARN", "Info", "debug", "", "TRACE "}) EXPECT_FALSE(to_log_level(word)) << word;
}

TEST(ConfigRecords, ApiKeyIsRedactedInEveryPrintedForm) {
  const std::string key = "vault-token-4711";
  const auto config = decode("crypto:\n  provider: HashiCorpVault\n  vault_cfg:\n    url: https://v\n    api_key: " +
                             key + "\nlogger:\n  sink_type: console\n");
  // Proves that the key was really decoded; if it were empty, the searches below would miss it for
  // the wrong reason.
  ASSERT_EQ(config->crypto->api_key.value(), key);

  // Printed at three depths, as the wrapper alone, the crypto section and the whole configuration,
  // since each has its own output operator that could bypass the redaction.
  std::ostringstream secret, section, dump;
  secret << config->crypto->api_key;
  section << *config->crypto;
  dump << *config;
  for (const auto* out : {&secret, &section, &dump}) {
    EXPECT_EQ(out->str().find(key), std::string::npos) << out->str();
    // The marker has to be there as well, so leaving the field out of the output would not pass.
    EXPECT_NE(out->str().find(SecretText::kRedacted), std::string::npos) << out->str();
  }
  // The neighbouring fields stay readable: redaction covers the key and not the section around it,
  // and sections that were not given are named as absent.
  EXPECT_NE(dump.str().find("url=https://v"), std::string::npos);
  EXPECT_NE(dump.str().find("logger: sink_type=console"), std::string::npos);
  EXPECT_NE(dump.str().find("metrics: absent"), std::string::npos);

  std::ostringstream unset;
  // An unset secret prints nothing rather than the marker, so printed output shows whether a key
  // was configured.
  unset << SecretText();
  EXPECT_EQ(unset.str(), "");
}

TEST(ConfigRecords, DecodeErrorDoesNotCarryTheApiKey) {
  const std::string key = "vault-token-0815";
  try {
    // The third entry makes the crypto section fail while the document holds a real key, the
    // situation in which an error text could quote it.
    decode("crypto:\n  provider: HashiCorpVault\n  vault_cfg:\n    url: u\n    api_key: " + key + "\n  extra: 1\n");
    // Ends the test if decoding succeeds; otherwise the check in the handler would be skipped and
    // the test would pass unnoticed.
    FAIL() << "three entries must not decode";
  } catch (const YAML::Exception& e) {
    // Catching the base class of the library's exceptions keeps this check valid whichever kind of
    // error the decoder raises.
    EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
  }
}

}  // namespace
