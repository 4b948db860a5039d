#pragma once
// Moving a transfer side's runs between host buffers and device memory, for
// the streaming engine's transfer checks and the test kit. Local memories
// (0x11000000..0x117FFFFF) move as buffers: the bridge's block transfer
// treats that range as a port and would hit one address. Host buffers for
// walks stay below BUFFER_MAX; a larger walk is the caller's bad argument.
#include <cstdint>
#include <memory>

#include "io/ZelioBridge.hpp"
#include "sysapi/TseDesc.hpp"

namespace tvx::wox::zeldevice::sysapi::tse_walk {

inline constexpr uint64_t BUFFER_MAX = uint64_t{1} << 30;

using Bytes = std::unique_ptr<uint8_t[]>;
// Zeroed; null above BUFFER_MAX or when it cannot be allocated.
Bytes host_buffer(uint64_t size);

// Bytes the side moves, false when no host buffer may hold them.
bool side_total(const tse_desc::Side& side, uint64_t& total);

// Block transfers through word-aligned staging.
class Mover {
 public:
  explicit Mover(zelio_handle dev) : dev_(dev) {}
  // Room for transfers of up to `bytes`; false when it cannot be had.
  bool reserve(uint64_t bytes);
  void write(uint64_t addr, const uint8_t* data, uint32_t size);
  void read(uint64_t addr, uint8_t* data, uint32_t size);
  // The side's runs, each shifted by `offset`, one block transfer per run in walk order.
  bool write_walk(const tse_desc::Side& side, uint64_t offset, const uint8_t* data);
  bool read_walk(const tse_desc::Side& side, uint64_t offset, uint8_t* data);

 private:
  zelio_handle dev_;
  std::unique_ptr<uint32_t[]> staging_;
  uint64_t capacity_ = 0;  // words
};

}  // namespace tvx::wox::zeldevice::sysapi::tse_walk
