/*
 * Starts a separate probe program under chosen environment variables and judges the logger by the
 * text that comes back. run_probe builds the shell command and collects the output, levels_seen
 * shrinks that output to one letter per level, and the tests compare the letters or search for the
 * warning text. A new process runs for each case, so a level picked up from the environment cannot
 * carry over to the next one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the probe with the given environment prefix and returns what it wrote to stderr.
std::string run_probe(const std::string& env, const std::string& exe = LOGGER_PROBE, const std::string& arg = "") {
  // Both variables are unset first so that the caller's own environment cannot leak in; the
  // assignments in env then apply on top. The redirection folds stderr into the pipe, because
  // popen hands back stdout alone.
  const std::string cmd = "env -u ZELCLIB_LOGLEVEL -u ZEL_LOGLEVEL " + env + " '" + exe + "' " + arg + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Waits for the child to end, so a file written by the probe is complete once this function
  // returns.
  pclose(p);
  return out;
}

// Letters follow the fixed order of the list, not the order of the output: info-line, warn-line
// and error-line anywhere in the text give "iwe".
std::string levels_seen(const std::string& out) {
  std::string seen;
  for (const char* name : {"trace", "debug", "info", "warn", "error"})
    if (out.find(std::string(name) + "-line") != std::string::npos) seen += name[0];
  return seen;
}

TEST(LoggerProcessTest, LevelComesFromEnvironment) {
  const struct {
    const char* env;
    const char* seen;
  } cases[] = {
      {"", "iwe"},
      {"ZELCLIB_LOGLEVEL=TRACE", "tdiwe"},
      {"ZELCLIB_LOGLEVEL=WARN", "we"},
      {"ZELCLIB_LOGLEVEL=OFF", ""},
      {"ZEL_LOGLEVEL=DEBUG", "diwe"},
      // a set but unrecognised client variable hides the general one
      {"ZELCLIB_LOGLEVEL=debug ZEL_LOGLEVEL=DEBUG", "iwe"},
      {"ZELCLIB_LOGLEVEL=ERROR ZEL_LOGLEVEL=TRACE", "e"},
      {"ZELCLIB_LOGLEVEL=", "iwe"},
  };
  for (const auto& c : cases) EXPECT_EQ(levels_seen(run_probe(c.env)), c.seen) << c.env;
}

// A level word the library does not know is said once; the level stays INFO.
TEST(LoggerProcessTest, AnUnknownLevelWordIsSaidOnce) {
  const struct {
    const char* env;
    const char* warning;  // empty: none
  } cases[] = {
      {"ZELCLIB_LOGLEVEL=BOGUS", "[LoggerFactory] ZELCLIB_LOGLEVEL=BOGUS is not a level (TRACE, DEBUG, INFO, WARN, "
                                 "ERROR, CRITICAL, OFF); the level is INFO\n"},
      {"ZELCLIB_LOGLEVEL=debug ZEL_LOGLEVEL=DEBUG", "[LoggerFactory] ZELCLIB_LOGLEVEL=debug is not a level"},
      {"ZEL_LOGLEVEL=loud", "[LoggerFactory] ZEL_LOGLEVEL=loud is not a level"},
      {"ZELCLIB_LOGLEVEL=", ""},
      {"ZELCLIB_LOGLEVEL=WARN", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const std::string out = run_probe(c.env);
    const size_t at = out.find("is not a level");
    if (*c.warning == '\0') {
      EXPECT_EQ(at, std::string::npos) << out;
      continue;
    }
    EXPECT_NE(out.find(std::string("W:DIDEDI[")), std::string::npos) << out;
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    // The first and the last match sharing one position proves that the warning appears once.
    EXPECT_EQ(at, out.rfind("is not a level")) << out;
    EXPECT_EQ(levels_seen(out), "iwe");
  }
}

TEST(LoggerProcessTest, FileSinkRedirectsBesideTheExecutable) {
  zel::testing::TempDir dir;
  // The log is looked for beside the executable, so running a copy keeps that file inside the
  // temporary directory.
  const fs::path exe = dir / "logger_probe";
  fs::copy_file(LOGGER_PROBE, exe);
  fs::permissions(exe, fs::perms::owner_all);
  const std::string terminal = run_probe("", exe.string(), "filesink");
  EXPECT_EQ(terminal, "");

  std::ifstream in(dir / "zel_proxy_stde.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("into the file"), std::string::npos);
  EXPECT_NE(text.str().find("[probe] second error"), std::string::npos);
  EXPECT_NE(text.str().find("maximum reached"), std::string::npos);
}

}  // namespace
