#pragma once
// One loadable section of a model, held in host memory or inside a mapped
// model file; the device writes it from its meta record.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::proxy::model {

// Where a section's bytes lie; the device refuses any other kind.
inline constexpr uint32_t kBinKindMapped = 0;
inline constexpr uint32_t kBinKindHost = 1;

// Section tags.
inline constexpr uint32_t kCnnBinTag = 100;
inline constexpr uint32_t kLlmBinTag = 12345;

struct proxy_model_bin_meta {
  uint32_t kind = kBinKindHost;
  // Keeps the mapping alive; empty for host memory.
  std::shared_ptr<utils::MemoryMappedFile> mmap_handle;
  uint64_t size = 0;
  const uint8_t* data = nullptr;
  // Of the section in the mapped file; 0 for host memory.
  uint64_t offset = 0;
};

class IModelBin {
 public:
  virtual ~IModelBin() = default;
  virtual std::string get_name() = 0;
  virtual uint32_t get_id() = 0;
  virtual uint32_t get_tag() = 0;
  // The bytes of a copied section; empty for a section left in place (in a
  // payload or a mapped file), whose bytes are those of the meta record.
  virtual std::shared_ptr<std::vector<uint8_t>> get_data() = 0;
  virtual std::shared_ptr<proxy_model_bin_meta> get_bin_meta() = 0;
};

}  // namespace tvx::wox::proxy::model
