// The utilities' main, through a probe tool run as a subprocess: the banner,
// the run sequence with its pause and exit statuses, escaped exceptions, an
// empty registry, and runner threads that are still busy when the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace {

using zel::testing::ChildResult;

// The executable path goes in twice: as the program to start and as the first word of its command
// line, which the banner test expects to see printed back. The working folder is a local of this
// call, so a caller gets only the child's status and output, not files the run left there.
ChildResult run_probe(const std::vector<std::string>& args, const std::string& exe = UTILITY_PROBE) {
  zel::testing::TempDir cwd;
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  return zel::testing::run_child(exe, words, cwd.path());
}

// Blank lines are kept, but a newline at the very end adds no extra entry: "a\n\nb\n" gives three
// lines. The banner test relies on this for its fixed line positions, the empty-registry test for
// its line count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// The number after "<key>=" on the probe's report line that holds it.
long long reported(const std::string& out, const std::string& key) {
  // The first match wins, so the key must be specific enough not to occur earlier in the output. A
  // missing key gives -1, which callers must rule out before calculating with the result.
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + key.size() + 1));
}

TEST(UtilityMain, BannerComesFirstOnEveryStart) {
  const std::string exe = UTILITY_PROBE;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--init", "false"}, 255},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ChildResult r = run_probe(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    const auto lines = lines_of(r.err);
    // The checks below index up to lines[4], so a shorter banner has to end the test here.
    ASSERT_GE(lines.size(), 5u) << r.err;
    EXPECT_EQ(lines[0], "Telvix Inc. Silicon utilities version 0.5.10");
    EXPECT_EQ(lines[1], "");
    // rfind with position 0 matches only at the start of the line; the slash in the text requires
    // an absolute path.
    EXPECT_EQ(lines[2].rfind("Run directory: /", 0), 0u) << lines[2];
    // Every word followed by exactly one blank.
    std::string words = exe + " ";
    for (const auto& a : c.args) words += a + " ";
    EXPECT_EQ(lines[3], words);
    EXPECT_EQ(lines[4], "");
  }
}

TEST(UtilityMain, ASuccessfulRunPausesOneSecondBeforeExitAndEndsWithZero) {
  const ChildResult r = run_probe({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out("probe: step=wait"));
  const long long run_end = reported(r.out, "run ended at");
  const long long exit_start = reported(r.out, "step=exit at");
  // Both values must be real before they are subtracted: a missing run end (-1) and an exit at
  // 5000 would differ by 5001 and pass.
  ASSERT_GT(run_end, 0) << r.out;
  ASSERT_GT(exit_start, 0) << r.out;
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(exit_start - run_end, 1000);
  EXPECT_FALSE(r.has_out("step=stop"));
  EXPECT_FALSE(r.has_err("stopped by an exception"));
}

TEST(UtilityMain, AFailedOrThrowingStepEndsWith255WithoutThePause) {
  const struct {
    std::vector<std::string> args;
    bool reaches_run;
    const char* error;  // the one line on standard error, or none
    const char* once;   // a line written exactly once in all the output, or none
  } cases[] = {
      {{"--init", "false"}, false, nullptr, nullptr},
      {{"--run", "false"}, true, nullptr, nullptr},
      {{"--init", "throw"}, false, "stopped by an exception: probe init threw", nullptr},
      {{"--run", "throw"}, true, "stopped by an exception: probe run threw", nullptr},
      {{"--run", "other-throw"}, true, "stopped by an exception: an exception that is not a standard one", nullptr},
      // The line that reaches the error limit is the logger's, and not repeated.
      {{"--init", "error-limit"}, false, nullptr, "[Probe] probe init reached the error limit"},
      {{"--run", "error-limit"}, true, nullptr, "[Probe] probe run reached the error limit"},
  };
  for (const auto& c : cases) {
    // The trace reads two words, so each row needs at least two arguments.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ChildResult r = run_probe(c.args);
    ASSERT_TRUE(r.exited) << "ended by signal " << -r.status;
    EXPECT_EQ(r.status, 255);
    // Tells a failure in init, where the run step must not start, from one in run itself.
    EXPECT_EQ(r.has_out("probe: step=run"), c.reaches_run);
    EXPECT_FALSE(r.has_out("probe: step=wait"));
    EXPECT_FALSE(r.has_out("step=exit"));
    EXPECT_FALSE(r.has_out("step=stop"));
    EXPECT_FALSE(r.has_err("terminate called"));
    if (c.error != nullptr) {
      EXPECT_EQ(count_of(r.err, "stopped by an exception"), 1u) << r.err;
      const auto lines = lines_of(r.err);
      // The prefix and the row's message must share one line; finding them on separate lines is
      // not enough.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("stopped by an exception") != std::string::npos && line.find(c.error) != std::string::npos;
      })) << r.err;
    } else {
      EXPECT_FALSE(r.has_err("stopped by an exception"));
    }
    if (c.once != nullptr) {
      // Both streams are joined, so a repeat on the other stream is caught as well.
      EXPECT_EQ(count_of(r.out + r.err, c.once), 1u) << r.out << r.err;
    }
  }
}

TEST(UtilityMain, AProgramWithoutAToolSaysSoAndEndsWith255) {
  const ChildResult r = run_probe({}, UTILITY_EMPTY_PROBE);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  // A single line on standard error also means that no banner precedes the message.
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(r.has_err("no tool is registered")) << r.err;
}

TEST(UtilityMain, RunnerThreadsStillBusyAtTheEndAreStoppedBeforeTheProcessEnds) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--busy"}, 0},
      {{"--exit-helper", "3"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ChildResult r = run_probe(c.args);
    ASSERT_TRUE(r.exited) << "ended by signal " << -r.status;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The running step is waited for, what is queued behind it is dropped.
    const auto done = r.out.find("probe: request 1 execute done");
    const auto threads = r.out.find("probe: runner threads at exit=0");
    ASSERT_NE(done, std::string::npos) << r.out;
    // npos is the largest value, so without this check a missing thread report would pass the
    // order comparison below.
    ASSERT_NE(threads, std::string::npos) << r.out;
    EXPECT_LT(done, threads);
    EXPECT_FALSE(r.has_out("request 1 finalize"));
    EXPECT_FALSE(r.has_out("request 2 prepare"));
    // Request 1 still counts as pending although its execute step finished, because its finalize
    // step never ran.
    EXPECT_TRUE(r.has_out("runner0,stopped with 3 pending request(s), dropped: 1 2 3")) << r.out;
    EXPECT_FALSE(r.has_err("terminate called"));
    EXPECT_FALSE(r.has_err("ERROR: AddressSanitizer")) << r.err;
  }
}

TEST(UtilityMain, ARequestThatEndsTheProcessEndsItWithItsCode) {
  const ChildResult r = run_probe({"--exit-from-request", "5"});
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.status;
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  // Shows that the request had started, so the two absent lines below mean it was cut short, not
  // that it never ran.
  EXPECT_TRUE(r.has_out("probe: request 9 execute"));
  EXPECT_FALSE(r.has_out("the fatal request returned"));
  EXPECT_FALSE(r.has_out("request 9 finalize"));
}

}  // namespace
