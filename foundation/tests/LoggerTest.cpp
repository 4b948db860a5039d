/*
 * Checks the logger inside the test process: the text of its lines, the level filter, level names
 * and the error maximum. The facades come from LoggerFactory, whose single instance holds the
 * level and the error counts for all of them, so the fixture puts that shared state back after
 * each test. CerrCapture collects what was written, and body_of strips the stamp so that the rest
 * can be compared exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "TempDir.hpp"
#include "logger/Logger.hpp"

using tvx::wox::logger::LoggerFacade;
using tvx::wox::logger::LoggerFactory;

namespace {

// Captures what the facades write through the standard error stream object.
class CerrCapture {
 public:
  // The stream buffer of std::cerr is swapped here and put back in the destructor, before buffer_
  // goes away. buffer_ must stay declared ahead of previous_: members are built in declaration
  // order, and the initialiser of previous_ already uses buffer_.
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Starts each test at level info and afterwards restores the saved level and a maximum of -1,
// which means unlimited. Without this a test that ends at level off would silence the ones that
// run after it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = LoggerFactory::get_instance()->get_global_level();
    LoggerFactory::get_instance()->set_global_level(spdlog::level::info);
  }
  void TearDown() override {
    LoggerFactory::get_instance()->set_global_level(saved_);
    LoggerFactory::get_instance()->set_max_error_count(-1);
  }
  spdlog::level::level_enum saved_{};
};

// Group 1 is the level letter, group 2 the text after the stamp of twelve digits. A dot does not
// match a newline, so two lines captured together count as malformed.
const std::regex kStamp("^([TDIWEF]):DIDEDI\\[[0-9]{12}\\] (.*)\n$");

// Turns "W:DIDEDI[123456789012] [fs] careful\n" into "W|[fs] careful". The match results point
// into line, which therefore has to outlive m.
std::string body_of(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kStamp)) return "<malformed: " + line + ">";
  return m[1].str() + "|" + m[2].str();
}

// Arguments are joined by one blank, and the logger's name stands in front from warn upwards but
// not for info. A manipulator counts as an argument that prints nothing yet stays in force, which
// is why std::hex leaves two blanks and 255 comes out as ff.
TEST_F(LoggerTest, LineFormatPerLevelAndArgumentKinds) {
  auto log = LoggerFactory::make("fs");
  struct Case {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[&] { log->info("hello"); }, "I|hello"},
      {[&] { log->warn("careful"); }, "W|[fs] careful"},
      {[&] { log->error("bad", 7); }, "E|[fs] bad 7"},
      {[&] { log->critical("dead"); }, "F|[fs] dead"},
      {[&] { log->info("a", 1, "b"); }, "I|a 1 b"},
      {[&] { log->info("braces {} stay", 3); }, "I|braces {} stay 3"},
      {[&] { log->info("v", std::hex, 255); }, "I|v  ff"},
      {[&] { log->info(std::vector<std::string>{"x", "y"}); }, "I|[x y]"},
      {[&] { log->info(std::vector<std::string>{}); }, "I|[]"},
      {[&] { log->info(std::filesystem::path("/a/b c")); }, "I|\"/a/b c\""},
      {[&] { log->info(uint64_t{18446744073709551615ull}, int32_t{-5}); }, "I|18446744073709551615 -5"},
      {[&] { log->info(static_cast<const char*>(nullptr), "after"); }, "I|(null) after"},
      {[&] { log->info(static_cast<void*>(nullptr)); }, "I|0"},
  };
  for (const auto& c : cases) {
    CerrCapture cap;
    c.call();
    EXPECT_EQ(body_of(cap.text()), c.expected);
  }
}

TEST_F(LoggerTest, LevelFilterFollowsSharedLevel) {
  auto a = LoggerFactory::make("a");
  auto b = LoggerFactory::make("a");
  EXPECT_NE(a.get(), b.get());
  {
    CerrCapture cap;
    a->debug("hidden");
    a->trace("hidden");
    EXPECT_EQ(cap.text(), "");
  }
  LoggerFactory::get_instance()->set_global_level(spdlog::level::critical);
  {
    CerrCapture cap;
    // With a maximum of 1, a counted error would throw at once, so the quiet return of the next
    // call shows that filtered lines are not counted.
    LoggerFactory::get_instance()->set_max_error_count(1);
    b->error("not written, not counted");
    EXPECT_EQ(cap.text(), "");
    b->critical("shown");
    EXPECT_EQ(body_of(cap.text()), "F|[a] shown");
  }
  LoggerFactory::get_instance()->set_global_level(spdlog::level::off);
  {
    CerrCapture cap;
    a->critical("x");
    EXPECT_EQ(cap.text(), "");
  }
  // Setting a level on one facade changes nothing: the answer is still the shared level, off.
  a->set_log_level(spdlog::level::trace);
  EXPECT_EQ(a->get_log_level(), spdlog::level::off);
}

// Names are matched by case, and a word that is not known selects off instead of leaving the level
// as it was; "WARN" therefore ends at off while "warn" does not.
TEST_F(LoggerTest, SetGlobalLevelByName) {
  auto* f = LoggerFactory::get_instance();
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warning", spdlog::level::warn}, {"warn", spdlog::level::warn},  {"err", spdlog::level::err},
      {"error", spdlog::level::err},    {"critical", spdlog::level::critical},
      {"WARN", spdlog::level::off},     {"nonsense", spdlog::level::off},
  };
  for (const auto& [name, level] : cases) {
    f->set_global_level(std::string(name));
    EXPECT_EQ(f->get_global_level(), level) << name;
  }
}

TEST_F(LoggerTest, ErrorMaximumThrowsExactlyOnceWithTheLine) {
  auto log = LoggerFactory::make("Client");
  LoggerFactory::get_instance()->set_max_error_count(3);
  CerrCapture cap;
  log->error("one");
  log->error("two");
  std::string thrown;
  try {
    log->error("three");
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  // The exception carries the complete line with stamp and newline; body_of would answer
  // "<malformed" otherwise.
  EXPECT_EQ(body_of(thrown), "E|[Client] three");
  EXPECT_NO_THROW(log->error("four"));
  EXPECT_NE(cap.text().find("four"), std::string::npos);

  LoggerFactory::get_instance()->set_max_error_count(0);
  EXPECT_NO_THROW(log->error("zero never throws"));
}

// Two counts are told apart here. The total keeps running, whereas the maximum counts from the
// call that sets it: after set_max_error_count(2) the second error throws, although it is the
// third one written in this test.
TEST_F(LoggerTest, EveryWrittenErrorLineIsCountedWithOrWithoutMaximum) {
  auto* f = LoggerFactory::get_instance();
  auto log = LoggerFactory::make("Counted");
  CerrCapture cap;
  const uint32_t before = f->get_logged_error_count();
  log->error("unlimited");
  f->set_max_error_count(2);
  log->error("limited");
  EXPECT_THROW(log->error("reaches the maximum"), std::runtime_error);
  log->warn("a warning is no error");
  f->set_global_level(spdlog::level::critical);
  log->error("filtered, not written");
  // The three are "unlimited", "limited" and the line that threw. The difference is taken because
  // earlier tests in the same process may have raised the total.
  EXPECT_EQ(f->get_logged_error_count() - before, 3u);
}

}  // namespace
