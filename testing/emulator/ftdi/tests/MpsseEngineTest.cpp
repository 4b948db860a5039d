// The emulated MPSSE engine: command framing across writes, bit reads in the
// top bits of a byte and the answer to a bad opcode.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "MpsseEngine.hpp"

namespace tvx::wox::emulator {
namespace {

std::vector<uint8_t> feed(MpsseEngine& engine, std::vector<uint8_t> bytes) {
  std::deque<uint8_t> answers;
  engine.feed(bytes.data(), bytes.size(), answers);
  return {answers.begin(), answers.end()};
}

TEST(MpsseEngineTest, BadOpcodesEchoAfterFa) {
  MpsseEngine engine(true);
  EXPECT_EQ(feed(engine, {0xAA, 0xAB}), (std::vector<uint8_t>{0xFA, 0xAA, 0xFA, 0xAB}));
  MpsseEngine older(false);
  EXPECT_EQ(feed(older, {0x8A}), (std::vector<uint8_t>{0xFA, 0x8A}));
}

TEST(MpsseEngineTest, LoopbackReadsWhatWasWrittenAndBitsFillTheTop) {
  MpsseEngine engine(true);
  feed(engine, {0x84});
  EXPECT_EQ(feed(engine, {0x39, 0x01, 0x00, 0x5A, 0xC3}), (std::vector<uint8_t>{0x5A, 0xC3}));
  // Three bits 1, 0, 1 arrive in bits 5, 6, 7.
  EXPECT_EQ(feed(engine, {0x3B, 0x02, 0x05}), (std::vector<uint8_t>{0xA0}));
}

TEST(MpsseEngineTest, CommandsSplitOverWritesRunOnceComplete) {
  MpsseEngine engine(true);
  EXPECT_TRUE(feed(engine, {0x80, 0x18}).empty());
  EXPECT_EQ(engine.low_value(), 0u);
  feed(engine, {0x1B});
  EXPECT_EQ(engine.low_value(), 0x18u);
  EXPECT_EQ(engine.low_direction(), 0x1Bu);
  EXPECT_TRUE(feed(engine, {0x1B, 0x02}).empty());
  EXPECT_EQ(engine.clocks(), 0u);
  feed(engine, {0x05});
  EXPECT_EQ(engine.clocks(), 3u);
  feed(engine, {0x86, 0x03, 0x00, 0x8E, 0x07});
  EXPECT_EQ(engine.divisor(), 3u);
  EXPECT_EQ(engine.clocks(), 11u);
}

}  // namespace
}  // namespace tvx::wox::emulator
