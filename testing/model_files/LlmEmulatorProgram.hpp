#pragma once
// The program of one LLM inference on the emulated chip: the emulated
// firmware writes the reference output of it over the bytes the inference
// reads, and tests check outputs against the same. Outputs and, where the
// inference has them, the two 12-byte scale blocks come from one output of
// `output_length` bytes, the scale blocks last.
#include <cstdint>

#include "EmulatorProgram.hpp"

namespace zel::testing::model_files {

inline constexpr uint32_t kLlmEmulatorCycles = 52000;

// `type` is the request type (274 prompt, 275 token step).
inline EmulatorProgram llm_emulator_program(uint16_t type, uint32_t input_length, uint32_t output_length) {
  return {input_length, output_length, 0x11A00000u | type, kLlmEmulatorCycles};
}

}  // namespace zel::testing::model_files
