/*
 * Puts the platform's files behind the DMA and MMIO interfaces. production_pcie_seams() returns
 * two factories: one maps a file shared and read-write and wraps it in a PointerMmioRegion, the
 * other opens a node whose words and buffer mappings all go through its one descriptor. Each
 * factory returns null on failure instead of throwing away the reason in a half-built object.
 * Offsets reach the mapping unchecked, so callers keep inside size().
 */
#include "io/PcieSeams.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tvx::wox::zeldevice::io {

namespace {

using utils::MemoryMappedFile;
using utils::UniqueFd;

class MappedBuffer final : public IDmaBuffer {
 public:
  explicit MappedBuffer(std::shared_ptr<MemoryMappedFile> map) : map_(std::move(map)) {}
  uint8_t* data() override { return map_->data(); }
  uint64_t size() const override { return static_cast<uint64_t>(map_->size()); }

 private:
  std::shared_ptr<MemoryMappedFile> map_;
};

class FileDmaNode final : public IDmaNode {
 public:
  explicit FileDmaNode(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }
  // A failed read returns -1, which the comparison turns into a huge unsigned number, so errors
  // and short counts both give false.
  bool read_word(int32_t& value) override { return ::read(fd_.get(), &value, sizeof value) == sizeof value; }
  bool write_word(int32_t value) override { return ::write(fd_.get(), &value, sizeof value) == sizeof value; }
  std::unique_ptr<IDmaBuffer> map(uint64_t offset, uint64_t length) override {
    auto mapping = MemoryMappedFile::map_with_fd(fd_.get(), static_cast<int64_t>(length),
                                                 MemoryMappedFile::READ_WRITE, MemoryMappedFile::SHARED, offset, 0);
    if (!mapping) return nullptr;
    return std::make_unique<MappedBuffer>(std::move(mapping));
  }

 private:
  UniqueFd fd_;
};

}  // namespace

uint32_t PointerMmioRegion::read32(uint64_t offset) {
  return *reinterpret_cast<volatile const uint32_t*>(base_ + offset);
}

void PointerMmioRegion::write32(uint64_t offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(base_ + offset) = value;
}

void PointerMmioRegion::read_bytes(uint64_t offset, uint8_t* buf, uint64_t size) {
  const volatile uint8_t* src = base_ + offset;
  // The volatile source keeps this a plain loop of byte loads; memcpy could use wider or unaligned
  // accesses.
  for (uint64_t i = 0; i < size; ++i) buf[i] = src[i];
}

void PointerMmioRegion::write_bytes(uint64_t offset, const uint8_t* buf, uint64_t size) {
  volatile uint8_t* dst = base_ + offset;
  for (uint64_t i = 0; i < size; ++i) dst[i] = buf[i];
}

PcieSeams production_pcie_seams() {
  PcieSeams seams;
  seams.map_region = [](const std::filesystem::path& path) -> std::unique_ptr<IMmioRegion> {
    auto mapping = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ_WRITE, MemoryMappedFile::SHARED, 0);
    if (!mapping || mapping->size() <= 0) return nullptr;
    uint8_t* base = mapping->data();
    const auto size = static_cast<uint64_t>(mapping->size());
    // The aliasing pointer shares ownership of the mapping, so base stays valid for as long as the
    // region lives.
    return std::make_unique<PointerMmioRegion>(base, size, std::shared_ptr<void>(mapping, mapping.get()));
  };
  seams.open_dma_node = [](const std::filesystem::path& path) -> std::unique_ptr<IDmaNode> {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd) return nullptr;
    return std::make_unique<FileDmaNode>(std::move(fd));
  };
  return seams;
}

}  // namespace tvx::wox::zeldevice::io
