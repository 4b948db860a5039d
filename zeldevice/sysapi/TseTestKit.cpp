#include "sysapi/TseTestKit.hpp"

#include <utility>

#include "sysapi/TseDesc.hpp"

namespace {

constexpr uint32_t PRBS_MASK = 0x7FFFFFFF;
uint32_t prbs_state = 0;

}  // namespace

void tse_prbs_seed(uint32_t value) { prbs_state = value & PRBS_MASK; }

uint32_t tse_prbs_next() {
  const uint32_t feedback = ((prbs_state >> 30) ^ (prbs_state >> 27)) & 1;
  prbs_state = ((prbs_state << 1) & PRBS_MASK) | feedback;
  return prbs_state;
}

uint32_t tse_prbs_state() { return prbs_state; }

int32_t tse_pattern_make(uint8_t* buf, uint32_t length, uint32_t seed) {
  if (seed > 0xFF) return SYSAPI_BAD_ARG;
  tvx::wox::zeldevice::sysapi::tse_desc::fill_pattern(buf, length, static_cast<uint8_t>(seed));
  return SYSAPI_OK;
}

int32_t tse_pattern_make_seeded(uint32_t seed, uint8_t* buf, uint32_t length) {
  return tse_pattern_make(buf, length, seed);
}

int32_t tse_pattern_verify(const uint8_t* buf, uint32_t length, uint32_t seed) {
  if (length == 0 || seed > 0xFF) return SYSAPI_BAD_ARG;
  uint8_t expected = static_cast<uint8_t>(seed);
  for (uint32_t i = 0; i < length; ++i) {
    if (buf[i] != expected) return SYSAPI_FAIL;
    expected = tvx::wox::zeldevice::sysapi::tse_desc::pattern_next(expected);
  }
  return SYSAPI_OK;
}

namespace tvx::wox::zeldevice::sysapi::tse_kit {

void prbs_shuffle(uint32_t* entries, uint32_t n, uint32_t m) {
  for (uint32_t i = 0; i < n; ++i) std::swap(entries[i], entries[tse_prbs_next() % m]);
}

}  // namespace tvx::wox::zeldevice::sysapi::tse_kit
