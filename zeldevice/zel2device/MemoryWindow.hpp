#pragma once
// Device memory for the models, inputs and outputs that Zel2Device places by
// itself: first fit over one address range, every area on a 4096-byte
// boundary, so that no area overlaps another one still held. One window per
// device: each chip has its own memory.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace tvx::wox::zeldevice::zel2device {

class MemoryWindow {
 public:
  // External memory of the chip.
  static constexpr uint64_t DEFAULT_START = 0x80000000;
  static constexpr uint64_t DEFAULT_END = 0xC0000000;

  explicit MemoryWindow(uint64_t start = DEFAULT_START, uint64_t end = DEFAULT_END);

  // The start of a free area of at least `size` bytes (a page for 0), or none.
  std::optional<uint64_t> alloc_model(uint64_t size) { return alloc(size); }
  std::optional<uint64_t> alloc_input(uint64_t size) { return alloc(size); }
  std::optional<uint64_t> alloc_output(uint64_t size) { return alloc(size); }
  // Gives an area back; an address that starts none is ignored.
  void free(uint64_t addr);

 private:
  std::optional<uint64_t> alloc(uint64_t size);

  const uint64_t start_;
  const uint64_t end_;
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> used_;  // start -> padded size
};

}  // namespace tvx::wox::zeldevice::zel2device
