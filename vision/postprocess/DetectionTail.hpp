#pragma once
// What the detection decoders share after decoding: the sort by score, the
// per-class non-maximum suppression and the inverse of the letterbox; the
// inverse's factors serve the pose decoder too.
#include <cstddef>
#include <cstdint>

#include "SimdPath.hpp"
#include "zel_vision_inference.h"

namespace tvx::wox::vision {

// Boxes of class c are decoded c x 7680 pixels away, so that no two
// classes' coordinate ranges meet.
inline constexpr float kClassOffset = 7680.0f;

// Decoding stops when this many boxes are collected.
inline constexpr size_t kDetectionLimit = ZEL_MAX_DETECTIONS - 1;

// Highest score first; the order of equal scores is not defined.
void sort_by_score(zel_detection* detections, size_t n);

// Zeroes the score of every box that overlaps a higher one of its class by
// an IoU not below `threshold` (not a number counts as overlapping), then
// moves the boxes with a score to the front in order; their number. The
// NEON path compares four boxes at a time.
size_t nms_per_class(zel_detection* detections, size_t n, float threshold, SimdPath path);

struct LetterboxInverse {
  float r = 0;
  float pad_x = 0;
  float pad_y = 0;
  float inv_r = 0;
};

LetterboxInverse letterbox_inverse(int32_t model_w, int32_t model_h, int32_t image_w, int32_t image_h);

// Into [0, upper]: the upper bound first, not a number to 0.
inline float clamp_coordinate(float v, float upper) {
  if (v > upper) v = upper;
  if (!(v >= 0.0f)) v = 0.0f;
  return v;
}

// Boxes of model-input pixels (with their class offset) into image pixels,
// clamped to the image.
void map_to_image(zel_detection* detections, size_t n, const LetterboxInverse& inverse, int32_t image_w,
                  int32_t image_h);

}  // namespace tvx::wox::vision
