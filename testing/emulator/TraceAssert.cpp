/*
 * Turns the chip's access log into gtest results. One check filters the log down to register
 * writes and compares them with a hand-written list, printing both traces on a mismatch; the other
 * fails on an access of any kind, reads and buffer transfers included. Both look at the whole
 * current log, so accesses made during setup count unless the log was cleared first.
 */
#include "TraceAssert.hpp"

#include <cstdio>

namespace tvx::wox::emulator {

namespace {

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The final return covers a value outside the four enumerators, so a failure message still gets
// printed.
const char* kind_name(AccessKind kind) {
  switch (kind) {
    case AccessKind::reg_read: return "read";
    case AccessKind::reg_write: return "write";
    case AccessKind::buf_read: return "buffer read";
    case AccessKind::buf_write: return "buffer write";
  }
  return "?";
}

}  // namespace

std::vector<RegWrite> register_writes(const std::vector<Access>& log) {
  std::vector<RegWrite> writes;
  for (const auto& a : log) {
    if (a.kind == AccessKind::reg_write) writes.push_back({a.addr, a.value});
  }
  return writes;
}

std::vector<RegWrite> register_writes(const EmulatedChip& chip) { return register_writes(chip.log()); }

std::string describe(const std::vector<RegWrite>& writes) {
  std::string text;
  for (size_t i = 0; i < writes.size(); ++i) {
    text += "  [" + std::to_string(i) + "] " + hex(writes[i].addr) + " <- " + hex(writes[i].value) + "\n";
  }
  return text;
}

::testing::AssertionResult writes_are(const EmulatedChip& chip, const std::vector<RegWrite>& golden) {
  const auto actual = register_writes(chip);
  if (actual == golden) return ::testing::AssertionSuccess();
  // Stops at the first unequal pair or at the end of the shorter trace: with 3 matching writes
  // against 5 expected, the reported entry is 3, the first missing one.
  size_t first = 0;
  while (first < actual.size() && first < golden.size() && actual[first] == golden[first]) ++first;
  return ::testing::AssertionFailure() << "write trace differs at entry " << first << "\nexpected "
                                       << golden.size() << " writes:\n"
                                       << describe(golden) << "actual " << actual.size() << " writes:\n"
                                       << describe(actual);
}

::testing::AssertionResult no_access(const EmulatedChip& chip) {
  const auto log = chip.log();
  if (log.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << log.size() << " accesses, the first: " << kind_name(log[0].kind) << " " << hex(log[0].addr);
  return failure;
}

}  // namespace tvx::wox::emulator
