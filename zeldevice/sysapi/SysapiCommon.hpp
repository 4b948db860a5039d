#pragma once
// What every block of the chip system interface shares: return codes, the
// field updates, the poll, the index checks and the address windows.
#include <cstdint>

#include "io/ZelioBridge.hpp"
#include "sysapi/RegisterField.hpp"

inline constexpr int32_t SYSAPI_OK = 0;
inline constexpr int32_t SYSAPI_FAIL = -1;       // cannot be done now, or a mismatch
inline constexpr int32_t SYSAPI_TIMEOUT = -2;    // a poll ran out
inline constexpr int32_t SYSAPI_BAD_ARG = -3;    // nothing was written to the chip

// Count of a poll that has no count of its own: bounded by the wait ceiling.
inline constexpr int32_t SYSAPI_POLL_NO_LIMIT = -1;

// Reads until (value ^ expected) & mask is 0. count >= 0 allows count + 1
// reads, then -2; -1 reads until the wait ceiling passes on the seam's clock,
// then -2; below -1 gives -3 without a read.
int32_t sysapi_poll_reg(zelio_handle dev, uint64_t addr, uint32_t expected, uint32_t mask, int32_t count);

// 0 when the address lies in the window, else -1.
int32_t sysapi_in_sram_window(uint64_t addr);
int32_t sysapi_in_l2_window(uint64_t addr);
int32_t sysapi_in_ddr_window(uint64_t addr);

namespace tvx::wox::zeldevice::sysapi {

// Calls `matches` until it gives true, with sysapi_poll_reg's counting.
template <typename Matches>
int32_t poll_until(Matches&& matches, int32_t count) {
  if (count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  if (count == SYSAPI_POLL_NO_LIMIT) {
    // "No limit" still ends: a chip that never answers must not hang its caller.
    const io::ZelioDeadline deadline;
    while (!matches()) {
      if (deadline.passed()) return SYSAPI_TIMEOUT;
    }
    return SYSAPI_OK;
  }
  for (int64_t reads = 0; reads <= count; ++reads) {
    if (matches()) return SYSAPI_OK;
  }
  return SYSAPI_TIMEOUT;
}

// 0 when value <= max, else -3.
constexpr int32_t check_max(uint64_t value, uint64_t max) { return value <= max ? SYSAPI_OK : SYSAPI_BAD_ARG; }

// Read, replace the field, write back: two separate bridge calls, no lock.
void update_field(zelio_handle dev, uint32_t addr, RegField field, uint32_t value);
void set_bits(zelio_handle dev, uint32_t addr, uint32_t mask);
void clear_bits(zelio_handle dev, uint32_t addr, uint32_t mask);
void write_bit(zelio_handle dev, uint32_t addr, uint32_t bit, uint32_t value);
inline uint32_t read_field(zelio_handle dev, uint32_t addr, RegField field) {
  return field.get(zelio_reg_read(dev, addr));
}

}  // namespace tvx::wox::zeldevice::sysapi
