// The post-processing handle and the two detection decoders: YOLOX (one
// quantised int8 output) and YOLOv8 (uint8 class scores and int16 boxes),
// both through per-class suppression into image coordinates.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AppLog.hpp"
#include "ClassScan.hpp"
#include "DetectionTail.hpp"
#include "FloatConvert.hpp"
#include "PostprocessHandle.hpp"

using tvx::wox::vision::app_log;
using tvx::wox::vision::tensor_too_short;
using tvx::wox::vision::AppLevel;
using tvx::wox::vision::kClassOffset;
using tvx::wox::vision::kDetectionLimit;
using tvx::wox::vision::monotonic_us;

namespace {

// The quantisation of the models this library serves.
constexpr float kYoloxScale = 0.019971685f;
// The reciprocal of kYoloxScale, used to turn a real threshold into quantised steps.
constexpr float kYoloxInverseScale = 50.070889f;
// Added to a stored byte before scaling: -39 stands for 0.0, and -14 for 25 steps, about 0.499.
constexpr int32_t kYoloxZero = 39;
constexpr int kYoloxClasses = 80;
constexpr int kYoloxRow = 5 + kYoloxClasses;  // x, y, w, h, objectness, classes
constexpr int32_t kYoloxStrides[] = {8, 16, 32};

// Fixed, unlike the YOLOX grids: the YOLOv8 decoder walks this many anchors whatever the handle's
// width and height.
constexpr size_t kV8Anchors = 8400;
constexpr int kV8Classes = 80;
constexpr float kV8BoxScale = 0.019823778f;
// Half of kV8BoxScale, so a stored width or height becomes the distance from centre to edge in one
// multiplication.
constexpr float kV8HalfBoxScale = 0.009911889f;

// Anchors of the YOLOX grids for a W x H input, 85 values each.
uint64_t yolox_tensor_bytes(int32_t width, int32_t height) {
  // The divisions round down just as in the decoder's loops, so the size check covers exactly the
  // anchors visited. For 640x640 that is 6400 + 1600 + 400 = 8400 anchors, or 714000 bytes.
  uint64_t anchors = 0;
  for (const int32_t stride : kYoloxStrides)
    anchors += static_cast<uint64_t>(width / stride) * static_cast<uint64_t>(height / stride);
  return anchors * kYoloxRow;
}

// Has one slot more than kDetectionLimit, at which the decoders stop appending. Allocated with
// calloc because zel_postprocess_free_detection_results releases it with free.
zel_detection* new_detections() {
  return static_cast<zel_detection*>(std::calloc(ZEL_MAX_DETECTIONS, sizeof(zel_detection)));
}

// The common tail: sort, suppress, back into the image, count the frame.
void finish(zel_postprocess_handle* h, zel_detection_results* results, size_t n, int32_t image_w, int32_t image_h,
            float nms_threshold, uint64_t start) {
  // The order matters. Suppression lets a box remove only later ones, so the highest scores must
  // come first. It also runs before the mapping, because map_to_image takes off the class offset
  // and clamps to the image.
  tvx::wox::vision::sort_by_score(results->detections, n);
  const size_t kept = tvx::wox::vision::nms_per_class(results->detections, n, nms_threshold, h->path);
  results->count = kept;
  results->valid_count = kept;
  tvx::wox::vision::map_to_image(results->detections, kept,
                                 tvx::wox::vision::letterbox_inverse(h->width, h->height, image_w, image_h), image_w,
                                 image_h);
  h->count_frame(start);
}

// Goes through memcpy because the tensor's bytes need not be aligned for int16_t; index counts
// elements, not bytes.
int16_t load_i16(const void* base, size_t index) {
  int16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + index * sizeof(int16_t), sizeof v);
  return v;
}

}  // namespace

extern "C" {

// Builds a handle from the model file's parameters and writes the caller's pointer only on
// success. The handle keeps the parameters until zel_postprocess_cleanup, and its width and height
// are positive, which the decoders rely on when they divide and index.
int zel_postprocess_init(const char* model_path, int32_t model_type, zel_postprocess_handle** handle) {
  if (model_path == nullptr || handle == nullptr) {
    app_log(AppLevel::error, "Postprocess init: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  // The nothrow form reports exhaustion as null, so that no exception crosses the C interface.
  auto* h = new (std::nothrow) zel_postprocess_handle();
  if (h == nullptr) {
    app_log(AppLevel::error, "Postprocess init: out of memory\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  const zt_status_code status = zt_model_get_parameters_from_file(model_path, &h->params);
  if (status != ZT_SUCCESS || h->params == nullptr) {
    app_log(AppLevel::error, "Postprocess init: failed to load model parameters (status=%d)\n",
            static_cast<int>(status));
    delete h;
    return ZEL_ERROR_CLIENT;
  }
  const zt_model* m = h->params;
  // The anchor grids and the segmentation map are read from W x H: an
  // extent below 1 would send the decoders outside their tensors.
  if (m->num_inputs < 1 || m->ip_params == nullptr || m->ip_params[0].width <= 0 || m->ip_params[0].height <= 0) {
    app_log(AppLevel::error, "Postprocess init: model %s has no input of positive width and height\n", model_path);
    zt_model_free_parameters(h->params);
    delete h;
    return ZEL_ERROR_CLIENT;
  }
  h->model_type = model_type;
  h->width = m->ip_params[0].width;
  h->height = m->ip_params[0].height;
  // Chosen once per handle, so all its frames take the same scan and suppression path.
  h->path = tvx::wox::vision::simd_path_from_environment();
  app_log(AppLevel::info, "Postprocess init: Model dimensions from input: %dx%d\n", h->width, h->height);
  const char* name = m->name != nullptr ? m->name : "unknown";
  // The number of outputs alone decides the variant: one means YOLOX, any other count YOLOv8. The
  // model_type argument is stored and logged but has no say here.
  if (m->num_outputs == 1) {
    h->variant = ZEL_MODEL_YOLOX;
    app_log(AppLevel::info, "Postprocess init: Detected YOLOx model - type=%d, %dx%d, name=%s, outputs=%d\n",
            model_type, h->width, h->height, name, m->num_outputs);
  } else {
    h->variant = ZEL_MODEL_YOLOV8;
    app_log(AppLevel::info, "Postprocess init: Detected YOLOv8 model - type=%d, %dx%d, name=%s, outputs=%d\n",
            model_type, h->width, h->height, name, m->num_outputs);
  }
  *handle = h;
  return ZEL_SUCCESS;
}

int zel_postprocess_get_model_variant(const zel_postprocess_handle* handle) {
  return handle == nullptr ? -1 : handle->variant;
}

// Walks the three grids in tensor order, one 85-byte row per anchor. Each anchor passes an
// objectness test, a class scan in the quantised domain and a final float test, and yields at most
// one box, that of its best class. The survivors go through finish.
int zel_postprocess_yolox(zel_postprocess_handle* handle, const zel_buffer* outputs, int32_t count,
                          int32_t image_width, int32_t image_height, zel_detection_results* results,
                          float conf_threshold, float nms_threshold) {
  if (handle == nullptr || outputs == nullptr || results == nullptr || count != 1) {
    app_log(AppLevel::error, "Postprocess YOLOx: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const uint64_t start = monotonic_us();
  if (outputs[0].data == nullptr) {
    app_log(AppLevel::error, "Postprocess YOLOx: null zel buffer\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (tensor_too_short("YOLOx", 0, outputs[0], yolox_tensor_bytes(handle->width, handle->height)))
    return ZEL_ERROR_INVALID_PARAMS;
  zel_detection* d = new_detections();
  if (d == nullptr) {
    app_log(AppLevel::error, "Postprocess YOLOx: failed to allocate detections array\n");
    std::free(results);
    return ZEL_ERROR_NO_MEMORY;
  }
  results->detections = d;

  const auto* tensor = static_cast<const int8_t*>(outputs[0].data);
  const float s = kYoloxScale;
  // The confidence threshold in whole quantised steps, rounded down so that the class scan is not
  // too strict: 0.25 becomes 12.52, then 12.
  const float class_threshold = std::trunc(conf_threshold * kYoloxInverseScale);
  size_t n = 0;
  size_t anchor = 0;
  bool full = false;
  for (const int32_t stride : kYoloxStrides) {
    const int32_t cols = handle->width / stride;
    const int32_t rows = handle->height / stride;
    const auto st = static_cast<float>(stride);
    for (int32_t row = 0; row < rows && !full; ++row) {
      // The anchor index advances in the loop header, so the continue statements below still step
      // to the next row of the tensor, and each grid begins where the previous one ended.
      for (int32_t col = 0; col < cols && !full; ++col, ++anchor) {
        const int8_t* a = tensor + anchor * kYoloxRow;
        const float obj = static_cast<float>(a[4] + kYoloxZero) * s;
        if (conf_threshold > obj) continue;
        // Solves score >= threshold for the class byte, so the scan can compare raw int8 values.
        // With a threshold of 0.25 and an objectness byte of -14 (0.499), 12 / 0.499 - 39 is
        // -14.97, which truncates to -14.
        const int32_t q_thr = tvx::wox::vision::trunc_to_i32(class_threshold / obj - static_cast<float>(kYoloxZero));
        const tvx::wox::vision::ClassBest best =
            tvx::wox::vision::best_class_at_least(a + 5, kYoloxClasses, q_thr, handle->path);
        // A scan without a hit returns -128, which is turned away here unless q_thr is that low
        // itself.
        if (best.value < q_thr) continue;
        const float score = static_cast<float>(best.value + kYoloxZero) * (obj * s);
        // The exact test, needed because q_thr is rounded: in the example above class byte -14
        // scores 0.2493 and fails, while -13 scores 0.2593 and passes.
        if (conf_threshold > score) continue;
        // Shifts x and y alike by class, for example by 15360 for class 2; map_to_image subtracts
        // the same amount using class_id.
        const float off = static_cast<float>(best.index) * kClassOffset;
        // The centre is stored relative to its grid cell: byte -14 in column 10 at stride 8 gives
        // (0.499 + 10) x 8, about 84 pixels before the offset.
        const float cx = (static_cast<float>(a[0] + kYoloxZero) * s + static_cast<float>(col)) * st + off;
        const float cy = (static_cast<float>(a[1] + kYoloxZero) * s + static_cast<float>(row)) * st + off;
        // Sizes are stored as logarithms in units of the stride, so byte -39 gives exp(0) = 1, a
        // box one stride wide.
        const float bw = std::exp(static_cast<float>(a[2] + kYoloxZero) * s);
        const float bh = std::exp(static_cast<float>(a[3] + kYoloxZero) * s);
        d[n++] = zel_detection{cx - bw * st / 2.0f, cy - bh * st / 2.0f, cx + bw * st / 2.0f, cy + bh * st / 2.0f,
                               score, best.index, {0, 0}};
        // The boxes kept are the first in grid order, not the best scoring; they still go through
        // finish. The flag ends both inner loops and the break below ends the strides.
        if (n == kDetectionLimit) {
          app_log(AppLevel::error, "Number detection > 511\n");
          full = true;
        }
      }
    }
    if (full) break;
  }
  finish(handle, results, n, image_width, image_height, nms_threshold, start);
  return ZEL_SUCCESS;
}

// Scores lie class by class, 80 rows of 8400 bytes, and boxes as four planes of 8400 int16 values:
// centre x, centre y, width, height. The class loop is outermost, so one anchor can yield a box
// for several classes, and at the limit the lower class ids are the ones kept.
int zel_postprocess_yolov8(zel_postprocess_handle* handle, const zel_buffer* outputs, int32_t count,
                           int32_t image_width, int32_t image_height, zel_detection_results* results,
                           float conf_threshold, float nms_threshold) {
  if (handle == nullptr || outputs == nullptr || results == nullptr || count < 2) {
    app_log(AppLevel::error, "Postprocess YOLOv8: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const uint64_t start = monotonic_us();
  if (outputs[0].data == nullptr || outputs[1].data == nullptr) {
    app_log(AppLevel::error, "Postprocess YOLOv8: null output data\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (tensor_too_short("YOLOv8", 0, outputs[0], static_cast<uint64_t>(kV8Classes) * kV8Anchors) ||
      tensor_too_short("YOLOv8", 1, outputs[1], 4 * kV8Anchors * sizeof(int16_t)))
    return ZEL_ERROR_INVALID_PARAMS;
  zel_detection* d = new_detections();
  if (d == nullptr) {
    app_log(AppLevel::error, "Postprocess YOLOv8: failed to allocate detections array\n");
    std::free(results);
    return ZEL_ERROR_NO_MEMORY;
  }
  results->detections = d;

  const auto* scores = static_cast<const uint8_t*>(outputs[0].data);
  const void* boxes = outputs[1].data;
  // A pre-filter only: the float test below decides.
  const auto prefilter =
      static_cast<uint8_t>(tvx::wox::vision::trunc_to_u32(conf_threshold * 256.0f) & 0xFFu);
  size_t n = 0;
  for (int c = 0; c < kV8Classes && n < kDetectionLimit; ++c) {
    const uint8_t* row = scores + static_cast<size_t>(c) * kV8Anchors;
    const float off = static_cast<float>(c) * kClassOffset;
    // Each search resumes one past the last hit; next_at_least returns kV8Anchors when nothing is
    // left, which ends the loop.
    for (size_t a = tvx::wox::vision::next_at_least(row, 0, kV8Anchors, prefilter, handle->path); a < kV8Anchors;
         a = tvx::wox::vision::next_at_least(row, a + 1, kV8Anchors, prefilter, handle->path)) {
      // At a threshold of 0.3 the prefilter is 76, but byte 76 is only 0.2969 and is dropped here,
      // while 77 is 0.3008 and stays. A threshold of 1.0 masks to a prefilter of 0, so every byte
      // arrives here and none passes.
      const float score = static_cast<float>(row[a]) / 256.0f;
      if (!(score >= conf_threshold)) continue;
      const float cx = static_cast<float>(load_i16(boxes, a)) * kV8BoxScale + off;
      const float cy = static_cast<float>(load_i16(boxes, kV8Anchors + a)) * kV8BoxScale + off;
      const float hw = static_cast<float>(load_i16(boxes, 2 * kV8Anchors + a)) * kV8HalfBoxScale;
      const float hh = static_cast<float>(load_i16(boxes, 3 * kV8Anchors + a)) * kV8HalfBoxScale;
      d[n++] = zel_detection{cx - hw, cy - hh, cx + hw, cy + hh, score, c, {0, 0}};
      if (n == kDetectionLimit) {
        app_log(AppLevel::error, ">= 511 detections\n");
        // Leaves only the anchor loop; the condition on n in the class loop stops the rest.
        break;
      }
    }
  }
  finish(handle, results, n, image_width, image_height, nms_threshold, start);
  return ZEL_SUCCESS;
}

// Releases the results struct as well as its array, so the struct must itself come from the malloc
// family.
void zel_postprocess_free_detection_results(zel_detection_results* results) {
  if (results == nullptr) return;
  std::free(results->detections);
  std::free(results);
}

void zel_postprocess_cleanup(zel_postprocess_handle* handle) {
  if (handle == nullptr) return;
  // Guards the average against division by zero. Only calls that ran to the end are counted, so
  // refused frames do not enter it.
  if (handle->frames > 0) {
    app_log(AppLevel::info, "Postprocess cleanup: %u frames, avg time: %llu us\n", handle->frames,
            static_cast<unsigned long long>(handle->total_us / handle->frames));
  }
  zt_model_free_parameters(handle->params);
  delete handle;
}

}  // extern "C"
