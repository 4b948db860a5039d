// The library's loggers: a warning or an error that repeats is written once,
// and its count once when the repeats are flushed (a session closing).
#include <gtest/gtest.h>

#include <string>

#include "CerrCapture.hpp"
#include "TextCount.hpp"
#include "logging/LibLogger.hpp"

namespace {

using tvx::wox::client_lib::LibLogger;
namespace repeated = tvx::wox::logger::repeated_warnings;
using zel::testing::count_of;

TEST(LibLogger, ARepeatedWarningIsWrittenOnceAndCountedAtTheFlush) {
  repeated::flush();  // what earlier tests left
  const LibLogger a = tvx::wox::logger::LoggerFactory::make("RepeatA");
  const LibLogger b = tvx::wox::logger::LoggerFactory::make("RepeatB");
  zel::testing::CerrCapture cerr;
  // Interleaved, with values, and from two loggers.
  for (int i = 0; i < 3; ++i) {
    a->warn("no field in model", 7);
    a->warn("slot", i, "busy");
    b->warn("no field in model", 7);
  }
  a->warn("no field in model", 8);
  const std::string before = cerr.text();
  EXPECT_EQ(count_of(before, "[RepeatA] no field in model 7\n"), 1u) << before;
  EXPECT_EQ(count_of(before, "[RepeatB] no field in model 7\n"), 1u);
  EXPECT_EQ(count_of(before, "[RepeatA] no field in model 8\n"), 1u);
  for (const char* slot : {"slot 0 busy\n", "slot 1 busy\n", "slot 2 busy\n"}) EXPECT_EQ(count_of(before, slot), 1u);
  EXPECT_EQ(count_of(before, "repeated"), 0u);

  repeated::flush();
  const std::string after = cerr.text().substr(before.size());
  EXPECT_EQ(count_of(after, "\n"), 2u) << after;
  EXPECT_EQ(count_of(after, "[RepeatA] no field in model 7 (repeated 2 more times)\n"), 1u) << after;
  EXPECT_EQ(count_of(after, "[RepeatB] no field in model 7 (repeated 2 more times)\n"), 1u) << after;

  // After the flush the same text is new again, and nothing is left to count.
  a->warn("no field in model", 7);
  repeated::flush();
  const std::string again = cerr.text().substr(before.size() + after.size());
  EXPECT_EQ(count_of(again, "[RepeatA] no field in model 7\n"), 1u) << again;
  EXPECT_EQ(count_of(again, "repeated"), 0u);
}

// A request refused a thousand times is one error line and one count, each
// repeat still counted as an error.
TEST(LibLogger, ARepeatedErrorIsWrittenOnceAndCountedAtTheFlush) {
  repeated::flush();
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  const LibLogger session = tvx::wox::logger::LoggerFactory::make("RepeatSession");
  zel::testing::CerrCapture cerr;
  const uint32_t errors_before = factory->get_logged_error_count();
  for (int i = 0; i < 1000; ++i) {
    session->error("response failed ", 204);
    session->warn("response failed ", 204);  // a warning of the same text is its own line
  }
  session->error("response failed ", 223);
  const std::string before = cerr.text();
  EXPECT_EQ(count_of(before, "\n"), 3u) << before;
  EXPECT_EQ(count_of(before, "E:DIDEDI["), 2u) << before;
  EXPECT_EQ(count_of(before, "[RepeatSession] response failed  204\n"), 2u) << before;
  EXPECT_EQ(factory->get_logged_error_count() - errors_before, 1001u);

  repeated::flush();
  const std::string after = cerr.text().substr(before.size());
  EXPECT_EQ(count_of(after, "\n"), 2u) << after;
  EXPECT_EQ(count_of(after, "E:DIDEDI["), 1u) << after;
  EXPECT_EQ(count_of(after, "[RepeatSession] response failed  204 (repeated 999 more times)\n"), 2u) << after;
}

}  // namespace
