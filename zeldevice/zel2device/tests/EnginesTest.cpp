// Processor, engine and mailbox wrappers over the emulated chip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "EmulatedDevice.hpp"
#include "HIF.hpp"
#include "IPCU.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "Proc.hpp"
#include "TSE.hpp"
#include "TraceAssert.hpp"

namespace {

using namespace tvx::wox::zeldevice::zel2device;
using tvx::wox::emulator::EmulatedDevice;
using tvx::wox::emulator::no_access;
using tvx::wox::emulator::RegWrite;
using tvx::wox::emulator::writes_are;
using tvx::wox::zeldevice::FirmwareImage;

// The command id 20 lands in byte 0 and the queue id 59 in byte 1. The packet id starts at the odd
// offset 5, so the 0x40 of 0x40000000 falls in byte 8. The address fills bytes 18 to 25 and the
// size bytes 26 to 29, neither aligned to its own width, so any padding added to the struct breaks
// this layout.
TEST(TseDescriptor, MakeDescPlacesEachFieldLittleEndian) {
  const uint64_t a = 0x1122334455667788ull;
  const uint32_t s = 0xA1B2C3D4;
  const tse::tse_desc desc = tse::TSE::make_desc(20, 59, 0x40000000, a, s);
  uint8_t bytes[32];
  std::memcpy(bytes, &desc, 32);
  const uint8_t golden[32] = {0x14, 0x3b, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0,
                              0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              0xD4, 0xC3, 0xB2, 0xA1, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 32), std::vector<uint8_t>(golden, golden + 32));
  // Fields straddle the 32-bit words. Word 4 covers bytes 16 to 19, two zeros followed by 0x88 and
  // 0x77, which read little-endian give 0x77880000; word 7 holds just the upper half of the size,
  // 0xA1B2.
  const auto words = tse::desc_words(desc);
  EXPECT_EQ(words[0], 0x3b14u);
  EXPECT_EQ(words[2], 0x40u);
  EXPECT_EQ(words[4], 0x77880000u);
  EXPECT_EQ(words[7], 0xA1B2u);
}

// Reset words: bits 0..31 at 0x1000601C, 32..63 at 0x10006020, each bit
// changed by its own read-modify-write.
TEST(ResetSequences, GoldenTraces) {
  const struct {
    const char* name;
    std::function<void(EmulatedDevice&)> run;
    std::vector<RegWrite> golden;
  } cases[] = {
      {"tse init: 32, 33, 24, 35, 36 released",
       [](EmulatedDevice& d) { EXPECT_TRUE(tse::TSE(d.io).init()); },
       {{0x10006020, 0xFFFFFFFE}, {0x10006020, 0xFFFFFFFC}, {0x1000601C, 0xFEFFFFFF}, {0x10006020, 0xFFFFFFF4},
        {0x10006020, 0xFFFFFFE4}}},
      {"ipcu reset: 34 set, then cleared",
       [](EmulatedDevice& d) { EXPECT_EQ(ipcu::IPCU(d.io).reset(), 0); },
       {{0x10006020, 0xFFFFFFFF}, {0x10006020, 0xFFFFFFFB}}},
      {"hif reset: 61 set, then cleared",
       [](EmulatedDevice& d) { EXPECT_EQ(hif::HIF(d.io).reset(), 0); },
       {{0x10006020, 0xFFFFFFFF}, {0x10006020, 0xDFFFFFFF}}},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    // With both words at all ones, a released bit shows up as a zero: bit 35 is bit 3 of the upper
    // word, so 0xFFFFFFFC becomes 0xFFFFFFF4. Setting a bit that is already one writes 0xFFFFFFFF
    // again, and the traces still expect that write.
    d.chip->poke(0x1000601C, 0xFFFFFFFF);
    d.chip->poke(0x10006020, 0xFFFFFFFF);
    d.chip->clear_log();
    c.run(d);
    EXPECT_TRUE(writes_are(*d.chip, c.golden)) << c.name;
  }
}

TEST(Tse, ReadyEngineTakesCommands) {
  EmulatedDevice d;
  tse::TSE engine(d.io);
  EXPECT_TRUE(engine.wait_ready());
  EXPECT_EQ(engine.submit(tse::TSE::make_desc(8, 3, 1, 0, 0)), -1);
  EXPECT_EQ(engine.submit(tse::TSE::make_desc(8, 64, 1, 0, 0)), -1);
}

TEST(Tse, InitFailsWhenTheEngineNeverComesReady) {
  ScopedNoLogLimits no_limits;
  LogCapture log;
  EmulatedDevice d;
  d.chip->poke(0x10030640, 0);  // ready bit clear
  tse::TSE engine(d.io);
  EXPECT_FALSE(engine.init());
  EXPECT_NE(log.text().find("failed to initialize tse"), std::string::npos);
  // The ready bit is still clear here, so a true result from init_unchecked does not tell the
  // caller that the engine is ready.
  EXPECT_TRUE(engine.init_unchecked());
}

TEST(Processors, BootOnlyTheirOwnIndices) {
  EmulatedDevice d;
  const uint8_t image_bytes[4] = {};
  const FirmwareImage image{image_bytes, 0x80000000, 4, "fw.hex"};
  const struct {
    std::shared_ptr<proc_common::TvxProc> proc;
    bool boots;
  } cases[] = {
      {std::make_shared<mcp_common::MCP>(d.io, 2), false},
      {std::make_shared<mcp_common::MCP>(d.io, -1), false},
      {std::make_shared<vpu_common::VPU>(d.io, 0), false},
      {std::make_shared<vpu_common::VPU>(d.io, 4), false},
      {std::make_shared<mcp_common::MCP>(d.io, 1), true},
      {std::make_shared<vpu_common::VPU>(d.io, 3), true},
  };
  for (const auto& c : cases) {
    // The cases share one chip, so the log is emptied before each of them. A refused boot must
    // return before it touches the chip at all.
    d.chip->clear_log();
    EXPECT_EQ(c.proc->boot(image), c.boots) << c.proc->index();
    if (c.boots) {
      EXPECT_FALSE(d.chip->log().empty()) << c.proc->index();
    } else {
      EXPECT_TRUE(no_access(*d.chip)) << c.proc->index();
    }
  }
}

TEST(Ipcu, MailboxesAbove31AreRefusedWithoutAccess) {
  EmulatedDevice d;
  ipcu::IPCU unit(d.io);
  d.chip->clear_log();
  // The starting value shows that a refused fifo_count leaves its output alone, so a caller has to
  // check the result before using the count.
  uint32_t count = 77;
  uint32_t words[2] = {1, 2};
  EXPECT_FALSE(unit.fifo_count(32, count));
  EXPECT_EQ(count, 77u);
  EXPECT_FALSE(unit.send(words, 32));
  EXPECT_FALSE(unit.receive(words, 40));
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(Ipcu, SendsAndReceivesThroughAMailbox) {
  EmulatedDevice d;
  ipcu::IPCU unit(d.io);
  EXPECT_EQ(unit.reset(), 0);
  const uint32_t words[2] = {0xCAFE, 0xBEEF};
  ASSERT_TRUE(unit.send(words, 5));
  uint32_t count = 0;
  EXPECT_TRUE(unit.fifo_count(5, count));
  // The level counts 32-bit words, not sends: one send of two words gives 2.
  EXPECT_EQ(count, 2u);
  uint32_t back[2] = {};
  ASSERT_TRUE(unit.receive(back, 5));
  EXPECT_EQ(back[0], 0xCAFEu);
  EXPECT_EQ(back[1], 0xBEEFu);
}

}  // namespace
