/*
 * Checks the live logger from end to end: FwLogWriter objects put messages into the rings of an
 * emulated chip, the logger's tasks read them, and the tests compare the resulting text files. As
 * the tasks run on their own, the tests poll with eventually() until the expected lines are there,
 * and call stop() before comparing contents.
 */
#include "fw_log/FwLiveLogger.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FwLogFixture.hpp"
#include "LogCapture.hpp"

namespace {

using tvx::wox::conf_mgmnt::proxy::FwLoggerConfigParams;
using tvx::wox::emulator::FwLogWriter;
using tvx::wox::proxy::FwLiveLog::FwLiveLogger;
using namespace zel::testing;

// Only ddr and procs change what the logger does: init() merely logs the level, and FwLiveLogger
// does not look at live_logging.
FwLoggerConfigParams config(std::vector<std::string> procs, bool ddr) {
  FwLoggerConfigParams c;
  c.live_logging = true;
  c.ddr_log_en = ddr;
  c.ddr_log_level = "CRITICAL";
  c.proc_list = std::move(procs);
  return c;
}

// Generous: the machine is shared; only a reader that never gets there fails.
bool eventually(const std::function<bool()>& condition) {
  // At least a minute in all. The check after the loop catches a condition that came true during
  // the last sleep.
  for (int i = 0; i < 60000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// "mcp" and the empty name show that only whole names match; "mcp1" has no entry, although the
// reader knows id 1.
TEST(FwLiveLoggerTest, ProcessorIdsByName) {
  const std::pair<const char*, int32_t> cases[] = {
      {"mcp0", 0}, {"nnp0", 2},  {"nnp1", 3},  {"nnp7", 9},  {"vpu0", 10}, {"vpu1", 11},
      {"rwcp", 12}, {"sbp", 13}, {"mcp1", -1}, {"mcp", -1}, {"", -1},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(FwLiveLogger::get_proc_id(name), id) << name;
}

TEST(FwLiveLoggerTest, OneTaskPerProcessorFollowsItsRingIntoItsFile) {
  for (const bool ddr : {false, true}) {
    SCOPED_TRACE(ddr);
    FwLogFixture f;
    LogCapture log;
    std::vector<std::unique_ptr<FwLogWriter>> writers;
    // Ids 3 and 4 are those of nnp1 and nnp2. 0x400 bytes are 16 messages of 64 bytes, which keeps
    // the two L2 rings apart.
    for (uint32_t proc : {3u, 4u}) {
      const uint32_t start = ddr ? FwLogWriter::kDdrBase + proc * FwLogWriter::kDdrPerProc
                                 : FwLogWriter::kL2Base + proc * 0x400;
      writers.push_back(std::make_unique<FwLogWriter>(*f.chip, proc, ddr, start, 16));
      // Processor 3 gets 30 to 32 (0x1e to 0x20) and processor 4 gets 40 to 42 (0x28 to 0x2a), so
      // a line in the wrong file would show.
      for (uint32_t k = 0; k < 3; ++k) writers.back()->write(message(k + 10 * proc));
    }
    auto logger = std::make_shared<FwLiveLogger>(f.io(), "D", config({"nnp1", "nnp2"}, ddr));
    logger->init();
    ASSERT_EQ(logger->get_tasks().size(), 2u);
    EXPECT_EQ(logger->get_tasks()[0]->get_name(), "task_D_device_live_logging_nnp1");
    EXPECT_EQ(logger->get_tasks()[1]->get_name(), "task_D_device_live_logging_nnp2");
    logger->run();

    const std::string suffix = ddr ? "_ddr.txt" : ".txt";
    const auto nnp1 = f.dir / "fw_log" / "D" / ("nnp1_log" + suffix);
    const auto nnp2 = f.dir / "fw_log" / "D" / ("nnp2_log" + suffix);
    EXPECT_TRUE(eventually([&] { return read_lines(nnp1).size() == 3 && read_lines(nnp2).size() == 3; }));
    // The firmware goes on writing while the tasks poll.
    writers[0]->write(message(33));
    // Only nnp1 grows, by 33 (0x21), which takes the polling path and not the first drain.
    EXPECT_TRUE(eventually([&] { return read_lines(nnp1).size() == 4; }));
    logger->stop();

    EXPECT_EQ(read_lines(nnp1), (std::vector<std::string>{decoded("0x1e"), decoded("0x1f"), decoded("0x20"),
                                                           decoded("0x21")}));
    EXPECT_EQ(read_lines(nnp2), (std::vector<std::string>{decoded("0x28"), decoded("0x29"), decoded("0x2a")}));
    for (const auto& path : {nnp1, nnp2}) {
      const std::string text = read_text(path);
      EXPECT_EQ(text.back(), '\n') << path;
    }
    // Progress moves only through the callback given to the reader, so a count above zero shows
    // that it was asked.
    for (const auto& task : logger->get_tasks()) EXPECT_GT(task->progress.load(), 0u);
  }
}

TEST(FwLiveLoggerTest, ANameWithoutAnIdEndsItsOwnTaskOnly) {
  FwLogFixture f;
  LogCapture log;
  FwLogWriter writer(*f.chip, 3, false, FwLogWriter::kL2Base, 16);
  auto logger = std::make_shared<FwLiveLogger>(f.io(), "D", config({"mcp", "nnp1"}, false));
  logger->init();
  logger->run();
  // The unknown name is first in the list, so its task is at index 0. It ends by itself, without
  // stop().
  const auto failed = logger->get_tasks()[0]->get_completion();
  failed.wait();
  EXPECT_NE(failed.get(), 0);
  EXPECT_TRUE(log.contains("Invalid Proc_id -1")) << log.text();

  // Written only after the other task has failed, so the line proves that nnp1 is still being
  // followed.
  writer.write(message(1));
  const auto nnp1 = f.dir / "fw_log" / "D" / "nnp1_log.txt";
  EXPECT_TRUE(eventually([&] { return read_lines(nnp1).size() == 1; }));
  logger->stop();
  EXPECT_EQ(read_lines(nnp1), std::vector<std::string>{decoded("0x1")});
}

}  // namespace
