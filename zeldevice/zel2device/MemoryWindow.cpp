/*
 * First-fit allocation over a map of held areas sorted by start address, with alloc and free
 * serialised by one mutex.
 */
#include "MemoryWindow.hpp"

#include "Model.hpp"

namespace tvx::wox::zeldevice::zel2device {

MemoryWindow::MemoryWindow(uint64_t start, uint64_t end) : start_(model::pad(start)), end_(end) {}

std::optional<uint64_t> MemoryWindow::alloc(uint64_t size) {
  if (size > end_ - start_) return std::nullopt;
  const uint64_t need = size == 0 ? model::SECTION_ALIGNMENT : model::pad(size);
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t at = start_;
  // Tries the gaps in address order: with single pages held at 0x80000000 and 0x80002000, a
  // one-page request gets 0x80001000.
  for (const auto& [first, length] : used_) {
    if (first - at >= need) break;
    at = first + length;
  }
  if (at > end_ || end_ - at < need) return std::nullopt;
  used_.emplace(at, need);
  return at;
}

void MemoryWindow::free(uint64_t addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  used_.erase(addr);
}

}  // namespace tvx::wox::zeldevice::zel2device
