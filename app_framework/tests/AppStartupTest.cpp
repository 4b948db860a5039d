// The whole start-up of a tool on the framework, run as a subprocess: the run
// sequence and its exit statuses, the common options, the configuration file
// beside the program or named by --config, and the configdb settings.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ProbeProcess.hpp"
#include "TempDir.hpp"

namespace {

using probe::Launch;
using probe::Result;

// Attached to the assertions so that a failure shows how the child ended and what it wrote on both
// streams; the child has gone by then and leaves no other trace.
std::string describe(const Result& r) {
  return "status=" + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// One child run and what it must leave behind: the exit status, the step lines its standard output
// must hold and those it must not.
struct StepCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> steps_seen;
  std::vector<std::string> steps_not_seen;
};

// The test library prints a parameter through this operator in its messages; without it a case
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const StepCase& c) { return os << c.name; }

class RunSequence : public ::testing::TestWithParam<StepCase> {};

// The steps run in the order init, run, wait, exit, and a false result skips the rest. The status
// is compared only once the child is known to have exited by itself. A failed step gives 255,
// which keeps it apart from the 1 of a bad command line or configuration file.
TEST_P(RunSequence, StopsAtTheFirstFalseStep) {
  const auto& c = GetParam();
  const Result r = probe::run(c.args);
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, c.status) << describe(r);
  // A wanted step is matched with its line end, so the word must be complete. An unwanted one is
  // matched without it, so a longer line starting with the same word fails too.
  for (const auto& step : c.steps_seen) EXPECT_TRUE(r.has_out("probe: step=" + step + "\n")) << step << describe(r);
  for (const auto& step : c.steps_not_seen) EXPECT_FALSE(r.has_out("probe: step=" + step)) << step << describe(r);
}

// Each failing case names the step that fails as seen, since a step reports itself before its
// result counts: with "--fail wait" the lines init, run and wait appear and exit does not.
// ExitFails therefore shows the same four lines as AllSucceed and differs in its status alone. The
// case names become test names, so they must be unique and hold no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    Steps, RunSequence,
    ::testing::Values(StepCase{"AllSucceed", {}, 0, {"init", "run", "wait", "exit"}, {}},
                      StepCase{"InitFails", {"--fail", "init"}, 255, {"init"}, {"run", "wait", "exit"}},
                      StepCase{"RunFails", {"--fail", "run"}, 255, {"init", "run"}, {"wait", "exit"}},
                      StepCase{"WaitFails", {"--fail", "wait"}, 255, {"init", "run", "wait"}, {"exit"}},
                      StepCase{"ExitFails", {"--fail", "exit"}, 255, {"init", "run", "wait", "exit"}, {}},
                      // words that no option declares are left alone
                      StepCase{"UndeclaredWordsIgnored", {"extra", "--other-tool-option", "x"}, 0, {"exit"}, {}}),
    [](const auto& info) { return info.param.name; });

// The arguments are echoed with one blank after each, the last included, and without quotes: "-x"
// and "two words" come out as "-x two words " before the line end. The first word is the argv0
// given here, not the path of the program that was started.
TEST(AppStartup, BannerComesFirstOnStandardError) {
  zel::testing::TempDir cwd;
  Launch launch;
  launch.cwd = cwd.path();
  launch.argv0 = "my-probe";
  launch.args = {"-x", "two words"};
  const Result r = probe::run(launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string banner = "Telvix Inc. Silicon utilities version 0.5.10\n\nRun directory: " + cwd.path().string() +
                             "\nmy-probe -x two words \n\n";
  // Compares the start alone, since log lines may follow the banner. A shorter output is compared
  // whole and fails without an exception.
  EXPECT_EQ(r.err.substr(0, banner.size()), banner) << describe(r);
}

// The four values must close standard error in this order, the commit as 40 lower-case hexadecimal
// digits. The missing init line shows that the program ended before its first step.
TEST(AppStartup, VersionPrintsTheBuildValuesAndEnds) {
  const Result r = probe::run({"--version"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\ncommit=[0-9a-f]{40}\nbranch=[^\n]+\nklib=[^\n]+\nsysapi=[^\n]+\n$")))
      << describe(r);
  EXPECT_FALSE(r.has_out("step=init")) << describe(r);
}

TEST(AppStartup, HelpGoesToStandardOutputAndEnds) {
  for (const char* flag : {"-h", "--help"}) {
    // The failing init is a trap: if help did not end the program first, the status would be 255
    // instead of 0.
    const Result r = probe::run({flag, "--fail", "init"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The list mixes common options with the probe's own --fail, so one help text must cover both.
    // It also asks for the value type after --random-seed and for the sample entry of --configdb.
    for (const char* option : {"--log-level", "--log-file", "--config", "--random-seed INT", "--man", "--version",
                               "--configdb", "DM.NAMED_PIPE:STRING", "--fail"}) {
      EXPECT_TRUE(r.has_out(option)) << option << describe(r);
    }
    EXPECT_FALSE(r.has_out("probe: step")) << describe(r);
  }
}

// With a documentation text, --man prints it on standard error and ends with 0 before the run
// step. Without one the option has no effect, and the program goes through to its exit step.
TEST(AppStartup, ManPrintsTheDocumentationWhenThereIsOne) {
  const Result with_doc = probe::run({"--man"});
  EXPECT_EQ(with_doc.status, 0) << describe(with_doc);
  EXPECT_TRUE(with_doc.has_err("\n# Probe\nthe framework's test tool\n")) << describe(with_doc);
  EXPECT_FALSE(with_doc.has_out("step=run")) << describe(with_doc);

  const Result without = probe::run({"--man", "--no-doc"});
  EXPECT_EQ(without.status, 0) << describe(without);
  EXPECT_TRUE(without.has_out("probe: step=exit")) << describe(without);
}

// Covers a value that is no number, two options with their value missing, and 99999999999, which
// is above 2147483647, the largest signed 32-bit number. The message goes to standard output,
// unlike that of a malformed configuration file, which goes to standard error.
TEST(AppStartup, ParseErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--random-seed", "abc"}}, {{"--random-seed"}}, {{"--log-level"}}, {{"--random-seed", "99999999999"}}};
  for (const auto& c : cases) {
    const Result r = probe::run(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << c.args[0] << describe(r);
    EXPECT_TRUE(r.has_out("failed to parse commandline args : ")) << describe(r);
    EXPECT_FALSE(r.has_out("probe: step")) << describe(r);
  }
}

// Seed 7 must give the same pair of numbers in two separate processes and seed 8 another pair.
// Both numbers are captured as one group, so a difference in either is enough. The matches point
// into the output texts, so the three results have to stay alive until the last comparison.
TEST(AppStartup, RandomSeedMakesRunsRepeat) {
  const Result a = probe::run({"--random-seed", "7", "--draw"});
  const Result b = probe::run({"--random-seed", "7", "--draw"});
  const Result c = probe::run({"--random-seed", "8", "--draw"});
  const std::regex draw("probe: draw=([0-9]+,[0-9]+)");
  std::smatch ma, mb, mc;
  ASSERT_TRUE(std::regex_search(a.out, ma, draw)) << describe(a);
  ASSERT_TRUE(std::regex_search(b.out, mb, draw)) << describe(b);
  ASSERT_TRUE(std::regex_search(c.out, mc, draw)) << describe(c);
  EXPECT_EQ(ma[1], mb[1]);
  EXPECT_NE(ma[1], mc[1]);
}

// Configuration beside the program.
class ProgramDirectory : public ::testing::Test {
 protected:
  // The program is copied so that a config.yaml can be put beside it without touching the program
  // the other tests start. With bin two levels down, the output directory derived from it,
  // opt/bin_output, still lies inside the temporary root.
  void SetUp() override {
    bin = root.path() / "opt" / "bin";
    copy = probe::copy_probe(bin);
  }

  zel::testing::TempDir root;
  std::filesystem::path bin;
  std::filesystem::path copy;
};

// The section named after the application, "probe", is what makes util present. Levels are printed
// as numbers from ERROR 0 to TRACE 4, so the DEBUG default shows as 3 and the TRACE of ProbeNamed
// as 4; the console sink shows as 1.
TEST_F(ProgramDirectory, ConfigurationBesideTheProgramIsRead) {
  probe::write_file(bin / "config.yaml",
                    "logger:\n  sink_type: console\n  default_log_level: DEBUG\n  ProbeNamed: TRACE\n"
                    "probe:\n  anything: 1\n");
  zel::testing::TempDir elsewhere;
  Launch launch;
  launch.exe = copy.string();
  launch.cwd = elsewhere.path();  // the working directory holds no configuration
  launch.args = {"--dump"};
  const Result r = probe::run(launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.has_out("probe: program=" + copy.string() + "\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: dir=" + bin.string() + "\n")) << describe(r);
  // beside the directory, not inside it
  EXPECT_TRUE(r.has_out("probe: output=" + bin.string() + "_output\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: app=probe\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: util=present\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: logger sink=1 path= level=3\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: logger level ProbeNamed=4\n")) << describe(r);
}

// "./probe" holds a slash, so it is resolved against the working directory. The whole line is
// compared, so the "./" must be gone from the printed path.
TEST_F(ProgramDirectory, RelativeProgramNameIsResolved) {
  Launch launch;
  launch.exe = copy.string();
  launch.argv0 = "./probe";
  launch.cwd = bin;
  launch.args = {"--dump"};
  const Result r = probe::run(launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.has_out("probe: program=" + copy.string() + "\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: output=" + bin.string() + "_output\n")) << describe(r);
}

// A bare "probe" has no directory part, and the program does not search for itself even though it
// was started by its full path. Program and directory stay empty, the file beside it is not read,
// and the output directory is just the suffix, "_output".
TEST_F(ProgramDirectory, ProgramFoundThroughTheSearchPathIsNotLocated) {
  probe::write_file(bin / "config.yaml", "probe: {}\n");
  zel::testing::TempDir elsewhere;
  Launch launch;
  launch.exe = copy.string();
  launch.argv0 = "probe";
  launch.cwd = elsewhere.path();
  launch.args = {"--dump"};
  const Result r = probe::run(launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.has_out("probe: program=\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: dir=\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: output=_output\n")) << describe(r);
  EXPECT_TRUE(r.has_out("probe: util=absent\n")) << describe(r);
}

// "sub/c.yaml" exists only below the child's working directory, so the WARNING level, printed as
// 1, can only come from there.
TEST(AppConfiguration, ConfigOptionIsReadAgainstTheWorkingDirectory) {
  zel::testing::TempDir cwd;
  probe::write_file(cwd / "sub/c.yaml", "logger:\n  sink_type: console\n  default_log_level: WARNING\n");
  Launch launch;
  launch.cwd = cwd.path();
  launch.args = {"--config", "sub/c.yaml", "--dump"};
  const Result r = probe::run(launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.has_out("probe: logger sink=1 path= level=1\n")) << describe(r);
}

// The file sets ERROR (0) as default and INFO (2) for ProbeNamed. DEBUG on the command line lifts
// both to 3, the named logger included. A word that is not a level leaves 0 and 2 as they were.
// --log-file replaces the console sink, 1, by the file sink, 0, and leaves the levels alone.
TEST(AppConfiguration, LogOptionsOverrideTheLoggerSection) {
  zel::testing::TempDir cwd;
  probe::write_file(cwd / "c.yaml", "logger:\n  sink_type: console\n  default_log_level: ERROR\n  ProbeNamed: INFO\n");
  struct Case {
    std::vector<std::string> args;
    std::string logger_line;
    std::string named_line;
  } cases[] = {
      {{"--log-level", "DEBUG"}, "probe: logger sink=1 path= level=3\n", "ProbeNamed=3\n"},
      // level words are upper case only
      {{"--log-level", "debug"}, "probe: logger sink=1 path= level=0\n", "ProbeNamed=2\n"},
      {{"--log-file", (cwd / "x.log").string()},
       "probe: logger sink=0 path=" + (cwd / "x.log").string() + " level=0\n", "ProbeNamed=2\n"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.cwd = cwd.path();
    launch.args = {"--config", "c.yaml", "--dump"};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    const Result r = probe::run(launch);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.has_out(c.logger_line)) << describe(r);
    EXPECT_TRUE(r.has_out("probe: logger level " + c.named_line)) << describe(r);
  }
}

// Three stages can refuse a file: the YAML syntax, the decoding of a section, here an unknown sink
// word, and the shape of the document, which must be a map. Each ends before init with status 1
// and names the file on standard error.
TEST(AppConfiguration, MalformedFileEndsWithAMessage) {
  zel::testing::TempDir cwd;
  const struct {
    std::string name;
    std::string yaml;
  } cases[] = {
      {"syntax", "logger: [1, 2\n"},
      {"section", "logger:\n  sink_type: nowhere\n"},
      {"scalar", "just text\n"},
  };
  for (const auto& c : cases) {
    const auto file = cwd / (c.name + ".yaml");
    probe::write_file(file, c.yaml);
    // The tightest limits a program can start with must not turn the
    // decoding messages into an abort.
    Launch launch;
    launch.cwd = cwd.path();
    launch.args = {"--config", file.string()};
    launch.env = {"PROBE_LIMITS_AT_ONE=1"};
    const Result r = probe::run(launch);
    ASSERT_TRUE(r.exited) << c.name << describe(r);
    EXPECT_EQ(r.status, 1) << c.name << describe(r);
    EXPECT_TRUE(r.has_err("fatal: probe cannot start : ")) << c.name << describe(r);
    EXPECT_TRUE(r.has_err(file.string())) << c.name << describe(r);
    EXPECT_FALSE(r.has_out("probe: step")) << c.name << describe(r);
  }
}

// Unlike a malformed file, a missing one is no reason to stop, even when it was asked for by name.
// The limits are as tight here, so whatever is logged about it must not end the run. The defaults
// hold no logger section, hence "absent".
TEST(AppConfiguration, NamedFileThatIsMissingRunsOnDefaults) {
  Launch launch;
  launch.args = {"--config", "/nonexistent/dir/c.yaml", "--dump"};
  launch.env = {"PROBE_LIMITS_AT_ONE=1"};
  const Result r = probe::run(launch);
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.has_out("probe: logger=absent\n")) << describe(r);
}

// An entry reads key, type, value, split at colons: the value of DM.NAMED_PIPE ends at the next
// colon, so ":5000" is dropped. Numbers may be hexadecimal, 0x10 giving 16, and stop at the first
// foreign character, 3abc giving 3. The FLOAT entry does not answer as a string. One --configdb
// takes several entries, and a second one adds to them.
TEST(AppConfiguration, ConfigdbEntriesReachTheParameterStore) {
  const Result r = probe::run({"--configdb", "DM.NAMED_PIPE:STRING:127.0.0.1:5000", "JTAG.NUM_TAPS:UINT32:0x10",
                               "--configdb", "DM.CLIENT_LIB_IO:BOOL:TRUE", "K:FLOAT:1.5", "JTAG.TAP_IDX:uint32:010",
                               "JTAG.TAP_IDX:UINT32:3abc", "--query", "string:DM.NAMED_PIPE", "uint32:JTAG.NUM_TAPS",
                               "bool:DM.CLIENT_LIB_IO", "string:K", "uint32:JTAG.TAP_IDX"});
  ASSERT_EQ(r.status, 0) << describe(r);
  for (const char* line : {"configdb string:DM.NAMED_PIPE='127.0.0.1'", "configdb uint32:JTAG.NUM_TAPS=16",
                           "configdb bool:DM.CLIENT_LIB_IO=true", "configdb string:K=missing",
                           // the later entry of a key wins
                           "configdb uint32:JTAG.TAP_IDX=3"}) {
    EXPECT_TRUE(r.has_out(std::string("probe: ") + line + "\n")) << line << describe(r);
  }
}

}  // namespace
