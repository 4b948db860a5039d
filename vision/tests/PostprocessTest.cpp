// Detection decoding through the public functions, on fixture model files
// and tensors written here: the variant, the anchor layout, thresholds, the
// 511 limit, suppression, the letterbox inverse and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "VisionTestSupport.hpp"
#include "zel_vision_inference.h"

namespace {

using namespace vision_test;

// Feeds hand-filled score and box tensors to the two detection decoders and checks boxes, scores,
// classes and messages against values that can be worked out on paper. The tensor structs start in
// a state that yields no detection, so a test sets the anchors it needs, wraps the arrays in
// buffers, decodes through a handle from the fixture and reads the owned result. One-output models
// go to the YOLOX decoder and two-output ones to YOLOv8. A handle keeps state between calls, such
// as its frame count, which cleanup reports.
constexpr float kS = 0.019971685f;  // YOLOX value scale
constexpr size_t kAnchors = 8400;   // at 640 x 640, and YOLOv8's fixed count
// YOLOv8 box values are int16 steps of this many model pixels: 5044 steps are about 99.99 pixels.
constexpr float kV8Scale = 0.019823778f;

// 85 int8 values per anchor; every anchor's objectness far below any
// threshold until set.
struct YoloxTensor {
  // As an objectness, -128 means (-128 + 39) x kS = -1.78.
  std::vector<int8_t> values = std::vector<int8_t>(kAnchors * 85, -128);

  // The grids follow one another by stride: 80 x 80 cells for 8, 40 x 40 for 16 and 20 x 20 for
  // 32, so they start at 0, 6400 and 8000. Row comes before column: the cell at x 5, y 3 of stride
  // 8 is anchor(8, 3, 5) = 3 x 80 + 5 = 245.
  static size_t anchor(int stride, int row, int col) {
    if (stride == 8) return static_cast<size_t>(row) * 80 + col;
    if (stride == 16) return 6400 + static_cast<size_t>(row) * 40 + col;
    return 8000 + static_cast<size_t>(row) * 20 + col;
  }
  // A box of one stride square around the cell's corner: x, y, w, h all
  // -39, so that centre and size come out exact.
  void set(size_t a, int8_t objectness, int cls, int8_t value) {
    int8_t* p = &values[a * 85];
    // -39 is the zero point, so the offset from the cell corner is 0 and the size is exp(0) = 1
    // stride. Row 3, column 5 at stride 8 has its centre at (40, 24) and gives the box (36, 20,
    // 44, 28).
    p[0] = p[1] = p[2] = p[3] = -39;
    p[4] = objectness;
    p[5 + cls] = value;
  }
  zel_buffer buffer() { return zel_buffer{values.data(), values.size(), 0, 0, 0, 0, 0}; }
};

// Scales objectness and class value from the zero point -39 and multiplies them. For 11 and 20,
// obj is 50 x kS = 0.99858 and the score 59 x 0.019943 = 1.1767; these made-up values may go past
// 1.
float yolox_score(int8_t objectness, int8_t value) {
  const float obj = static_cast<float>(objectness + 39) * kS;
  return static_cast<float>(value + 39) * (obj * kS);
}

// 80 rows of 8400 score bytes, four planes of 8400 int16 box values.
struct V8Tensors {
  std::vector<uint8_t> scores = std::vector<uint8_t>(80 * kAnchors, 0);
  std::vector<int16_t> boxes = std::vector<int16_t>(4 * kAnchors, 0);
  // The planes lie one after another, so the four values of an anchor are 8400 entries apart: for
  // anchor 100 they are at 100, 8500, 16900 and 25300.
  void set_box(size_t a, int16_t x, int16_t y, int16_t w, int16_t h) {
    boxes[a] = x;
    boxes[kAnchors + a] = y;
    boxes[2 * kAnchors + a] = w;
    boxes[3 * kAnchors + a] = h;
  }
  // Scores go first and boxes second. Sizes are in bytes, so the 33600 box values count as 67200.
  // Both buffers point into this struct, which has to outlive them.
  std::vector<zel_buffer> buffers() {
    return {zel_buffer{scores.data(), scores.size(), 0, 0, 0, 0, 0},
            zel_buffer{boxes.data(), boxes.size() * 2, 0, 0, 0, 0, 0}};
  }
};

// The decoders' output, owned.
struct Results {
  // calloc gives a null array and zero counts, so a test that stops before decoding still hands
  // the destructor an empty record.
  zel_detection_results* r = static_cast<zel_detection_results*>(std::calloc(1, sizeof(zel_detection_results)));
  ~Results() { zel_postprocess_free_detection_results(r); }
  std::vector<zel_detection> kept() const { return {r->detections, r->detections + r->count}; }
};

class Postprocess : public ::testing::Test {
 protected:
  zel_postprocess_handle* open(int outputs, int32_t w = 640, int32_t h = 640, const char* simd = nullptr) {
    const auto path = dir_ / ("m" + std::to_string(models_++) + ".ztm");
    write_model(path, sized_model(w, h, std::vector<int32_t>(static_cast<size_t>(outputs), 16)));
    // Set for this one init and removed after it, so that handles opened later do not inherit the
    // choice.
    if (simd != nullptr) ::setenv("ZEL_VISION_SIMD", simd, 1);
    zel_postprocess_handle* handle = nullptr;
    StdCapture quiet;
    const int rc = zel_postprocess_init(path.c_str(), 3, &handle);
    ::unsetenv("ZEL_VISION_SIMD");
    EXPECT_EQ(rc, ZEL_SUCCESS);
    handles_.push_back(handle);
    return handle;
  }
  // A test that cleans up a handle itself must clear handles_, or this loop would clean it a
  // second time.
  void TearDown() override {
    StdCapture quiet;
    for (auto* h : handles_) zel_postprocess_cleanup(h);
  }

  zel::testing::TempDir dir_;
  int models_ = 0;
  std::vector<zel_postprocess_handle*> handles_;
};

TEST_F(Postprocess, TheOutputCountAloneChoosesTheVariant) {
  struct Case {
    int outputs;
    int variant;
    const char* line;
  };
  const Case cases[] = {
      {1, ZEL_MODEL_YOLOX, "I:ZTAPP: Postprocess init: Detected YOLOx model - type=7, 640x480, name=noname, outputs=1\n"},
      {2, ZEL_MODEL_YOLOV8, "I:ZTAPP: Postprocess init: Detected YOLOv8 model - type=7, 640x480, name=noname, outputs=2\n"},
      {3, ZEL_MODEL_YOLOV8, "I:ZTAPP: Postprocess init: Detected YOLOv8 model - type=7, 640x480, name=noname, outputs=3\n"},
  };
  for (const Case& c : cases) {
    // Output names that suggest the other variant play no part.
    auto model = sized_model(640, 480, std::vector<int32_t>(static_cast<size_t>(c.outputs), 16));
    for (auto& out : model.outputs) out.name = c.outputs == 1 ? "yolov8_head" : "yolox_head";
    const auto path = write_model(dir_ / ("v" + std::to_string(c.outputs) + ".ztm"), model);
    zel_postprocess_handle* h = nullptr;
    StdCapture capture;
    // 7 is the type argument, which the init line has to print back as type=7.
    ASSERT_EQ(zel_postprocess_init(path.c_str(), 7, &h), ZEL_SUCCESS);
    capture.restore();
    EXPECT_EQ(capture.out(), std::string("I:ZTAPP: Postprocess init: Model dimensions from input: 640x480\n") + c.line);
    EXPECT_EQ(zel_postprocess_get_model_variant(h), c.variant);
    // These handles come straight from init and not from open(), so the fixture does not know them
    // and the loop has to clean them up.
    zel_postprocess_cleanup(h);
  }
  EXPECT_EQ(zel_postprocess_get_model_variant(nullptr), -1);
}

TEST_F(Postprocess, InitRefusals) {
  const auto good = write_model(dir_ / "good.ztm", sized_model(8, 8, {16}));
  // A marker that a refused init has to leave as it is; it is compared and not dereferenced.
  zel_postprocess_handle* h = reinterpret_cast<zel_postprocess_handle*>(0x1);
  StdCapture capture;
  EXPECT_EQ(zel_postprocess_init(nullptr, 0, &h), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_init(good.c_str(), 0, nullptr), ZEL_ERROR_INVALID_PARAMS);
  // A model that cannot be loaded gives a different code from bad arguments. The check of its
  // message below stops at "status=", so the status number is left open.
  EXPECT_EQ(zel_postprocess_init((dir_ / "missing.ztm").c_str(), 0, &h), ZEL_ERROR_CLIENT);
  capture.restore();
  EXPECT_EQ(count_of(capture.err(), "E:ZTAPP: Postprocess init: invalid parameters\n"), 2u);
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Postprocess init: failed to load model parameters (status=")) << capture.err();
  EXPECT_EQ(h, reinterpret_cast<zel_postprocess_handle*>(0x1));
  zel_postprocess_cleanup(nullptr);
  zel_postprocess_free_detection_results(nullptr);
}

TEST_F(Postprocess, YoloxReads8400AnchorsStrideByStride) {
  zel_postprocess_handle* h = open(1);
  YoloxTensor t;
  // The first stride's cell (5, 3), the second's (1, 1), the last anchor.
  t.set(YoloxTensor::anchor(8, 3, 5), 11, 5, 20);
  // The centre is 1 x 16 on both axes and half the size is 8, which gives (8, 8, 24, 24). The
  // class values 20, 15 and 10 make the scores fall in the order of the three anchors, the order
  // in which the wanted boxes are listed.
  t.set(YoloxTensor::anchor(16, 1, 1), 11, 0, 15);
  t.set(YoloxTensor::anchor(32, 19, 19), 11, 79, 10);
  // Ties the index formula to the tensor length: the last cell of the last grid has to be entry
  // 8399.
  ASSERT_EQ(YoloxTensor::anchor(32, 19, 19), kAnchors - 1);
  Results res;
  const zel_buffer out = t.buffer();
  ASSERT_EQ(zel_postprocess_yolox(h, &out, 1, 640, 640, res.r, 0.5f, 0.45f), ZEL_SUCCESS);
  ASSERT_EQ(res.r->count, 3u);
  EXPECT_EQ(res.r->valid_count, 3u);
  struct Want {
    float x1, y1, x2, y2;
    int cls;
    int8_t value;
  };
  const Want want[] = {{36, 20, 44, 28, 5, 20}, {8, 8, 24, 24, 0, 15}, {592, 592, 624, 624, 79, 10}};
  for (int i = 0; i < 3; ++i) {
    const zel_detection& d = res.r->detections[i];
    EXPECT_EQ(d.x1, want[i].x1) << i;
    EXPECT_EQ(d.y1, want[i].y1) << i;
    EXPECT_EQ(d.x2, want[i].x2) << i;
    EXPECT_EQ(d.y2, want[i].y2) << i;
    EXPECT_EQ(d.class_id, want[i].cls) << i;
    EXPECT_FLOAT_EQ(d.score, yolox_score(11, want[i].value)) << i;
    EXPECT_EQ(d.reserved[0], 0);
    EXPECT_EQ(d.reserved[1], 0);
  }
}

TEST_F(Postprocess, YoloxThresholdsOnObjectnessClassAndScore) {
  zel_postprocess_handle* h = open(1);
  struct Case {
    const char* what;
    int8_t objectness, value;
    float conf;
    size_t kept;
  };
  // obj(11) = 0.99858; at conf 0.5 the class threshold is trunc(25 / obj - 39) = -13.
  const Case cases[] = {
      {"objectness below the threshold", -20, 100, 0.5f, 0},
      {"class value at the class threshold", 11, -13, 0.5f, 1},
      {"class value one below", 11, -14, 0.5f, 0},
      {"score below the threshold", 11, 0, 0.9f, 0},
      {"score above", 11, 100, 0.9f, 1},
  };
  // Objectness -20 gives 19 x kS = 0.379, under 0.5, although its class value 100 would lift the
  // product to 1.05. With objectness 11, the value -13 scores 26 x 0.019943 = 0.519 and -14 scores
  // 0.4986, on either side of 0.5. The value 0 scores 0.778, under 0.9, and 100 scores 2.77.
  for (const Case& c : cases) {
    YoloxTensor t;
    t.set(YoloxTensor::anchor(8, 4, 4), c.objectness, 2, c.value);
    Results res;
    const zel_buffer out = t.buffer();
    ASSERT_EQ(zel_postprocess_yolox(h, &out, 1, 640, 640, res.r, c.conf, 0.45f), ZEL_SUCCESS);
    EXPECT_EQ(res.r->count, c.kept) << c.what;
  }
}

TEST_F(Postprocess, Yolov8ThresholdOneKeepsNothing) {
  zel_postprocess_handle* h = open(2);
  V8Tensors t;
  // The highest byte means 255 / 256 = 0.996, so even a full tensor stays under a threshold of 1.
  std::fill(t.scores.begin(), t.scores.end(), 255);
  Results res;
  const auto outs = t.buffers();
  ASSERT_EQ(zel_postprocess_yolov8(h, outs.data(), 2, 640, 640, res.r, 1.0f, 0.45f), ZEL_SUCCESS);
  EXPECT_EQ(res.r->count, 0u);
  EXPECT_EQ(res.r->valid_count, 0u);
  EXPECT_NE(res.r->detections, nullptr);
}

TEST_F(Postprocess, Yolov8ScoreThresholdIsTheFloatTestNotTheByteFilter) {
  zel_postprocess_handle* h = open(2);
  struct Case {
    float conf;
    uint8_t score;
    size_t kept;
  };
  // 0.3 x 256 = 76.8: the byte filter lets 76 through, the float test not.
  // Thresholds of 1 and more filter on a wrapped byte and keep nothing.
  const Case cases[] = {{0.3f, 76, 0}, {0.3f, 77, 1}, {0.5f, 128, 1}, {0.5f, 127, 0},
                        {0.25f, 64, 1}, {0.25f, 63, 0}, {1.0f, 255, 0}, {1.5f, 200, 0}};
  // A score is the byte divided by 256 and is kept when it is at least the threshold: 77 / 256 =
  // 0.3008 passes 0.3 and 76 / 256 = 0.2969 does not. The bytes 128 and 64 equal 0.5 and 0.25
  // exactly and stay.
  for (const Case& c : cases) {
    V8Tensors t;
    t.set_box(4000, 3000, 3000, 100, 100);
    // The score tensor has one row per class, so this is class 9 at anchor 4000.
    t.scores[9 * kAnchors + 4000] = c.score;
    Results res;
    const auto outs = t.buffers();
    ASSERT_EQ(zel_postprocess_yolov8(h, outs.data(), 2, 640, 640, res.r, c.conf, 0.45f), ZEL_SUCCESS);
    EXPECT_EQ(res.r->count, c.kept) << c.conf << " score byte " << int(c.score);
  }
}

TEST_F(Postprocess, Yolov8OneAnchorOfTwoClassesGivesTwoBoxesAtOnePlace) {
  zel_postprocess_handle* h = open(2);
  V8Tensors t;
  t.set_box(100, 5044, 10088, 2000, 1000);  // centre (100, 200), 39.6 x 19.8
  // Both classes share the anchor's single box. Suppression still leaves two results because boxes
  // are moved apart by class, by 7 x 7680 = 53760 for class 7, and so do not overlap.
  t.scores[3 * kAnchors + 100] = 200;
  t.scores[7 * kAnchors + 100] = 150;
  Results res;
  const auto outs = t.buffers();
  // A threshold that would suppress any same-class overlap at all.
  ASSERT_EQ(zel_postprocess_yolov8(h, outs.data(), 2, 640, 640, res.r, 0.25f, 0.0f), ZEL_SUCCESS);
  ASSERT_EQ(res.r->count, 2u);
  // 0.009911889 is half of kV8Scale and turns a full width into a half width: 2000 steps give
  // 19.82 pixels on each side of the centre.
  const float cx = 5044 * kV8Scale, cy = 10088 * kV8Scale, hw = 2000 * 0.009911889f, hh = 1000 * 0.009911889f;
  for (int i = 0; i < 2; ++i) {
    const zel_detection& d = res.r->detections[i];
    EXPECT_EQ(d.class_id, i == 0 ? 3 : 7);
    // Division by 256 is exact in binary floating point, so the scores can be compared for
    // equality.
    EXPECT_EQ(d.score, i == 0 ? 200.0f / 256.0f : 150.0f / 256.0f);
    // The class offset (up to 53760 here) comes and goes in single
    // precision: a few thousandths of a pixel.
    EXPECT_NEAR(d.x1, cx - hw, 1e-2);
    EXPECT_NEAR(d.y1, cy - hh, 1e-2);
    EXPECT_NEAR(d.x2, cx + hw, 1e-2);
    EXPECT_NEAR(d.y2, cy + hh, 1e-2);
  }
}

TEST_F(Postprocess, SameClassBoxesAtAnIouEqualToTheThresholdLeaveTheHigherOne) {
  zel_postprocess_handle* h = open(1);
  // Neighbouring cells of stride 8: 9 x 9 boxes sharing one column, IoU 9/153.
  const float iou = 9.0f / 153.0f;
  struct Case {
    float nms;
    int cls_b;
    size_t kept;
  };
  // The boxes run from x 12 to 20 and from 20 to 28, and both end pixels count: each covers 81,
  // the shared column 9, so the IoU is 9 / (81 + 81 - 9). At exactly that threshold the lower
  // score is removed; one float step higher both stay. A box of class 5 stays even at threshold 0,
  // as classes do not suppress each other.
  for (const Case c : {Case{iou, 4, 1}, Case{std::nextafter(iou, 1.0f), 4, 2}, Case{iou, 5, 2}, Case{0.0f, 5, 2}}) {
    YoloxTensor t;
    t.set(YoloxTensor::anchor(8, 2, 3), 11, c.cls_b, 10);
    t.set(YoloxTensor::anchor(8, 2, 2), 11, 4, 20);
    Results res;
    const zel_buffer out = t.buffer();
    ASSERT_EQ(zel_postprocess_yolox(h, &out, 1, 640, 640, res.r, 0.5f, c.nms), ZEL_SUCCESS);
    ASSERT_EQ(res.r->count, c.kept) << c.nms << " class " << c.cls_b;
    // The box with value 20 has to come first in each case: x1 is 2 x 8 - 4 = 12.
    EXPECT_EQ(res.r->detections[0].x1, 12.0f);
    EXPECT_EQ(res.r->detections[0].class_id, 4);
  }
}

TEST_F(Postprocess, LetterboxInverseOnA1280x720Image) {
  zel_postprocess_handle* h = open(1);
  YoloxTensor t;
  // Model (304, 144, 336, 176); one past the bottom edge; one past the
  // top-left corner.
  t.set(YoloxTensor::anchor(32, 5, 10), 11, 0, 30);
  t.set(YoloxTensor::anchor(32, 19, 19), 11, 1, 20);
  t.set(YoloxTensor::anchor(8, 0, 0), 11, 2, 10);
  Results res;
  const zel_buffer out = t.buffer();
  ASSERT_EQ(zel_postprocess_yolox(h, &out, 1, 1280, 720, res.r, 0.5f, 0.45f), ZEL_SUCCESS);
  ASSERT_EQ(res.r->count, 3u);
  // With r = 0.5 and pad_y = 140, y 144 becomes (144 - 140) / 0.5 = 8. The second box would span y
  // 904 to 968 and is cut to 720 at both ends; the third would span -288 to -272 and becomes 0 to
  // 0. Boxes flattened like this are still returned.
  const float want[3][4] = {{608, 8, 672, 72}, {1184, 720, 1248, 720}, {0, 0, 8, 0}};
  // Results come by falling score and not by anchor: anchor 0 is first in the tensor but has the
  // lowest value, 10, and is expected last.
  for (int i = 0; i < 3; ++i) {
    const zel_detection& d = res.r->detections[i];
    EXPECT_EQ(d.x1, want[i][0]) << i;
    EXPECT_EQ(d.y1, want[i][1]) << i;
    EXPECT_EQ(d.x2, want[i][2]) << i;
    EXPECT_EQ(d.y2, want[i][3]) << i;
  }
}

// Right corners of the first 511 candidates, sorted, against the kept ones.
void expect_first_511(const std::vector<zel_detection>& kept, std::vector<std::pair<float, float>> corners) {
  // corners is the caller's list in tensor order, passed by value; cutting it to 511 leaves the
  // anchors that have to be found.
  corners.resize(511);
  std::vector<std::pair<float, float>> got;
  for (const auto& d : kept) got.emplace_back(std::round(d.x2), std::round(d.y2));
  // The scores in these tests are equal, so both lists are sorted to keep the order of the results
  // out of the comparison.
  std::sort(corners.begin(), corners.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, corners);
}

TEST_F(Postprocess, YoloxStopsAt511CandidatesInTensorOrder) {
  zel_postprocess_handle* h = open(1);
  YoloxTensor t;
  std::vector<std::pair<float, float>> corners;
  for (size_t a = 0; a < 600; ++a) {
    t.set(a, 11, 0, 10);
    // Right and bottom corners are used because the left and top ones of the first column and row
    // would be clamped from -4 to 0. Neighbours overlap with an IoU of 9 / 153 = 0.059, under
    // 0.45, so suppression removes none of them.
    corners.emplace_back(static_cast<float>(a % 80 * 8 + 4), static_cast<float>(a / 80 * 8 + 4));
  }
  // This is anchor 8000 + 63 = 8063. Its absence from the result shows that the limit cuts in scan
  // order, before scores are compared.
  t.set(YoloxTensor::anchor(32, 3, 3), 11, 0, 120);  // beyond the limit, highest score
  Results res;
  const zel_buffer out = t.buffer();
  StdCapture capture;
  ASSERT_EQ(zel_postprocess_yolox(h, &out, 1, 640, 640, res.r, 0.5f, 0.45f), ZEL_SUCCESS);
  capture.restore();
  EXPECT_EQ(count_of(capture.err(), "E:ZTAPP: Number detection > 511\n"), 1u);
  ASSERT_EQ(res.r->count, 511u);
  expect_first_511(res.kept(), corners);
}

TEST_F(Postprocess, Yolov8StopsAt511CandidatesInTensorOrder) {
  zel_postprocess_handle* h = open(2);
  V8Tensors t;
  std::vector<std::pair<float, float>> corners;
  for (size_t a = 0; a < 600; ++a) {
    // Points 20 pixels apart: no two overlap.
    const float cx = static_cast<float>(a % 30 * 20 + 10), cy = static_cast<float>(a / 30 * 20 + 10);
    // The nearest step is within 0.01 pixel of the centre, so rounding the result gives the whole
    // number back. The largest coordinate, 590, needs 29762 steps and fits an int16. With width
    // and height 0, the right corner is the centre itself.
    t.set_box(a, static_cast<int16_t>(std::lround(cx / kV8Scale)), static_cast<int16_t>(std::lround(cy / kV8Scale)), 0,
              0);
    t.scores[a] = 128;
    corners.emplace_back(cx, cy);
  }
  // Class 1 comes after all of class 0 and is never reached.
  std::fill(t.scores.begin() + kAnchors, t.scores.begin() + 2 * kAnchors, 250);
  Results res;
  const auto outs = t.buffers();
  StdCapture capture;
  ASSERT_EQ(zel_postprocess_yolov8(h, outs.data(), 2, 640, 640, res.r, 0.25f, 0.45f), ZEL_SUCCESS);
  capture.restore();
  EXPECT_EQ(count_of(capture.err(), "E:ZTAPP: >= 511 detections\n"), 1u);
  ASSERT_EQ(res.r->count, 511u);
  // Class 1 has the higher byte, 250 against 128, so its boxes would show up here if the limit
  // were applied after sorting by score.
  for (const auto& d : res.kept()) ASSERT_EQ(d.class_id, 0);
  expect_first_511(res.kept(), corners);
}

TEST_F(Postprocess, RefusedArgumentsLeaveTheRecordUntouched) {
  zel_postprocess_handle* x = open(1);
  zel_postprocess_handle* v8 = open(2);
  YoloxTensor yt;
  V8Tensors vt;
  zel_buffer yout[2] = {yt.buffer(), yt.buffer()};
  auto vout = vt.buffers();
  zel_buffer y_null{nullptr, 0, 0, 0, 0, 0, 0};
  zel_buffer v_null0[2] = {y_null, vout[1]};
  zel_buffer v_null1[2] = {vout[0], y_null};
  zel_detection sentinel[1] = {};
  // Given sizes shorter than the layouts: 8400 anchors of 85 values at
  // 640 x 640, 2100 at 320 x 320; 80 x 8400 score bytes, 4 x 8400 int16.
  zel_postprocess_handle* x320 = open(1, 320, 320);
  // The vector behind this buffer is complete; one byte less is stated, and the stated size is
  // what has to be refused.
  const zel_buffer y_short{yt.values.data(), kAnchors * 85 - 1, 0, 0, 0, 0, 0};
  const zel_buffer y320_short{yt.values.data(), 2100 * 85 - 1, 0, 0, 0, 0, 0};
  zel_buffer v_short0[2] = {vout[0], vout[1]};
  v_short0[0].size = 80 * kAnchors - 1;
  zel_buffer v_short1[2] = {vout[0], vout[1]};
  // Box values take two bytes each, so the full size is 4 x 8400 x 2 = 67200.
  v_short1[1].size = 4 * kAnchors * 2 - 1;
  struct Case {
    const char* what;
    bool yolox;
    zel_postprocess_handle* handle;
    const zel_buffer* outputs;
    int32_t count;
    const char* message;
  };
  const char* yx_bad = "E:ZTAPP: Postprocess YOLOx: invalid parameters\n";
  const char* v8_bad = "E:ZTAPP: Postprocess YOLOv8: invalid parameters\n";
  const Case cases[] = {
      {"yolox null handle", true, nullptr, yout, 1, yx_bad},
      {"yolox null outputs", true, x, nullptr, 1, yx_bad},
      {"yolox count 0", true, x, yout, 0, yx_bad},
      {"yolox count 2", true, x, yout, 2, yx_bad},
      {"yolox null data", true, x, &y_null, 1, "E:ZTAPP: Postprocess YOLOx: null zel buffer\n"},
      {"yolov8 null handle", false, nullptr, vout.data(), 2, v8_bad},
      {"yolov8 null outputs", false, v8, nullptr, 2, v8_bad},
      {"yolov8 count 1", false, v8, vout.data(), 1, v8_bad},
      {"yolov8 null scores", false, v8, v_null0, 2, "E:ZTAPP: Postprocess YOLOv8: null output data\n"},
      {"yolov8 null boxes", false, v8, v_null1, 2, "E:ZTAPP: Postprocess YOLOv8: null output data\n"},
      {"yolox one byte short", true, x, &y_short, 1,
       "E:ZTAPP: Postprocess YOLOx: output 0 too small (713999 < 714000)\n"},
      {"yolox 320 one byte short", true, x320, &y320_short, 1,
       "E:ZTAPP: Postprocess YOLOx: output 0 too small (178499 < 178500)\n"},
      {"yolov8 scores one byte short", false, v8, v_short0, 2,
       "E:ZTAPP: Postprocess YOLOv8: output 0 too small (671999 < 672000)\n"},
      {"yolov8 boxes one byte short", false, v8, v_short1, 2,
       "E:ZTAPP: Postprocess YOLOv8: output 1 too small (67199 < 67200)\n"},
  };
  for (const Case& c : cases) {
    // All three fields start with recognisable values, so a refusal that clears or partly fills
    // the record is caught.
    zel_detection_results record{sentinel, 77, 88};
    StdCapture capture;
    const int rc = c.yolox ? zel_postprocess_yolox(c.handle, c.outputs, c.count, 640, 640, &record, 0.5f, 0.45f)
                           : zel_postprocess_yolov8(c.handle, c.outputs, c.count, 640, 640, &record, 0.5f, 0.45f);
    capture.restore();
    EXPECT_EQ(rc, ZEL_ERROR_INVALID_PARAMS) << c.what;
    // The whole captured text is compared, so a refusal has to print exactly one line and nothing
    // after it.
    EXPECT_EQ(capture.err(), c.message) << c.what;
    EXPECT_EQ(record.detections, sentinel) << c.what;
    EXPECT_EQ(record.count, 77u) << c.what;
    EXPECT_EQ(record.valid_count, 88u) << c.what;
  }
  StdCapture capture;
  EXPECT_EQ(zel_postprocess_yolox(x, yout, 1, 640, 640, nullptr, 0.5f, 0.45f), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_postprocess_yolov8(v8, vout.data(), 2, 640, 640, nullptr, 0.5f, 0.45f), ZEL_ERROR_INVALID_PARAMS);
  // No refusal counted as a decoded frame.
  zel_postprocess_cleanup(x);
  zel_postprocess_cleanup(v8);
  zel_postprocess_cleanup(x320);
  handles_.clear();
  capture.restore();
  EXPECT_EQ(capture.out(), "");
}

TEST_F(Postprocess, VectorClassScanDecodesAsTheScalarOne) {
  // The class scan is chosen when a handle is opened, so each decoder needs one handle per choice;
  // both handles of a pair then get the same tensors.
  zel_postprocess_handle* xv = open(1, 640, 640, "neon");
  zel_postprocess_handle* xs = open(1, 640, 640, "scalar");
  zel_postprocess_handle* vv = open(2, 640, 640, "neon");
  zel_postprocess_handle* vs = open(2, 640, 640, "scalar");
  std::mt19937 gen(31);
  for (int round = 0; round < 6; ++round) {
    YoloxTensor yt;
    for (auto& q : yt.values) q = static_cast<int8_t>(gen() % 256 - 128 - (round % 2) * 60);
    V8Tensors vt;
    // Even rounds keep the bytes below 90, which is at most 89 / 256 = 0.348; odd rounds use the
    // full range.
    for (auto& q : vt.scores) q = static_cast<uint8_t>(gen() % (round % 2 == 0 ? 90 : 256));
    for (auto& q : vt.boxes) q = static_cast<int16_t>(gen() % 32768);
    const float conf = 0.2f + 0.1f * static_cast<float>(round);
    const zel_buffer yout = yt.buffer();
    const auto vout = vt.buffers();
    Results a, b, c, d;
    StdCapture quiet;
    ASSERT_EQ(zel_postprocess_yolox(xv, &yout, 1, 1280, 720, a.r, conf, 0.45f), ZEL_SUCCESS);
    ASSERT_EQ(zel_postprocess_yolox(xs, &yout, 1, 1280, 720, b.r, conf, 0.45f), ZEL_SUCCESS);
    ASSERT_EQ(zel_postprocess_yolov8(vv, vout.data(), 2, 1280, 720, c.r, conf, 0.45f), ZEL_SUCCESS);
    ASSERT_EQ(zel_postprocess_yolov8(vs, vout.data(), 2, 1280, 720, d.r, conf, 0.45f), ZEL_SUCCESS);
    quiet.restore();
    ASSERT_EQ(a.r->count, b.r->count) << round;
    ASSERT_EQ(c.r->count, d.r->count) << round;
    // Keeps the comparison below from passing on two empty results. The sum is tested because in
    // rounds 2 and 4 the thresholds 0.4 and 0.6 lie above the highest YOLOv8 score of 0.348, so
    // YOLOX has to supply the boxes.
    EXPECT_GT(a.r->count + c.r->count, 0u) << round;
    // Compares bit for bit, so a scan that found the same boxes but rounded a score differently
    // would fail. The counts were asserted equal first, which makes the length right for both
    // arrays.
    EXPECT_EQ(std::memcmp(a.r->detections, b.r->detections, a.r->count * sizeof(zel_detection)), 0) << round;
    EXPECT_EQ(std::memcmp(c.r->detections, d.r->detections, c.r->count * sizeof(zel_detection)), 0) << round;
  }
}

TEST_F(Postprocess, CleanupReportsEveryDecodedFrameAlsoEmptyOnes) {
  zel_postprocess_handle* h = open(2);
  V8Tensors t;
  const auto outs = t.buffers();
  for (int i = 0; i < 4; ++i) {
    Results res;
    // All scores are 0, so each call succeeds with no detection and still has to count as a frame.
    ASSERT_EQ(zel_postprocess_yolov8(h, outs.data(), 2, 640, 640, res.r, 0.5f, 0.45f), ZEL_SUCCESS);
    EXPECT_EQ(res.r->count, 0u);
  }
  StdCapture capture;
  zel_postprocess_cleanup(h);
  handles_.clear();
  capture.restore();
  // The average time changes from run to run, so the match ends just before it.
  EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Postprocess cleanup: 4 frames, avg time: ")) << capture.out();
}

}  // namespace
