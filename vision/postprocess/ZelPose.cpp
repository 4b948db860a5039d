// The pose decoder: 17-keypoint person records of model-input pixels into
// keypoints and boxes of image pixels.
#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "AppLog.hpp"
#include "DetectionTail.hpp"
#include "PostprocessHandle.hpp"

using tvx::wox::vision::app_log;
using tvx::wox::vision::AppLevel;
using tvx::wox::vision::clamp_coordinate;

namespace {

constexpr uint32_t kKeypoints = 17;
constexpr size_t kPersonBytes = kKeypoints * 3 * sizeof(float);  // 204

// The vector holds plain pointers and would not release the keypoint arrays itself, so the error
// exits call this while the persons are still owned here.
void free_keypoints(const std::vector<zel_pose>& persons) {
  for (const zel_pose& p : persons) std::free(p.keypoints);
}

}  // namespace

extern "C" {

// Turns each 204-byte record into one heap-allocated keypoint array plus a box and mean score over
// its visible keypoints. Only the first output is read. The caller's pointer is written on success
// alone, and the result then belongs to the caller until zel_postprocess_free_pose_results.
int zel_postprocess_pose(zel_postprocess_handle* handle, const zel_buffer* outputs, int32_t count,
                         int32_t image_width, int32_t image_height, zel_pose_results** results,
                         float keypoint_threshold) {
  if (handle == nullptr || outputs == nullptr || count < 1 || results == nullptr) {
    app_log(AppLevel::error, "Postprocess pose: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const uint64_t start = tvx::wox::vision::monotonic_us();
  if (outputs[0].data == nullptr) {
    app_log(AppLevel::error, "Postprocess pose: null output data\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const tvx::wox::vision::LetterboxInverse inv =
      tvx::wox::vision::letterbox_inverse(handle->width, handle->height, image_width, image_height);
  const auto upper_x = static_cast<float>(image_width);
  const auto upper_y = static_cast<float>(image_height);
  const auto* records = static_cast<const uint8_t*>(outputs[0].data);
  // The person count follows from the buffer size, and a trailing partial record is ignored: 500
  // bytes give 2 persons.
  const size_t total = static_cast<size_t>(outputs[0].size / kPersonBytes);

  std::vector<zel_pose> persons;
  for (size_t person = 0; person < total; ++person) {
    auto* kp = static_cast<zel_keypoint*>(std::malloc(kKeypoints * sizeof(zel_keypoint)));
    bool stored = kp != nullptr;
    // The box starts inverted so that the first visible keypoint sets all four sides. Zero is low
    // enough as the start of the maxima because clamped coordinates are not negative.
    zel_pose pose{kp, kKeypoints, FLT_MAX, FLT_MAX, 0.0f, 0.0f, 0.0f};
    if (stored) {
      float raw[kKeypoints * 3];
      // Copied out because the byte buffer need not be aligned for float.
      std::memcpy(raw, records + person * kPersonBytes, sizeof raw);
      float sum = 0.0f;
      uint32_t visible = 0;
      for (uint32_t k = 0; k < kKeypoints; ++k) {
        kp[k].x = clamp_coordinate((raw[3 * k] - inv.pad_x) * inv.inv_r, upper_x);
        kp[k].y = clamp_coordinate((raw[3 * k + 1] - inv.pad_y) * inv.inv_r, upper_y);
        kp[k].score = raw[3 * k + 2];
        // A keypoint at or below the threshold is still stored with its score; it just adds
        // nothing to the box or the mean.
        if (kp[k].score > keypoint_threshold) {
          sum += kp[k].score;
          ++visible;
          pose.x1 = std::min(pose.x1, kp[k].x);
          pose.y1 = std::min(pose.y1, kp[k].y);
          pose.x2 = std::max(pose.x2, kp[k].x);
          pose.y2 = std::max(pose.y2, kp[k].y);
        }
      }
      // Dropping the person here also keeps the division below from a zero count and the inverted
      // box out of the results.
      if (visible == 0) {
        std::free(kp);
        continue;
      }
      pose.score = sum / static_cast<float>(visible);
      try {
        persons.push_back(pose);
      } catch (const std::bad_alloc&) {
        // This array is not in the vector yet, so free_keypoints would miss it. The exception is
        // caught here because it must not leave a C function.
        std::free(kp);
        stored = false;
      }
    }
    if (!stored) {
      app_log(AppLevel::error, "Postprocess pose: failed to allocate keypoints for person %zu\n", person);
      free_keypoints(persons);
      return ZEL_ERROR_NO_MEMORY;
    }
  }

  auto* result = static_cast<zel_pose_results*>(std::calloc(1, sizeof(zel_pose_results)));
  if (result == nullptr) {
    app_log(AppLevel::error, "Postprocess pose: failed to allocate result\n");
    free_keypoints(persons);
    return ZEL_ERROR_NO_MEMORY;
  }
  result->count = persons.size();
  result->valid_count = persons.size();
  // With no persons, poses stays null from calloc and the call still succeeds.
  if (!persons.empty()) {
    result->poses = static_cast<zel_pose*>(std::malloc(persons.size() * sizeof(zel_pose)));
    if (result->poses == nullptr) {
      app_log(AppLevel::error, "Postprocess pose: failed to allocate poses array\n");
      std::free(result);
      free_keypoints(persons);
      return ZEL_ERROR_NO_MEMORY;
    }
    // A shallow copy: the keypoint arrays now belong to the result, so free_keypoints must not run
    // after this point.
    std::memcpy(result->poses, persons.data(), persons.size() * sizeof(zel_pose));
  }
  handle->count_frame(start);
  *results = result;
  return ZEL_SUCCESS;
}

void zel_postprocess_free_pose_results(zel_pose_results* results) {
  if (results == nullptr) return;
  if (results->poses != nullptr) {
    // Each person has its own keypoint array, which has to go before the array that points to it.
    for (uint64_t i = 0; i < results->count; ++i) std::free(results->poses[i].keypoints);
    std::free(results->poses);
  }
  std::free(results);
}

}  // extern "C"
