#pragma once
// How many 50 us passes a device over an emulated chip waits for the answer
// of a command it reads back itself (Device::set_blocking_read_passes). The
// emulated firmware answers within microseconds, or after a thousand looks
// when a run slows it: 20,000 passes (a second at the least, more on a
// loaded machine or under the sanitizers) leave it room many times over,
// and a processor that stopped answering fails the bring-up within them
// instead of after the real chip's five minutes.
#include <cstdint>

namespace tvx::wox::emulator {

inline constexpr uint32_t kEmulatedAnswerPasses = 20000;

}  // namespace tvx::wox::emulator
