#pragma once
// Reads a Zel-2 model file into memory of the reader's own, all but the
// bodies of its large sections, which no header parse looks into. The client
// library and the daemon both parse what this reads: nothing done to the file
// meanwhile (cut short, rewritten) can fault them the way a mapping of it can,
// and a file that ends early is a failed read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "utils/MemoryMappedFile.hpp"
#include "zel2_model_generated.h"

namespace tvx::wox::zel2_file {

// The vtable slots of the model table's seven sections, in section-id order.
inline constexpr std::array<uint16_t, 7> kSectionSlots{
    ZEL2_Model::Model::VT_CMD_STREAM_BIN, ZEL2_Model::Model::VT_NNP_KERNEL_BIN, ZEL2_Model::Model::VT_WEIGHTS_BIN,
    ZEL2_Model::Model::VT_PARAMS_BIN,     ZEL2_Model::Model::VT_VPU_PARAMS_BIN, ZEL2_Model::Model::VT_VPU_KERNEL_BIN,
    ZEL2_Model::Model::VT_MCP_KERNEL_BIN,
};

// Section bodies from this size on are left out; the command stream, which
// the daemon's parse reads, never is.
inline constexpr uint64_t kDeferFrom = uint64_t{1} << 20;

// Follows the header's offsets through a copy that is not read yet, reading
// each word as it is needed. Every step is range-checked; a step that leads
// nowhere ends the walk of that section (its bytes are then read up front).
class HeaderWalk {
 public:
  explicit HeaderWalk(utils::StreamedFileCopy& copy) : copy_(copy), size_(static_cast<uint64_t>(copy.size())) {}

  std::optional<uint32_t> u32(uint64_t at) {
    const uint8_t* p = bytes(at, 4);
    if (p == nullptr) return std::nullopt;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  std::optional<uint16_t> u16(uint64_t at) {
    const uint8_t* p = bytes(at, 2);
    if (p == nullptr) return std::nullopt;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  // What the offset stored at `at` points to.
  std::optional<uint64_t> follow(uint64_t at) {
    const auto offset = u32(at);
    if (!offset || uint64_t{*offset} >= size_ - at) return std::nullopt;
    return at + *offset;
  }
  // Where the field of vtable slot `slot` of the table at `table` lies.
  std::optional<uint64_t> field(uint64_t table, uint16_t slot) {
    const auto back = u32(table);
    if (!back) return std::nullopt;
    const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(*back);
    if (vtable < 0) return std::nullopt;
    const auto vtable_size = u16(static_cast<uint64_t>(vtable));
    if (!vtable_size || uint32_t{slot} + 2 > *vtable_size) return std::nullopt;
    const auto at = u16(static_cast<uint64_t>(vtable) + slot);
    if (!at || *at == 0) return std::nullopt;
    return table + *at;
  }
  // The body [first, second) of the section at `slot` of the root table.
  std::optional<std::pair<uint64_t, uint64_t>> section(uint64_t root, uint16_t slot) {
    const auto value = field(root, slot);
    const auto stream = value ? follow(*value) : std::nullopt;
    const auto data = stream ? field(*stream, ZEL2_Model::Stream::VT_DATA) : std::nullopt;
    const auto vector = data ? follow(*data) : std::nullopt;
    const auto length = vector ? u32(*vector) : std::nullopt;
    if (!length || uint64_t{*length} > size_ - *vector - 4) return std::nullopt;
    return std::make_pair(*vector + 4, *vector + 4 + *length);
  }

 private:
  // The n bytes at `at`, read in blocks: the header's words lie close together.
  const uint8_t* bytes(uint64_t at, uint64_t n) {
    if (at > size_ || size_ - at < n) return nullptr;
    const uint64_t block = at / kWalkBlock;
    const uint64_t last = (at + n - 1) / kWalkBlock;
    for (uint64_t b = block; b <= last; ++b) {
      if (std::find(read_.begin(), read_.end(), b) != read_.end()) continue;
      if (!copy_.peek(b * kWalkBlock, std::min(size_, (b + 1) * kWalkBlock))) return nullptr;
      read_.push_back(b);
    }
    return copy_.data() + at;
  }

  static constexpr uint64_t kWalkBlock = 16384;
  utils::StreamedFileCopy& copy_;
  uint64_t size_;
  std::vector<uint64_t> read_;  // blocks
};

// Reads, on the calling thread and for good, every byte of the copy but the
// bodies of sections of kDeferFrom bytes and more, and answers those bodies
// in section-id order (the copy's background read may fetch them later).
// Nothing when a read fails, the file having ended early among them.
inline std::optional<std::vector<std::pair<uint64_t, uint64_t>>> read_all_but_large_sections(
    utils::StreamedFileCopy& copy) {
  const auto size = static_cast<uint64_t>(copy.size());
  HeaderWalk walk(copy);
  std::vector<std::pair<uint64_t, uint64_t>> later;
  if (const auto root = walk.follow(0)) {
    for (size_t id = 1; id < kSectionSlots.size(); ++id) {
      const auto body = walk.section(*root, kSectionSlots[id]);
      if (body && body->second - body->first >= kDeferFrom) later.push_back(*body);
    }
  }
  auto by_offset = later;
  std::sort(by_offset.begin(), by_offset.end());
  uint64_t at = 0;
  for (const auto& [from, to] : by_offset) {
    if (from > at && !copy.read_up_front(at, from)) return std::nullopt;
    at = std::max(at, to);
  }
  if (at < size && !copy.read_up_front(at, size)) return std::nullopt;
  return later;
}

}  // namespace tvx::wox::zel2_file
