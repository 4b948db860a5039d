// The five application records: their model maps, the flags they copy into
// their models, their validation and their command-line overlay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "config/ModeParameters.hpp"

namespace {

using namespace config_test;
using ::testing::ElementsAre;
using ::testing::Pair;

// Returns the keys in the map's iteration order, so comparing the result checks the order as well
// as the content.
std::vector<uint64_t> indices(const cfg::ModelMap& models) {
  std::vector<uint64_t> keys;
  for (const auto& [index, model] : models) keys.push_back(index);
  return keys;
}

// Every application section of a mode document, all with the same body.
cfg::ModeParameters decode_all_sections(const std::string& body) {
  // The body is pasted after each key on the same line, so it has to be a flow mapping in braces;
  // a block mapping would lose its indentation. All sections are decoded although the type selects
  // only sync.
  return decode<cfg::ModeParameters>("type: infer\ninfer:\n  type: sync\n  sync: " + body + "\n  async: " + body +
                                     "\n  async_parallel: " + body + "\n  llm: " + body + "\nfactory_test: " + body);
}

// Entries come out sorted by index whatever their order in the document, so 7 before 3 gives {3,
// 7}. Keys are compared as numbers, which makes 1 and 01 the same index. Null, an empty mapping
// and a scalar all give an empty map without an error.
TEST(AppParametersTest, ModelMapRules) {
  const struct {
    const char* models;
    std::vector<uint64_t> indices;
    const char* first_name;
  } cases[] = {
      {"{7: {name: seven, path: p}, 3: {name: three, path: p}}", {3, 7}, "three"},
      // two keys for the same index: the first entry stays
      {"{1: {name: first, path: p}, 01: {name: second, path: p}}", {1}, "first"},
      {"{18446744073709551615: {name: big, path: p}}", {UINT64_MAX}, "big"},
      {"~", {}, nullptr},
      {"{}", {}, nullptr},
      {"scalar", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models);
    const auto record = decode<cfg::SyncAppParameters>(std::string("{models: ") + c.models + "}");
    EXPECT_EQ(indices(record.models), c.indices);
    // A null first_name marks the cases with an empty map, where begin() must not be dereferenced.
    if (c.first_name) {
      EXPECT_EQ(record.models.begin()->second.name, c.first_name);
    }
  }
  // A missing key gives the same empty map as a null one.
  EXPECT_TRUE(decode<cfg::SyncAppParameters>("{}").models.empty());
}

// Each text must fail in the decoder itself, before any validation. A null or scalar model entry
// is an error, unlike a null or scalar in place of the whole map, which decodes as empty.
TEST(AppParametersTest, ModelMapErrors) {
  const char* cases[] = {
      "{models: [{name: a, path: p}]}",  // a sequence has no indices
      "{models: {0: ~}}",
      "{models: {0: text}}",
      "{models: {-1: {name: a, path: p}}}",
      "{models: {x: {name: a, path: p}}}",
      "{models: {0: {path: p}}}",
      "{dump_with_timestamp: sometimes}",
      "[1, 2]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The check is for yaml-cpp's base exception, so it holds whether the failure is a wrong node
    // type, a missing name or a bad conversion.
    EXPECT_THROW(decode<cfg::AsyncAppParameters>(text), YAML::Exception);
    EXPECT_THROW(decode<cfg::AsyncParallelAppParameters>(text), YAML::Exception);
  }
  // The pause is tested apart from the shared cases. A negative value must fail even when the
  // models beside it are valid.
  EXPECT_THROW(decode<cfg::SyncAppParameters>("{models: {0: {name: a, path: p}}, sleep_between_infer_usec: -1}"),
               YAML::Exception);
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds; it must fail
  // rather than wrap round to 0.
  EXPECT_THROW(decode<cfg::SyncAppParameters>("{sleep_between_infer_usec: 4294967296}"), YAML::Exception);
}

// The decoder copies a section's flags into each of its models, and only those flags that the
// section has. In the four-digit text the second digit is utilization_stats and the last is
// dump_with_timestamp, so 1011 is everything but utilization_stats and 0001 is the timestamp
// alone.
TEST(AppParametersTest, DecodedModelsCarryTheirApplicationsTypeAndFlags) {
  const auto all_on = decode_all_sections(
      "{run_once_and_for_all: true, utilization_stats: true, dump_only_errors: true, dump_with_timestamp: true,"
      " models: {0: {name: a, path: p, iterations: 4}}}");
  // Null flags must read as off, and the unknown key must be passed over without an error.
  const auto nulls = decode_all_sections(
      "{run_once_and_for_all: ~, utilization_stats: ~, dump_only_errors: ~, dump_with_timestamp: ~, other: 1,"
      " models: {0: {name: a, path: p}}}");
  const struct {
    const char* section;
    // These are references into the two decoded trees, which have to outlive the table.
    const cfg::ModelMap& on;
    const cfg::ModelMap& off;
    const char* app_type;
    const char* flags;
  } cases[] = {
      {"sync", all_on.infer.sync.models, nulls.infer.sync.models, "sync", "1111"},
      {"async", all_on.infer.async.models, nulls.infer.async.models, "async", "1111"},
      {"async_parallel", all_on.infer.async_parallel.models, nulls.infer.async_parallel.models, "async_parallel",
       "0001"},
      // the llm section has no utilization_stats of its own to copy
      {"llm", all_on.infer.llm.models, nulls.infer.llm.models, "llm", "1011"},
      {"factory_test", all_on.factory_test.models, nulls.factory_test.models, "factory_test", "0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    // Stops the test on a wrong size, so that at(0) below does not throw on an empty map.
    ASSERT_EQ(c.on.size(), 1u);
    EXPECT_EQ(c.on.at(0).app_type, c.app_type);
    EXPECT_EQ(flags(c.on.at(0)), c.flags);
    EXPECT_EQ(flags(c.off.at(0)), "0000");
  }
  // The sections keep their own flags as well as handing copies to the models.
  EXPECT_TRUE(all_on.infer.sync.run_once_and_for_all && all_on.infer.async.utilization_stats &&
              all_on.infer.llm.dump_only_errors && all_on.factory_test.dump_with_timestamp);
  EXPECT_FALSE(nulls.infer.sync.run_once_and_for_all || nulls.infer.sync.dump_with_timestamp);
  // Each decoder of a section reads its own models' keys.
  EXPECT_EQ(all_on.infer.sync.models.at(0).iterations, 4);
  // The body gives 4 iterations to this section too, but its model decoder does not take the key,
  // so the record default of 1 remains.
  EXPECT_EQ(all_on.infer.async_parallel.models.at(0).iterations, 1);
}

TEST(AppParametersTest, SleepBetweenInferences) {
  EXPECT_EQ(decode<cfg::SyncAppParameters>("{sleep_between_infer_usec: 250}").sleep_between_infer_usec, 250u);
  // A null pause gives 0, the same as the record default.
  EXPECT_EQ(decode<cfg::AsyncAppParameters>("{sleep_between_infer_usec: ~}").sleep_between_infer_usec, 0u);

  cfg::AsyncAppParameters file;
  file.sleep_between_infer_usec = 250;
  cfg::AsyncAppParameters cmdline;
  cmdline.sleep_between_infer_usec = 9;
  file.apply_cmdline(cmdline);
  // The pause is not part of the overlay: the command line's 9 is dropped and the file's 250
  // stays.
  EXPECT_EQ(file.sleep_between_infer_usec, 250u);
}

// A record without models must end the run at validation with the message of its own kind. The
// last case shows that a scalar for the model map passes the decoder as an empty map and is caught
// only here.
TEST(AppParametersTest, EmptySelectionEndsTheRun) {
  const Workspace ws;
  const struct {
    // Holding the call in a function object lets one table cover record types that share no common
    // type here.
    std::function<void()> validate;
    const char* message;
  } cases[] = {
      {[] { cfg::SyncAppParameters().validate(); }, "[sync_app_parameters] undeclared model params for infer sync mode"},
      {[] { cfg::AsyncAppParameters().validate(); },
       "[async_app_parameters] undeclared model params for infer async mode"},
      {[] { cfg::AsyncParallelAppParameters().validate(); },
       "[async_parallel_app_parameters] undeclared model params for infer async parallel mode"},
      {[] { cfg::LLMAppParameters().validate(); }, "[sync_app_parameters] undeclared model params for infer llm mode"},
      {[] { cfg::FactoryTestAppParameters().validate(); },
       "[factory_test_app_parameters] undeclared model params for infer async parallel mode"},
      {[] { decode<cfg::SyncAppParameters>("{models: scalar}").validate(); },
       "[sync_app_parameters] undeclared model params for infer sync mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAILS_WITH(c.validate(), c.message);
  }
}

// Validation walks the map by ascending index and ends at the first bad model, so the order
// decides which error the user sees.
TEST(AppParametersTest, ModelsAreValidatedInIndexOrder) {
  const Workspace ws;
  // Both models lack endpoints; the lower index is reported although the file lists it last.
  auto record = decode<cfg::AsyncAppParameters>("{models: {7: {name: seven, path: " + ws.path("model.ztm") +
                                                "}, 3: {name: three, path: " + ws.path("model.ztm") + "}}}");
  // Model 3 is named although model 7 stands first in the text and has the same fault.
  EXPECT_FAILS_WITH(record.validate(), "[model_parameters] undeclared model ep_list for model=three");

  auto good = decode<cfg::AsyncAppParameters>("{models: {3: {name: three, path: " + ws.path("model.ztm") +
                                              ", ep_list: [0]}}}");
  // With a valid endpoint list the same kind of model passes.
  good.validate();
  // The document gives neither value. Validation replaces the record defaults with those of the
  // async kind, so these checks only hold after validate() has run.
  EXPECT_EQ(good.models.at(3).batch_size, 8);
  EXPECT_EQ(good.models.at(3).iterations, 32);
}

// Covers the full truth table of the overlay, which is a logical or: a flag set in the file stays
// set when the command line leaves it off.
TEST(AppParametersTest, OverlaySwitchesFlagsOnOnly) {
  const struct {
    bool file, cmdline, result;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + std::to_string(c.cmdline));
    cfg::AsyncAppParameters file, cmdline;
    // All four flags get the same value, so one expected result serves for all of them.
    file.run_once_and_for_all = file.utilization_stats = file.dump_only_errors = file.dump_with_timestamp = c.file;
    cmdline.run_once_and_for_all = cmdline.utilization_stats = cmdline.dump_only_errors =
        cmdline.dump_with_timestamp = c.cmdline;
    file.apply_cmdline(cmdline);
    // The and catches a flag that should be on but is off; the or below catches one that should be
    // off but is on. Together they prove that all four equal the result.
    EXPECT_EQ(file.run_once_and_for_all && file.utilization_stats && file.dump_only_errors && file.dump_with_timestamp,
              c.result);
    EXPECT_EQ(file.run_once_and_for_all || file.utilization_stats || file.dump_only_errors || file.dump_with_timestamp,
              c.result);
  }
}

// Only the sync and llm overlays print the timestamp line. The text is compared exactly, so an
// extra line or a changed format would fail.
TEST(AppParametersTest, OverlayPrintsTheTimestampChoice) {
  // Both records are taken by value, so the overlay changes copies and the same record can be used
  // again on either side.
  const auto printed = [](auto file, auto cmdline) {
    ::testing::internal::CaptureStdout();
    file.apply_cmdline(cmdline);
    return ::testing::internal::GetCapturedStdout();
  };
  cfg::SyncAppParameters sync_on, sync_off;
  sync_on.dump_with_timestamp = true;
  // The other three flags are on while the timestamp is off, which shows that the printed digit
  // follows the timestamp alone.
  sync_off.run_once_and_for_all = sync_off.utilization_stats = sync_off.dump_only_errors = true;
  EXPECT_EQ(printed(cfg::SyncAppParameters(), sync_on), "dump_with_timestamp 1\n");
  EXPECT_EQ(printed(cfg::SyncAppParameters(), sync_off), "dump_with_timestamp 0\n");
  // The merged value is printed, not the command line's: the file has the flag on, the command
  // line does not, and the line says 1.
  EXPECT_EQ(printed(sync_on, cfg::SyncAppParameters()), "dump_with_timestamp 1\n");
  cfg::LLMAppParameters llm_on;
  llm_on.dump_with_timestamp = true;
  EXPECT_EQ(printed(cfg::LLMAppParameters(), llm_on), "dump_with_timestamp 1\n");
  EXPECT_EQ(printed(cfg::LLMAppParameters(), cfg::LLMAppParameters()), "dump_with_timestamp 0\n");
  cfg::AsyncAppParameters async_on;
  async_on.dump_with_timestamp = true;
  // An async overlay prints nothing even with the flag switched on.
  EXPECT_EQ(printed(cfg::AsyncAppParameters(), async_on), "");
  EXPECT_EQ(printed(cfg::AsyncParallelAppParameters(), cfg::AsyncParallelAppParameters()), "");
  EXPECT_EQ(printed(cfg::FactoryTestAppParameters(), cfg::FactoryTestAppParameters()), "");
}

// Covers the three ways an index can occur: in both maps (0), only in the file (2) and only on the
// command line (5).
TEST(AppParametersTest, OverlayMergesTheModelMaps) {
  const Workspace ws;
  auto file = decode<cfg::SyncAppParameters>(
      "{models: {0: {name: zero, path: p0, iterations: 5, infer_thermal_runaway_temp: 80, ep_list: [1]},"
      " 2: {name: two, path: p2, iterations: 6}}}");
  cfg::SyncAppParameters cmdline;
  // Set on the section and not on a model, to show below that it reaches every model.
  cmdline.utilization_stats = true;
  cfg::ModelParameters over;  // as the override parser builds it: defaults, no type
  over.iterations = 9;
  over.infer_thermal_runaway_temp = 70;
  over.infer_thermal_runaway_sleep = 3;
  cmdline.models[0] = over;
  cfg::ModelParameters added;
  added.name = "model-5";
  added.path = ws.path("model.ztm");
  added.ep_list = {"usb"};
  // A zero count is kept through the overlay and replaced only by validation.
  added.iterations = 0;
  cmdline.models[5] = added;

  ::testing::internal::CaptureStdout();
  file.apply_cmdline(cmdline);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dump_with_timestamp 0\n");

  // The result is the union of both maps, still in index order.
  ASSERT_THAT(indices(file.models), ElementsAre(0, 2, 5));
  // Only what the override sets has changed: iterations go from 5 to 9, the temperature from 80 to
  // 70 and the runaway sleep from 0 to 3. The name, path and endpoint list are empty in the
  // override, so the file's values stay.
  EXPECT_EQ(summary(file.models.at(0)), "name=zero path=p0 in= gold= out= b=1 i=9 d=10 irt=512 irs=100 ts=3 tt=70 ep=1");
  // No override names this index, so its values are those of the document.
  EXPECT_EQ(summary(file.models.at(2)), "name=two path=p2 in= gold= out= b=1 i=6 d=10 irt=512 irs=100 ts=0 tt=0 ep=");
  // A model only the command line names is its copy, typed as this application's.
  cfg::ModelParameters& inserted = file.models.at(5);
  EXPECT_EQ(summary(inserted), summary(added));
  EXPECT_EQ(inserted.app_type, "sync");
  // The section's merged flag is copied to the overridden, the untouched and the inserted model
  // alike.
  for (const auto& [index, model] : file.models) EXPECT_EQ(flags(model), "0100") << index;
  // ...and so gets the defaults of its kind at validation.
  inserted.validate();
  // The 0 becomes 32 because the type stamped at insertion tells validation which defaults apply;
  // the record came from the command line without a type.
  EXPECT_EQ(inserted.iterations, 32);
}

// Each record starts with one file model at index 1 and gets a second one at index 4 from the
// command line. The flags are switched on only in the command-line sections, so what the models
// show must have come through the merge.
TEST(AppParametersTest, OverlayCopiesEachRecordsFlags) {
  // Returns a fresh map for each record, with every flag of its single model off.
  const auto model = [] {
    cfg::ModelMap models;
    models[1] = cfg::ModelParameters();
    return models;
  };
  // Sets the one flag that all five records have; the others are set separately where a record has
  // them.
  const auto all_on = [](auto& record) { record.dump_with_timestamp = true; };
  cfg::SyncAppParameters sync, sync_cmd;
  sync.models = model();
  sync_cmd.run_once_and_for_all = sync_cmd.utilization_stats = sync_cmd.dump_only_errors = true;
  all_on(sync_cmd);
  sync_cmd.models[4] = cfg::ModelParameters();
  cfg::AsyncAppParameters async, async_cmd;
  async.models = model();
  async_cmd.run_once_and_for_all = async_cmd.utilization_stats = async_cmd.dump_only_errors = true;
  all_on(async_cmd);
  async_cmd.models[4] = cfg::ModelParameters();
  cfg::LLMAppParameters llm, llm_cmd;
  llm.models = model();
  llm_cmd.run_once_and_for_all = llm_cmd.dump_only_errors = true;
  all_on(llm_cmd);
  auto llm_model = cfg::ModelParameters();
  llm_model.utilization_stats = true;  // the command line's copy, left as it is
  llm_cmd.models[4] = llm_model;
  cfg::AsyncParallelAppParameters parallel, parallel_cmd;
  parallel.models = model();
  all_on(parallel_cmd);
  parallel_cmd.models[4] = cfg::ModelParameters();
  cfg::FactoryTestAppParameters factory, factory_cmd;
  factory.models = model();
  all_on(factory_cmd);
  factory_cmd.models[4] = cfg::ModelParameters();

  ::testing::internal::CaptureStdout();
  // Only these two overlays print, so only they are run inside the capture.
  sync.apply_cmdline(sync_cmd);
  llm.apply_cmdline(llm_cmd);
  ::testing::internal::GetCapturedStdout();
  async.apply_cmdline(async_cmd);
  parallel.apply_cmdline(parallel_cmd);
  factory.apply_cmdline(factory_cmd);

  const struct {
    const char* name;
    const cfg::ModelMap& models;
    // Expected flags of model 1 from the file and, in the next member, of model 4 from the command
    // line. They differ for llm alone: that section has no utilization_stats to copy, so model 1
    // keeps it off, while model 4 keeps the value set on it above.
    const char* file_model;
    const char* inserted;
    const char* app_type;
  } cases[] = {
      {"sync", sync.models, "1111", "1111", "sync"},
      {"async", async.models, "1111", "1111", "async"},
      {"llm", llm.models, "1011", "1111", "llm"},
      {"async_parallel", parallel.models, "0001", "0001", "async_parallel"},
      {"factory_test", factory.models, "0001", "0001", "factory_test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test on a wrong set of keys before at() is used on them.
    ASSERT_THAT(indices(c.models), ElementsAre(1, 4));
    EXPECT_EQ(flags(c.models.at(1)), c.file_model);
    EXPECT_EQ(flags(c.models.at(4)), c.inserted);
    EXPECT_EQ(c.models.at(4).app_type, c.app_type);
  }
}

// Resetting assigns a whole new record, so the models go together with the flags and the pause,
// and nothing decoded earlier survives.
TEST(AppParametersTest, SetDefaultEmptiesTheMap) {
  auto record = decode<cfg::LLMAppParameters>("{dump_only_errors: true, models: {0: {name: a, path: p}}}");
  record.set_default();
  EXPECT_TRUE(record.models.empty());
  EXPECT_FALSE(record.dump_only_errors);
  auto sync = decode<cfg::SyncAppParameters>("{sleep_between_infer_usec: 5, models: {0: {name: a, path: p}}}");
  sync.set_default();
  EXPECT_TRUE(sync.models.empty());
  EXPECT_EQ(sync.sleep_between_infer_usec, 0u);
}

}  // namespace
