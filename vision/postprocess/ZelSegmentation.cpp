// The segmentation decoder: the model's per-pixel class map stretched over
// the image (no letterbox margin is removed).
#include <algorithm>
#include <cstdlib>
#include <new>

#include "AppLog.hpp"
#include "FloatConvert.hpp"
#include "MaskSize.hpp"
#include "PostprocessHandle.hpp"

using tvx::wox::vision::app_log;
using tvx::wox::vision::AppLevel;
using tvx::wox::vision::trunc_to_i32;

namespace {

// Only reported in the result; the class bytes of the map are not checked against it.
constexpr int32_t kSegmentationClasses = 21;

}  // namespace

extern "C" {

// Picks one source pixel of the class map for each image pixel and copies its byte unchanged,
// since class numbers cannot be blended. The caller's pointer is written only on success, and the
// result is then released through zel_postprocess_free_segmentation_results.
int zel_postprocess_segmentation(zel_postprocess_handle* handle, const zel_buffer* outputs, int32_t count,
                                 int32_t image_width, int32_t image_height, zel_segmentation_result** result) {
  if (handle == nullptr || outputs == nullptr || count < 1 || result == nullptr) {
    app_log(AppLevel::error, "Postprocess segmentation: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const uint64_t start = tvx::wox::vision::monotonic_us();
  if (outputs[0].data == nullptr) {
    app_log(AppLevel::error, "Postprocess segmentation: null output data\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  // One byte per model pixel. Checked up front because the sampling loops index the map without
  // further tests.
  const uint64_t map_bytes = static_cast<uint64_t>(handle->width) * static_cast<uint64_t>(handle->height);
  if (tvx::wox::vision::tensor_too_short("segmentation", 0, outputs[0], map_bytes)) return ZEL_ERROR_INVALID_PARAMS;
  auto* r = static_cast<zel_segmentation_result*>(std::calloc(1, sizeof(zel_segmentation_result)));
  if (r == nullptr) {
    app_log(AppLevel::error, "Postprocess segmentation: failed to allocate result\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  r->width = image_width;
  r->height = image_height;
  r->num_classes = kSegmentationClasses;
  // In 64 bits: a 32-bit product wraps for large images into a small
  // positive count that the loop below would overrun.
  const std::optional<size_t> bytes = tvx::wox::vision::mask_bytes(image_width, image_height);
  // An empty image skips malloc, whose answer to a size of zero may be null and would look like a
  // failure. It ends in success with a null mask.
  if (bytes && *bytes > 0) r->mask = static_cast<uint8_t*>(std::malloc(*bytes));
  if (!bytes || (*bytes > 0 && r->mask == nullptr)) {
    app_log(AppLevel::error, "Postprocess segmentation: failed to allocate mask\n");
    std::free(r);
    return ZEL_ERROR_NO_MEMORY;
  }

  if (image_width >= 1 && image_height >= 1) {
    const int32_t w = handle->width;
    const int32_t h = handle->height;
    // Map pixels per image pixel, separately for each axis, so the aspect ratio need not match.
    const float fy = static_cast<float>(h) / static_cast<float>(image_height);
    const float fx = static_cast<float>(w) / static_cast<float>(image_width);
    const auto* map = static_cast<const uint8_t*>(outputs[0].data);
    // The source column of every image column, once; kept inside the map
    // against a rounding step at the last column.
    int32_t* column = static_cast<int32_t*>(std::malloc(static_cast<size_t>(image_width) * sizeof(int32_t)));
    if (column == nullptr) {
      app_log(AppLevel::error, "Postprocess segmentation: failed to allocate mask\n");
      std::free(r->mask);
      std::free(r);
      return ZEL_ERROR_NO_MEMORY;
    }
    for (int32_t x = 0; x < image_width; ++x) column[x] = std::min(trunc_to_i32(static_cast<float>(x) * fx), w - 1);
    for (int32_t y = 0; y < image_height; ++y) {
      // Truncation picks the row at or above the exact position: with 640 map rows and 480 image
      // rows, y = 479 gives 638.67 and reads row 638.
      const int32_t sy = std::min(trunc_to_i32(static_cast<float>(y) * fy), h - 1);
      // Widened before multiplying, so that the offset is not computed in 32-bit signed
      // arithmetic.
      const uint8_t* src = map + static_cast<size_t>(sy) * static_cast<size_t>(w);
      uint8_t* dst = r->mask + static_cast<size_t>(y) * static_cast<size_t>(image_width);
      for (int32_t x = 0; x < image_width; ++x) dst[x] = src[column[x]];
    }
    std::free(column);
  }
  // Reached by empty images too, which count as frames; the error exits above do not.
  handle->count_frame(start);
  *result = r;
  return ZEL_SUCCESS;
}

void zel_postprocess_free_segmentation_results(zel_segmentation_result* result) {
  if (result == nullptr) return;
  // The mask may be null after an empty image, which free accepts.
  std::free(result->mask);
  std::free(result);
}

}  // extern "C"
