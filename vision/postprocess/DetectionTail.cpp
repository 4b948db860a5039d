#include "DetectionTail.hpp"

#include <algorithm>

namespace tvx::wox::vision {

void sort_by_score(zel_detection* detections, size_t n) {
  std::sort(detections, detections + n,
            [](const zel_detection& a, const zel_detection& b) { return a.score > b.score; });
}

size_t nms_per_class(zel_detection* d, size_t n, float threshold) {
  // At most kDetectionLimit boxes: the areas stay on the stack.
  float area[ZEL_MAX_DETECTIONS];
  n = std::min<size_t>(n, ZEL_MAX_DETECTIONS);
  for (size_t i = 0; i < n; ++i) area[i] = (d[i].x2 - d[i].x1 + 1.0f) * (d[i].y2 - d[i].y1 + 1.0f);
  for (size_t i = 0; i < n; ++i) {
    if (d[i].score == 0.0f) continue;
    for (size_t j = i + 1; j < n; ++j) {
      if (d[j].score == 0.0f || d[j].class_id != d[i].class_id) continue;
      const float iw = std::max(0.0f, std::min(d[i].x2, d[j].x2) + 1.0f - std::max(d[i].x1, d[j].x1));
      const float ih = std::max(0.0f, std::min(d[i].y2, d[j].y2) + 1.0f - std::max(d[i].y1, d[j].y1));
      const float inter = iw * ih;
      const float iou = inter / (area[i] + area[j] - inter);
      if (!(iou < threshold)) d[j].score = 0.0f;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (d[i].score != 0.0f) d[kept++] = d[i];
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
