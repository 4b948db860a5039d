#include "DetectionTail.hpp"

#include <algorithm>

#include "Neon.hpp"

namespace tvx::wox::vision {

void sort_by_score(zel_detection* detections, size_t n) {
  std::sort(detections, detections + n,
            [](const zel_detection& a, const zel_detection& b) { return a.score > b.score; });
}

namespace {

// The box columns of at most ZEL_MAX_DETECTIONS boxes.
struct Columns {
  float x1[ZEL_MAX_DETECTIONS], y1[ZEL_MAX_DETECTIONS], x2[ZEL_MAX_DETECTIONS], y2[ZEL_MAX_DETECTIONS];
  float area[ZEL_MAX_DETECTIONS], score[ZEL_MAX_DETECTIONS];
  int32_t cls[ZEL_MAX_DETECTIONS];
};

// Box i against boxes from..n-1: an IoU not below the threshold (or not a
// number) zeroes the other box's score when the classes agree.
void suppress_scalar(Columns& c, size_t i, size_t from, size_t n, float threshold) {
  for (size_t j = from; j < n; ++j) {
    const float iw = std::max(0.0f, std::min(c.x2[i], c.x2[j]) + 1.0f - std::max(c.x1[i], c.x1[j]));
    const float ih = std::max(0.0f, std::min(c.y2[i], c.y2[j]) + 1.0f - std::max(c.y1[i], c.y1[j]));
    const float inter = iw * ih;
    const float iou = inter / (c.area[i] + c.area[j] - inter);
    if (c.cls[j] == c.cls[i] && !(iou < threshold)) c.score[j] = 0.0f;
  }
}

// std::min and std::max as the scalar loop has them: the first operand
// unless the second compares smaller (larger), also for not a number.
inline float32x4_t min_as_std(float32x4_t a, float32x4_t b) { return vbslq_f32(vcltq_f32(b, a), b, a); }
inline float32x4_t max_as_std(float32x4_t a, float32x4_t b) { return vbslq_f32(vcltq_f32(a, b), b, a); }

inline float32x4_t divide(float32x4_t a, float32x4_t b) {
#if defined(__aarch64__)
  return vdivq_f32(a, b);
#else
  // SIMDe's NEON layer of this release has no vector division; four IEEE
  // divisions give the same lanes.
  float qa[4], qb[4];
  vst1q_f32(qa, a);
  vst1q_f32(qb, b);
  for (int k = 0; k < 4; ++k) qa[k] /= qb[k];
  return vld1q_f32(qa);
#endif
}

// Four boxes at a time, the same operations in the same order: the same
// scores as the scalar loop (the division is IEEE on both).
size_t suppress_neon(Columns& c, size_t i, size_t from, size_t n, float threshold) {
  const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f), thr = vdupq_n_f32(threshold);
  const float32x4_t ax1 = vdupq_n_f32(c.x1[i]), ay1 = vdupq_n_f32(c.y1[i]);
  const float32x4_t ax2 = vdupq_n_f32(c.x2[i]), ay2 = vdupq_n_f32(c.y2[i]), aa = vdupq_n_f32(c.area[i]);
  const int32x4_t ac = vdupq_n_s32(c.cls[i]);
  size_t j = from;
  for (; j + 4 <= n; j += 4) {
    const float32x4_t iw = max_as_std(
        zero, vsubq_f32(vaddq_f32(min_as_std(ax2, vld1q_f32(c.x2 + j)), one), max_as_std(ax1, vld1q_f32(c.x1 + j))));
    const float32x4_t ih = max_as_std(
        zero, vsubq_f32(vaddq_f32(min_as_std(ay2, vld1q_f32(c.y2 + j)), one), max_as_std(ay1, vld1q_f32(c.y1 + j))));
    const float32x4_t inter = vmulq_f32(iw, ih);
    const float32x4_t iou = divide(inter, vsubq_f32(vaddq_f32(aa, vld1q_f32(c.area + j)), inter));
    const uint32x4_t below = vcltq_f32(iou, thr);
    const uint32x4_t same = vceqq_s32(vld1q_s32(c.cls + j), ac);
    const uint32x4_t suppress = vbicq_u32(same, below);
    vst1q_f32(c.score + j, vbslq_f32(suppress, zero, vld1q_f32(c.score + j)));
  }
  return j;
}

}  // namespace

size_t nms_per_class(zel_detection* d, size_t n, float threshold, SimdPath path) {
  // Column copies of the boxes, for the vector loop; on the stack.
  Columns c;
  n = std::min<size_t>(n, ZEL_MAX_DETECTIONS);
  for (size_t i = 0; i < n; ++i) {
    c.x1[i] = d[i].x1;
    c.y1[i] = d[i].y1;
    c.x2[i] = d[i].x2;
    c.y2[i] = d[i].y2;
    c.area[i] = (d[i].x2 - d[i].x1 + 1.0f) * (d[i].y2 - d[i].y1 + 1.0f);
    c.score[i] = d[i].score;
    c.cls[i] = d[i].class_id;
  }
  for (size_t i = 0; i < n; ++i) {
    // A zeroed box suppresses nothing; zeroing a zero score changes nothing.
    if (c.score[i] == 0.0f) continue;
    const size_t rest = path == SimdPath::neon ? suppress_neon(c, i, i + 1, n, threshold) : i + 1;
    suppress_scalar(c, i, rest, n, threshold);
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (c.score[i] != 0.0f) d[kept++] = d[i];
  }
  return kept;
}

LetterboxInverse letterbox_inverse(int32_t model_w, int32_t model_h, int32_t image_w, int32_t image_h) {
  LetterboxInverse inv;
  const auto w = static_cast<float>(model_w);
  const auto h = static_cast<float>(model_h);
  inv.r = std::min(w / static_cast<float>(image_w), h / static_cast<float>(image_h));
  inv.pad_x = (w - static_cast<float>(image_w) * inv.r) * 0.5f;
  inv.pad_y = (h - static_cast<float>(image_h) * inv.r) * 0.5f;
  inv.inv_r = 1.0f / inv.r;
  return inv;
}

void map_to_image(zel_detection* d, size_t n, const LetterboxInverse& inv, int32_t image_w, int32_t image_h) {
  const auto upper_x = static_cast<float>(image_w);
  const auto upper_y = static_cast<float>(image_h);
  for (size_t i = 0; i < n; ++i) {
    const float off = static_cast<float>(d[i].class_id) * kClassOffset;
    d[i].x1 = clamp_coordinate((d[i].x1 - inv.pad_x - off) * inv.inv_r, upper_x);
    d[i].x2 = clamp_coordinate((d[i].x2 - inv.pad_x - off) * inv.inv_r, upper_x);
    d[i].y1 = clamp_coordinate((d[i].y1 - inv.pad_y - off) * inv.inv_r, upper_y);
    d[i].y2 = clamp_coordinate((d[i].y2 - inv.pad_y - off) * inv.inv_r, upper_y);
  }
}

}  // namespace tvx::wox::vision
