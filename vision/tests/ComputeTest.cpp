// The library's loops on their own: the NEON and the scalar path against
// each other and against per-pixel references, suppression, the letterbox
// inverse and the mask size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ClassScan.hpp"
#include "DetectionTail.hpp"
#include "MaskSize.hpp"
#include "PlanarPack.hpp"
#include "VisionReference.hpp"

namespace {

using namespace tvx::wox::vision;

// The distribution draws int because the standard does not define it for byte-sized types. The
// caller's generator advances, so successive calls give different images.
std::vector<uint8_t> random_bytes(std::mt19937& gen, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(byte(gen));
  return out;
}

// Widths around the 16- and 8-pixel steps and their single-pixel tails.
const int kWidths[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 63, 64, 65};

// The margins are uneven on purpose: 2 columns left and 3 right, 3 rows above and 1 below, so
// exchanged offsets or a wrong row stride would show. A width of 25 passes through all three
// loops, 16, 8 and 1 pixels, in one row.
TEST(PackPlanes, VectorAndScalarEqualTheReferenceForEveryTail) {
  std::mt19937 gen(20261227);
  for (const int bpp : {3, 4}) {
    for (const PlaneOrder order : {PlaneOrder::direct, PlaneOrder::swapped}) {
      for (const int nw : kWidths) {
        const int nh = 3;
        const int model_w = nw + 5, model_h = nh + 4, px = 2, py = 3;
        const auto image = random_bytes(gen, static_cast<size_t>(nw) * nh * bpp);
        // Bytes outside the placed image stay as they were.
        const std::vector<uint8_t> before(3 * static_cast<size_t>(model_w) * model_h, 0x5A);
        auto expected = before;
        vision_test::reference_place(image, nw, nh, bpp, order == PlaneOrder::swapped ? 2 : 0, expected, model_w,
                                     model_h, px, py);
        for (const SimdPath path : {SimdPath::neon, SimdPath::scalar}) {
          // Each path starts from a fresh copy of the 0x5A fill, so a store that runs past the
          // image into a margin or a neighbouring plane breaks the comparison.
          auto planes = before;
          pack_planes(image.data(), nw, nh, bpp, order, planes.data(), model_w, model_h, px, py, path);
          EXPECT_EQ(planes, expected) << "bpp " << bpp << " width " << nw << " path " << simd_path_name(path);
        }
      }
    }
  }
}

// Covers whole factors, such as 1280 to 640, and fractional ones. From 7 columns to 3 the factor
// is 7/3, so the columns read are 0, 2 and 4; from 3 to 11 source columns repeat, and a 1 x 1
// source fills the whole destination with its one pixel.
TEST(NearestResize, TruncatingMapForDownAndUpScaling) {
  std::mt19937 gen(7);
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const Case c : {Case{1280, 720, 640, 360}, Case{1280, 722, 640, 361}, Case{7, 5, 3, 2}, Case{3, 2, 11, 7},
                       Case{1, 1, 5, 4}, Case{6, 7, 5, 6}}) {
    for (const int bpp : {3, 4}) {
      const auto src = random_bytes(gen, static_cast<size_t>(c.sw) * c.sh * bpp);
      std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * bpp);
      std::vector<size_t> table(static_cast<size_t>(c.dw));
      nearest_resize(src.data(), c.sw, c.sh, bpp, dst.data(), c.dw, c.dh, table.data());
      EXPECT_EQ(dst, vision_test::reference_resize(src, c.sw, c.sh, bpp, c.dw, c.dh))
          << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
  }
}

// The plain definition that both paths must meet. The strict comparison leaves a tie with the
// earlier index, and the threshold is compared as a 32-bit number, so values outside the byte
// range need no special case. If nothing qualifies, the default ClassBest comes back.
ClassBest naive_best(const std::vector<int8_t>& v, int32_t threshold) {
  ClassBest best;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] >= threshold && v[i] > best.value) best = {v[i], static_cast<int32_t>(i)};
  }
  return best;
}

TEST(ClassScan, VectorBestClassEqualsScalarAndNaive) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> value(-128, 127);
  // Beyond the byte range on both sides, and at its ends.
  const int32_t thresholds[] = {-1000, -129, -128, -127, -13, 0, 5, 100, 126, 127, 128, 1000};
  for (int round = 0; round < 400; ++round) {
    // Every fifth round takes a length from 1 to 97, so that lengths which are no multiple of a
    // vector also occur; round 95 gives 96 and round 100 gives 4. The other rounds use 80.
    const size_t n = round % 5 == 0 ? 1 + static_cast<size_t>(round % 97) : 80;
    std::vector<int8_t> v(n);
    // Few distinct values, so that ties are common.
    const int spread = round % 3 == 0 ? 4 : 256;
    // The remainder keeps the sign, so a spread of 4 gives the seven values -3 to 3, while 256
    // leaves the drawn value as it is.
    for (auto& x : v) x = static_cast<int8_t>(value(gen) % spread);
    for (const int32_t t : thresholds) {
      const ClassBest want = naive_best(v, t);
      for (const SimdPath path : {SimdPath::neon, SimdPath::scalar}) {
        const ClassBest got = best_class_at_least(v.data(), n, t, path);
        ASSERT_EQ(got.value, want.value) << "round " << round << " threshold " << t;
        ASSERT_EQ(got.index, want.index) << "round " << round << " threshold " << t;
      }
    }
  }
}

// The nines stand at 17, 33 and 70, and the threshold equals them, so this also shows that the
// threshold is inclusive.
TEST(ClassScan, TiesGoToTheLowestClassAndNothingAboveTheStartValue) {
  std::vector<int8_t> v(80, -128);
  v[70] = 9;
  v[17] = 9;
  v[33] = 9;
  for (const SimdPath path : {SimdPath::neon, SimdPath::scalar}) {
    const ClassBest best = best_class_at_least(v.data(), v.size(), 9, path);
    EXPECT_EQ(best.value, 9);
    EXPECT_EQ(best.index, 17);
    const std::vector<int8_t> low(80, -128);
    // A threshold of -200 admits each -128, but none is greater than the starting value, so the
    // result stays at -128 and index 0.
    const ClassBest none = best_class_at_least(low.data(), low.size(), -200, path);
    EXPECT_EQ(none.value, -128);
    EXPECT_EQ(none.index, 0);
  }
}

TEST(ClassScan, VectorNextAtLeastEqualsScalar) {
  std::mt19937 gen(13);
  for (int round = 0; round < 200; ++round) {
    const size_t n = round % 4 == 0 ? 8400 : 1 + static_cast<size_t>(round);
    auto v = random_bytes(gen, n);
    // Mostly low scores with a few high ones, as score rows are.
    for (auto& b : v) b = static_cast<uint8_t>(b % 64);
    // Draws may hit the same position twice, so a row has between one and six high scores. They
    // lie in 200 to 205: threshold 64 finds just these, 0 finds every index and 255 finds none.
    for (int k = 0; k < 6; ++k) v[gen() % n] = static_cast<uint8_t>(200 + k);
    for (const uint8_t t : {uint8_t{0}, uint8_t{1}, uint8_t{63}, uint8_t{64}, uint8_t{200}, uint8_t{255}}) {
      std::vector<size_t> found[2];
      for (const SimdPath path : {SimdPath::neon, SimdPath::scalar}) {
        auto& list = found[path == SimdPath::neon ? 0 : 1];
        // Restarting at i + 1 tries many start offsets, not only aligned ones. The function
        // returns n when nothing is left, and after a hit on the last element it is called with an
        // empty range and must return n again.
        for (size_t i = next_at_least(v.data(), 0, n, t, path); i < n; i = next_at_least(v.data(), i + 1, n, t, path)) {
          list.push_back(i);
        }
      }
      std::vector<size_t> naive;
      for (size_t i = 0; i < n; ++i) {
        if (v[i] >= t) naive.push_back(i);
      }
      ASSERT_EQ(found[0], naive) << "round " << round << " threshold " << int(t);
      ASSERT_EQ(found[1], naive) << "round " << round << " threshold " << int(t);
    }
  }
}

zel_detection box(float x1, float y1, float x2, float y2, float score, int32_t cls) {
  return zel_detection{x1, y1, x2, y2, score, cls, {0, 0}};
}

const SimdPath kPaths[] = {SimdPath::neon, SimdPath::scalar};

// Boxes far from everything, of another class, so that the boxes under
// test sit in vector lanes as well as in the scalar tail.
std::vector<zel_detection> padded(std::vector<zel_detection> boxes, size_t before) {
  std::vector<zel_detection> out;
  // The fillers are 20 apart and about 10 wide, so they never overlap and all survive, which is
  // why the expected counts add before + 6. Scores of 0.99 in front and 0.1 behind keep the list
  // in descending order around the boxes under test.
  for (size_t i = 0; i < before; ++i) out.push_back(box(1000 + 20 * i, 1000, 1010 + 20 * i, 1010, 0.99f, 9));
  out.insert(out.end(), boxes.begin(), boxes.end());
  for (size_t i = 0; i < 6; ++i) out.push_back(box(2000 + 20 * i, 2000, 2010 + 20 * i, 2010, 0.1f, 9));
  return out;
}

TEST(NmsPerClass, AnIouEqualToTheThresholdSuppresses) {
  // 9 x 9 boxes (with the +1 of the area) overlapping by one column: 9/153.
  const float iou = 9.0f / 153.0f;
  struct Case {
    float threshold;
    size_t kept;
  };
  // At the exact IoU the second box goes. One float step higher the IoU falls short of the
  // threshold and both stay; one step lower it goes again.
  for (const Case c : {Case{iou, 1}, Case{std::nextafter(iou, 1.0f), 2}, Case{std::nextafter(iou, 0.0f), 1}}) {
    for (const SimdPath path : kPaths) {
      for (const size_t before : {0u, 1u, 3u}) {
        auto d = padded({box(12, 12, 20, 20, 0.9f, 4), box(20, 12, 28, 20, 0.8f, 4)}, before);
        EXPECT_EQ(nms_per_class(d.data(), d.size(), c.threshold, path), before + c.kept + 6)
            << c.threshold << " " << simd_path_name(path) << " after " << before;
        // The survivor must be the box with the higher score, and it must still follow the fillers
        // in front.
        EXPECT_EQ(d[before].score, 0.9f);
      }
    }
  }
}

// The first box removes the third, which has its class and place, and the second removes the fifth
// in the same way. The fourth shares a class with the first but lies apart. The three survivors
// move to the front in their old order.
TEST(NmsPerClass, ClassesNeverSuppressEachOtherAndSurvivorsKeepTheirOrder) {
  for (const SimdPath path : kPaths) {
    zel_detection d[5] = {box(0, 0, 10, 10, 0.9f, 1), box(0, 0, 10, 10, 0.8f, 2), box(0, 0, 10, 10, 0.7f, 1),
                          box(50, 50, 60, 60, 0.6f, 1), box(0, 0, 10, 10, 0.5f, 2)};
    ASSERT_EQ(nms_per_class(d, 5, 0.5f, path), 3u);
    EXPECT_EQ(d[0].score, 0.9f);
    EXPECT_EQ(d[1].score, 0.8f);
    EXPECT_EQ(d[2].score, 0.6f);
  }
}

// A comparison with NaN is false, so the loops have to keep a box only when its IoU is below the
// threshold; asking whether it is at or above would let this pair through. Of the two boxes one
// remains, next to 2 + 6 fillers.
TEST(NmsPerClass, AnIouThatIsNotANumberSuppresses) {
  // Boxes of width -1 have area 0 and no intersection: 0 / 0.
  for (const SimdPath path : kPaths) {
    auto d = padded({box(5, 5, 4, 4, 0.9f, 0), box(5, 5, 4, 4, 0.8f, 0)}, 2);
    EXPECT_EQ(nms_per_class(d.data(), d.size(), 0.5f, path), 2u + 1u + 6u) << simd_path_name(path);
  }
}

TEST(NmsPerClass, VectorEqualsScalarOverRandomBoxes) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> pos(0.0f, 60.0f), size(-2.0f, 30.0f), score(0.0f, 1.0f);
  for (int round = 0; round < 200; ++round) {
    // Grows from 1 box to 1 + 199 * 511 / 200 = 509. Sizes start at -2, so inverted and empty
    // boxes take part too.
    const size_t n = 1 + static_cast<size_t>(round) * 511 / 200;
    std::vector<zel_detection> boxes;
    for (size_t i = 0; i < n; ++i) {
      const float x = pos(gen), y = pos(gen);
      // A few boxes without a score, which suppress nothing.
      boxes.push_back(box(x, y, x + size(gen), y + size(gen), i % 17 == 5 ? 0.0f : score(gen),
                          static_cast<int32_t>(gen() % 3)));
    }
    // Suppression works down the list from the best score, so the random boxes are sorted first.
    // Both paths then start from copies of the same order.
    sort_by_score(boxes.data(), boxes.size());
    for (const float threshold : {0.0f, 0.3f, 0.45f, 0.7f, 1.0f}) {
      auto a = boxes, b = boxes;
      const size_t ka = nms_per_class(a.data(), a.size(), threshold, SimdPath::neon);
      const size_t kb = nms_per_class(b.data(), b.size(), threshold, SimdPath::scalar);
      ASSERT_EQ(ka, kb) << "round " << round << " threshold " << threshold;
      // A byte comparison of the survivors alone; what lies behind the kept count is not compared.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), ka * sizeof(zel_detection)), 0) << "round " << round;
    }
  }
}

// The scale is min(640/1280, 640/720) = 0.5 and the scaled height 360, which leaves 140 rows
// above. The first box maps as (100 - 0) / 0.5 = 200 and (200 - 140) / 0.5 = 120. The second is
// the same box shifted by its class offset and must land in the same place. The third is clamped
// to the image on all sides, and in the fourth each NaN becomes 0.
TEST(MapToImage, LetterboxInverseRemovesPaddingAndClassOffset) {
  const LetterboxInverse inv = letterbox_inverse(640, 640, 1280, 720);
  EXPECT_EQ(inv.r, 0.5f);
  EXPECT_EQ(inv.pad_x, 0.0f);
  EXPECT_EQ(inv.pad_y, 140.0f);
  const float off3 = 3 * kClassOffset;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  zel_detection d[4] = {box(100, 200, 300, 400, 1, 0), box(100 + off3, 200 + off3, 300 + off3, 400 + off3, 1, 3),
                        box(-10, 130, 700, 700, 1, 0), box(nan, nan, 2000, nan, 1, 0)};
  map_to_image(d, 4, inv, 1280, 720);
  const float want[4][4] = {{200, 120, 600, 520}, {200, 120, 600, 520}, {0, 0, 1280, 720}, {0, 0, 1280, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i].x1, want[i][0]) << i;
    EXPECT_EQ(d[i].y1, want[i][1]) << i;
    EXPECT_EQ(d[i].x2, want[i][2]) << i;
    EXPECT_EQ(d[i].y2, want[i][3]) << i;
  }
}

TEST(MaskBytes, TakenInSixtyFourBits) {
  EXPECT_EQ(mask_bytes(640, 480), std::optional<size_t>(307200));
  EXPECT_EQ(mask_bytes(0, 480), std::optional<size_t>(0));
  EXPECT_EQ(mask_bytes(65536, 32768), std::optional<size_t>(size_t{2147483648u}));
  // Wraps to 65536 in 32 bits.
  EXPECT_EQ(mask_bytes(65536, 65537), std::optional<size_t>(size_t{4295032832u}));
  EXPECT_EQ(mask_bytes(-640, 480), std::nullopt);
  // Two negative extents would multiply to a plausible 307200, so the signs must be checked before
  // the product.
  EXPECT_EQ(mask_bytes(-640, -480), std::nullopt);
}

}  // namespace
