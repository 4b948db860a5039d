// The emulator-program contract: where the writer puts a program, what the
// firmware side reads back, and the reference transform.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "EmulatorProgram.hpp"
#include "Zel2ModelFile.hpp"

namespace zel::testing::model_files {
namespace {

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(EmulatorProgram, SitsBeforeTheFinalDescriptorAndLeavesTheStreamsOwnFieldsAlone) {
  auto stream = cmd_stream_section(64, 7, 2, 0x01020304);
  const EmulatorProgram program{150528, 1000, 0xdeadbeef, 12345};
  place_emulator_program(stream, program);

  // Bytes 40..59 hold the program: S - 4 - 20 = 40.
  EXPECT_EQ(u32_at(stream, 40), 0x50524F47u);
  EXPECT_EQ(u32_at(stream, 44), 150528u);
  EXPECT_EQ(u32_at(stream, 48), 1000u);
  EXPECT_EQ(u32_at(stream, 52), 0xdeadbeefu);
  EXPECT_EQ(u32_at(stream, 56), 12345u);
  // The size word, the final descriptor and the packet id stay as written.
  EXPECT_EQ(u32_at(stream, 20), 64u);
  EXPECT_EQ(stream[60], 7);
  EXPECT_EQ(stream[61], 2);
  EXPECT_EQ(u32_at(stream, 65), 0x01020304u);

  EXPECT_EQ(find_emulator_program(stream.data(), 64), program);
}

TEST(EmulatorProgram, AbsentOrUnplaceableProgramsAreReportedAsSuch) {
  // No magic: a plain stream carries no program.
  const auto plain = cmd_stream_section(64, 7, 2, 1);
  EXPECT_FALSE(find_emulator_program(plain.data(), 64));
  EXPECT_FALSE(find_emulator_program(nullptr, 64));
  // 47 command bytes cannot hold header, program and final descriptor.
  auto small = cmd_stream_section(47, 1, 1, 1);
  EXPECT_THROW(place_emulator_program(small, {}), std::invalid_argument);
  EXPECT_FALSE(find_emulator_program(small.data(), 47));
  auto smallest = cmd_stream_section(48, 1, 1, 1);
  place_emulator_program(smallest, {1, 2, 3, 4});
  EXPECT_EQ(find_emulator_program(smallest.data(), 48), (EmulatorProgram{1, 2, 3, 4}));
}

TEST(EmulatorProgram, ReferenceOutputMatchesHandWorkedValues) {
  // FNV-1a over the seed's and the input's bytes, then one finalised key byte
  // per output index, XORed onto the input byte at index mod input length.
  const std::vector<uint8_t> input{1, 2, 3};
  EXPECT_EQ(emulator_reference_output({3, 5, 7, 0}, input.data(), input.size()),
            (std::vector<uint8_t>{0xc0, 0x82, 0x37, 0x45, 0x70}));
  EXPECT_EQ(emulator_reference_output({0, 3, 0, 0}, nullptr, 0), (std::vector<uint8_t>{0x7b, 0x69, 0x1c}));
}

TEST(EmulatorProgram, EveryOutputByteDependsOnEveryInputByteAndTheSeed) {
  std::vector<uint8_t> input(64);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  const EmulatorProgram program{64, 16, 99, 0};
  const auto base = emulator_reference_output(program, input.data(), input.size());
  ASSERT_EQ(base.size(), 16u);

  // Changing input byte 40 (beyond the output length) changes most output bytes.
  auto changed = input;
  changed[40] ^= 1;
  const auto other = emulator_reference_output(program, changed.data(), changed.size());
  size_t differing = 0;
  for (size_t i = 0; i < base.size(); ++i) differing += base[i] != other[i];
  EXPECT_GE(differing, 12u);

  auto reseeded = program;
  reseeded.seed = 100;
  EXPECT_NE(emulator_reference_output(reseeded, input.data(), input.size()), base);
}

TEST(EmulatorProgram, EmulatedModelCarriesTheProgramAndItsSizes) {
  const EmulatorProgram program{300, 20, 5, 777};
  const auto model = emulated_model(program, 0xC0FFEE01);
  EXPECT_EQ(model.crc, 0xC0FFEE01u);
  EXPECT_EQ(model.inputs.at(0).bytes(), 300);
  EXPECT_EQ(model.outputs.at(0).buffer_size(), 20);
  const auto& cmd = *model.sections[kCmdStreamBin];
  EXPECT_EQ(find_emulator_program(cmd.data(), u32_at(cmd, 20)), program);
}

}  // namespace
}  // namespace zel::testing::model_files
