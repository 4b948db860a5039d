// The logger as a program sees it, run as a subprocess: the line pattern,
// the move from standard output to the configured sink, the sinks, the
// levels and the warning and error maxima.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ProbeProcess.hpp"
#include "TempDir.hpp"

namespace {

using probe::Launch;
using probe::Result;

// Appended to failed checks, because the subprocess's output is otherwise not visible in the test
// report.
std::string describe(const Result& r) {
  return "status=" + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// A run with a configuration file holding the given logger section.
Result run_with(const zel::testing::TempDir& dir, const std::string& logger_section, std::vector<std::string> args) {
  // The same name is used on each call, so a second run in one directory replaces the
  // configuration but finds the log files of the first.
  const auto config = dir / "config.yaml";
  // The section text is placed under "logger:" as it is and must bring its own indentation of two
  // blanks. An empty one gives a document without a logger section, which is not the same as an
  // empty logger section.
  probe::write_file(config, logger_section.empty() ? "probe: {}\n" : "logger:\n" + logger_section);
  Launch launch;
  // Relative paths written by the program end up in the temporary directory and vanish with it.
  launch.cwd = dir.path();
  launch.args = {"--config", config.string()};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  return probe::run(launch);
}

// A regex fragment, not a whole pattern: callers join it between raw strings, so it has neither
// anchors nor groups.
const std::string kStamp = R"(\d{8}:\d{2}:\d{2}:\d{2}:\d{6})";

// Whole lines that carry the message, in any sink's text.
int count_lines(const std::string& text, const std::string& line_regex) {
  int n = 0;
  const std::regex re(line_regex);
  // regex_match needs the whole line to fit, so stray text before or after a message makes the
  // count drop.
  for (const auto& line : probe::lines_of(text)) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

TEST(LogLines, PatternBeforeAndAfterTheLoggerIsSetUp) {
  zel::testing::TempDir dir;
  // The braces in the early message check that text from a caller is printed literally and not
  // read as a format string.
  const Result r = run_with(dir, "", {"--early", "info:early {:#x}", "--emit", "info:late", "--thread"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Before the configuration is applied: standard output.
  EXPECT_EQ(count_lines(r.out, R"(\[I:)" + kStamp + R"(\] \[\] \[telvix_main_[1-9]\d*\]\[Probe\] early \{:#x\})"), 1)
      << describe(r);
  // No logger section: standard error afterwards.
  EXPECT_EQ(count_lines(r.err, R"(\[I:)" + kStamp + R"(\] \[\] \[telvix_main_[1-9]\d*\]\[Probe\] late)"), 1)
      << describe(r);
  // The output moves and is not doubled: once the configuration is applied, a line must no longer
  // reach standard output.
  EXPECT_FALSE(r.has_out("][Probe] late")) << describe(r);
  // A thread that never named itself, and a second argument after one blank.
  EXPECT_EQ(count_lines(r.err, R"(\[I:)" + kStamp + R"(\] \[\] \[n/a_0\]\[Probe\] from a thread 7)"), 1)
      << describe(r);
  EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << "no colour sequences";
}

TEST(LogLines, NamedLoggersPrintTheirLibraryName) {
  zel::testing::TempDir dir;
  // One logger exists before the configuration is read and the other is created afterwards; both
  // must end up at the configured sink with their name in the second bracket.
  const Result r = run_with(dir, "", {"--emit", "info@ProbeNamed:made before main", "info@Later:made in run"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(count_lines(r.err, R"(\[I:)" + kStamp + R"(\] \[ProbeNamed\] \[telvix_main_\d+\]\[Probe\] made before main)"),
            1)
      << describe(r);
  EXPECT_EQ(count_lines(r.err, R"(\[I:)" + kStamp + R"(\] \[Later\] \[telvix_main_\d+\]\[Probe\] made in run)"), 1)
      << describe(r);
}

TEST(LogLevels, DefaultAndPerLoggerLevels) {
  zel::testing::TempDir dir;
  // ProbeNamed at DEBUG passes debug but not trace, Later at TRACE passes both, and Odd, with no
  // value, falls to INFO rather than to the default of WARNING. The unnamed logger uses that
  // default, which drops its info line.
  const Result r = run_with(dir,
                            "  sink_type: console\n  default_log_level: WARNING\n  ProbeNamed: DEBUG\n"
                            "  Later: TRACE\n  Odd:\n",
                            {"--emit", "info:plain info", "warn:plain warn", "debug@ProbeNamed:named debug",
                             "trace@ProbeNamed:named trace", "trace@Later:later trace", "debug@Odd:odd debug",
                             "info@Odd:odd info", "critical:plain critical"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const struct {
    const char* text;
    bool written;
  } expected[] = {{"plain info", false},  {"plain warn", true},  {"named debug", true}, {"named trace", false},
                  {"later trace", true},  {"odd debug", false},  {"odd info", true},    {"plain critical", true}};
  // The search text includes the end of the prefix and the line break, so a mere mention of the
  // message elsewhere in the output does not count as a written line.
  for (const auto& e : expected) EXPECT_EQ(r.has_err(std::string("][Probe] ") + e.text + "\n"), e.written) << e.text << describe(r);
  EXPECT_EQ(count_lines(r.err, R"(\[W:.*\] plain warn)"), 1);
  EXPECT_EQ(count_lines(r.err, R"(\[C:.*\] plain critical)"), 1);
}

TEST(LogSinks, FileSinkAppends) {
  zel::testing::TempDir dir;
  // The test does not create the "logs" directory, so the program has to do it before it opens the
  // file.
  const auto log = dir / "logs" / "probe.log";
  const std::string section = "  sink_type: file\n  file_sink_path: " + log.string() + "\n";
  // This run leaves the file behind for the next one; without rotation a new start must append and
  // keep the first line.
  ASSERT_EQ(run_with(dir, section, {"--emit", "info:first run"}).status, 0);
  const Result r = run_with(dir, section, {"--emit", "info:second run"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(r.has_err("][Probe] second run")) << describe(r);
  const std::string text = probe::read_file(log);
  EXPECT_EQ(count_lines(text, R"(\[I:)" + kStamp + R"(\] \[\] \[telvix_main_\d+\]\[Probe\] first run)"), 1) << text;
  EXPECT_EQ(count_lines(text, R"(\[I:)" + kStamp + R"(\] \[\] \[telvix_main_\d+\]\[Probe\] second run)"), 1) << text;
}

TEST(LogSinks, LogFileOptionMovesOutputToTheFile) {
  zel::testing::TempDir dir;
  const auto log = dir / "cli.log";
  // The configuration asks for the console, so the line can reach the file only if the option
  // overrides the configured sink.
  const Result r = run_with(dir, "  sink_type: console\n", {"--log-file", log.string(), "--emit", "warn:to the file"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(r.has_err("][Probe] to the file")) << describe(r);
  EXPECT_EQ(count_lines(probe::read_file(log), R"(\[W:.*\]\[Probe\] to the file)"), 1);
}

TEST(LogSinks, RotatingFileSinkKeepsItsFilesSmall) {
  zel::testing::TempDir dir;
  const auto log = dir / "rot.log";
  // Two retained files plus the current one make three of at most 400 bytes. A line takes at least
  // 79 bytes, so forty repeats exceed 3 * 400 = 1200 bytes and force the oldest file out.
  const std::string section = "  sink_type: file\n  file_sink_path: " + log.string() +
                              "\n  file_rotation: true\n  file_rotate_on_size_gt: 400\n"
                              "  file_rotate_max_files_to_retain: 2\n";
  ASSERT_EQ(run_with(dir, section, {"--emit", "info:a line of the first run", "--repeat", "40"}).status, 0);
  for (const char* name : {"rot.log", "rot.1.log", "rot.2.log"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_LE(std::filesystem::file_size(dir / name), 400u) << name;
  }
  // A third numbered file would mean that the retention limit of 2 is not kept.
  EXPECT_FALSE(std::filesystem::exists(dir / "rot.3.log"));

  // Every start begins a fresh file.
  ASSERT_EQ(run_with(dir, section, {"--emit", "info:second run"}).status, 0);
  // The earlier content has moved to rot.1.log at start-up, although the second run writes far
  // less than 400 bytes. This differs from the plain file sink, which appends.
  const std::string current = probe::read_file(log);
  EXPECT_EQ(count_lines(current, R"(.*\[Probe\] second run)"), 1) << current;
  EXPECT_EQ(current.find("first run"), std::string::npos) << current;
  EXPECT_GE(count_lines(probe::read_file(dir / "rot.1.log"), R"(.*\[Probe\] a line of the first run)"), 1);
}

TEST(LogSinks, UnknownSinkTypeKeepsTheCurrentOutput) {
  zel::testing::TempDir dir;
  // The sink type is set from the program's side here, because the configuration decoder already
  // refuses unknown sink words. The line stays on standard output, where logging goes before a
  // sink is applied.
  const Result r = run_with(dir, "", {"--code-sink", "5", "--emit", "info:still on standard output"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(count_lines(r.out, R"(\[I:)" + kStamp + R"(\] \[\] \[telvix_main_\d+\]\[Probe\] still on standard output)"), 1)
      << describe(r);
}

TEST(LogSinks, SystemLogSmoke) {
  zel::testing::TempDir dir;
  // The system log itself is not read back; the test shows that the program runs to its end and
  // that the lines reach neither standard stream.
  const Result r = run_with(dir, "  sink_type: syslog\n", {"--emit", "info:to the system log", "warn:a warning"});
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(r.has_out("][Probe] to the system log")) << describe(r);
  EXPECT_FALSE(r.has_err("][Probe] to the system log")) << describe(r);
}

TEST(LogSinks, DirectoryAsLogFileEndsStartUp) {
  zel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "adir");
  // The path is put unescaped into the expected pattern below, so the temporary directory's name
  // must not contain regex operators such as plus signs or brackets.
  const Result r = run_with(dir, "  sink_type: file\n  file_sink_path: " + (dir / "adir").string() + "\n",
                            {"--emit", "info:never"});
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 255) << describe(r);
  // Still on standard output: the configured sink was refused.
  EXPECT_EQ(count_lines(r.out, R"(\[W:)" + kStamp + R"(\] \[\] \[telvix_main_\d+\]\[GlobalLogger\] )" +
                                   (dir / "adir").string() + "  is a directory, enter a file name"),
            1)
      << describe(r);
  // The run step must not begin: a refused log file stops the program during start-up instead of
  // letting it go on without its log.
  EXPECT_FALSE(r.has_out("probe: step=run")) << describe(r);
}

TEST(LogSinks, UnopenableLogFileEndsStartUpWithAMessage) {
  zel::testing::TempDir dir;
  // A regular file stands where a directory is needed, so opening the log fails whatever
  // permissions the test runs with, even as root.
  probe::write_file(dir / "plain", "a file, not a directory\n");
  const Result r = run_with(dir, "  sink_type: file\n  file_sink_path: " + (dir / "plain" / "x.log").string() + "\n",
                            {"--emit", "info:never"});
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 255) << describe(r);
  // The cause goes to standard output, where the logger still writes, and the closing message to
  // standard error.
  EXPECT_TRUE(r.has_out("unable to open log file : path=" + (dir / "plain" / "x.log").string())) << describe(r);
  EXPECT_TRUE(r.has_err("cannot start its logger")) << describe(r);
}

struct MaximumCase {
  std::string name;
  std::string section;
  // Arguments for --emit in the form level:text. The order matters, since the maxima are counted
  // message by message.
  std::vector<std::string> emits;
  std::vector<std::string> thrown;  // messages that raised, in order
  std::vector<std::string> hidden;  // below the level: not written
};

std::ostream& operator<<(std::ostream& os, const MaximumCase& c) { return os << c.name; }

class LogMaxima : public ::testing::TestWithParam<MaximumCase> {};

TEST_P(LogMaxima, TheMessageThatReachesTheMaximumThrows) {
  const auto& c = GetParam();
  zel::testing::TempDir dir;
  std::vector<std::string> args{"--emit"};
  args.insert(args.end(), c.emits.begin(), c.emits.end());
  // The status must be 0 even when a message throws, since the program reports the exception on
  // standard output and goes on with the next message.
  const Result r = run_with(dir, c.section, args);
  ASSERT_EQ(r.status, 0) << describe(r);
  std::vector<std::string> thrown;
  // The exception text carries the thread and source brackets but no time stamp or level; the
  // group captures what follows them, so it can be compared with the bare message.
  const std::regex re(R"(probe: thrown=\[telvix_main_\d+\]\[Probe\] (.*))");
  for (const auto& line : probe::lines_of(r.out)) {
    std::smatch m;
    if (std::regex_match(line, m, re)) thrown.push_back(m[1]);
  }
  // Comparing the full list also proves that nothing else threw: with a maximum of 3, e3 is listed
  // but e4 is not.
  EXPECT_EQ(thrown, c.thrown) << describe(r);
  // Every line is written, the one that throws included.
  for (const auto& e : c.emits) {
    // Cuts at the first colon, so "warn:w1" gives "w1".
    const std::string text = e.substr(e.find(':') + 1);
    const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), text) != c.hidden.end();
    EXPECT_EQ(r.has_err("][Probe] " + text + "\n"), !hidden) << e << describe(r);
  }
}

// Errors and warnings are counted apart, and the throw comes when a count equals its maximum, not
// on later messages. With a warning maximum of 2, w1 makes 1, w2 makes 2 and throws, and w3 makes
// 3 and passes. In the filtered case w1 is below ERROR, so even a warning maximum of 1 is not
// reached, while e2 brings the errors to 2.
INSTANTIATE_TEST_SUITE_P(
    Counts, LogMaxima,
    ::testing::Values(
        // No logger section: the first error ends the run, warnings never do.
        MaximumCase{"Defaults", "", {"warn:w1", "warn:w2", "error:e1", "error:e2"}, {"e1"}, {}},
        MaximumCase{"ErrorMaximumThree",
                    "  sink_type: console\n  max_error_count: 3\n",
                    {"error:e1", "error:e2", "error:e3", "error:e4"},
                    {"e3"},
                    {}},
        MaximumCase{"WarningMaximumTwo",
                    "  sink_type: console\n  max_warning_count: 2\n  max_error_count: -1\n",
                    {"warn:w1", "warn:w2", "warn:w3", "error:e1", "error:e2"},
                    {"w2"},
                    {}},
        MaximumCase{"NoLimits",
                    "  sink_type: console\n  max_error_count: -1\n",
                    {"error:e1", "error:e2", "warn:w1"},
                    {},
                    {}},
        // Messages below the level are neither written nor counted.
        MaximumCase{"FilteredMessagesDoNotCount",
                    "  sink_type: console\n  default_log_level: ERROR\n  max_warning_count: 1\n  max_error_count: 2\n",
                    {"warn:w1", "error:e1", "error:e2"},
                    {"e2"},
                    {"w1"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
