// modelrun as users run it: a child process in a private working directory,
// whose "./config.yaml" is read before main. A run of a mode that is not
// built in yet ends at the factory with status 1, after the effective
// configuration was dumped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests look for this text at position 0 of standard output, so nothing may be printed there
// before it.
const std::string kBanner =
    "*---------------------------------------------------------------*\n"
    "*              Neural Network Inference Application             *\n"
    "*---------------------------------------------------------------*\n"
    "\nRun: \n";

// The program is named as it was started.
const std::string kQuickstart =
    "\nQuickstart commands:\n"
    "Async inference:          " MODELRUN_BINARY " mode infer async --override 0.m=<path to ztm>:0.b=<batch "
    "size>:0.i=<iterations>:0.e=0 connection -t unix -s /tmp/tensorgate.sock\n"
    "Async inference 2 models: " MODELRUN_BINARY " mode infer async --override 0.m=<path to ztm>:0.b=<batch "
    "size>:0.i=<iterations>:0.e=0:1.m=<path to ztm>:1.b=<batch size>:1.i=<iterations>:1.e=1 connection -t unix "
    "-s /tmp/tensorgate.sock\n"
    "I/O speed test:           " MODELRUN_BINARY " mode ifc-perf -e all -r connection -t unix -s /tmp/tensorgate.sock\n"
    "\n";

// Expected once when there is no config.yaml, and not at all when there is one.
const std::string kNoDefaultFile = "[config] default YAML file not found  ./config.yaml , specify yaml path";

// A port nothing listens on, not 5000: a daemon a user runs there changes
// nothing here.
const std::string kClosedPort = std::to_string(zel::testing::free_loopback_port());

// A connection that validates, and the one mode that needs no models.
const std::string kListDevices =
    "modelrun:\n"
    "  connection: {type: tcp, ip: 127.0.0.1, port: " + kClosedPort + "}\n"
    "  mode: {type: list_devices}\n";

// Counts overlapping matches too, as the search resumes one character after each hit. The tests
// use it where a message must appear an exact number of times, which a substring matcher cannot
// tell.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every test has an empty directory that becomes the child's working directory. The usual path is
// write() for the configuration, run() for the child, then dump() to read the effective
// configuration back. Most runs end with status 1 because nothing listens on the port, so what a
// test learns comes from the dump and the messages. A dump left behind would be counted with the
// next run's, so a test that starts several runs removes each in between.
class ModelrunProcessTest : public ::testing::Test {
 protected:
  // The content is no real model. With no proxy to load it into, the runs need just a file that
  // exists.
  ModelrunProcessTest() { std::ofstream(dir_ / "model.ztm") << "model"; }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string model() const { return path("model.ztm"); }

  // Creates missing parent directories, so a name may contain a subdirectory, and replaces an
  // existing file of that name.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name)) << text;
  }

  zel::testing::ChildResult run(const std::vector<std::string>& args) const {
    // The first word is argv[0], the name under which the program was started; the banner and the
    // quickstart text show it again.
    std::vector<std::string> words{MODELRUN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return zel::testing::run_child(MODELRUN_BINARY, words, dir_.path());
  }

  // The dumped configuration files in `sub` of the working directory.
  std::vector<fs::path> dumps(const std::string& sub = ".") const {
    // Takes any number of files, unlike dump(), so it also serves the tests that expect none or
    // need the file's name. It leaves the files in place.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_ / sub))
      if (entry.path().filename().string().rfind("used_config_", 0) == 0) found.push_back(entry.path());
    return found;
  }

  // The one dump of the run, read back; fails the test when there is none.
  YAML::Node dump() const {
    // A function that returns a value cannot use ASSERT, so the count is checked with EXPECT and a
    // wrong one gives an empty node. The files are removed once the tree is in memory, which
    // clears the way for the next run. Some tests call this for that effect alone, and thereby
    // also check that the run wrote exactly one dump.
    const auto files = dumps();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return YAML::Node();
    YAML::Node root = YAML::LoadFile(files[0].string())["modelrun"];
    for (const auto& f : files) fs::remove(f);
    return root;
  }

  zel::testing::TempDir dir_;
};

// ---- start-up ----

TEST_F(ModelrunProcessTest, WithoutConfigFileOneWarningComesBeforeTheBanner) {
  // Joins the two streams in the shell: the warning goes to the error stream and the banner to
  // standard output, and only in one text can their order be compared. exec leaves the status to
  // modelrun.
  const auto shell = zel::testing::run_child(
      "/bin/sh", {"/bin/sh", "-c", std::string("exec ") + MODELRUN_BINARY + " 2>&1"}, dir_.path());
  EXPECT_EQ(count(shell.out, kNoDefaultFile), 1u) << shell.out;
  EXPECT_LT(shell.out.find(kNoDefaultFile), shell.out.find(kBanner));
  // The defaults do not validate: no connection type.
  EXPECT_EQ(shell.status, 1);
  EXPECT_THAT(shell.out, HasSubstr("[connection_parameters] connection_type has to be either of"));
}

TEST_F(ModelrunProcessTest, BannerListsWorkingDirectoryAndEveryArgument) {
  write("config.yaml", kListDevices);
  const auto r = run({"log", "-t", "x", "mode", "list-devices"});
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("working directory: " + dir_.path().string() + "\n"));
  // Each argument is followed by a space, the last one too, hence the space before the line feed.
  EXPECT_THAT(r.out, HasSubstr(std::string(MODELRUN_BINARY) + " log -t x mode list-devices \n"));
  EXPECT_THAT(r.out, HasSubstr("<input_image_name>/quantized/layer<layer_id>-<blob_name>-<blob_id>_input_zt.dat\n"
                               "and the golden inputs in the below format:\n"
                               "<input_image_name>/quantized/<layer_name>-<layer_id>-<blob_name>-<blob_id>\n"));
}

TEST_F(ModelrunProcessTest, ConfigYamlIsReadWhateverTheCommandLineSays) {
  // substr(10) cuts off the "modelrun:" line with its line feed, ten characters, so that the
  // connection and mode sections join the log and stats sections under one root key.
  write("config.yaml",
        "modelrun:\n  log: {tag: fromfile, max_error_count: 7}\n  stats: {infer_stats: 2, host_stats: true}\n" +
            kListDevices.substr(10));
  // The command line sets one flag of a section that the file also fills. The two values from the
  // file must survive beside it.
  const auto r = run({"stats", "--device-stats"});
  EXPECT_THAT(r.err, Not(HasSubstr("default YAML file not found")));
  // The name is read through dumps() first, since dump() deletes the file.
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("used_config_fromfile_", 0), 0u);
  const auto d = dump();
  EXPECT_EQ(d["log"]["max_error_count"].as<int>(), 7);
  EXPECT_EQ(d["stats"]["infer_stats"].as<int>(), 2);
  EXPECT_EQ(d["stats"]["host_stats"].as<std::string>(), "True");  // the command line cannot clear it
  EXPECT_EQ(d["stats"]["device_stats"].as<std::string>(), "True");
}

// A start-up file that does not load ends the run on its one error line:
// running on the defaults instead would only hide the mistake.
TEST_F(ModelrunProcessTest, StartUpFilesThatDoNotLoadEndTheRunOnTheirLine) {
  // Stops in the middle of a flow mapping. The case that uses it adds the value and the five
  // braces that close the model, models, sync, infer and mode.
  const std::string sync_model =
      "modelrun:\n  connection: {type: unix, sock_file: /nonexistent/s}\n"
      "  mode: {type: infer, infer: {type: sync, sync: {models: {0: {name: m, path: \"" + model() +
      "\", ep_list: [0], iterations: ";
  struct Case {
    const char* name;
    std::string config;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a section of the wrong kind", "modelrun:\n  log: {tag: lost}\n  stats: 5\n",
       "[config] failed to parse yaml file= ./config.yaml , error="},
      {"a misspelt root", "modelrn:\n  log: {tag: x}\n",
       "error at line 1, column 1: the file has no \"modelrun\" mapping (its keys: modelrn)"},
      {"another program's file", "logger: {sink_type: console}\nproxy: {}\n",
       "the file has no \"modelrun\" mapping (its keys: logger, proxy)"},
      {"a negative count", sync_model + "-1}}}}}\n",
       "bad conversion: value \"-1\" of key \"iterations\" is not a whole number from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("config.yaml", c.config);
    // The command line gives a complete connection and a mode that needs nothing else, so the run
    // would get as far as the connection if the file's failure were passed over.
    const auto r = run({"connection", "-t", "tcp", "-i", "127.0.0.1", "-p", kClosedPort, "mode", "list-devices"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.line));
    // The prefix starts an error line, so this allows one error in all; the checks below it show
    // that no connection was tried and no configuration dumped.
    EXPECT_EQ(count(r.err, "E:DIDEDI["), 1u) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("connection to proxy failed")));
    EXPECT_TRUE(dumps().empty());
  }
}

// A socket nobody serves is one error line naming it and the cause, not a
// line per retry.
TEST_F(ModelrunProcessTest, AnUnreachableSocketIsNamedOnceWithItsCause) {
  write("config.yaml", "modelrun:\n  connection: {type: unix, sock_file: " + path("none.sock") +
                           "}\n  mode: {type: list_devices}\n");
  // There are no arguments here, so everything comes from config.yaml, and the socket path names a
  // file that was never created.
  const auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err, "cannot connect to the proxy at " + path("none.sock") + " : no such file or directory"), 1u)
      << r.err;
  // Together with the count above, this holds the connection attempts to one line however many
  // were made.
  EXPECT_EQ(count(r.err, "retrying"), 0u);
  EXPECT_THAT(r.err, HasSubstr("connection to proxy failed: status= 223 address= " + path("none.sock")));
  // The dump is written before the connection is tried, so a failed connection leaves one as well.
  dump();
}

// Keys no decoder knows are named once each with their file, and the rest
// of the file still counts: stored files may carry keys of other versions.
TEST_F(ModelrunProcessTest, UnknownKeysAreNamedOnceAndTheRestLoads) {
  write("config.yaml",
        "modelrun:\n  log: {tag: kept, colour: red}\n  extra: 1\n"
        "  connection: {type: tcp, ip: 127.0.0.1, port: " + kClosedPort + "}\n"
        "  mode:\n    type: list_devices\n    infer:\n      type: sync\n      sync:\n        models:\n"
        "          0: {name: m, path: \"" + model() + "\", iteratons: 6, iterations: 2, ep_list: [0]}\n");
  // The file is read before the help is handled, so the warnings appear even here, and they do not
  // change the status 0 of a help request.
  const auto r = run({"-h"});
  EXPECT_EQ(r.status, 0);
  // A key is named by its dotted path from the root, the model's index included: the misspelt one
  // sits in model 0 of the sync section.
  for (const char* key : {"modelrun.log.colour", "modelrun.extra", "modelrun.mode.infer.sync.models.0.iteratons"}) {
    const std::string line = std::string("[config] unknown key \"") + key + "\" in ./config.yaml ignored";
    EXPECT_EQ(count(r.err, line), 1u) << r.err;
  }
  // With the three lines found above, a total of three means that no known key was reported.
  EXPECT_EQ(count(r.err, "unknown key"), 3u) << r.err;
  // The known keys beside them loaded.
  const auto listed = run({"mode", "list-devices"});
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u) << listed.err;
  EXPECT_EQ(files[0].filename().string().rfind("used_config_kept_", 0), 0u);
}

TEST_F(ModelrunProcessTest, NamedConfigDiscardsEverythingTheFirstFileGave) {
  // These three settings are missing from the second file. Had the files been merged, they would
  // show up in the dump; the checks expect the defaults instead: an empty tag, 0 and false.
  write("config.yaml", "modelrun:\n  log: {tag: first}\n  stats: {infer_stats: 2}\n  kill_proxy_after_run: true\n");
  write("other/second.yaml", kListDevices);
  const auto r = run({"-c", path("other/second.yaml")});
  // The status comes from the missing proxy, not from the configuration, which was accepted and
  // dumped.
  EXPECT_EQ(r.status, 1);
  const auto d = dump();
  EXPECT_EQ(d["log"]["tag"].as<std::string>(), "");
  EXPECT_EQ(d["stats"]["infer_stats"].as<int>(), 0);
  // This flag is dumped in lower case while the stats and mode flags are dumped as "True" and
  // "False". The comparisons are on text, so the spelling is part of what the tests fix.
  EXPECT_EQ(d["kill_proxy_after_run"].as<std::string>(), "false");
  EXPECT_EQ(d["mode"]["type"].as<std::string>(), "list_devices");
}

TEST_F(ModelrunProcessTest, NamedConfigThatDoesNotLoadEndsWithStatusOne) {
  // The start-up file is good, so the failure can come from the named file alone.
  write("config.yaml", kListDevices);
  write("bad.yaml", "modelrun:\n  log: {tag: x}\n  stats: [1]\n");
  write("list.yaml", "- modelrun\n");
  write("empty.yaml", "");
  write("broken.yaml", "modelrun: {log: [}\n");
  // In turn: a section of the wrong kind, a root that is a list, a file without content and a
  // syntax error. All four take the same path out, and the error line gives the path as it was
  // passed.
  for (const char* name : {"bad.yaml", "list.yaml", "empty.yaml", "broken.yaml"}) {
    SCOPED_TRACE(name);
    const auto r = run({"--config", path(name), "mode", "list-devices"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("[config] failed to parse yaml file= " + path(name) + " , error="));
    EXPECT_THAT(r.err, Not(HasSubstr("AppFactory")));  // nothing ran
    EXPECT_TRUE(dumps().empty());
  }
  // A file that exists when parsed but cannot be opened for reading.
  fs::create_directory(path("dir.yaml"));
  const auto r = run({"--config", path("dir.yaml")});
  EXPECT_EQ(r.status, 1);
}

// ---- help ----

TEST_F(ModelrunProcessTest, HelpUnderAnySubcommandPrintsEverything) {
  // The order is level by level: the program, its subcommands, those of mode, then those of infer.
  // The sleep subcommand is accepted, as a request below shows, but has no usage here.
  const std::vector<std::string> usages = {
      "Usage: modelrun [OPTIONS] [SUBCOMMANDS]",
      "Usage: modelrun log [OPTIONS]",
      "Usage: modelrun stats [OPTIONS]",
      "Usage: modelrun connection [OPTIONS]",
      "Usage: modelrun mode [OPTIONS] SUBCOMMAND",
      "Usage: modelrun mode infer [OPTIONS] [SUBCOMMAND]",
      "Usage: modelrun mode factory-test [OPTIONS]",
      "Usage: modelrun mode ifc-perf [OPTIONS]",
      "Usage: modelrun mode list-devices [OPTIONS]",
      "Usage: modelrun mode infer sync [OPTIONS]",
      "Usage: modelrun mode infer async [OPTIONS]",
      "Usage: modelrun mode infer async-parallel [OPTIONS]",
  };
  // A help flag counts wherever it stands, also after other options and under a nested subcommand,
  // and the text does not depend on the place.
  const std::vector<std::vector<std::string>> requests = {
      {"-h"},
      {"--help"},
      {"log", "-h"},
      {"sleep", "--help"},
      {"connection", "-t", "tcp", "-h"},
      {"mode", "infer", "async-parallel", "-h"},
      {"mode", "ifc-perf", "-e", "all", "-h"},
  };
  for (const auto& args : requests) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
    std::vector<std::string> seen;
    // Collects each usage line up to its line feed. Comparing the whole list catches a missing, an
    // extra and a misplaced entry alike.
    for (size_t at = r.out.find("Usage: "); at != std::string::npos; at = r.out.find("Usage: ", at + 1))
      seen.push_back(r.out.substr(at, r.out.find('\n', at) - at));
    EXPECT_EQ(seen, usages);
    EXPECT_GE(r.out.size(), kQuickstart.size());
    // The quickstart text must be the very end of the output, with nothing after it.
    EXPECT_EQ(r.out.substr(r.out.size() - kQuickstart.size()), kQuickstart);
    EXPECT_THAT(r.out, Not(HasSubstr("sync_app_wait_sleep_time")));  // the sleep options stay hidden
    EXPECT_THAT(r.err, Not(HasSubstr("Error")));
    EXPECT_TRUE(dumps().empty());
  }
}

// ---- command lines ----

TEST_F(ModelrunProcessTest, CommandLinesThatDoNotParse) {
  write("config.yaml", kListDevices);
  // Ports 0 and 65536 lie just outside the range on either side. The last two rows use flags that
  // exist under other subcommands, which shows that a flag is known only where it is declared.
  // Some messages are given in part, as the check is for a substring.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"log"}, "Error: At least 1 option from [-d,--dump-path,-e,--max-error-count,-t,--tag] is required"},
      {{"stats"}, "Error: At least 1 option from"},
      {{"connection"}, "Error: At least 1 option from"},
      {{"mode"}, "Error: A subcommand is required"},
      {{"connection", "-p", "0"}, "Error: --port: Value 0 not in range 1 to 65535"},
      {{"connection", "-p", "65536"}, "Error: --port: Value 65536 not in range 1 to 65535"},
      {{"connection", "-p", "abc"}, "Error: --port"},
      {{"connection", "-i", "1.2.3"}, "Error: --ip: Invalid IPV4 address"},
      {{"stats", "-i", "3"}, "Error: --infer-stats: Value 3 not in range 0 to 2"},
      {{"stats", "-i", "two"}, "Error: --infer-stats"},
      {{"log", "-e", "many"}, "Error: Could not convert: --max-error-count = many"},
      {{"-c", "missing.yaml"}, "Error: --config: File does not exist: missing.yaml"},
      {{"--bogus"}, "Error: The following argument was not expected: --bogus"},
      {{"mode", "infer", "sync", "--report"}, "Error: The following argument was not expected: --report"},
      {{"mode", "ifc-perf", "--dump-only-errors"}, "Error: The following argument was not expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The banner is printed before the arguments are parsed, so it appears even when they are
    // refused. A dump is not written.
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
    EXPECT_TRUE(dumps().empty());
  }
}

TEST_F(ModelrunProcessTest, CommandLinesLaidOverTheFile) {
  // The file sets an error count, a port and an endpoint choice of its own, so a row can tell a
  // value kept from the file from one laid over it.
  write("config.yaml",
        "modelrun:\n"
        "  log: {max_error_count: 7}\n"
        "  connection: {type: tcp, ip: 127.0.0.1, port: " + kClosedPort + "}\n"
        "  mode: {type: list_devices, ifc_perf: {end_points: all, report: false}}\n");
  const auto text = [](const YAML::Node& n) { return n.as<std::string>(); };
  const struct {
    std::vector<std::string> args;
    const char* key;  // a path into the dump, "/"-separated
    const char* value;
  } cases[] = {
      {{"connection", "-p", "1"}, "connection/port", "1"},
      {{"connection", "-p", "65535"}, "connection/port", "65535"},
      {{"mode", "list-devices"}, "connection/port", kClosedPort.c_str()},  // absent: the file's value stays
      {{"log", "-e", ""}, "log/max_error_count", "7"},        // empty is 0, which does not count
      {{"log", "-e", "3"}, "log/max_error_count", "3"},
      {{"stats", "-i", "2"}, "stats/infer_stats", "2"},
      {{"stats", "--device-stats"}, "stats/device_stats", "True"},
      {{"connection", "-i", "10.1.2.3", "-t", "tcp"}, "connection/ip", "10.1.2.3"},
      {{"mode", "ifc-perf", "-r"}, "mode/ifc_perf/end_points", "all"},
      {{"mode", "ifc-perf", "-e", "3"}, "mode/ifc_perf/end_points", "3"},
      {{"mode", "ifc-perf", "--end-point", "0", "--report"}, "mode/ifc_perf/report", "True"},
      {{"mode", "ifc-perf", "-e", "1"}, "mode/ifc_perf/report", "False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run(c.args);
    // Looks for a parser error only. The run itself still fails on the closed port, or on the
    // address given in the row.
    EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
    YAML::Node node = dump();
    std::string key = c.key;
    // Takes "mode/ifc_perf/end_points" apart from the left: two steps down, then the last name is
    // looked up after the loop. Assigning to a YAML::Node changes the node it refers to and not
    // just the variable, so the tree is spoiled for a second lookup. Each case therefore walks a
    // freshly loaded dump once.
    for (size_t slash; (slash = key.find('/')) != std::string::npos; key = key.substr(slash + 1))
      node = node[key.substr(0, slash)];
    EXPECT_EQ(text(node[key]), c.value);
  }
}

TEST_F(ModelrunProcessTest, SectionsInEitherOrderGiveTheSameConfiguration) {
  write("config.yaml", kListDevices);
  const auto first = run({"mode", "ifc-perf", "-e", "2", "connection", "-p", "6000", "log", "-t", "x"});
  // dump() deletes the first file, so the second call finds its own run's file. The texts are
  // compared whole, so the dump must hold nothing that changes from run to run.
  const std::string a = YAML::Dump(dump());
  const auto second = run({"log", "-t", "x", "connection", "-p", "6000", "mode", "ifc-perf", "-e", "2"});
  const std::string b = YAML::Dump(dump());
  EXPECT_EQ(first.status, second.status);
  EXPECT_EQ(a, b);
  // Guards the comparison above: two empty dumps would be equal too.
  EXPECT_THAT(a, HasSubstr("port: 6000"));
  EXPECT_THAT(a, HasSubstr("end_points: 2"));
}

TEST_F(ModelrunProcessTest, InferenceSubcommandsAndTheirFlags) {
  write("config.yaml", kListDevices);
  // Ends right after the endpoint key, so each use appends the endpoint and, where needed, further
  // entries.
  const std::string m0 = "0.m=" + model() + ":0.e=";
  // "mode infer" alone parses and leaves the inference type empty, which validation refuses.
  auto r = run({"mode", "infer"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
  // A refused configuration is not dumped; otherwise the next dump() would find two files.
  EXPECT_THAT(r.err, HasSubstr("[infer_parameters] infer type has to be either of"));

  // Two at once: the first in the order sync, async, async-parallel is applied,
  // with the override text given last.
  r = run({"mode", "infer", "async", "-o", m0 + "1", "--dump-only-errors", "sync", "-o", m0 + "2"});
  // async comes first on the command line, yet sync is applied. Endpoint 2 comes from the override
  // given last, and the error flag given under async does not carry over to the sync section.
  auto d = dump();
  EXPECT_EQ(d["mode"]["infer"]["type"].as<std::string>(), "sync");
  EXPECT_EQ(d["mode"]["infer"]["sync"]["models"]["0"]["ep_list"][0].as<std::string>(), "2");
  EXPECT_EQ(d["mode"]["infer"]["sync"]["dump_only_errors"].as<std::string>(), "False");

  // `app` is the section of the dump to look in and `key` the one flag that must be set there.
  const struct {
    const char* sub;
    const char* flag;
    const char* app;
    const char* key;
  } flags[] = {
      {"sync", "--run-once-and-for-all", "sync", "run_once_and_for_all"},
      {"sync", "--dump-only-errors", "sync", "dump_only_errors"},
      {"async", "--dump-with-timestamp", "async", "dump_with_timestamp"},
      {"async", "--dump-only-errors", "async", "dump_only_errors"},
  };
  fs::create_directory(path("in"));
  for (const auto& f : flags) {
    SCOPED_TRACE(std::string(f.sub) + " " + f.flag);
    r = run({"mode", "infer", f.sub, f.flag, "-o", m0 + "0:0.input_path=" + path("in")});
    d = dump()["mode"]["infer"][f.app];
    // All three flags are checked in every row, so a switch that also set a neighbour would be
    // noticed.
    for (const char* key : {"run_once_and_for_all", "dump_only_errors", "dump_with_timestamp"})
      EXPECT_EQ(d[key].as<std::string>(), std::string(key) == f.key ? "True" : "False") << key;
  }
  // The synchronous overlay reports the timestamp flag on standard output.
  r = run({"mode", "infer", "sync", "--dump-with-timestamp", "-o", m0 + "0"});
  // In the table above this flag is tried under async; here the sync subcommand must accept it as
  // well.
  EXPECT_THAT(r.out, HasSubstr("\ndump_with_timestamp 1\n"));
  dump();
}

// ---- the override language ----

TEST_F(ModelrunProcessTest, OverrideBuildsTheModels) {
  write("config.yaml", kListDevices + "    # the file's own async model\n");
  // The mode of this file is list_devices, but it also fills an async section. That gives the last
  // check a stored model, index 5, for an override to change.
  write("async.yaml",
        "modelrun:\n"
        "  connection: {type: tcp, ip: 127.0.0.1, port: " + kClosedPort + "}\n"
        "  mode: {type: list_devices, infer: {type: async, async: {models: {5: {name: file, path: " +
            model() + ", ep_list: [0], batch_size: 2, iterations: 9, infer_thermal_runaway_temp: 80}}}}}\n");
  const std::string m = model();
  // Folds the models into one line so that a table row can state them. A key missing from the dump
  // is left out, so the line also shows which keys a mode has: sync has no b, and only
  // async-parallel and factory-test have d, irt and irs. "M" stands for the path of the test's
  // model file.
  const auto summary = [&m](const YAML::Node& models) {
    std::string out;
    for (const auto& entry : models) {
      const YAML::Node model = entry.second;
      out += entry.first.as<std::string>() + ":" + model["name"].as<std::string>();
      const std::pair<const char*, const char*> keys[] = {{"batch_size", "b"},
                                                          {"iterations", "i"},
                                                          {"duration", "d"},
                                                          {"inflight_request_threshold", "irt"},
                                                          {"inflight_req_sleep_time", "irs"},
                                                          {"infer_thermal_runaway_sleep", "ts"},
                                                          {"infer_thermal_runaway_temp", "tt"}};
      for (const auto& [key, shown] : keys)
        if (model[key]) out += std::string(" ") + shown + "=" + model[key].as<std::string>();
      out += " ep=";
      for (const auto& ep : model["ep_list"]) out += ep.as<std::string>() + ",";
      out += model["path"].as<std::string>() == m ? " M" : " path=" + model["path"].as<std::string>();
      out += ";";
    }
    return out;
  };
  // The values that no override names are defaults: one iteration, batch size 1, duration 10,
  // threshold 512 and sleep time 100. Entries of several models may be mixed and come in any
  // order, endpoints may be a comma-separated list, and a colon at the end is accepted. A key that
  // belongs to another mode is dropped with a warning and the run goes on.
  const struct {
    std::vector<std::string> args;  // after "mode"
    const char* app;
    std::string models;
    // Null means that the row does not look at warnings, not that there must be none.
    const char* warning;
  } cases[] = {
      {{"infer", "async", "-o", "0.m=" + m + ":0.b=8:0.i=100:0.e=0"},
       "async",
       "0:model-0 b=8 i=100 ts=0 tt=0 ep=0, M;",
       nullptr},
      {{"infer", "sync", "-o", "0.m=" + m + ":0.b=8:0.i=100:0.e=0"},
       "sync",
       "0:model-0 i=100 ts=0 tt=0 ep=0, M;",
       "[AppArgs] batch_size override parameter is valid only for async mode"},
      {{"infer", "async", "-o", "0.b=8:1.b=4:0.i=2:0.path=" + m + ":1.m=" + m + ":1.e=usb:0.e=0,1"},
       "async",
       "0:model-0 b=8 i=2 ts=0 tt=0 ep=0,1, M;1:model-1 b=4 i=1 ts=0 tt=0 ep=usb, M;",
       nullptr},
      {{"infer", "async-parallel", "-o",
        "3.name=foo:3.m=" + m + ":3.e=pci:3.duration=5:3.inflight_request_threshold=7:3.inflight_req_sleep_time=9:"},
       "async_parallel",
       "3:foo d=5 irt=7 irs=9 ts=0 tt=0 ep=pci, M;",
       nullptr},
      {{"factory-test", "-o", "2.m=" + m + ":2.e=all:2.i=4:2.infer_thermal_runaway_sleep=6"},
       "factory_test",
       "2:model-2 d=10 irt=512 irs=100 ts=6 tt=0 ep=all, M;",
       "[AppArgs] iterations override parameter is valid only for sync and async mode"},
      {{"infer", "async-parallel", "-o", "0.m=" + m + ":0.e=0:0.b=3"},
       "async_parallel",
       "0:model-0 d=10 irt=512 irs=100 ts=0 tt=0 ep=0, M;",
       "batch_size override parameter is valid only for async"},
      {{"infer", "sync", "-o", "0.m=" + m + ":0.e=0:0.duration=3"},
       "sync",
       "0:model-0 i=1 ts=0 tt=0 ep=0, M;",
       "duration override parameter is valid only for async-parallel and factory-test mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"mode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    const YAML::Node d = dump();
    // The factory test has its section directly under mode, the inference types have theirs under
    // infer.
    const YAML::Node section = std::string(c.app) == "factory_test" ? d["mode"][c.app] : d["mode"]["infer"][c.app];
    EXPECT_EQ(summary(section["models"]), c.models);
    if (c.warning != nullptr) {
      EXPECT_THAT(r.err, HasSubstr(c.warning));
    }
  }

  // Over the file's models: a known index is overlaid, a new one added.
  const auto r = run({"-c", path("async.yaml"), "mode", "infer", "async", "-o", "5.b=3:6.m=" + m + ":6.e=0"});
  // Model 5 takes the new batch size and keeps the file's path, endpoint, 9 iterations and
  // temperature 80. Its name still changes from "file" to "model-5", although the override gives
  // no name. Model 6 did not exist, so its other values are defaults.
  EXPECT_EQ(summary(dump()["mode"]["infer"]["async"]["models"]),
            "5:model-5 b=3 i=9 ts=0 tt=80 ep=0, M;6:model-6 b=1 i=1 ts=0 tt=0 ep=0, M;");
}

TEST_F(ModelrunProcessTest, MalformedOverridesEndBeforeAnythingIsInstalled) {
  write("config.yaml", kListDevices);
  const std::string ok = "0.m=" + model() + ":0.e=0:";  // a valid entry first: it is discarded too
  // The rows follow the parser's stages: splitting at the colons, splitting at the equals sign,
  // the form of the key, the index, the parameter's name for the chosen mode, and last the value.
  // A second equals sign counts as no value, and two colons in a row leave an empty entry, which
  // is refused. Parameter names are case-sensitive. Text and fractions get the same message as
  // numbers that are too small.
  const struct {
    const char* sub;
    std::string text;
    std::string message;
  } cases[] = {
      {"async", "", "[AppArgs] incorrect override string    passed. No \":\" parsed"},
      {"async", ok + "0.m", "[AppArgs] no value passed for key  0.m  in the override argument"},
      {"async", ok + "0.m=a=b", "[AppArgs] no value passed for key  0.m  in the override argument"},
      {"async", ok + "0.m=", "[AppArgs] no value passed for key  0.m  in the override argument"},
      {"async", ok + "name=foo", "[AppArgs] invalid override key  name  passed"},
      {"async", ok + "0.a.b=1", "[AppArgs] invalid override key  0.a.b  passed"},
      {"async", ok + "-1.m=x", "[misc_utils] invalid model_index passed in the override argument"},
      {"async", ok + "x.m=x", "[misc_utils] invalid int passed as argument= x"},
      {"async", "0.m=a::0.e=0", "[AppArgs] invalid override string    passed"},
      {"async", ok + "0.foo=1",
       "[AppArgs] invalid  async  app model parameter =  foo . override string passed =  0 . foo"},
      {"factory-test", ok + "0.Name=1",
       "[AppArgs] invalid  factory_test  app model parameter =  Name . override string passed =  0 . Name"},
      {"async", ok + "0.e=x",
       "[misc_utils] invalid ep_list passed in the override argument, ep_list should be greater than 0"},
      {"async", ok + "0.e=0,-2", "[misc_utils] invalid ep_list passed in the override argument"},
      {"async", ok + "0.b=0",
       "[misc_utils] invalid batch_size passed in the override argument. batch size should be greater than 0"},
      {"sync", ok + "0.i=-3",
       "[misc_utils] invalid iterations passed in the override argument. iterations should be greater than 0"},
      {"async-parallel", ok + "0.duration=x",
       "[misc_utils] invalid duration passed in the override argument. duration should be greater than 0"},
      {"async-parallel", ok + "0.inflight_request_threshold=0",
       "[misc_utils] invalid inflight_request_threshold passed in the override argument. inflight_request_threshold "
       "should be greater than 0"},
      {"async-parallel", ok + "0.inflight_req_sleep_time=1.5",
       "[misc_utils] invalid inflight_req_sleep_time passed in the override argument. inflight_req_sleep_time should "
       "be greater than 0"},
      {"sync", ok + "0.infer_thermal_runaway_sleep=-1",
       "[misc_utils] invalid infer_thermal_runaway_sleep passed in the override argument. "
       "infer_thermal_runaway_sleep should be greater than 0"},
      {"sync", ok + "0.infer_thermal_runaway_temp=hot",
       "[misc_utils] invalid infer_thermal_runaway_temp passed in the override argument. "
       "infer_thermal_runaway_temp should be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " " + c.text);
    // factory-test hangs directly under mode, so its command line has one word less.
    const std::vector<std::string> args = std::string(c.sub) == "factory-test"
                                              ? std::vector<std::string>{"mode", c.sub, "-o", c.text}
                                              : std::vector<std::string>{"mode", "infer", c.sub, "-o", c.text};
    const auto r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // With no factory line and no dump, the run ended before the configuration was put to use,
    // including the good entry at the front.
    EXPECT_THAT(r.err, Not(HasSubstr("AppFactory")));
    EXPECT_TRUE(dumps().empty());
  }
}

// ---- the dump, the factory and the error limit ----

TEST_F(ModelrunProcessTest, DumpFileNames) {
  write("config.yaml", kListDevices);
  // The -d option of the last row points here, and the dump must then go there and not to the
  // working directory.
  fs::create_directory(path("d"));
  // Date, time and three digits of milliseconds. An empty tag leaves its place empty, hence the
  // two underscores in the first row.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{3}\.yaml)";
  const struct {
    std::vector<std::string> args;
    const char* where;
    std::string pattern;
  } cases[] = {
      {{}, ".", "used_config__" + stamp},
      {{"log", "-t", "run1"}, ".", "used_config_run1_" + stamp},
      {{"log", "-d", path("d"), "-t", "t"}, "d", "used_config_t_" + stamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The status is of no interest here: the run fails on the closed port, after the dump was
    // written.
    run(c.args);
    const auto files = dumps(c.where);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(c.pattern))) << files[0];
    // The next case may look in the same directory and expects a single file.
    fs::remove(files[0]);
  }
}

TEST_F(ModelrunProcessTest, FactoryReachesTheRowOfEachMode) {
  fs::create_directory(path("in"));
  // One set of models serves all the modes: it has a path for the ordinary ones, a second model
  // path for llm and an existing input directory.
  const std::string models = "{models: {0: {name: a, path: " + model() + ", llm_model_path: " + model() +
                             ", input_path: " + path("in") + ", ep_list: [0]}}}";
  const struct {
    const char* mode;
    const char* line;
  } cases[] = {
      {"{type: infer, infer: {type: async_parallel, async_parallel: X}}",
       "[AsyncParallelApp] could not exchange version numbers"},
      {"{type: factory_test, factory_test: X}", "[FactoryTest] could not exchange version numbers"},
      // The built modes reach their own steps, which find no proxy on the port.
      {"{type: infer, infer: {type: sync, sync: X}}", "[SyncApp] could not exchange version numbers"},
      {"{type: infer, infer: {type: async, async: X}}", "[AsyncApp] could not exchange version numbers"},
      {"{type: ifc_perf, ifc_perf: {end_points: all}}", "[ifc_perf] could not exchange version numbers"},
      {"{type: infer, infer: {type: llm, llm: X}}", "[LLMApp] no session with the proxy"},
      {"{type: list_devices}", "[ListDevices] could not exchange version numbers"},
  };
  for (const auto& c : cases) {
    std::string mode = c.mode;
    // The X in a row marks where the models go. The two rows without one need no models and stay
    // as they are.
    if (const size_t x = mode.find('X'); x != std::string::npos) mode.replace(x, 1, models);
    SCOPED_TRACE(mode);
    write("config.yaml",
          "modelrun:\n  connection: {type: tcp, ip: 127.0.0.1, port: " + kClosedPort + "}\n  mode: " + mode + "\n");
    const auto r = run({});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("E:DIDEDI["));
    // The tag in the message shows which mode was built. Each one gets past validation and the
    // factory and then fails at its own first step with the proxy.
    EXPECT_THAT(r.err, HasSubstr(c.line));
    dump();
  }
}

TEST_F(ModelrunProcessTest, MaxErrorCountBecomesTheLimit) {
  write("config.yaml", kListDevices);
  // Zero and a negative count set no limit, and with 3 the few errors of this run do not reach it.
  // With 1 the first error already does: it surfaces as an exception, which the factory catches
  // and reports.
  const struct {
    const char* count;
    bool reached;
  } cases[] = {{"0", false}, {"-4", false}, {"3", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto r = run({"log", "-e", c.count});
    EXPECT_TRUE(r.exited);  // never an abort
    EXPECT_EQ(r.status, 1);
    const std::string stopped = "[AppFactory] run stopped by exception: E:DIDEDI[";
    EXPECT_EQ(r.has_err(stopped), c.reached) << r.err;
    if (c.reached) {
      // The message that hit the limit is the failed connection, the first error of this run.
      EXPECT_THAT(r.err, HasSubstr("connection to proxy failed"));
    }
    // All four runs wrote their dump, also the one that was stopped, because dumping comes before
    // connecting.
    dump();
  }
}

}  // namespace
