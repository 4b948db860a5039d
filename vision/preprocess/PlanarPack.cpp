/*
 * Scales an interleaved image of 3 or 4 bytes per pixel by picking source pixels, and splits such
 * an image into three planes while shifting each byte. Both public functions turn the run-time
 * pixel size, and for packing also the plane order, into template arguments, so the inner loops
 * carry no such branches. Scaling first fills a column table lent by the caller and then reuses it
 * for each row. Packing goes row by row through NEON or scalar code, as the path argument says.
 * Nothing here allocates or keeps state between calls, and packing leaves the bytes around the
 * placed image untouched.
 */
#include "PlanarPack.hpp"

#include <algorithm>
#include <cstring>

#include "FloatConvert.hpp"
#include "Neon.hpp"

namespace tvx::wox::vision {

namespace {

// Adding 129 is subtracting 127 modulo 256.
constexpr uint8_t kShift = 129;

template <int Bpp>
void resize_rows(const uint8_t* src, int32_t src_w, int32_t src_h, uint8_t* dst, int32_t dst_w, int32_t dst_h,
                 const size_t* column) {
  const float sy = static_cast<float>(src_h) / static_cast<float>(dst_h);
  const size_t src_row = static_cast<size_t>(src_w) * Bpp;
  for (int32_t y = 0; y < dst_h; ++y) {
    // Rounding in the product could carry a row near the bottom up to src_h, so the clamp holds it
    // at the last source row. From 720 rows to 360 the factor is 2, and row 359 reads row 718.
    const int32_t sy_i = std::min(trunc_to_i32(static_cast<float>(y) * sy), src_h - 1);
    const uint8_t* row = src + static_cast<size_t>(sy_i) * src_row;
    uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(dst_w) * Bpp;
    int32_t x = 0;
    for (; x + 4 <= dst_w; x += 4) {
      // The table holds byte offsets, not pixel indices, so an entry is added to the row as it
      // stands. The length is a compile-time constant, which lets each copy become a small fixed
      // move.
      std::memcpy(out + (x + 0) * Bpp, row + column[x + 0], Bpp);
      std::memcpy(out + (x + 1) * Bpp, row + column[x + 1], Bpp);
      std::memcpy(out + (x + 2) * Bpp, row + column[x + 2], Bpp);
      std::memcpy(out + (x + 3) * Bpp, row + column[x + 3], Bpp);
    }
    for (; x < dst_w; ++x) std::memcpy(out + x * Bpp, row + column[x], Bpp);
  }
}

template <int Bpp, bool Swapped>
void pack_row_scalar(const uint8_t* s, int32_t from, int32_t n, uint8_t* d0, uint8_t* d1, uint8_t* d2) {
  for (int32_t x = from; x < n; ++x) {
    const uint8_t* p = s + static_cast<size_t>(x) * Bpp;
    // The sum is taken in int and cut back to a byte: 0 gives 129, 127 gives 0, and 255 gives 384
    // - 256 = 128.
    d0[x] = static_cast<uint8_t>(p[Swapped ? 2 : 0] + kShift);
    d1[x] = static_cast<uint8_t>(p[1] + kShift);
    d2[x] = static_cast<uint8_t>(p[Swapped ? 0 : 2] + kShift);
  }
}

template <int Bpp, bool Swapped>
void pack_row_neon(const uint8_t* s, int32_t n, uint8_t* d0, uint8_t* d1, uint8_t* d2) {
  const uint8x16_t shift16 = vdupq_n_u8(kShift);
  const uint8x8_t shift8 = vdup_n_u8(kShift);
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const uint8_t* p = s + static_cast<size_t>(x) * Bpp;
    // This is 128 pixels ahead. A prefetch is only a hint, so an address past the end of the image
    // does not fault.
    __builtin_prefetch(p + 8 * 16 * Bpp);
    uint8x16_t c0, c1, c2;
    if constexpr (Bpp == 3) {
      const uint8x16x3_t v = vld3q_u8(p);
      c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
    } else {
      const uint8x16x4_t v = vld4q_u8(p);
      c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
    }
    vst1q_u8(d0 + x, vaddq_u8(Swapped ? c2 : c0, shift16));
    vst1q_u8(d1 + x, vaddq_u8(c1, shift16));
    vst1q_u8(d2 + x, vaddq_u8(Swapped ? c0 : c2, shift16));
  }
  // Fewer than 16 pixels remain, so this runs at most once: a row of 25 is taken as 16, then 8,
  // then one by the scalar tail.
  for (; x + 8 <= n; x += 8) {
    const uint8_t* p = s + static_cast<size_t>(x) * Bpp;
    uint8x8_t c0, c1, c2;
    if constexpr (Bpp == 3) {
      const uint8x8x3_t v = vld3_u8(p);
      c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
    } else {
      const uint8x8x4_t v = vld4_u8(p);
      c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
    }
    vst1_u8(d0 + x, vadd_u8(Swapped ? c2 : c0, shift8));
    vst1_u8(d1 + x, vadd_u8(c1, shift8));
    vst1_u8(d2 + x, vadd_u8(Swapped ? c0 : c2, shift8));
  }
  pack_row_scalar<Bpp, Swapped>(s, x, n, d0, d1, d2);
}

template <int Bpp, bool Swapped>
void pack_all(const uint8_t* src, int32_t nw, int32_t nh, uint8_t* planes, int32_t model_w, int32_t model_h,
              int32_t px, int32_t py, SimdPath path) {
  const size_t plane = static_cast<size_t>(model_w) * static_cast<size_t>(model_h);
  for (int32_t y = 0; y < nh; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * static_cast<size_t>(nw) * Bpp;
    // Source rows are nw pixels apart but plane rows are model_w apart, so the margin columns are
    // stepped over.
    uint8_t* d0 = planes + static_cast<size_t>(py + y) * static_cast<size_t>(model_w) + static_cast<size_t>(px);
    if (path == SimdPath::neon) {
      pack_row_neon<Bpp, Swapped>(s, nw, d0, d0 + plane, d0 + 2 * plane);
    } else {
      pack_row_scalar<Bpp, Swapped>(s, 0, nw, d0, d0 + plane, d0 + 2 * plane);
    }
  }
}

}  // namespace

void nearest_resize(const uint8_t* src, int32_t src_w, int32_t src_h, int bpp, uint8_t* dst, int32_t dst_w,
                    int32_t dst_h, size_t* table) {
  const float sx = static_cast<float>(src_w) / static_cast<float>(dst_w);
  for (int32_t x = 0; x < dst_w; ++x) {
    const int32_t sx_i = std::min(trunc_to_i32(static_cast<float>(x) * sx), src_w - 1);
    table[x] = static_cast<size_t>(sx_i) * static_cast<size_t>(bpp);
  }
  if (bpp == 4) {
    resize_rows<4>(src, src_w, src_h, dst, dst_w, dst_h, table);
  } else {
    resize_rows<3>(src, src_w, src_h, dst, dst_w, dst_h, table);
  }
}

void pack_planes(const uint8_t* src, int32_t nw, int32_t nh, int bpp, PlaneOrder order, uint8_t* planes,
                 int32_t model_w, int32_t model_h, int32_t px, int32_t py, SimdPath path) {
  const bool swapped = order == PlaneOrder::swapped;
  if (bpp == 4) {
    if (swapped) {
      pack_all<4, true>(src, nw, nh, planes, model_w, model_h, px, py, path);
    } else {
      pack_all<4, false>(src, nw, nh, planes, model_w, model_h, px, py, path);
    }
  } else if (swapped) {
    pack_all<3, true>(src, nw, nh, planes, model_w, model_h, px, py, path);
  } else {
    pack_all<3, false>(src, nw, nh, planes, model_w, model_h, px, py, path);
  }
}

}  // namespace tvx::wox::vision
