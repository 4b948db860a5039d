// The configuration document as a whole: the root decoder with its
// "thresholds" section, the dump's form, and the singleton's file flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ConfigTestSupport.hpp"
#include "config/Config.hpp"
#include "config/ConfigDocument.hpp"

namespace {

using namespace config_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Decodes text without validating it, so these tests see the values as the decoder leaves them.
cfg::ModelrunParameters load(const std::string& text) { return cfg::decode_document(YAML::Load(text)); }

// A section that is present but null fails here, while leaving the section out is accepted, as the
// empty body in the next test shows. The root must hold the modelrun mapping, so a misspelt root
// key is an error and not an empty configuration.
TEST(ConfigDocumentTest, DocumentsThatFailToDecode) {
  const char* const failing[] = {
      "",                             // no content
      "- 1\n- 2",                     // root is a list
      "modelrun: [1, 2]",             // body is not a mapping
      "modelrun: 5",                  //
      "modelrun: {log: ~}",           // a listed section that is null
      "modelrun: {connection: tcp}",  // a scalar where a mapping is expected
      "modelrun: {thresholds: 5}",    //
      "modelrun: {thresholds: ~}",    //
      "modelrun: {kill_proxy_after_run: maybe}",
      "modelrun: {kill_proxy_after_run: ~}",
      "modelrun: {mode: {infer: {type: sync}}}",  // mode without its type
      "modelrun: {stats: {infer_stats: -1}}",     // unsigned field
      "other: 1",                                 // no "modelrun" mapping
      "modelrn: {log: {tag: t}}",                 //
  };
  for (const char* text : failing) EXPECT_THROW(load(text), YAML::Exception) << text;
}

TEST(ConfigDocumentTest, ThresholdsAndTopLevelKeys) {
  // Reduces each case to the one decoded number.
  const auto threshold = [](const std::string& text) { return load(text).thresholds.throughput_io_overhead_threshold; };
  // Without the section the record default of 0 stays. With the section but without a value for
  // its key, the result is 10 instead, so an empty section is not the same as none.
  EXPECT_EQ(threshold("modelrun: {}"), 0u);
  EXPECT_EQ(threshold("modelrun: {thresholds: {}}"), 10u);
  EXPECT_EQ(threshold("modelrun: {thresholds: {throughput_io_overhead_threshold: ~}}"), 10u);
  // An explicit 0 is a given value and must not be turned into 10.
  EXPECT_EQ(threshold("modelrun: {thresholds: {throughput_io_overhead_threshold: 0}}"), 0u);
  EXPECT_EQ(threshold("modelrun: {thresholds: {throughput_io_overhead_threshold: 77}}"), 77u);

  // The unknown section is skipped and the known ones are still read. The mode needs only its type
  // here, with no section for it.
  const auto tree = load(
      "modelrun:\n"
      "  unknown: {a: 1}\n"
      "  kill_proxy_after_run: true\n"
      "  log: {tag: t, max_error_count: 3}\n"
      "  stats: {infer_stats: 1}\n"
      "  connection: {type: unix, sock_file: /tmp/s}\n"
      "  mode: {type: list_devices}\n");
  EXPECT_TRUE(tree.kill_proxy_after_run);
  EXPECT_EQ(tree.log.tag, "t");
  EXPECT_EQ(tree.log.max_error_count, 3);
  EXPECT_EQ(tree.stats.infer_stats, 1u);
  EXPECT_EQ(tree.connection.sock_file, "/tmp/s");
  EXPECT_EQ(tree.mode.type, "list_devices");
}

// Builds a tree with every section filled, then dumps it for each mode.
cfg::ModelrunParameters full_tree(const std::string& mode, const std::string& infer_type) {
  // The tree is built in code and never validated, so it can combine sections and modes freely,
  // including the empty mode.
  cfg::ModelrunParameters tree;
  tree.mode.type = mode;
  tree.mode.infer.type = infer_type;
  cfg::ModelParameters model;
  model.name = "m";
  model.ep_list = {"0"};
  // Index 7 is inserted before 2, so finding 2 before 7 in the dump shows that the map sorts them.
  for (auto* models :
       {&tree.mode.infer.sync.models, &tree.mode.infer.async.models, &tree.mode.infer.async_parallel.models,
        &tree.mode.infer.llm.models, &tree.mode.factory_test.models}) {
    (*models)[7] = model;
    (*models)[2] = model;
  }
  // Flags and values are set in sections that a given mode does not use, so a dump that wrote too
  // much would be noticed.
  tree.mode.infer.sync.dump_only_errors = true;
  tree.stats.device_stats = true;
  tree.mode.ifc_perf.report = true;
  tree.mode.ifc_perf.end_points = "all";
  return tree;
}

// The dump contains only the application section that the mode selects, although every section is
// filled. The key lists are compared in order, so moving a key in an encoder fails here as well.
TEST(ConfigDocumentTest, DumpKeysFollowTheMode) {
  // The sleep section is part of the tree but not of the dump, so it has no entry here.
  const std::vector<std::string> body = {"log", "connection", "stats", "mode", "thresholds", "kill_proxy_after_run"};
  const struct {
    const char* mode;
    const char* infer;
    std::vector<std::string> mode_keys;
    const char* app_key;  // inside "infer", or inside "mode" for factory_test
    std::vector<std::string> app_keys;
  } cases[] = {
      {"infer",
       "sync",
       {"type", "infer"},
       "sync",
       {"run_once_and_for_all", "utilization_stats", "dump_only_errors", "dump_with_timestamp",
        "sleep_between_infer_usec", "models"}},
      {"infer",
       "async",
       {"type", "infer"},
       "async",
       {"run_once_and_for_all", "utilization_stats", "dump_only_errors", "dump_with_timestamp",
        "sleep_between_infer_usec", "models"}},
      {"infer", "async_parallel", {"type", "infer"}, "async_parallel", {"dump_with_timestamp", "models"}},
      {"infer",
       "llm",
       {"type", "infer"},
       "llm",
       {"run_once_and_for_all", "dump_only_errors", "dump_with_timestamp", "models"}},
      {"factory_test", "sync", {"type", "factory_test"}, "factory_test", {"dump_with_timestamp", "models"}},
      {"ifc_perf", "sync", {"type", "ifc_perf"}, "ifc_perf", {"report", "end_points"}},
      {"list_devices", "sync", {"type"}, nullptr, {}},
      {"", "", {"type"}, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.infer);
    const YAML::Node root = cfg::encode_document(full_tree(c.mode, c.infer));
    EXPECT_THAT(keys_of(root), ElementsAre("modelrun"));
    const YAML::Node tree = root["modelrun"];
    EXPECT_THAT(keys_of(tree), ElementsAreArray(body));
    EXPECT_THAT(keys_of(tree["log"]), ElementsAre("dump_path", "max_error_count", "tag"));
    EXPECT_THAT(keys_of(tree["thresholds"]), ElementsAre("throughput_io_overhead_threshold"));
    const YAML::Node mode = tree["mode"];
    EXPECT_THAT(keys_of(mode), ElementsAreArray(c.mode_keys));
    // Modes without a section of their own end here; their mode mapping holds just the type.
    if (c.app_key == nullptr) continue;
    const bool infer = std::string(c.mode) == "infer";
    if (infer) {
      // The type inside infer comes before the one application section that it selects.
      EXPECT_THAT(keys_of(mode["infer"]), ElementsAre("type", c.app_key));
    }
    // Infer applications sit one level deeper than the sections of the other modes.
    const YAML::Node app = infer ? mode["infer"][c.app_key] : mode[c.app_key];
    EXPECT_THAT(keys_of(app), ElementsAreArray(c.app_keys));
    // The ifc_perf section has no models, so the check is skipped for it.
    if (app["models"]) {
      EXPECT_THAT(keys_of(app["models"]), ElementsAre("2", "7"));
    }
  }
}

// Section flags are encoded as the words True and False, while kill_proxy_after_run is written as
// a plain boolean and comes out in lower case. Both spellings have to read back.
TEST(ConfigDocumentTest, DumpTextWritesFlagsAsWordsAndNoSleepValues) {
  auto tree = full_tree("infer", "sync");
  tree.kill_proxy_after_run = true;
  YAML::Emitter emitter;
  emitter << cfg::encode_document(tree);
  const std::string text = emitter.c_str();
  for (const char* line :
       {"dump_only_errors: True", "run_once_and_for_all: False", "device_stats: True", "host_stats: False",
        "kill_proxy_after_run: true", "max_error_count: 0", "throughput_io_overhead_threshold: 0"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // No pause name may appear in the text at all.
  EXPECT_EQ(text.find("sleep_time"), std::string::npos);

  // The dump reads back as the same configuration.
  const auto again = cfg::decode_document(YAML::Load(text));
  // These two were switched on in the tree, so they can only be on here if the words True were
  // read as booleans.
  EXPECT_TRUE(again.mode.infer.sync.dump_only_errors);
  EXPECT_TRUE(again.stats.device_stats);
  EXPECT_THAT(keys_of(cfg::encode_document(again)["modelrun"]["mode"]["infer"]["sync"]["models"]),
              ElementsAre("2", "7"));
}

// Reads files one after the other into the same object; each read starts from the defaults, so
// nothing carries over from the file before.
TEST(ConfigDocumentTest, ReadingAFileReplacesEverythingReadBefore) {
  zel::testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before it is read.
  std::ofstream(dir / "a.yaml") << "modelrun: {log: {tag: a}, stats: {infer_stats: 2}}\n";
  std::ofstream(dir / "b.yaml") << "modelrun: {connection: {type: tcp}}\n";
  // The log section is valid and the stats section is not, so the tag x would show if a
  // half-decoded tree were kept.
  std::ofstream(dir / "bad.yaml") << "modelrun: {log: {tag: x}, stats: 3}\n";
  cfg::Config config((dir / "a.yaml").string());
  EXPECT_EQ(config.get_parameters().log.tag, "a");
  ASSERT_TRUE(config.read_yaml_file((dir / "b.yaml").string()));
  // The second file has no log or stats section, so the tag a and the level 2 must be gone and not
  // merged.
  EXPECT_EQ(config.get_parameters().log.tag, "");
  EXPECT_EQ(config.get_parameters().stats.infer_stats, 0u);
  EXPECT_EQ(config.get_parameters().connection.type, "tcp");

  // A document that fails half-way leaves the defaults, not its first sections.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(config.read_yaml_file((dir / "bad.yaml").string()));
  // A missing file is reported by the return value and a message, without an exception.
  EXPECT_FALSE(config.read_yaml_file((dir / "missing.yaml").string()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Neither x from the broken file nor tcp from the last good one may remain: a failed read also
  // discards the earlier configuration.
  EXPECT_EQ(config.get_parameters().log.tag, "");
  EXPECT_EQ(config.get_parameters().connection.type, "");
  EXPECT_NE(err.find("[config] failed to parse yaml file= " + (dir / "bad.yaml").string() + " , error="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[config] YAML file= " + (dir / "missing.yaml").string() + "  , not found"), std::string::npos)
      << err;
}

// The dump that cannot be written is named, and the run told so.
TEST(ConfigDocumentTest, DumpIntoAMissingDirectoryIsNamed) {
  zel::testing::TempDir dir;
  // Moves the working directory into the temporary one, so that a dump written to a relative path
  // would be seen by the last check.
  zel::testing::ScopedCwd cwd(dir.path());
  // The file does not exist, and the object is still usable afterwards. It is built before the
  // capture starts, so only what print() reports is examined.
  cfg::Config config((dir / "none.yaml").string());
  config.get_parameters().log.dump_path = (dir / "missing").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(config.print());
  // Only the start of the file name is compared; what follows the prefix is left open.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not write file= " + (dir / "missing").string() +
                                                           "/used_config__"),
            std::string::npos);
  // The missing directory was not created and no dump ended up elsewhere in the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
