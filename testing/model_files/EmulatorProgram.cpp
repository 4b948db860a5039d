/*
 * Stores a small program record near the end of a command stream, finds it again and computes the
 * output bytes it stands for. Writing and finding share one offset formula, so both must be given
 * the same command byte count S. The output is a digest of seed and input, spread over the output
 * bytes by a mixing function. Nothing is kept between calls, so equal arguments give equal bytes.
 */
#include "EmulatorProgram.hpp"

#include <stdexcept>

namespace zel::testing::model_files {

namespace {

// Shifts fix the byte order as little-endian whatever the host, and byte access needs no
// alignment.
void put_u32(uint8_t* at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// A 32-bit finaliser: neighbouring arguments give unrelated results.
uint32_t mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

void place_emulator_program(std::vector<uint8_t>& cmd_stream, const EmulatorProgram& program) {
  // The size word occupies bytes 20 to 23, so the header must be there before it is read.
  if (cmd_stream.size() < kCmdStreamHeaderBytes) throw std::invalid_argument("command stream without its header");
  const uint32_t size = get_u32(cmd_stream.data() + 20);
  // The minimum also keeps the unsigned offset from wrapping: S = 48 puts the record at 24, right
  // behind the header. The vector may be longer than S; the offset counts from S.
  if (size < kMinProgramStreamSize || cmd_stream.size() < size)
    throw std::invalid_argument("command stream too short for an emulator program");
  uint8_t* at = cmd_stream.data() + emulator_program_offset(size);
  put_u32(at, kEmulatorProgramMagic);
  put_u32(at + 4, program.input_length);
  put_u32(at + 8, program.output_length);
  put_u32(at + 12, program.seed);
  put_u32(at + 16, program.cycles);
}

std::optional<EmulatorProgram> find_emulator_program(const uint8_t* cmd, uint32_t cmd_size) {
  if (cmd == nullptr || cmd_size < kMinProgramStreamSize) return std::nullopt;
  return read_emulator_program(cmd + emulator_program_offset(cmd_size));
}

// No length is passed, so the caller must guarantee 20 readable bytes for a non-null pointer.
std::optional<EmulatorProgram> read_emulator_program(const uint8_t* at) {
  if (at == nullptr || get_u32(at) != kEmulatorProgramMagic) return std::nullopt;
  return EmulatorProgram{get_u32(at + 4), get_u32(at + 8), get_u32(at + 12), get_u32(at + 16)};
}

std::vector<uint8_t> emulator_reference_output(const EmulatorProgram& program, const uint8_t* input,
                                               size_t input_length) {
  // FNV-1a over the seed's bytes, then the input's.
  uint32_t digest = 0x811c9dc5u;
  auto feed = [&digest](uint8_t byte) {
    digest ^= byte;
    digest *= 0x01000193u;
  };
  for (size_t i = 0; i < 4; ++i) feed(static_cast<uint8_t>(program.seed >> (8 * i)));
  for (size_t i = 0; i < input_length; ++i) feed(input[i]);

  std::vector<uint8_t> out(program.output_length);
  // Without input there is no byte to combine with, and the loop below would read input[0], so the
  // mixed digest is the output.
  if (input_length == 0) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(mix(digest + static_cast<uint32_t>(i)));
    return out;
  }
  // Byte i takes input byte i mod the input's length; the index wraps
  // instead of dividing per byte, which was most of the emulated compute.
  size_t at = 0;
  // With 3 input bytes and 5 output bytes, the input indexes run 0, 1, 2, 0, 1. Adding i to the
  // digest gives equal input bytes different output.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(input[at] ^ static_cast<uint8_t>(mix(digest + static_cast<uint32_t>(i))));
    if (++at == input_length) at = 0;
  }
  return out;
}

}  // namespace zel::testing::model_files
