// The facade's line, levels and counters, and the factory's level rules,
// in process. What needs the factory's one-time set-up runs in LogSinksTest.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "concurrent/ThreadName.hpp"
#include "logger/Logger.hpp"

namespace {

using tvx::wox::logger::LoggerFacade;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::logger::logger_default_pattern;
namespace level = spdlog::level;

// A facade writing into a string through the standard pattern.
struct Captured {
  // The library logger is opened to trace, so the facade's level alone decides which lines reach
  // the string. With the default empty logger_name the second bracket of a written line stays
  // empty, which is the "[]" the tests below look for.
  explicit Captured(const std::string& name, const std::string& logger_name = "") {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern(logger_default_pattern);
    auto library_logger = std::make_shared<spdlog::logger>(logger_name, sink);
    library_logger->set_level(level::trace);
    facade = std::make_shared<LoggerFacade>(library_logger, logger_name, name);
  }
  std::string str() const { return text.str(); }

  // The sink keeps a reference to this stream, so a Captured has to stay where it was built.
  // Members are destroyed in reverse order, so the facade lets go of the sink before the stream
  // goes away.
  std::ostringstream text;
  std::shared_ptr<LoggerFacade> facade;
};

// Runs on a thread of its own so that the thread name is the test's alone.
template <typename F>
void on_named_thread(const std::string& name, F body) {
  // Capturing by reference is sound because the thread is joined before the function returns. The
  // body gets the kernel thread id, since that is the number expected after the name in a line, as
  // in telvix_main_1234.
  std::thread([&] {
    tvx::wox::concurrent::task_setup_current_name_pid(name);
    body(static_cast<int>(syscall(SYS_gettid)));
  }).join();
}

// Keeps the process-wide maxima as they were.
class Maxima : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a low maximum cannot leak into later tests and make
  // their warnings or errors throw.
  void TearDown() override {
    factory->set_max_error_count(saved_error);
    factory->set_max_warn_count(saved_warn);
  }
  // Must stay the first member: the two initialisers below read through it, and members are
  // initialised in declaration order, before the test body starts.
  LoggerFactory* factory = LoggerFactory::get_instance();
  int32_t saved_error = factory->get_max_error_count();
  int32_t saved_warn = factory->get_max_warn_count();
};

TEST(LoggerFacade, LineCarriesThreadComponentAndArguments) {
  Captured c("Tensor");
  on_named_thread("telvix_main", [&](int tid) {
    // Arguments are joined by single spaces and none of them is taken as a format string, so
    // "{:#x}" comes out as typed and 2.5 is not consumed by it.
    c.facade->info("loaded", 5, "{:#x}", 2.5);
    const std::regex line(R"(\[I:\d{8}:\d{2}:\d{2}:\d{2}:\d{6}\] \[\] \[telvix_main_)" + std::to_string(tid) +
                          R"(\]\[Tensor\] loaded 5 \{:#x\} 2\.5\n)");
    EXPECT_TRUE(std::regex_match(c.str(), line)) << c.str();
  });
}

TEST(LoggerFacade, ManipulatorsAreArgumentsToo) {
  Captured c("Hex");
  // A manipulator writes nothing but still takes a place between separators. The line is therefore
  // "value", space, nothing, space, "ff", space, nothing, space, "10", which gives the double
  // spaces expected below.
  c.facade->critical("value", std::hex, 255, std::dec, 10);
  EXPECT_NE(c.str().find("[Hex] value  ff  10\n"), std::string::npos) << c.str();
}

TEST(LoggerFacade, UnnamedThreadPrintsIdZero) {
  Captured c("Plain");
  // A new thread is used because the name belongs to a thread: this one never went through
  // task_setup_current_name_pid, so it prints n/a and 0 whatever the test's own thread is called.
  std::thread([&] { c.facade->info("x"); }).join();
  EXPECT_NE(c.str().find("] [] [n/a_0][Plain] x\n"), std::string::npos) << c.str();
}

TEST(LoggerFacade, LevelGatesEveryMethod) {
  const struct {
    level::level_enum facade_level;
    std::string written;  // letters of the lines that pass
  } cases[] = {{level::trace, "TDIWEC"}, {level::info, "IWEC"}, {level::err, "EC"}, {level::off, ""}};
  auto* factory = LoggerFactory::get_instance();
  const int32_t saved_error = factory->get_max_error_count();
  const int32_t saved_warn = factory->get_max_warn_count();
  // With -1 there is no limit. Otherwise a warning or error in the loop could be the one that
  // reaches a maximum, and its exception would end the test halfway through the table.
  factory->set_max_error_count(-1);
  factory->set_max_warn_count(-1);
  for (const auto& tc : cases) {
    Captured c("Gate");
    c.facade->set_log_level(tc.facade_level);
    EXPECT_EQ(c.facade->get_log_level(), tc.facade_level);
    c.facade->trace("t");
    c.facade->debug("d");
    c.facade->info("i");
    c.facade->warn("w");
    c.facade->error("e");
    c.facade->critical("c");
    std::string letters;
    std::istringstream lines(c.str());
    // A line starts like "[I:", so the character at index 1 is its level letter. At facade level
    // info the six calls leave four lines and the letters read "IWEC".
    for (std::string line; std::getline(lines, line);) letters += line.substr(1, 1);
    EXPECT_EQ(letters, tc.written) << tc.facade_level;
  }
  factory->set_max_error_count(saved_error);
  factory->set_max_warn_count(saved_warn);
}

TEST_F(Maxima, WarningThatReachesTheMaximumIsWrittenThenThrows) {
  Captured c("Warn");
  // The counter is process-wide and may already have moved, so the maximum is set relative to it.
  // From a count of 5 the maximum is 7: the first warning makes 6 and passes, the second makes 7
  // and throws, the third makes 8 and passes again.
  factory->set_max_warn_count(static_cast<int32_t>(factory->get_warn_count()) + 2);
  EXPECT_NO_THROW(c.facade->warn("first"));
  try {
    c.facade->warn("second", 2);
    FAIL() << "the second warning reaches the maximum";
  } catch (const std::runtime_error& e) {
    // The start of the message holds the time and the thread name, which vary, so the comparison
    // begins at the component. The exception text ends without the newline that the written line
    // has.
    EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).find("][Warn]")), "][Warn] second 2");
  }
  EXPECT_NE(c.str().find("[Warn] second 2\n"), std::string::npos) << "written before the throw";
  // Later ones count on without raising.
  EXPECT_NO_THROW(c.facade->warn("third"));
}

TEST_F(Maxima, ErrorMaximumAndNoLimit) {
  Captured c("Err");
  // One above the current count means that the very next error throws.
  factory->set_max_error_count(static_cast<int32_t>(factory->get_error_count()) + 1);
  EXPECT_THROW(c.facade->error("one"), tvx::wox::logger::LimitReached);  // a std::runtime_error, told apart
  factory->set_max_error_count(-1);
  // Read only after the throwing error above has been counted. From here on -1 switches off both
  // the limit and the counting, so three more errors leave the number unchanged.
  const uint32_t before = factory->get_error_count();
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(c.facade->error("unlimited"));
  EXPECT_EQ(factory->get_error_count(), before) << "no limit, no counting";
}

TEST_F(Maxima, ConcurrentWarningsReachTheMaximumOnce) {
  Captured c("Many");
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // The threads issue 8 * 50 = 400 warnings and the maximum lies 200 above the current count, so
  // it is reached in the middle of the contention. Just the warning that lands on the maximum may
  // throw; the ones after it must not.
  factory->set_max_warn_count(static_cast<int32_t>(factory->get_warn_count()) + kThreads * kEach / 2);
  std::atomic<int> thrown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Caught inside the loop so that the thread goes on to its remaining warnings. An
        // exception leaving a thread's function would end the whole process through
        // std::terminate.
        try {
          c.facade->warn("w", i);
        } catch (const std::runtime_error&) {
          ++thrown;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(thrown.load(), 1);
}

TEST(LoggerFactory, ConfigurationLevelConversion) {
  using tvx::wox::logger::to_logger_level;
  // The configured scale runs against spdlog's own order: a larger number means more output, from
  // 0 for errors only up to 4 for trace.
  EXPECT_EQ(to_logger_level(4), level::trace);
  EXPECT_EQ(to_logger_level(3), level::debug);
  EXPECT_EQ(to_logger_level(2), level::info);
  EXPECT_EQ(to_logger_level(1), level::warn);
  EXPECT_EQ(to_logger_level(0), level::err);
  // Numbers outside 0 to 4 fall back to info on both sides of the range.
  EXPECT_EQ(to_logger_level(7), level::info);
  EXPECT_EQ(to_logger_level(-1), level::info);
}

TEST(LoggerFactory, OneNameFacadesShareTheDefaultLogger) {
  const auto a = LoggerFactory::make("SameName");
  const auto b = LoggerFactory::make("SameName");
  // The facades are separate objects with levels of their own, while the one library logger with
  // the empty name does the writing for both.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->library_logger(), b->library_logger());
  EXPECT_EQ(a->library_logger()->name(), "");
  // Before the configuration is applied every facade starts at info.
  EXPECT_EQ(a->get_log_level(), level::info);
}

TEST(LoggerFactory, TwoNameFacadesGetLoggersOfTheirOwn) {
  const auto a = LoggerFactory::make("TwinLogger", "A");
  const auto b = LoggerFactory::make("TwinLogger", "B");
  // Even an equal logger name does not lead to sharing here, so the name is no key by which one
  // facade could find the other's library logger.
  EXPECT_NE(a->library_logger(), b->library_logger());
  EXPECT_EQ(a->library_logger()->name(), "TwinLogger");
  EXPECT_EQ(b->library_logger()->name(), "TwinLogger");
  EXPECT_EQ(a->library_logger()->level(), level::trace);
  EXPECT_EQ(a->name(), "A");
  EXPECT_EQ(a->logger_name(), "TwinLogger");
}

TEST(LoggerFactory, FiltersGlobalLevelAndComponentNames) {
  auto* factory = LoggerFactory::get_instance();
  // Filters go into the process-wide factory and this test does not take them out again, so their
  // patterns use names that no other test in this file logs under. Order counts:
  // "FilterTest.quiet" matches both patterns and gets err because that filter was added last.
  factory->add_level_filters({{level::debug, "FilterTest\\..*"}, {level::err, "FilterTest\\.quiet"}});
  factory->add_level_filter("(", level::trace);  // not a regular expression: never matches
  factory->add_level_filter("FilterComponent", level::warn);

  const struct {
    std::string logger_name;
    std::string name;
    level::level_enum expected;
  } cases[] = {
      {"FilterTest.loud", "", level::debug},
      // the last matching filter wins
      {"FilterTest.quiet", "", level::err},
      // whole-name matches only
      {"xFilterTest.loud", "", level::info},
      {"", "FilterComponent", level::warn},
      {"", "", level::info},
  };
  for (const auto& c : cases) {
    // Starts at off, a level no row expects, so a call that left the output argument alone would
    // show up as a failure.
    auto found = level::off;
    factory->get_filtered_level(c.logger_name, c.name, found);
    EXPECT_EQ(found, c.expected) << c.logger_name << "/" << c.name;
  }

  // The constructor passes the component name only when asked to.
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout);
  const auto library_logger = std::make_shared<spdlog::logger>("", sink);
  EXPECT_EQ(LoggerFacade(library_logger, "", "FilterComponent").get_log_level(), level::info);
  // The flag is looked at while a facade is being constructed, so it has to be set before the
  // second one is made. It is put back afterwards because the factory is shared by the whole
  // process.
  factory->set_match_component_name(true);
  EXPECT_EQ(LoggerFacade(library_logger, "", "FilterComponent").get_log_level(), level::warn);
  factory->set_match_component_name(false);

  // Names are spdlog's lower-case ones, with both "warn" and "warning" accepted. Anything else,
  // such as "WARN" or the empty string, turns logging off. The info row comes last so that the
  // process is left at info.
  const struct {
    std::string name;
    level::level_enum expected;
  } names[] = {{"trace", level::trace}, {"warning", level::warn}, {"warn", level::warn}, {"err", level::err},
               {"critical", level::critical}, {"WARN", level::off}, {"", level::off}, {"info", level::info}};
  for (const auto& n : names) {
    factory->set_global_level(n.name);
    EXPECT_EQ(factory->get_global_level(), n.expected) << n.name;
    auto found = level::trace;
    // This name matches the debug filter added above, yet once a global level has been set that
    // level is what comes back: after "critical" it is critical, not debug.
    factory->get_filtered_level("FilterTest.loud", "", found);
    EXPECT_EQ(found, n.expected) << "every filter follows the global level";
  }
}

}  // namespace
