/*
 * Checks the small helpers for parsing numbers and addresses, formatting hex and time stamps,
 * ending the process on a failure, and writing reports and files. Most tests compare both the
 * result and the text on stderr, because several helpers report a failure only there. Calls that
 * end the process or need a file-size limit run in a death-test child, so the test process keeps
 * running with its own limits. Tests that write files use a temporary directory of their own.
 */
#include "utils/misc_utils.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "TempDir.hpp"
#include "logger/Logger.hpp"

namespace mu = tvx::wox::modelrun::misc_utils;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The only regular file in `dir`.
fs::path only_file(const fs::path& dir) {
  // Looks into subdirectories too. The count is checked with EXPECT, so the caller carries on
  // after a failure and gets the first file, or an empty path if there is none.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fs::path() : found.front();
}

// INT32_MIN is both a valid result and the error value. "-2147483648" and "abc" return the same
// number, and only the logged line tells them apart. Leading space is accepted, trailing space is
// not.
TEST(MiscUtilsTest, StrToIntAcceptsOnlyWholeDecimalInt32) {
  const struct {
    const char* text;
    int32_t value;
    bool error_line;
  } cases[] = {
      {"42", 42, false},          {" 42", 42, false},
      {"+7", 7, false},           {"-2147483648", INT32_MIN, false},
      {"2147483647", INT32_MAX, false},
      {"42abc", INT32_MIN, true}, {"abc", INT32_MIN, true},
      {"", INT32_MIN, true},      {"2147483648", INT32_MIN, true},
      {"-2147483649", INT32_MIN, true}, {"42 ", INT32_MIN, true},
      {"99999999999999999999", INT32_MIN, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const int32_t value = mu::str_to_int(c.text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    if (c.error_line)
      EXPECT_THAT(err, HasSubstr(std::string("[misc_utils] invalid int passed as argument= ") + c.text)) << c.text;
    else
      EXPECT_EQ(err, "") << c.text;
  }
}

// Exactly four parts from 0 to 255 are needed. A leading zero is read as decimal, so "010" counts
// as 10, while 256 and -1 are out of range and "1.2.3." ends in an empty part.
TEST(MiscUtilsTest, Ipv4AddressCheck) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.168.1.10", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
      {"010.1.1.1", true},    {"256.1.1.1", false},  {"1.2.3", false},
      {"1.2.3.4.5", false},   {"1..2.3", false},     {"1.2.3.", false},
      {"192.168.1.10 ", false}, {"", false},         {"1.2.3.-1", false},
      {"a.b.c.d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mu::validate_ipv4_address(c.text), c.valid) << '"' << c.text << '"';
}

// "1..2.3" splits into four parts, so the number of parts alone does not reject it. The empty
// second part goes through the integer parser, which logs its own error.
TEST(MiscUtilsTest, EmptyIpv4PartLogsTheIntegerError) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(mu::validate_ipv4_address("1..2.3"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("invalid int passed as argument="));
}

// Zero still needs one digit, and UINT64_MAX shows that all 64 bits are printed.
TEST(MiscUtilsTest, HexStringHasNoLeadingZeros) {
  EXPECT_EQ(mu::to_hex_string(0), "0x0");
  EXPECT_EQ(mu::to_hex_string(255), "0xff");
  EXPECT_EQ(mu::to_hex_string(0x1000), "0x1000");
  EXPECT_EQ(mu::to_hex_string(UINT64_MAX), "0xffffffffffffffff");
}

TEST(MiscUtilsTest, TimestampIsUtcWithMilliseconds) {
  // A zone far from UTC: a local-time stamp would show another hour.
  const char* previous = std::getenv("TZ");
  // Copied, since the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  // In this notation the sign is reversed: "XYZ-14" is a zone 14 hours ahead of UTC.
  setenv("TZ", "XYZ-14", 1);
  // Makes the C library take up the changed variable; it is called again after the restore for the
  // same reason.
  tzset();
  const auto utc_prefix = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &tm);
    return std::string(text);
  };
  const std::time_t before = std::time(nullptr);
  const std::string stamp = mu::get_timestamp();
  const std::time_t after = std::time(nullptr);
  // Restored before the checks, so that a failing one cannot leave the odd zone to later tests. An
  // unset variable is unset again and not set to empty text.
  if (previous) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{3})"))) << stamp;
  // The date and time take 10 + 1 + 8 = 19 characters, which cuts off the underscore and the
  // milliseconds.
  const std::string prefix = stamp.substr(0, 19);
  // The second may change during the call, so any second from `before` to `after` + 1 is accepted.
  bool matches = false;
  // time() reads a coarse clock that may lag the stamp's clock by a tick.
  for (std::time_t t = before; t <= after + 1; ++t) matches = matches || prefix == utc_prefix(t);
  EXPECT_TRUE(matches) << stamp;
}

TEST(MiscUtilsTest, ExitOnFailureLogsAndExitsWithOne) {
  // A condition that holds must return quietly; an exit here would end the whole test program.
  mu::exit_on_failure(true, "never shown");
  EXPECT_EXIT(mu::exit_on_failure(false, "[some_record] went wrong"), ::testing::ExitedWithCode(1),
              HasSubstr("[misc_utils] [some_record] went wrong"));
}

// With a limit of 1, the very message logged by exit_on_failure reaches it. The exception must not
// escape, or the process would not end with status 1.
TEST(MiscUtilsTest, ExitOnFailureExitsAlsoAtTheErrorLimit) {
  // Reaching the logger's error limit raises in the logger; the exit status stays 1.
  EXPECT_EXIT(
      {
        tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(1);
        mu::exit_on_failure(false, "[some_record] last straw");
      },
      ::testing::ExitedWithCode(1), HasSubstr("[some_record] last straw"));
}

TEST(MiscUtilsTest, MismatchReportListsDifferingBytes) {
  zel::testing::TempDir dir;
  // An empty directory argument writes the report to the working directory, so that is moved into
  // the temporary one.
  zel::testing::ScopedCwd cwd(dir.path());
  mu::dump_error_file(std::string("\x01\x02\x03", 3), std::string("\x01\xff\x03", 3), "", "run1", nullptr, 0);
  const fs::path report = only_file(dir.path());
  EXPECT_TRUE(std::regex_match(report.filename().string(),
                               std::regex(R"(error_run1_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{3}\.txt)")))
      << report;
  // Only byte 1 differs. Its address is the start offset 0 plus 1, and the output length comes
  // first even though both lengths agree.
  EXPECT_EQ(read_file(report),
            "output size=3\n"
            "mismatch [1] address=0x1, exp_data=0x2, out_data=0xff\n"
            "total mismatched byte count=1\n");
}

TEST(MiscUtilsTest, MismatchReportOfAShorterEqualOutput) {
  zel::testing::TempDir dir;
  // The directory has to exist beforehand, as the report writer does not create it.
  fs::create_directory(dir / "out");
  // A running offset moves the addresses; the dump directory prefixes the name.
  mu::dump_error_file(std::string("\x01\x02\x03\x04", 4), std::string("\x01\x02\x03", 3), (dir / "out").string(),
                      "t", nullptr, 0x100);
  // The three common bytes are equal, so the mismatch count is 0. The missing fourth byte is not
  // counted but named on a line of its own, at offset 3, without the start offset of 0x100.
  EXPECT_EQ(read_file(only_file(dir / "out")),
            "output size=3\n"
            "total mismatched byte count=0\n"
            "mismatch at byte offset= 3\n");

  zel::testing::TempDir second;
  // Byte 0 differs, so the address is 0x100 + 0. 'a' is 0x61 and 'x' is 0x78.
  mu::dump_error_file("ab", "xb", second.path().string(), "t", nullptr, 0x100);
  EXPECT_THAT(read_file(only_file(second.path())), HasSubstr("mismatch [1] address=0x100, exp_data=0x61, out_data=0x78\n"));
}

TEST(MiscUtilsTest, MismatchReportThatCannotBeOpened) {
  zel::testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  mu::dump_error_file("a", "b", (dir / "missing").string(), "t", nullptr, 0);
  // The name goes on with a time stamp, so only the part before it is compared. The failure is
  // logged and not thrown.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("could not write file= " + (dir / "missing").string() + "/./error_t_"));
}

// A write that does not reach the disk is named and leaves no file; a name
// that is no regular file is never removed.
TEST(MiscUtilsTest, FailedWritesAreNamedAndRemoved) {
  // The child lowers its own file-size limit to 4096 bytes and writes 10000. It ignores SIGXFSZ,
  // because the signal would otherwise kill it before the write could return an error.
  zel::testing::TempDir dir;
  const std::string good = (dir / "good.txt").string();
  EXPECT_TRUE(mu::write_whole_file(good, "data"));
  EXPECT_EQ(read_file(good), "data");

  // A file-size limit makes the write fail half-way.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big = (dir / "big.txt").string();
        const std::string streamed = (dir / "streamed.txt").string();
        const bool whole = mu::write_whole_file(big, std::string(10000, 'x'));
        std::ofstream out(streamed);
        out << std::string(10000, 'y');
        const bool closed = mu::close_written_file(out, streamed);
        const bool gone = !std::filesystem::exists(big) && !std::filesystem::exists(streamed);
        std::_Exit(!whole && !closed && gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("could not write file= " + (dir / "big.txt").string() + "  error= File too large"),
                       HasSubstr("could not write file= " + (dir / "streamed.txt").string() + "  error=")));
  // The earlier complete file must outlast the failed writes next to it.
  EXPECT_TRUE(std::filesystem::exists(good));
}

}  // namespace
