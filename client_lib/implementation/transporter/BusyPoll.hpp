#pragma once
// Brief busy-waiting at the hand-offs of the request path. Right after work
// the next event (a queued request, the answer to what was just written)
// usually follows within microseconds; a thread that polls for that long
// before it blocks saves a kernel wake-up per hand-off, and costs nothing
// once it is idle.
#include <chrono>

namespace tvx::wox::client_lib::transporter {

inline constexpr std::chrono::microseconds kBusyPollWindow{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tvx::wox::client_lib::transporter
