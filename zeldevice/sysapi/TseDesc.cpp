/*
 * Builds, edits and checks stream descriptors as raw bytes in the caller's buffer, without
 * touching the device. The type byte decides which fields exist, so an init or make function comes
 * first and the later setters and getters test that byte. Geometry is stored per side as a run
 * plus a stride and count per level, with run and counts held as value - 1, and is decoded into a
 * Side when totals are compared. Builders write only their own fields; other bytes keep what the
 * buffer held, so a caller that needs zeros clears it first. Message payloads come from a seeded
 * byte pattern, and groups of descriptors can be dumped to one file per group.
 */
#include "sysapi/TseDesc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "io/ZelioTiming.hpp"
#include "logger/Logger.hpp"
#include "sysapi/SysapiCommon.hpp"
#include "sysapi/TseDescLayout.hpp"

using namespace tvx::wox::zeldevice::sysapi::tse_desc;

namespace {

const std::shared_ptr<tvx::wox::logger::LoggerFacade>& log() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("tse_desc");
  return instance;
}

// Copies bytes because a field may sit at any alignment in the buffer; the value is in host byte
// order.
template <typename T>
T load(const uint8_t* desc, uint32_t offset) {
  T value;
  std::memcpy(&value, desc + offset, sizeof value);
  return value;
}

// The size of T decides how many bytes change, so callers name it explicitly instead of letting
// the argument's type choose.
template <typename T>
void store(uint8_t* desc, uint32_t offset, T value) {
  std::memcpy(desc + offset, &value, sizeof value);
}

// Value bits outside the mask are dropped and descriptor bits outside it are kept: 0xA5 with mask
// 0x0F and value 0x3C becomes 0xAC.
void put_bits(uint8_t* desc, uint32_t offset, uint8_t mask, uint8_t value) {
  desc[offset] = static_cast<uint8_t>((desc[offset] & ~mask) | (value & mask));
}

// The guards used throughout: valid admits every known type, while transfer admits those with
// source and destination fields.
uint32_t type_of(const uint8_t* desc) { return desc[TYPE]; }
bool valid(const uint8_t* desc) { return valid_type(type_of(desc)); }
bool transfer(const uint8_t* desc) { return transfer_type(type_of(desc)); }

// Type and stream are cut to a byte, so callers check the stream beforehand. Only bit 0 of the
// control byte is set; its other bits stay as they were.
void set_header(uint8_t* desc, uint32_t type, uint32_t stream, uint32_t pkt_id) {
  desc[TYPE] = static_cast<uint8_t>(type);
  desc[STREAM] = static_cast<uint8_t>(stream);
  store<uint32_t>(desc, PKT_ID, pkt_id);
  desc[CTRL] |= 1u;
}

// One side's geometry as the builders take it: run, then stride and count per level.
struct Dims {
  uint32_t run;
  // Setters for fewer levels leave the upper entries zero. That is not rejected as a zero count,
  // because the helpers stop at the given number of levels.
  int32_t stride[4];
  uint32_t count[4];
};

// Every length and count 1..65536 (the fields hold value - 1 in 16 bits).
bool dims_in_range(const Dims& d, uint32_t levels) {
  // Without this check a run of 0 would be stored as 0xFFFF and read back as 65536, and 65537
  // would be stored as 0 and read back as 1.
  if (d.run == 0 || d.run > MAX_RUN_OR_COUNT) return false;
  for (uint32_t n = 0; n < levels; ++n) {
    if (d.count[n] == 0 || d.count[n] > MAX_RUN_OR_COUNT) return false;
  }
  return true;
}

// Five factors of up to 65536 reach 2^80. In 64 bits the product could wrap and make different
// totals look equal.
unsigned __int128 dims_total(const Dims& d, uint32_t levels) {
  unsigned __int128 total = d.run;
  for (uint32_t n = 0; n < levels; ++n) total *= d.count[n];
  return total;
}

void store_side(uint8_t* desc, const SideLayout& side, const Dims& d, uint32_t levels) {
  // A run of 32 is stored as 31, and 65536 as 0xFFFF. Strides are signed and stored unchanged.
  store<uint16_t>(desc, side.run, static_cast<uint16_t>(d.run - 1));
  for (uint32_t n = 0; n < levels; ++n) {
    store<int32_t>(desc, side.stride[n], d.stride[n]);
    store<uint16_t>(desc, side.count[n], static_cast<uint16_t>(d.count[n] - 1));
  }
}

// All checks come before the first store, so a rejected geometry leaves the descriptor as it was.
// The sides may be shaped differently: run 64 with count 4 matches run 32 with count 8, both 256.
// The type byte is not consulted, so the caller must pick the setter whose level count fits the
// type.
int32_t set_geometry(uint8_t* desc, const Dims& src, const Dims& dst, uint32_t levels) {
  if (!dims_in_range(src, levels) || !dims_in_range(dst, levels)) return SYSAPI_BAD_ARG;
  if (dims_total(src, levels) != dims_total(dst, levels)) return SYSAPI_BAD_ARG;
  store_side(desc, SRC, src, levels);
  store_side(desc, DST, dst, levels);
  return SYSAPI_OK;
}

Side read_side(const uint8_t* desc, const SideLayout& layout, uint32_t addr_offset) {
  Side side;
  side.base = load<uint64_t>(desc, addr_offset);
  side.run = uint32_t{load<uint16_t>(desc, layout.run)} + 1;
  // Levels beyond those of the type are not read and keep the defaults of Side. A type that is not
  // a transfer is read as having one level.
  const uint32_t levels = transfer(desc) ? levels_of_type(type_of(desc)) : 1;
  for (uint32_t n = 0; n < levels; ++n) {
    side.stride[n] = load<int32_t>(desc, layout.stride[n]);
    side.count[n] = uint32_t{load<uint16_t>(desc, layout.count[n])} + 1;
  }
  return side;
}

// Both offsets must name fields of the width of T.
template <typename T>
void swap_fields(uint8_t* desc, uint32_t a, uint32_t b) {
  const T first = load<T>(desc, a);
  store<T>(desc, a, load<T>(desc, b));
  store<T>(desc, b, first);
}

int32_t make_map(uint8_t* desc, uint32_t type, uint32_t stream, uint32_t pkt_id, uint64_t map) {
  // Tested before the header is written, so a bad stream changes nothing.
  if (stream > MAX_STREAM) return SYSAPI_BAD_ARG;
  set_header(desc, type, stream, pkt_id);
  store<uint64_t>(desc, MAP, map);
  return SYSAPI_OK;
}

int32_t make_message(uint8_t* desc, uint32_t type, uint32_t stream, uint32_t pkt_id, uint32_t msg_class,
                     uint32_t queue) {
  if (stream > MAX_STREAM || queue > MAX_PROC_QUEUE) return SYSAPI_BAD_ARG;
  set_header(desc, type, stream, pkt_id);
  // The shift and the cut to a byte keep three bits of the class: 9 becomes 0x20, the same as 1.
  // The lower five bits of the byte are preserved.
  put_bits(desc, CLASS_BYTE, 0xE0, static_cast<uint8_t>(msg_class << 5));
  desc[PROC_QUEUE] = static_cast<uint8_t>(queue);
  return SYSAPI_OK;
}

// Writes all of `size` bytes; false on an error.
bool write_all(int fd, const uint8_t* data, size_t size) {
  // A single write may accept fewer bytes than asked, so the loop moves on by what was taken. An
  // interrupted call is repeated from the same position.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace tvx::wox::zeldevice::sysapi::tse_desc {

// One step of a shift register: bits 3, 4, 5 and 7 are XORed into the new lowest bit. 0x01 gives
// 0x02, and 0x08 gives 0x11. Zero maps to itself, so seed 0 yields all zeros.
uint8_t pattern_next(uint8_t b) {
  const uint8_t feedback = ((b >> 3) ^ (b >> 4) ^ (b >> 5) ^ (b >> 7)) & 1u;
  return static_cast<uint8_t>((b << 1) | feedback);
}

// The seed is itself the first byte: seed 1 gives 01 02 04 08 11. A shorter fill is a prefix of a
// longer one with the same seed, which lets data be checked by generating it again.
void fill_pattern(uint8_t* buf, size_t length, uint8_t seed) {
  uint8_t b = seed;
  for (size_t i = 0; i < length; ++i) {
    buf[i] = b;
    b = pattern_next(b);
  }
}

// All levels are multiplied, used or not, so an unused level has to hold a count of 1.
unsigned __int128 Side::total() const {
  unsigned __int128 t = run;
  for (uint32_t c : count) t *= c;
  return t;
}

Side source_side(const uint8_t* desc) { return read_side(desc, SRC, SRC_ADDR); }
Side destination_side(const uint8_t* desc) { return read_side(desc, DST, DST_ADDR); }

}  // namespace tvx::wox::zeldevice::sysapi::tse_desc

int32_t tse_desc_init(uint8_t* desc, uint32_t type, uint32_t stream, uint32_t pkt_id, uint64_t src, uint64_t dst,
                      uint32_t mask) {
  if (stream > MAX_STREAM) return SYSAPI_BAD_ARG;
  desc[TYPE] = static_cast<uint8_t>(type);
  // Other types get just their type byte and success; the make functions fill in their remaining
  // fields.
  if (!transfer_type(type)) return SYSAPI_OK;
  set_header(desc, type, stream, pkt_id);
  store<uint64_t>(desc, SRC_ADDR, src);
  store<uint64_t>(desc, DST_ADDR, dst);
  desc[DST_MASK] = static_cast<uint8_t>(mask);
  // 32-byte runs, 65535 repetitions at stride 0 on every level of the type.
  const Dims defaults{32, {0, 0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
  const uint32_t levels = levels_of_type(type);
  // Both sides receive the same geometry, so the totals agree until a dims setter replaces these
  // values.
  store_side(desc, SRC, defaults, levels);
  store_side(desc, DST, defaults, levels);
  return SYSAPI_OK;
}

// Works on a descriptor that already has a transfer type, and leaves its geometry alone. Unlike
// set_header it can also clear control bit 0, and a mask above 0xFF is refused, where
// tse_desc_init cuts it to a byte.
int32_t tse_desc_set_address(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t src, uint64_t dst,
                             uint32_t ctrl_bit0, uint32_t mask) {
  if (!transfer(desc) || stream > MAX_STREAM || mask > 0xFF) return SYSAPI_BAD_ARG;
  desc[STREAM] = static_cast<uint8_t>(stream);
  store<uint32_t>(desc, PKT_ID, pkt_id);
  store<uint64_t>(desc, SRC_ADDR, src);
  store<uint64_t>(desc, DST_ADDR, dst);
  put_bits(desc, CTRL, 0x01, static_cast<uint8_t>(ctrl_bit0 & 1u));
  desc[DST_MASK] = static_cast<uint8_t>(mask);
  return SYSAPI_OK;
}

int32_t tse_desc_set_dims(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, uint32_t dst_run,
                          int32_t dst_s1, uint32_t dst_c1) {
  return set_geometry(desc, {src_run, {src_s1}, {src_c1}}, {dst_run, {dst_s1}, {dst_c1}}, 1);
}

// The run counts as the first dimension, so 3d means two stride levels, 4d three and 5d four.
// Stride and count alternate in the argument list and are regrouped into arrays here.
int32_t tse_desc_set_dims_3d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, uint32_t dst_run, int32_t dst_s1, uint32_t dst_c1, int32_t dst_s2,
                             uint32_t dst_c2) {
  return set_geometry(desc, {src_run, {src_s1, src_s2}, {src_c1, src_c2}},
                      {dst_run, {dst_s1, dst_s2}, {dst_c1, dst_c2}}, 2);
}

int32_t tse_desc_set_dims_4d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, int32_t src_s3, uint32_t src_c3, uint32_t dst_run, int32_t dst_s1,
                             uint32_t dst_c1, int32_t dst_s2, uint32_t dst_c2, int32_t dst_s3, uint32_t dst_c3) {
  return set_geometry(desc, {src_run, {src_s1, src_s2, src_s3}, {src_c1, src_c2, src_c3}},
                      {dst_run, {dst_s1, dst_s2, dst_s3}, {dst_c1, dst_c2, dst_c3}}, 3);
}

int32_t tse_desc_set_dims_5d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, int32_t src_s3, uint32_t src_c3, int32_t src_s4, uint32_t src_c4,
                             uint32_t dst_run, int32_t dst_s1, uint32_t dst_c1, int32_t dst_s2, uint32_t dst_c2,
                             int32_t dst_s3, uint32_t dst_c3, int32_t dst_s4, uint32_t dst_c4) {
  return set_geometry(desc, {src_run, {src_s1, src_s2, src_s3, src_s4}, {src_c1, src_c2, src_c3, src_c4}},
                      {dst_run, {dst_s1, dst_s2, dst_s3, dst_s4}, {dst_c1, dst_c2, dst_c3, dst_c4}}, 4);
}

// An unknown type gives -3. A valid type without two sides gives -1, the same as unequal totals.
int32_t tse_desc_check_geometry(const uint8_t* desc) {
  if (!valid(desc)) return SYSAPI_BAD_ARG;
  if (!transfer(desc)) return SYSAPI_FAIL;
  return source_side(desc).total() == destination_side(desc).total() ? SYSAPI_OK : SYSAPI_FAIL;
}

// Turns the transfer around. Attributes and geometry are plain swaps, but addresses need
// converting: a source in local memory is a full address, while a local destination is an offset
// plus a mask of memories.
int32_t tse_desc_reverse(uint8_t* desc) {
  if (!transfer(desc)) return SYSAPI_BAD_ARG;
  std::swap(desc[ATTR_A], desc[ATTR_B]);
  swap_fields<uint16_t>(desc, SRC.run, DST.run);
  for (uint32_t n = 0; n < levels_of_type(type_of(desc)); ++n) {
    swap_fields<int32_t>(desc, SRC.stride[n], DST.stride[n]);
    swap_fields<uint16_t>(desc, SRC.count[n], DST.count[n]);
  }
  // All three old values are taken before any is overwritten, since each new address depends on
  // the opposite old one.
  const uint64_t old_src = load<uint64_t>(desc, SRC_ADDR);
  const uint64_t old_dst = load<uint64_t>(desc, DST_ADDR);
  const uint8_t old_mask = desc[DST_MASK];
  uint64_t new_src = old_dst;
  if (old_mask != 0) {
    // The copy in the highest selected local memory is read back.
    const uint32_t k = 31u - static_cast<uint32_t>(__builtin_clz(old_mask));
    // Mask 0b0110 has 29 leading zeros in 32 bits, so k is 2 and the address is the old offset in
    // local memory 2. The test for zero above is required, as __builtin_clz is undefined for 0.
    new_src = old_dst + LOCAL_BASE + k * LOCAL_STRIDE;
  }
  uint64_t new_dst = old_src;
  uint8_t new_mask = 0;
  // The low 20 bits become the offset and the next four select the mask bit: bits 20..23 equal to
  // 2 give mask 0x04. The new mask names one memory at most, so reversing twice does not restore a
  // mask that selected several. Addresses outside local memory are kept whole with mask 0.
  if (old_src >= LOCAL_BASE && old_src <= LOCAL_END) {
    new_dst = old_src & 0xFFFFF;
    new_mask = static_cast<uint8_t>(1u << ((old_src >> 20) & 0xF));
  }
  store<uint64_t>(desc, SRC_ADDR, new_src);
  store<uint64_t>(desc, DST_ADDR, new_dst);
  desc[DST_MASK] = new_mask;
  return SYSAPI_OK;
}

int32_t tse_desc_set_stream(uint8_t* desc, uint32_t stream) {
  if (!valid(desc) || stream > MAX_STREAM) return SYSAPI_BAD_ARG;
  desc[STREAM] = static_cast<uint8_t>(stream);
  return SYSAPI_OK;
}

// On an invalid type the output keeps its old value; tse_desc_write_stream_files relies on that
// for its default of 0.
int32_t tse_desc_get_stream(uint32_t* out, const uint8_t* desc) {
  if (!valid(desc)) return SYSAPI_BAD_ARG;
  *out = desc[STREAM];
  return SYSAPI_OK;
}

int32_t tse_desc_set_pkt_id(uint8_t* desc, uint32_t pkt_id) {
  if (!valid(desc)) return SYSAPI_BAD_ARG;
  store<uint32_t>(desc, PKT_ID, pkt_id);
  return SYSAPI_OK;
}

int32_t tse_desc_get_pkt_id(uint32_t* out, const uint8_t* desc) {
  if (!valid(desc)) return SYSAPI_BAD_ARG;
  *out = load<uint32_t>(desc, PKT_ID);
  return SYSAPI_OK;
}

// The size follows from the type byte alone; no length is stored in the descriptor.
int32_t tse_desc_get_size(uint32_t* out, const uint8_t* desc) {
  if (!valid(desc)) return SYSAPI_BAD_ARG;
  *out = size_of_type(type_of(desc));
  return SYSAPI_OK;
}

int32_t tse_desc_set_src_address(uint8_t* desc, uint64_t addr) {
  if (!transfer(desc)) return SYSAPI_BAD_ARG;
  store<uint64_t>(desc, SRC_ADDR, addr);
  return SYSAPI_OK;
}

// The destination mask is not changed, so the new address is combined with the old mask.
// tse_desc_set_address replaces both together.
int32_t tse_desc_set_dst_address(uint8_t* desc, uint64_t addr) {
  if (!transfer(desc)) return SYSAPI_BAD_ARG;
  store<uint64_t>(desc, DST_ADDR, addr);
  return SYSAPI_OK;
}

// Address and error share the return value. An address with its top bit set comes back negative,
// so callers should compare with -3 and not test for less than zero.
int64_t tse_desc_get_src_address(const uint8_t* desc) {
  return transfer(desc) ? static_cast<int64_t>(load<uint64_t>(desc, SRC_ADDR)) : SYSAPI_BAD_ARG;
}

int64_t tse_desc_get_dst_address(const uint8_t* desc) {
  return transfer(desc) ? static_cast<int64_t>(load<uint64_t>(desc, DST_ADDR)) : SYSAPI_BAD_ARG;
}

// The attribute is a byte, 0..255, so here a negative result does mean an error.
int32_t tse_desc_get_attr_a(const uint8_t* desc) { return transfer(desc) ? desc[ATTR_A] : SYSAPI_BAD_ARG; }

int32_t tse_desc_get_attr_b(const uint8_t* desc) { return transfer(desc) ? desc[ATTR_B] : SYSAPI_BAD_ARG; }

int32_t tse_desc_get_dst_mask(uint32_t* out, const uint8_t* desc) {
  if (!transfer(desc)) return SYSAPI_BAD_ARG;
  *out = desc[DST_MASK];
  return SYSAPI_OK;
}

int32_t tse_desc_set_ctrl_bit1(uint8_t* desc, uint32_t value) {
  if (value > 1 || !transfer(desc)) return SYSAPI_BAD_ARG;
  put_bits(desc, CTRL, 0x02, static_cast<uint8_t>(value << 1));
  return SYSAPI_OK;
}

int32_t tse_desc_set_option(uint8_t* desc, uint32_t bit, uint32_t value) {
  if (static_cast<uint8_t>(bit) > 1 || !transfer(desc)) return SYSAPI_BAD_ARG;
  // Bit 3 of byte 12, and the option value in bits 9..16 of the word at byte 12.
  uint32_t word = load<uint32_t>(desc, OPTIONS);
  // The option value crosses byte borders, which is why a whole word is changed and not single
  // bytes. Bit 8 between the two fields is left alone, as tse_desc_set_fields owns it.
  word = (word & ~(1u << 3)) | ((bit & 1u) << 3);
  word = (word & ~(0xFFu << 9)) | ((value & 0xFFu) << 9);
  store<uint32_t>(desc, OPTIONS, word);
  return SYSAPI_OK;
}

int32_t tse_desc_set_reduction(uint8_t* desc, uint32_t bit4, uint32_t enable, uint32_t is_signed, uint32_t bit7) {
  if (bit4 > 1 || enable > 1 || is_signed > 1 || bit7 > 1 || !valid(desc)) return SYSAPI_BAD_ARG;
  // A valid type without these fields is accepted and left unchanged, so callers can apply this to
  // mixed descriptors.
  if (!transfer(desc)) return SYSAPI_OK;
  // Only the upper half of the byte changes: bit4 and enable set give 0x30. The lower half holds
  // bits written by tse_desc_set_option and tse_desc_set_fields.
  put_bits(desc, OPTIONS, 0xF0, static_cast<uint8_t>(bit4 << 4 | enable << 5 | is_signed << 6 | bit7 << 7));
  return SYSAPI_OK;
}

int32_t tse_desc_set_fields(uint8_t* desc, uint32_t option_bit1, uint32_t attr_a, uint32_t attr_b, uint32_t attr_c,
                            uint32_t attr_d, uint32_t attr_e, uint32_t attr_bit, uint32_t msg_class,
                            uint32_t ctrl_bit1, uint32_t option_bit8) {
  const uint32_t type = type_of(desc);
  // An unknown type counts as success here and nothing is written, unlike in most setters.
  if (!valid_type(type)) return SYSAPI_OK;
  // Every valid type: attribute c, the attribute bit and the class.
  desc[ATTR_C] = static_cast<uint8_t>(attr_c);
  // Class 3 with the attribute bit set gives 0x70; the low four bits are kept.
  put_bits(desc, CLASS_BYTE, 0xF0, static_cast<uint8_t>((attr_bit & 1u) << 4 | (msg_class & 7u) << 5));
  if (transfer_type(type)) {
    desc[ATTR_A] = static_cast<uint8_t>(attr_a);
    desc[ATTR_B] = static_cast<uint8_t>(attr_b);
    desc[ATTR_D] = static_cast<uint8_t>(attr_d);
    desc[ATTR_E] = static_cast<uint8_t>(attr_e);
    put_bits(desc, OPTIONS, 0x02, static_cast<uint8_t>((option_bit1 & 1u) << 1));
    put_bits(desc, OPTIONS + 1, 0x01, static_cast<uint8_t>(option_bit8 & 1u));
  } else if (type == 9) {
    // Type 9 keeps attribute e at an offset of its own. Attributes a and d and the option bits are
    // ignored for it.
    desc[ATTR_B] = static_cast<uint8_t>(attr_b);
    desc[TYPE9_ATTR] = static_cast<uint8_t>(attr_e);
  } else if (type == 14 || type == 30) {
    put_bits(desc, CTRL, 0x02, static_cast<uint8_t>((ctrl_bit1 & 1u) << 1));
  }
  return SYSAPI_OK;
}

int32_t tse_desc_make_type8(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t map) {
  return make_map(desc, 8, stream, pkt_id, map);
}

int32_t tse_desc_make_type10(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t map) {
  return make_map(desc, 10, stream, pkt_id, map);
}

int32_t tse_desc_make_type9(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t first, uint32_t count,
                            uint64_t second, uint64_t third) {
  if (stream > MAX_STREAM) return SYSAPI_BAD_ARG;
  set_header(desc, 9, stream, pkt_id);
  store<uint64_t>(desc, OPERAND_1, first);
  store<uint64_t>(desc, OPERAND_2, second);
  store<uint64_t>(desc, OPERAND_3, third);
  // Four bits of the count are stored, so 16 would be recorded as 0.
  put_bits(desc, TYPE9_COUNT, 0x0F, static_cast<uint8_t>(count));
  return SYSAPI_OK;
}

int32_t tse_desc_make_type20(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t operand64, uint32_t operand32) {
  if (stream > MAX_STREAM) return SYSAPI_BAD_ARG;
  set_header(desc, 20, stream, pkt_id);
  store<uint64_t>(desc, OPERAND_1, operand64);
  // A 32-bit operand: the four bytes after it are not written and keep the buffer's contents.
  store<uint32_t>(desc, OPERAND_2, operand32);
  return SYSAPI_OK;
}

// The payload is not filled here. Call a fill function afterwards, since it reads the type byte
// set by this one.
int32_t tse_desc_make_type14(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint32_t msg_class, uint32_t proc_queue) {
  return make_message(desc, 14, stream, pkt_id, msg_class, proc_queue);
}

int32_t tse_desc_make_type30(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint32_t msg_class, uint32_t proc_queue) {
  return make_message(desc, 30, stream, pkt_id, msg_class, proc_queue);
}

// Asks for a full type 30 payload; for type 14 the word count is ignored.
int32_t tse_desc_fill_message(uint8_t* desc, uint32_t seed) {
  return tse_desc_fill_message_n(desc, static_cast<int32_t>(TYPE30_MAX_WORDS), seed);
}

int32_t tse_desc_fill_message_n(uint8_t* desc, int32_t words, uint32_t seed) {
  const uint32_t type = type_of(desc);
  if ((type != 14 && type != 30) || seed > 0xFF) return SYSAPI_BAD_ARG;
  // Type 14 carries a single word, so four pattern bytes are written whatever the count says, even
  // a negative one.
  if (type == 14) {
    desc[TYPE14_VALID] |= 1u;
    fill_pattern(desc + PAYLOAD, 4, static_cast<uint8_t>(seed));
    return SYSAPI_OK;
  }
  // Eight words fill the payload; a negative count would claim up to 15 in the nibble.
  if (words < 0 || words > static_cast<int32_t>(TYPE30_MAX_WORDS)) return SYSAPI_BAD_ARG;
  // Three words store 3 in the low nibble and fill 12 bytes; the rest of the payload keeps its old
  // contents. Zero words write no payload bytes.
  put_bits(desc, TYPE30_COUNT, 0x0F, static_cast<uint8_t>(words));
  fill_pattern(desc + PAYLOAD, static_cast<size_t>(words) * 4, static_cast<uint8_t>(seed));
  return SYSAPI_OK;
}

int32_t tse_desc_get_proc_queue(uint32_t* out, const uint8_t* desc) {
  const uint32_t type = type_of(desc);
  if (type != 14 && type != 30) return SYSAPI_BAD_ARG;
  *out = desc[PROC_QUEUE];
  return SYSAPI_OK;
}

// The pointers form one flat array: with a group size of 4, group 2 starts at element 8. Each
// descriptor must have FILE_IMAGE_SIZE readable bytes, whatever its type needs. The files hold raw
// bytes despite the .txt ending.
int32_t tse_desc_write_stream_files(const uint8_t* const* descs, int32_t groups, int32_t group_size) {
  const auto dir = tvx::wox::zeldevice::io::zelio_dump_dir();
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* const* group = descs + static_cast<ptrdiff_t>(g) * group_size;
    uint32_t stream = 0;
    // The first descriptor names the file for its whole group. Two groups with the same stream
    // write the same path, and the later replaces the earlier. An empty group yields an empty file
    // for stream 0.
    if (group_size > 0) tse_desc_get_stream(&stream, group[0]);
    const auto path = dir / ("stream" + std::to_string(stream) + ".txt");
    // Not through a symlink planted in the dump directory.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      log()->error("cannot create stream file", path.string(), std::strerror(errno));
      return SYSAPI_FAIL;
    }
    bool ok = true;
    for (int32_t i = 0; i < group_size && ok; ++i) ok = write_all(fd, group[i], FILE_IMAGE_SIZE);
    // Closing can report a delayed write error, so its result counts too. It also runs after a
    // failed write to free the descriptor. Files of earlier groups stay in place when a later one
    // fails.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      log()->error("cannot write stream file", path.string());
      return SYSAPI_FAIL;
    }
  }
  return SYSAPI_OK;
}
