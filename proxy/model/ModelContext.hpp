#pragma once
// The fixed-size context record written to the device for every placed
// model. For LLM models its first bytes are a copy of the file's header.
#include <cstddef>
#include <cstdint>

namespace tvx::wox::proxy::model {

inline constexpr size_t kModelContextSize = 77104;
// The LLM file header that the context starts with.
inline constexpr size_t kLlmHeaderSize = 77100;

struct model_context {
  // Zero-filled by value initialisation (std::make_shared<model_context>()).
  uint8_t bytes[kModelContextSize]{};
};

static_assert(sizeof(model_context) == kModelContextSize);

}  // namespace tvx::wox::proxy::model
