// Pose and segmentation decoding through the public functions: persons and
// their keypoint boxes, the class mask stretched over the image, and the
// sizes that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "VisionTestSupport.hpp"
#include "zel_vision_inference.h"

namespace {

using namespace vision_test;

// Drives the pose and segmentation decoders with hand-made buffers and compares the results with
// numbers worked out by hand or by the same formula. Each test opens a handle on a model file that
// the fixture writes, since the model's input size sets the letterbox and the length of the class
// map. The test then wraps a vector in a buffer, decodes it and frees the result itself, while the
// handles stay with the fixture. Refused calls are checked by return code, by the printed line and
// by an out pointer that keeps its old value.
constexpr size_t kPersonFloats = 51;

class Decoders : public ::testing::Test {
 protected:
  // The counter gives each model its own file name. EXPECT is used because gtest's ASSERT macros
  // need a function that returns void.
  zel_postprocess_handle* open(int32_t w, int32_t h) {
    const auto path = dir_ / ("m" + std::to_string(models_++) + ".ztm");
    write_model(path, sized_model(w, h, {16, 16}));
    zel_postprocess_handle* handle = nullptr;
    StdCapture quiet;
    EXPECT_EQ(zel_postprocess_init(path.c_str(), 0, &handle), ZEL_SUCCESS);
    handles_.push_back(handle);
    return handle;
  }
  // Cleans up the handles, returning what the cleanup printed.
  std::string close_all() {
    StdCapture capture;
    for (auto* h : handles_) zel_postprocess_cleanup(h);
    // Emptying the list lets a test call close_all itself: TearDown runs it again and must not
    // clean a handle twice.
    handles_.clear();
    capture.restore();
    return capture.out();
  }
  void TearDown() override { close_all(); }

  zel::testing::TempDir dir_;
  int models_ = 0;
  std::vector<zel_postprocess_handle*> handles_;
};

// `persons` records of 17 keypoints, all at (0, 0) with score 0.
std::vector<float> persons(size_t n) { return std::vector<float>(n * kPersonFloats, 0.0f); }
// A person is 17 keypoints of x, y and score, 51 floats or 204 bytes; keypoint 6 of person 1
// starts at float 51 + 18 = 69. Coordinates are in model pixels, before the letterbox is undone.
void set_keypoint(std::vector<float>& t, size_t person, int k, float x, float y, float score) {
  float* p = &t[person * kPersonFloats + 3 * static_cast<size_t>(k)];
  p[0] = x;
  p[1] = y;
  p[2] = score;
}

// The size is in bytes and may be less than t holds. The buffer points into t, so resize t before
// calling this: growing it may move the floats.
zel_buffer buffer_of(std::vector<float>& t, size_t bytes) { return zel_buffer{t.data(), bytes, 0, 0, 0, 0, 0}; }

TEST_F(Decoders, PoseTensorsShorterThanOnePersonHaveNoPersons) {
  zel_postprocess_handle* h = open(640, 640);
  auto t = persons(1);
  for (int k = 0; k < 17; ++k) set_keypoint(t, 0, k, 5, 5, 0.9f);
  // One person takes 204 bytes, so 203 is the largest size that holds none. The floats in t would
  // make a visible person, so the stated size has to decide.
  for (const size_t bytes : {size_t{0}, size_t{203}}) {
    zel_pose_results* res = nullptr;
    const zel_buffer out = buffer_of(t, bytes);
    ASSERT_EQ(zel_postprocess_pose(h, &out, 1, 640, 640, &res, 0.5f), ZEL_SUCCESS);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->poses, nullptr);
    EXPECT_EQ(res->count, 0u);
    EXPECT_EQ(res->valid_count, 0u);
    zel_postprocess_free_pose_results(res);
  }
}

TEST_F(Decoders, PersonsWithoutAKeypointAboveTheThresholdAreDropped) {
  zel_postprocess_handle* h = open(640, 640);
  // Person 0: every score at the threshold. Person 1: one keypoint above
  // it at (10, 20). Person 2: everything below. The tail of 100 bytes is
  // no person.
  auto t = persons(3);
  for (int k = 0; k < 17; ++k) {
    // 0.5 is exact in binary, so this tests that a score has to be above the threshold, not at it.
    set_keypoint(t, 0, k, 50, 60, 0.5f);
    set_keypoint(t, 1, k, 300 + k, 400, 0.25f);
    set_keypoint(t, 2, k, 70, 80, 0.1f);
  }
  // Overwrites one keypoint of person 1, so the box shrinks to the point (10, 20) and the score is
  // 0.75; the other sixteen count for neither.
  set_keypoint(t, 1, 6, 10, 20, 0.75f);
  // 25 floats are the 100 bytes of tail: 712 bytes hold 3 whole persons of 204.
  t.resize(t.size() + 25);
  zel_pose_results* res = nullptr;
  const zel_buffer out = buffer_of(t, 3 * 204 + 100);
  ASSERT_EQ(zel_postprocess_pose(h, &out, 1, 640, 640, &res, 0.5f), ZEL_SUCCESS);
  ASSERT_EQ(res->count, 1u);
  EXPECT_EQ(res->valid_count, 1u);
  const zel_pose& p = res->poses[0];
  EXPECT_EQ(p.num_keypoints, 17u);
  EXPECT_EQ(p.x1, 10.0f);
  EXPECT_EQ(p.y1, 20.0f);
  EXPECT_EQ(p.x2, 10.0f);
  EXPECT_EQ(p.y2, 20.0f);
  EXPECT_EQ(p.score, 0.75f);
  // Every keypoint is returned, visible or not.
  EXPECT_EQ(p.keypoints[0].x, 300.0f);
  EXPECT_EQ(p.keypoints[16].x, 316.0f);
  EXPECT_EQ(p.keypoints[16].score, 0.25f);
  zel_postprocess_free_pose_results(res);
}

TEST_F(Decoders, PoseKeypointsGoThroughTheLetterboxInverseAndAreClamped) {
  zel_postprocess_handle* h = open(640, 640);
  auto t = persons(1);
  // On 1280 x 720: r 0.5, pad_y 140.
  set_keypoint(t, 0, 0, 100, 200, 0.9f);   // (200, 120)
  // 700 / 0.5 = 1400 is cut to the width 1280, and (-5 - 140) / 0.5 = -290 is raised to 0.
  set_keypoint(t, 0, 1, 700, -5, 0.7f);    // (1280, 0)
  set_keypoint(t, 0, 2, 320, 320, 0.2f);   // (640, 360), not visible
  zel_pose_results* res = nullptr;
  const zel_buffer out = buffer_of(t, 204);
  ASSERT_EQ(zel_postprocess_pose(h, &out, 1, 1280, 720, &res, 0.5f), ZEL_SUCCESS);
  ASSERT_EQ(res->count, 1u);
  const zel_pose& p = res->poses[0];
  EXPECT_EQ(p.keypoints[0].x, 200.0f);
  EXPECT_EQ(p.keypoints[0].y, 120.0f);
  EXPECT_EQ(p.keypoints[1].x, 1280.0f);
  EXPECT_EQ(p.keypoints[1].y, 0.0f);
  EXPECT_EQ(p.keypoints[2].x, 640.0f);
  EXPECT_EQ(p.keypoints[2].y, 360.0f);
  EXPECT_EQ(p.x1, 200.0f);
  EXPECT_EQ(p.y1, 0.0f);
  EXPECT_EQ(p.x2, 1280.0f);
  EXPECT_EQ(p.y2, 120.0f);
  // The mean of the two visible scores, (0.9 + 0.7) / 2; the 0.2 stays out.
  EXPECT_FLOAT_EQ(p.score, 0.8f);
  zel_postprocess_free_pose_results(res);
}

TEST_F(Decoders, PoseRefusalsLeaveTheOutPointerAlone) {
  zel_postprocess_handle* h = open(640, 640);
  auto t = persons(1);
  zel_buffer out = buffer_of(t, 204);
  zel_buffer null_data{nullptr, 204, 0, 0, 0, 0, 0};
  // An address that is compared and not dereferenced. Starting from null could not tell an
  // untouched pointer from one set to null.
  auto* sentinel = reinterpret_cast<zel_pose_results*>(0x10);
  zel_pose_results* res = sentinel;
  StdCapture capture;
  EXPECT_EQ(zel_postprocess_pose(nullptr, &out, 1, 640, 640, &res, 0.5f), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_pose(h, nullptr, 1, 640, 640, &res, 0.5f), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_pose(h, &out, 0, 640, 640, &res, 0.5f), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_pose(h, &out, 1, 640, 640, nullptr, 0.5f), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_pose(h, &null_data, 1, 640, 640, &res, 0.5f), ZEL_ERROR_INVALID_PARAMS);
  capture.restore();
  EXPECT_EQ(res, sentinel);
  EXPECT_EQ(count_of(capture.err(), "E:ZTAPP: Postprocess pose: invalid parameters\n"), 4u);
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Postprocess pose: null output data\n"));
  zel_postprocess_free_pose_results(nullptr);
  // A handle that decoded no frame prints nothing at cleanup, so the refused calls were not
  // counted.
  EXPECT_EQ(close_all(), "");
}

TEST_F(Decoders, SegmentationStretchesTheModelMapOverTheImage) {
  zel_postprocess_handle* h = open(320, 320);
  std::vector<uint8_t> map(320 * 320);
  // Neighbouring cells differ by 7 modulo 251 and cells one row apart by 2240 mod 251 = 232, so a
  // source index off by one column or row reads a different value.
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i * 7 % 251);
  const zel_buffer out{map.data(), map.size(), 0, 0, 0, 0, 0};
  zel_segmentation_result* res = nullptr;
  ASSERT_EQ(zel_postprocess_segmentation(h, &out, 1, 640, 480, &res), ZEL_SUCCESS);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->width, 640);
  EXPECT_EQ(res->height, 480);
  EXPECT_EQ(res->num_classes, 21);
  // fx = 0.5, fy = 320/480.
  EXPECT_EQ(res->mask[479 * 640 + 639], map[319 * 320 + 319]);
  EXPECT_EQ(res->mask[0], map[0]);
  const float fy = 320.0f / 480.0f;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      // Each axis scales on its own, with no letterbox: pixel (639, 479) reads column trunc(319.5)
      // = 319 and row trunc(319.33) = 319. The arithmetic stays in float, as another precision
      // could truncate differently near whole numbers.
      const int sx = static_cast<int>(static_cast<float>(x) * 0.5f);
      const int sy = static_cast<int>(static_cast<float>(y) * fy);
      ASSERT_EQ(res->mask[y * 640 + x], map[static_cast<size_t>(sy) * 320 + sx]) << x << "," << y;
    }
  }
  zel_postprocess_free_segmentation_results(res);
}

TEST_F(Decoders, SegmentationImageSizes) {
  zel_postprocess_handle* h = open(16, 16);
  std::vector<uint8_t> map(256, 3);
  const zel_buffer out{map.data(), map.size(), 0, 0, 0, 0, 0};
  struct Case {
    int32_t w, h;
    int rc;
  };
  // A zero dimension is an empty mask; negative ones, also in pairs whose
  // product is positive, have no mask.
  const Case cases[] = {{0, 480, ZEL_SUCCESS}, {640, 0, ZEL_SUCCESS}, {-640, 480, ZEL_ERROR_NO_MEMORY},
                        {-640, -480, ZEL_ERROR_NO_MEMORY}, {1, 1, ZEL_SUCCESS}};
  // Counts the successes, the two empty masks included, because the cleanup line has to report the
  // same number, 3.
  int decoded = 0;
  for (const Case& c : cases) {
    auto* sentinel = reinterpret_cast<zel_segmentation_result*>(0x20);
    zel_segmentation_result* res = sentinel;
    StdCapture capture;
    const int rc = zel_postprocess_segmentation(h, &out, 1, c.w, c.h, &res);
    capture.restore();
    ASSERT_EQ(rc, c.rc) << c.w << "x" << c.h;
    if (rc != ZEL_SUCCESS) {
      EXPECT_EQ(res, sentinel);
      EXPECT_EQ(capture.err(), "E:ZTAPP: Postprocess segmentation: failed to allocate mask\n");
      continue;
    }
    ++decoded;
    EXPECT_EQ(res->width, c.w);
    EXPECT_EQ(res->height, c.h);
    if (c.w * c.h > 0) {
      EXPECT_EQ(res->mask[0], 3);
    }
    zel_postprocess_free_segmentation_results(res);
  }
  EXPECT_TRUE(has(close_all(), "I:ZTAPP: Postprocess cleanup: " + std::to_string(decoded) + " frames, avg time: "));
}

TEST_F(Decoders, SegmentationRefusals) {
  zel_postprocess_handle* h = open(16, 16);
  std::vector<uint8_t> map(256);
  const zel_buffer out{map.data(), map.size(), 0, 0, 0, 0, 0};
  const zel_buffer null_data{nullptr, 256, 0, 0, 0, 0, 0};
  // A given size shorter than the 16 x 16 map; the map is exactly that
  // long, so a read past it shows in the sanitizer preset.
  std::vector<uint8_t> short_map(255);
  const zel_buffer short_out{short_map.data(), short_map.size(), 0, 0, 0, 0, 0};
  zel_segmentation_result* res = nullptr;
  StdCapture capture;
  // The needed size comes from the model, 16 x 16 = 256 bytes, and not from the 8 x 8 image, so
  // 255 is refused.
  EXPECT_EQ(zel_postprocess_segmentation(h, &short_out, 1, 8, 8, &res), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_segmentation(nullptr, &out, 1, 8, 8, &res), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_segmentation(h, nullptr, 1, 8, 8, &res), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_segmentation(h, &out, 0, 8, 8, &res), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_segmentation(h, &out, 1, 8, 8, nullptr), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_segmentation(h, &null_data, 1, 8, 8, &res), ZEL_ERROR_INVALID_PARAMS);
  capture.restore();
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(count_of(capture.err(), "E:ZTAPP: Postprocess segmentation: invalid parameters\n"), 4u);
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Postprocess segmentation: null output data\n"));
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Postprocess segmentation: output 0 too small (255 < 256)\n"));
  zel_postprocess_free_segmentation_results(nullptr);
}

}  // namespace
