#pragma once
// Byte layout of the streaming engine's descriptors: type sizes, header
// fields, the transfer geometry and the message payloads. Multi-byte fields
// are little-endian and may be unaligned.
#include <array>
#include <cstdint>

namespace tvx::wox::zeldevice::sysapi::tse_desc {

inline constexpr uint32_t MAX_STREAM = 63;
inline constexpr uint32_t MAX_PROC_QUEUE = 31;
inline constexpr uint32_t MAX_SIZE = 96;       // every type fits
inline constexpr uint32_t FILE_IMAGE_SIZE = 80;  // bytes per descriptor in a stream file

// Size by type; 0 marks an invalid type.
inline constexpr std::array<uint8_t, 32> SIZE_BY_TYPE = [] {
  std::array<uint8_t, 32> sizes{};
  sizes[2] = 64;
  sizes[3] = 64;
  sizes[4] = 96;
  sizes[5] = 96;
  sizes[8] = 32;
  sizes[9] = 64;
  sizes[10] = 32;
  sizes[14] = 32;
  sizes[20] = 32;
  sizes[30] = 64;
  return sizes;
}();

constexpr uint32_t size_of_type(uint32_t type) { return type < SIZE_BY_TYPE.size() ? SIZE_BY_TYPE[type] : 0; }
constexpr bool valid_type(uint32_t type) { return size_of_type(type) != 0; }
constexpr bool transfer_type(uint32_t type) { return type >= 2 && type <= 5; }
// Geometry levels of a transfer type: 1 for type 2 up to 4 for type 5.
constexpr uint32_t levels_of_type(uint32_t type) { return type - 1; }

// Header.
inline constexpr uint32_t TYPE = 0;
inline constexpr uint32_t STREAM = 1;
inline constexpr uint32_t ATTR_C = 4;
inline constexpr uint32_t PKT_ID = 5;
inline constexpr uint32_t CTRL = 9;  // bit 0 and bit 1
inline constexpr uint32_t CLASS_BYTE = 16;  // bit 4 attribute bit, bits 5..7 class

// Transfers.
inline constexpr uint32_t ATTR_A = 2;
inline constexpr uint32_t ATTR_B = 3;
inline constexpr uint32_t OPTIONS = 12;  // little-endian word from here: option bits and value
inline constexpr uint32_t ATTR_D = 17;
inline constexpr uint32_t ATTR_E = 18;
inline constexpr uint32_t DST_MASK = 19;
inline constexpr uint32_t SRC_ADDR = 20;
inline constexpr uint32_t DST_ADDR = 28;

// One side's geometry: run length minus one, then per level a stride and a count minus one.
struct SideLayout {
  uint32_t run;
  std::array<uint32_t, 4> stride;
  std::array<uint32_t, 4> count;
};
inline constexpr SideLayout SRC = {36, {38, 52, 64, 76}, {42, 56, 68, 80}};
inline constexpr SideLayout DST = {44, {46, 58, 70, 82}, {50, 62, 74, 86}};
inline constexpr uint32_t MAX_RUN_OR_COUNT = 65536;  // the fields hold value - 1 in 16 bits

// Types 8 and 10.
inline constexpr uint32_t MAP = 17;
// Types 9 and 20.
inline constexpr uint32_t OPERAND_1 = 18;
inline constexpr uint32_t OPERAND_2 = 26;
inline constexpr uint32_t OPERAND_3 = 34;
inline constexpr uint32_t TYPE9_COUNT = 42;
inline constexpr uint32_t TYPE9_ATTR = 17;
// Types 14 and 30.
inline constexpr uint32_t PROC_QUEUE = 18;
inline constexpr uint32_t PAYLOAD = 19;
inline constexpr uint32_t TYPE14_VALID = 23;
inline constexpr uint32_t TYPE30_COUNT = 51;
inline constexpr uint32_t TYPE30_MAX_WORDS = 8;

// Local memory k is the 1 MiB window at LOCAL_BASE + k * LOCAL_STRIDE.
inline constexpr uint64_t LOCAL_BASE = 0x11000000;
inline constexpr uint64_t LOCAL_STRIDE = 0x100000;
inline constexpr uint64_t LOCAL_END = 0x117FFFFF;

}  // namespace tvx::wox::zeldevice::sysapi::tse_desc
