#pragma once
// The PCIe backend's seams onto the platform: one MMIO region per BAR and the
// uio DMA driver's nodes. Production maps the sysfs files; tests put an
// emulated chip behind the same interfaces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "utils/MemoryMappedFile.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::zeldevice::io {

// One BAR as the process sees it. Offsets are bytes from the start of the BAR;
// callers keep accesses inside size().
class IMmioRegion {
 public:
  virtual ~IMmioRegion() = default;
  virtual uint64_t size() const = 0;
  virtual uint32_t read32(uint64_t offset) = 0;
  virtual void write32(uint64_t offset, uint32_t value) = 0;
  // Byte-wide copies (the BAR window's path for unaligned data).
  virtual void read_bytes(uint64_t offset, uint8_t* buf, uint64_t size) = 0;
  virtual void write_bytes(uint64_t offset, const uint8_t* buf, uint64_t size) = 0;
  // Where the region lives in the process, for log lines only.
  virtual const void* address() const = 0;
};

// Host memory that the chip reaches by bus address (the DMA buffer, a host window).
class IDmaBuffer {
 public:
  virtual ~IDmaBuffer() = default;
  virtual uint8_t* data() = 0;
  virtual uint64_t size() const = 0;
};

// A node of the uio DMA driver: a 4-byte read gives the cache-management
// word, 4-byte writes carry commands and the eventfd registration, and the
// node maps the buffer.
class IDmaNode {
 public:
  virtual ~IDmaNode() = default;
  // The node's descriptor (the driver side of the interrupt registration).
  virtual int fd() const = 0;
  virtual bool read_word(int32_t& value) = 0;
  virtual bool write_word(int32_t value) = 0;
  // Null when the driver refuses the mapping.
  virtual std::unique_ptr<IDmaBuffer> map(uint64_t offset, uint64_t length) = 0;
};

struct PcieSeams {
  // Null when the file is missing or cannot be mapped.
  std::function<std::unique_ptr<IMmioRegion>(const std::filesystem::path&)> map_region;
  // Null when the node is missing or cannot be opened.
  std::function<std::unique_ptr<IDmaNode>(const std::filesystem::path&)> open_dma_node;
};

// The platform's files: mmap of "resourceN", open/read/write/mmap of "uiodma".
PcieSeams production_pcie_seams();

// A region over any mapping of the process (the production BARs, and plain
// memory in benchmarks). Accesses are volatile, as device memory needs.
class PointerMmioRegion final : public IMmioRegion {
 public:
  PointerMmioRegion(uint8_t* base, uint64_t size, std::shared_ptr<void> keep = {})
      : base_(base), size_(size), keep_(std::move(keep)) {}
  uint64_t size() const override { return size_; }
  uint32_t read32(uint64_t offset) override;
  void write32(uint64_t offset, uint32_t value) override;
  void read_bytes(uint64_t offset, uint8_t* buf, uint64_t size) override;
  void write_bytes(uint64_t offset, const uint8_t* buf, uint64_t size) override;
  const void* address() const override { return base_; }

 private:
  uint8_t* base_;
  uint64_t size_;
  std::shared_ptr<void> keep_;
};

}  // namespace tvx::wox::zeldevice::io
