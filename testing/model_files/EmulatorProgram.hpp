#pragma once
// The contract between the model-file fixtures and the emulated firmware: what
// one inference of a model computes on the emulated chip. The fixture writer
// puts the program into the command stream's command bytes, just before the
// final descriptor (the 4 bytes at S - 4, S being the size word at byte 20);
// the firmware finds it there through the command-stream address and length
// of the model context. The reference function is the one definition of the
// transform, used by the firmware and by tests that check outputs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zel::testing::model_files {

struct EmulatorProgram {
  // Bytes one inference reads at the input tensor and writes at the output tensor.
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  uint32_t seed = 0;
  // Cycles the firmware reports for one inference.
  uint32_t cycles = 0;

  bool operator==(const EmulatorProgram&) const = default;
};

// Layout, little-endian: magic, input length, output length, seed, cycles.
inline constexpr uint32_t kEmulatorProgramMagic = 0x50524F47;  // "GORP" in memory order
inline constexpr uint32_t kEmulatorProgramBytes = 20;
// The command stream's own header and final descriptor that the program must not overlap.
inline constexpr uint32_t kCmdStreamHeaderBytes = 24;
inline constexpr uint32_t kFinalDescriptorBytes = 4;
// The smallest command byte count S that leaves room for a program.
inline constexpr uint32_t kMinProgramStreamSize = kCmdStreamHeaderBytes + kEmulatorProgramBytes + kFinalDescriptorBytes;

// Offset of the program inside a command stream of S command bytes.
constexpr uint32_t emulator_program_offset(uint32_t cmd_size) {
  return cmd_size - kFinalDescriptorBytes - kEmulatorProgramBytes;
}

// Writes the program into a command stream section whose size word is
// already set; throws std::invalid_argument when S leaves no room for it.
void place_emulator_program(std::vector<uint8_t>& cmd_stream, const EmulatorProgram& program);

// The program of the S command bytes at `cmd` (`cmd` holds at least S bytes);
// empty when S is too small or the magic is missing.
std::optional<EmulatorProgram> find_emulator_program(const uint8_t* cmd, uint32_t cmd_size);

// The program whose 20-byte record starts at `record`; empty without the magic.
std::optional<EmulatorProgram> read_emulator_program(const uint8_t* record);

// The output bytes of one inference: every output byte depends on the seed
// and on every input byte, so a lost, moved or stale input byte shows in all
// of them.
std::vector<uint8_t> emulator_reference_output(const EmulatorProgram& program, const uint8_t* input,
                                               size_t input_length);

}  // namespace zel::testing::model_files
