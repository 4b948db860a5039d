#pragma once
// Byte offsets of the fields of the 77100-byte LLM parameter header at the
// start of every LLM model file (little endian). The one definition that the
// client's header record, modelrun and the test file writer share.
#include <cstddef>
#include <cstdint>

namespace tvx::wox::client_lib::model::llm_layout {

inline constexpr size_t kHeaderSize = 77100;
// The file is an image of device memory starting at this device address.
inline constexpr uint64_t kFileDeviceBase = 0x90000000;

inline constexpr size_t kEmbeddingAddr = 152;        // u64
inline constexpr size_t kEmbeddingScaleAddr = 160;   // u64
inline constexpr size_t kIsDynamic = 42864;          // u32
inline constexpr size_t kVocabSize = 42868;          // u32
inline constexpr size_t kEmbeddingDim = 42876;       // u32
inline constexpr size_t kAudioTokenCount = 42880;    // u32
inline constexpr size_t kEmbeddingBits = 42884;      // u32
inline constexpr size_t kAudioPadToken = 42892;      // i32
inline constexpr size_t kSpeculative = 42912;        // u32
inline constexpr size_t kPromptTokenIdsSize = 42948; // u64
inline constexpr size_t kTokenInputSize = 42956;     // u64
inline constexpr size_t kTokenOutputSize = 42964;    // u64
inline constexpr size_t kDraftDecoding = 44337;      // u8

}  // namespace tvx::wox::client_lib::model::llm_layout
