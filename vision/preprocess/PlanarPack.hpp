#pragma once
// The per-frame loops of preprocessing: nearest-neighbour scaling of an
// interleaved frame, the margin fill and the split into three planes of
// bytes shifted by -127.
#include <cstddef>
#include <cstdint>

#include "SimdPath.hpp"

namespace tvx::wox::vision {

inline constexpr uint8_t kMarginByte = 0xF3;  // 114 - 127

// Bytes of the column table nearest_resize needs beside its destination.
inline size_t nearest_resize_table_bytes(int32_t dst_w) { return static_cast<size_t>(dst_w) * sizeof(size_t); }

// dst (dst_w x dst_h pixels of bpp bytes, rows packed) from src (src_w x
// src_h): pixel (x, y) copies source pixel (trunc(x * src_w / dst_w),
// trunc(y * src_h / dst_h)), the factors in single precision. `table` has
// nearest_resize_table_bytes(dst_w) bytes of scratch. All sizes positive.
void nearest_resize(const uint8_t* src, int32_t src_w, int32_t src_h, int bpp, uint8_t* dst, int32_t dst_w,
                    int32_t dst_h, size_t* table);

// Where a source pixel's channels go: channel 0 to plane 0, or channel 2 to
// plane 0 (and channel 0 to plane 2); channel 1 always to plane 1.
enum class PlaneOrder { direct, swapped };

// Places an image of nw x nh pixels of bpp (3 or 4) bytes, rows packed, at
// column px, row py of each of the three W x H planes of `planes`, every
// byte minus 127 modulo 256. A fourth byte is ignored.
void pack_planes(const uint8_t* src, int32_t nw, int32_t nh, int bpp, PlaneOrder order, uint8_t* planes,
                 int32_t model_w, int32_t model_h, int32_t px, int32_t py, SimdPath path);

}  // namespace tvx::wox::vision
