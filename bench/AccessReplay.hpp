// The bare side of the utility benches: a recorded access trace issued again
// straight on the backend, with no tool in between.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "EmulatedChip.hpp"
#include "io/ZelioBridge.hpp"

namespace bench_replay {

inline void replay(zelio_handle handle, const std::vector<tvx::wox::emulator::Access>& trace,
                   std::vector<uint8_t>& buffer) {
  using tvx::wox::emulator::AccessKind;
  for (const auto& a : trace) {
    switch (a.kind) {
      case AccessKind::reg_read:
        benchmark::DoNotOptimize(zelio_reg_read(handle, a.addr));
        break;
      case AccessKind::reg_write:
        zelio_reg_write(handle, a.addr, a.value);
        break;
      case AccessKind::buf_read:
        buffer.resize(a.size);
        zelio_buf_read(handle, buffer.data(), a.addr, static_cast<int32_t>(a.size));
        break;
      case AccessKind::buf_write:
        buffer.assign(a.size, 0);
        zelio_buf_write(handle, buffer.data(), a.addr, static_cast<int32_t>(a.size));
        break;
    }
  }
}

}  // namespace bench_replay
