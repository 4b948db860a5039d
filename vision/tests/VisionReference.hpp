#pragma once
// Plain per-pixel forms of what the vision library computes, written from
// the rules of letterboxing, independent of the library's loops: the
// expected bytes of the tests.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vision_test {

struct Letterbox {
  int nw, nh, px, py;
};

inline Letterbox reference_letterbox(int model_w, int model_h, int frame_w, int frame_h) {
  const float r = std::min(static_cast<float>(model_w) / static_cast<float>(frame_w),
                           static_cast<float>(model_h) / static_cast<float>(frame_h));
  const int nw = static_cast<int>(static_cast<float>(frame_w) * r);
  const int nh = static_cast<int>(static_cast<float>(frame_h) * r);
  return {nw, nh, (model_w - nw) / 2, (model_h - nh) / 2};
}

// Nearest-neighbour scaling of an interleaved image.
inline std::vector<uint8_t> reference_resize(const std::vector<uint8_t>& src, int sw, int sh, int bpp, int dw,
                                             int dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * bpp);
  const float fx = static_cast<float>(sw) / static_cast<float>(dw);
  const float fy = static_cast<float>(sh) / static_cast<float>(dh);
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const int sx = static_cast<int>(static_cast<float>(x) * fx);
      const int sy = static_cast<int>(static_cast<float>(y) * fy);
      for (int c = 0; c < bpp; ++c) {
        out[(static_cast<size_t>(y) * dw + x) * bpp + c] = src[(static_cast<size_t>(sy) * sw + sx) * bpp + c];
      }
    }
  }
  return out;
}

// Channel `plane0` of each pixel to plane 0, 1 to plane 1, 2 - plane0 to
// plane 2, minus 127 modulo 256, at (px, py) of W x H planes.
inline void reference_place(const std::vector<uint8_t>& image, int nw, int nh, int bpp, int plane0,
                            std::vector<uint8_t>& planes, int model_w, int model_h, int px, int py) {
  const size_t plane = static_cast<size_t>(model_w) * model_h;
  const int from[3] = {plane0, 1, 2 - plane0};
  for (int y = 0; y < nh; ++y) {
    for (int x = 0; x < nw; ++x) {
      const uint8_t* p = &image[(static_cast<size_t>(y) * nw + x) * bpp];
      for (int k = 0; k < 3; ++k) {
        planes[k * plane + static_cast<size_t>(py + y) * model_w + px + x] = static_cast<uint8_t>(p[from[k]] - 127);
      }
    }
  }
}

// The whole model input from a frame: `before` holds the output's bytes
// beforehand (required bytes or more); `red_plane0` for a model with
// several outputs; `rgb` when the frame's channels are R, G, B.
inline std::vector<uint8_t> reference_model_input(const std::vector<uint8_t>& frame, int fw, int fh, int bpp, bool rgb,
                                                  int model_w, int model_h, bool red_plane0, size_t fill_bytes,
                                                  std::vector<uint8_t> before) {
  const Letterbox lb = reference_letterbox(model_w, model_h, fw, fh);
  const std::vector<uint8_t> image =
      lb.nw == fw && lb.nh == fh ? frame : reference_resize(frame, fw, fh, bpp, lb.nw, lb.nh);
  const size_t plane = static_cast<size_t>(model_w) * model_h;
  if (lb.nw < model_w) {
    std::fill(before.begin(), before.begin() + static_cast<ptrdiff_t>(fill_bytes), 0xF3);
  } else {
    for (int k = 0; k < 3; ++k) {
      for (int y = 0; y < model_h; ++y) {
        if (y >= lb.py && y < lb.py + lb.nh) continue;
        std::fill_n(before.begin() + static_cast<ptrdiff_t>(k * plane + static_cast<size_t>(y) * model_w), model_w,
                    0xF3);
      }
    }
  }
  // Red is channel 2 of a BGR pixel and channel 0 of an RGB one.
  const int red = rgb ? 0 : 2;
  reference_place(image, lb.nw, lb.nh, bpp, red_plane0 ? red : 2 - red, before, model_w, model_h, lb.px, lb.py);
  return before;
}

}  // namespace vision_test
