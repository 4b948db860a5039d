#pragma once
// Assertions over the emulated chip's access log: golden register-write
// traces, written by hand, compared entry by entry.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

struct RegWrite {
  uint64_t addr;
  uint32_t value;
  bool operator==(const RegWrite&) const = default;
};

// The register writes of the log, in order.
std::vector<RegWrite> register_writes(const std::vector<Access>& log);
// The register writes of the log since it was last cleared.
std::vector<RegWrite> register_writes(const EmulatedChip& chip);

std::string describe(const std::vector<RegWrite>& writes);

// Passes when the chip's register writes are exactly `golden`, in order;
// otherwise names the first difference and prints both traces.
::testing::AssertionResult writes_are(const EmulatedChip& chip, const std::vector<RegWrite>& golden);
// Passes when the log holds no access at all.
::testing::AssertionResult no_access(const EmulatedChip& chip);

}  // namespace tvx::wox::emulator
