#pragma once
// Test support for streaming-engine transfers: the 8-bit pattern and the
// 31-bit PRBS. The PRBS state is one per process and unlocked: meant for one
// thread at a time.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// State = value's low 31 bits.
void tse_prbs_seed(uint32_t value);
// Steps the x^31 + x^28 + 1 generator and returns the new state.
uint32_t tse_prbs_next();
uint32_t tse_prbs_state();

// Seed above 255: -3.
int32_t tse_pattern_make(uint8_t* buf, uint32_t length, uint32_t seed);
int32_t tse_pattern_make_seeded(uint32_t seed, uint8_t* buf, uint32_t length);
// Length 0 or seed above 255: -3; 0 when the buffer holds the pattern, else -1.
int32_t tse_pattern_verify(const uint8_t* buf, uint32_t length, uint32_t seed);

namespace tvx::wox::zeldevice::sysapi::tse_kit {

// Swaps entry i, for each i of 0..n-1 in turn, with entry (next PRBS mod m).
void prbs_shuffle(uint32_t* entries, uint32_t n, uint32_t m);

}  // namespace tvx::wox::zeldevice::sysapi::tse_kit
