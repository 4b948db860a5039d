#pragma once
// Where a frame lands in a model input of W x H: the scale that keeps its
// aspect ratio, the scaled size and the margins before it.
#include <algorithm>
#include <cstdint>

#include "FloatConvert.hpp"

namespace tvx::wox::vision {

struct LetterboxPlan {
  float r = 0;
  int32_t nw = 0;  // scaled size, truncated
  int32_t nh = 0;
  int32_t px = 0;  // left and top margin
  int32_t py = 0;
};

// Frame and model sizes are positive.
inline LetterboxPlan letterbox_plan(int32_t model_w, int32_t model_h, int32_t frame_w, int32_t frame_h) {
  LetterboxPlan p;
  p.r = std::min(static_cast<float>(model_w) / static_cast<float>(frame_w),
                 static_cast<float>(model_h) / static_cast<float>(frame_h));
  // The single-precision product can pass the model's size by a rounding
  // step on large inputs; the image never spills out of its plane.
  p.nw = std::min(trunc_to_i32(static_cast<float>(frame_w) * p.r), model_w);
  p.nh = std::min(trunc_to_i32(static_cast<float>(frame_h) * p.r), model_h);
  p.px = (model_w - p.nw) / 2;
  p.py = (model_h - p.nh) / 2;
  return p;
}

}  // namespace tvx::wox::vision
