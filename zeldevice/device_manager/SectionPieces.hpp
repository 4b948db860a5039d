#pragma once
// The sizes in which a model's sections move between the host and the
// device: one definition for the section write, the read-back check and the
// load benchmark's raw transfer.
#include <cstdint>

namespace tvx::wox::proxy::device_manager {

// One write of a section.
inline constexpr uint64_t kSectionWritePiece = 0xA00000;
// One compared chunk of the read-back check; a mismatching chunk is dumped whole.
inline constexpr uint64_t kReadBackChunk = 0xA00000;
// One read of the read-back check, compared while it is still in cache
// (and what a thread keeps as its read-back buffer); a chunk is five of them.
inline constexpr uint64_t kReadBackPiece = 0x200000;

}  // namespace tvx::wox::proxy::device_manager
