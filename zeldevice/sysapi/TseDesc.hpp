#pragma once
// Streaming-engine descriptors in host memory: builders, getters, the
// geometry rules, reversal and the stream-file writer. Nothing here touches
// the chip. Functions return 0, or -3 for a bad argument or a type the
// operation does not take (the record is then unchanged); check_geometry also
// answers -1. A descriptor is a byte array of its type's size (96 bytes hold
// every type).
#include <cstddef>
#include <cstdint>

int32_t tse_desc_init(uint8_t* desc, uint32_t type, uint32_t stream, uint32_t pkt_id, uint64_t src, uint64_t dst,
                      uint32_t mask);
int32_t tse_desc_set_address(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t src, uint64_t dst,
                             uint32_t ctrl_bit0, uint32_t mask);
// Run lengths and counts are 1..65536; both sides must move the same total.
int32_t tse_desc_set_dims(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, uint32_t dst_run,
                          int32_t dst_s1, uint32_t dst_c1);
int32_t tse_desc_set_dims_3d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, uint32_t dst_run, int32_t dst_s1, uint32_t dst_c1, int32_t dst_s2,
                             uint32_t dst_c2);
int32_t tse_desc_set_dims_4d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, int32_t src_s3, uint32_t src_c3, uint32_t dst_run, int32_t dst_s1,
                             uint32_t dst_c1, int32_t dst_s2, uint32_t dst_c2, int32_t dst_s3, uint32_t dst_c3);
int32_t tse_desc_set_dims_5d(uint8_t* desc, uint32_t src_run, int32_t src_s1, uint32_t src_c1, int32_t src_s2,
                             uint32_t src_c2, int32_t src_s3, uint32_t src_c3, int32_t src_s4, uint32_t src_c4,
                             uint32_t dst_run, int32_t dst_s1, uint32_t dst_c1, int32_t dst_s2, uint32_t dst_c2,
                             int32_t dst_s3, uint32_t dst_c3, int32_t dst_s4, uint32_t dst_c4);
// Invalid type: -3; a transfer whose sides move the same total: 0; else -1.
int32_t tse_desc_check_geometry(const uint8_t* desc);
int32_t tse_desc_reverse(uint8_t* desc);

int32_t tse_desc_set_stream(uint8_t* desc, uint32_t stream);
int32_t tse_desc_get_stream(uint32_t* out, const uint8_t* desc);
int32_t tse_desc_set_pkt_id(uint8_t* desc, uint32_t pkt_id);
int32_t tse_desc_get_pkt_id(uint32_t* out, const uint8_t* desc);
int32_t tse_desc_get_size(uint32_t* out, const uint8_t* desc);
int32_t tse_desc_set_src_address(uint8_t* desc, uint64_t addr);
int32_t tse_desc_set_dst_address(uint8_t* desc, uint64_t addr);
// The address itself, or -3 for a descriptor that is not a transfer.
int64_t tse_desc_get_src_address(const uint8_t* desc);
int64_t tse_desc_get_dst_address(const uint8_t* desc);
// Byte 2 or 3, or -3 for a descriptor that is not a transfer.
int32_t tse_desc_get_attr_a(const uint8_t* desc);
int32_t tse_desc_get_attr_b(const uint8_t* desc);
int32_t tse_desc_get_dst_mask(uint32_t* out, const uint8_t* desc);
int32_t tse_desc_set_ctrl_bit1(uint8_t* desc, uint32_t value);
int32_t tse_desc_set_option(uint8_t* desc, uint32_t bit, uint32_t value);
int32_t tse_desc_set_reduction(uint8_t* desc, uint32_t bit4, uint32_t enable, uint32_t is_signed, uint32_t bit7);
// Stores without checks, by type; an invalid type byte changes nothing.
int32_t tse_desc_set_fields(uint8_t* desc, uint32_t option_bit1, uint32_t attr_a, uint32_t attr_b, uint32_t attr_c,
                            uint32_t attr_d, uint32_t attr_e, uint32_t attr_bit, uint32_t msg_class,
                            uint32_t ctrl_bit1, uint32_t option_bit8);

int32_t tse_desc_make_type8(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t map);
int32_t tse_desc_make_type10(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t map);
int32_t tse_desc_make_type9(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t first, uint32_t count,
                            uint64_t second, uint64_t third);
int32_t tse_desc_make_type20(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint64_t operand64, uint32_t operand32);
int32_t tse_desc_make_type14(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint32_t msg_class, uint32_t proc_queue);
int32_t tse_desc_make_type30(uint8_t* desc, uint32_t stream, uint32_t pkt_id, uint32_t msg_class, uint32_t proc_queue);
int32_t tse_desc_fill_message(uint8_t* desc, uint32_t seed);
// Type 30 carries 0..8 words; type 14 ignores the count.
int32_t tse_desc_fill_message_n(uint8_t* desc, int32_t words, uint32_t seed);
int32_t tse_desc_get_proc_queue(uint32_t* out, const uint8_t* desc);

// Writes groups x group_size descriptor images (80 bytes each) into
// "stream<id>.txt" files of the dump directory, one per group, named by the
// group's first descriptor. 0, or -1 with an error line when a file cannot be
// written; a symlink in a file's place is not followed.
int32_t tse_desc_write_stream_files(const uint8_t* const* descs, int32_t groups, int32_t group_size);

namespace tvx::wox::zeldevice::sysapi::tse_desc {

// The 8-bit pattern: byte 0 is the seed, each next byte the previous shifted
// left with bit 0 = bit 3 ^ bit 4 ^ bit 5 ^ bit 7 of it.
uint8_t pattern_next(uint8_t b);
void fill_pattern(uint8_t* buf, size_t length, uint8_t seed);

// One side of a transfer as stored: base, run length, per level stride and count.
struct Side {
  uint64_t base = 0;
  uint32_t run = 0;
  int32_t stride[4] = {0, 0, 0, 0};
  uint32_t count[4] = {1, 1, 1, 1};  // levels above the type's depth count 1
  // Bytes moved; wide enough for five 65536s.
  unsigned __int128 total() const;
  // Calls f(address) for each run start in walk order, level 4 outermost,
  // level 1 fastest.
  template <typename F>
  void for_each_run(F&& f) const {
    for (uint32_t i4 = 0; i4 < count[3]; ++i4)
      for (uint32_t i3 = 0; i3 < count[2]; ++i3)
        for (uint32_t i2 = 0; i2 < count[1]; ++i2)
          for (uint32_t i1 = 0; i1 < count[0]; ++i1)
            f(base + static_cast<uint64_t>(int64_t{i1} * stride[0] + int64_t{i2} * stride[1] +
                                           int64_t{i3} * stride[2] + int64_t{i4} * stride[3]));
  }
};
// Both sides of a transfer descriptor (type 2..5; not checked here).
Side source_side(const uint8_t* desc);
Side destination_side(const uint8_t* desc);

}  // namespace tvx::wox::zeldevice::sysapi::tse_desc
