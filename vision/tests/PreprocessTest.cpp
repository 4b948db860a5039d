// Frame preprocessing through the public functions, on fixture model files:
// the letterbox, the margins, the channel order, the byte shift, the
// refusals, and the NEON path against the scalar one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "VisionReference.hpp"
#include "VisionTestSupport.hpp"
#include "zel_vision_inference.h"

namespace {

using namespace vision_test;

// A source byte of 114 after the shift by 127: 114 - 127 = -13, which is 243, or 0xF3, modulo 256.
constexpr uint8_t kMargin = 0xF3;
// Output buffers are filled with this before a call, so a byte that the conversion skips, or a
// refused call that writes after all, shows in a comparison of the whole buffer.
constexpr uint8_t kStale = 0x5A;

// ZEL_VISION_SIMD while it lives.
class ScopedSimd {
 public:
  // The variable belongs to the whole process and is overwritten here. The destructor unsets it
  // instead of putting an earlier value back, so an inner scope would end the setting of an outer
  // one.
  explicit ScopedSimd(const char* value) { ::setenv("ZEL_VISION_SIMD", value, 1); }
  ~ScopedSimd() { ::unsetenv("ZEL_VISION_SIMD"); }
};

// The standard fixes the sequence of mt19937, so a seed gives the same frame on every run and a
// failing case can be repeated. Each byte is the low eight bits of one draw.
std::vector<uint8_t> random_frame(uint32_t seed, size_t bytes) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(bytes);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Owns the handles that open() returns: they are collected in handles_ and freed in TearDown,
// which runs before dir_ is destroyed. A test that frees such a handle itself must also take it
// out of handles_, or it would be freed twice.
class Preprocess : public ::testing::Test {
 protected:
  // A handle for a model of one input of w x h and `outputs` outputs.
  zel_preprocess_handle* open(int32_t w, int32_t h, int outputs, const char* simd = nullptr) {
    // The counter gives each model of a test its own file, m0.ztm, m1.ztm and so on, so a second
    // open() does not overwrite the file of the first.
    const auto path = dir_ / ("m" + std::to_string(models_++) + ".ztm");
    write_model(path, sized_model(w, h, std::vector<int32_t>(static_cast<size_t>(outputs), 16)));
    // Set just around the init call, so that one test can open a "neon" and a "scalar" handle and
    // use them side by side. With a null simd, init sees the environment as it is.
    if (simd != nullptr) ::setenv("ZEL_VISION_SIMD", simd, 1);
    zel_preprocess_handle* handle = nullptr;
    const int rc = zel_preprocess_init(path.c_str(), &handle);
    ::unsetenv("ZEL_VISION_SIMD");
    // The fatal ASSERT macros return without a value and so cannot stand in a function that
    // returns one. After a failure here the test goes on with whatever handle holds, null if init
    // left it alone.
    EXPECT_EQ(rc, ZEL_SUCCESS);
    handles_.push_back(handle);
    return handle;
  }
  void TearDown() override {
    for (auto* h : handles_) zel_preprocess_cleanup(h);
  }

  zel::testing::TempDir dir_;
  int models_ = 0;
  std::vector<zel_preprocess_handle*> handles_;
};

// The result of one call. record.data points into bytes; it survives a move of the struct, because
// a moved vector keeps its storage, but in a copy it would still point into the original.
struct Converted {
  int rc;
  std::vector<uint8_t> bytes;
  zel_buffer record;
};

// Runs one conversion with an output buffer of exactly `capacity` bytes. It checks nothing itself:
// callers look at rc first, since after a refusal bytes holds just the fill value.
Converted convert(zel_preprocess_handle* h, std::vector<uint8_t>& frame, int fw, int fh, int format, size_t capacity,
                  bool rgb_entry = false) {
  Converted out{0, std::vector<uint8_t>(capacity, kStale), {}};
  // The fields in order are data, size, width, height, stride, channels and format. Stride and
  // channels are left 0, so the converter has to work with the dimensions and the format.
  zel_buffer in{frame.data(), frame.size(), fw, fh, 0, 0, format};
  // Dimensions, stride and format start at 0, so nonzero values found in them afterwards were set
  // by the call.
  out.record = zel_buffer{out.bytes.data(), capacity, 0, 0, 0, 0, 0};
  out.rc = rgb_entry ? zel_preprocess_rgb_to_model_input(h, &in, &out.record)
                     : zel_preprocess_to_model_input(h, &in, &out.record);
  return out;
}

// The cast comes before the product, so the multiplication is done in size_t and not in int.
size_t plane(int w, int h) { return static_cast<size_t>(w) * h; }

// Planes follow one another with no padding between rows or planes, so row y of plane k starts at
// k * w * h + y * w. On a 6 x 6 model, row 3 of plane 2 starts at 72 + 18 = 90.
bool row_is(const std::vector<uint8_t>& planes, int w, int h, int k, int y, uint8_t value) {
  const size_t at = k * plane(w, h) + static_cast<size_t>(y) * w;
  for (int x = 0; x < w; ++x) {
    if (planes[at + x] != value) return false;
  }
  return true;
}

// Frames on a 640 x 640 model: where the image lands and which rows or
// columns are margin, beside the full reference.
TEST_F(Preprocess, LetterboxOfFramesOntoA640Model) {
  // The expected values are written out as numbers and checked against the reference first. An
  // error shared by the reference and the converter would otherwise pass the comparison of the
  // bytes.
  struct Case {
    int fw, fh;
    // The size of the scaled image, then the margins to its left and above it. Those to the right
    // and below are what remains of the 640.
    int nw, nh, px, py;
  };
  // The smaller of 640 / fw and 640 / fh is the scale. 1280 x 720 gives 0.5, an image of 640 x 360
  // and 280 free rows, 140 on each side. 1280 x 722 gives 361 rows and 279 free ones, of which 279
  // / 2 = 139 go above. 480 x 640 keeps its size and leaves 80 columns on each side.
  const Case cases[] = {
      {640, 640, 640, 640, 0, 0},
      {1280, 720, 640, 360, 0, 140},
      {1280, 722, 640, 361, 0, 139},
      {480, 640, 480, 640, 80, 0},
  };
  zel_preprocess_handle* h = open(640, 640, 2);
  const size_t required = 3 * plane(640, 640);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh));
    const Letterbox lb = reference_letterbox(640, 640, c.fw, c.fh);
    ASSERT_EQ(lb.nw, c.nw);
    ASSERT_EQ(lb.nh, c.nh);
    ASSERT_EQ(lb.px, c.px);
    ASSERT_EQ(lb.py, c.py);
    auto frame = random_frame(static_cast<uint32_t>(c.fw * 7 + c.fh), static_cast<size_t>(c.fw) * c.fh * 3);
    const Converted got = convert(h, frame, c.fw, c.fh, ZEL_FORMAT_BGR, required);
    ASSERT_EQ(got.rc, ZEL_SUCCESS);
    EXPECT_EQ(got.bytes, reference_model_input(frame, c.fw, c.fh, 3, false, 640, 640, true, required,
                                               std::vector<uint8_t>(required, kStale)));
    for (int k = 0; k < 3; ++k) {
      // Rows above the image, then rows below it. For 1280 x 722 these are rows 0 to 138 and rows
      // 500 to 639, as 139 + 361 = 500. Without a vertical margin neither loop runs.
      for (int y = 0; y < c.py; ++y) ASSERT_TRUE(row_is(got.bytes, 640, 640, k, y, kMargin)) << y;
      for (int y = c.py + c.nh; y < 640; ++y) ASSERT_TRUE(row_is(got.bytes, 640, 640, k, y, kMargin)) << y;
      // Side margins are checked in each row. When the image is as wide as the model, px is 0 and
      // px + nw is 640, so both inner loops are empty.
      for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < c.px; ++x) ASSERT_EQ(got.bytes[k * plane(640, 640) + y * 640 + x], kMargin);
        for (int x = c.px + c.nw; x < 640; ++x) ASSERT_EQ(got.bytes[k * plane(640, 640) + y * 640 + x], kMargin);
      }
    }
  }
  // 1280 x 722: the odd margin row goes below the image.
  const Letterbox odd = reference_letterbox(640, 640, 1280, 722);
  EXPECT_EQ(640 - odd.py - odd.nh, 140);
}

// The scaled width is 6 * 6 / 7 = 5.14, cut to 5, and half of the one free column is 0 in whole
// numbers. A converter that took a left margin of 0 to mean no side margins would leave the fill
// value in the last column.
TEST_F(Preprocess, AnImageOneColumnNarrowerThanTheModelGetsItsRightMargin) {
  // 6 x 7 onto 6 x 6: r = 6/7, the image 5 x 6 at px 0; the sixth column
  // is margin although there is no left one.
  zel_preprocess_handle* h = open(6, 6, 2);
  const Letterbox lb = reference_letterbox(6, 6, 6, 7);
  ASSERT_EQ(lb.nw, 5);
  ASSERT_EQ(lb.px, 0);
  ASSERT_EQ(lb.nh, 6);
  auto frame = random_frame(3, 6 * 7 * 3);
  const Converted got = convert(h, frame, 6, 7, ZEL_FORMAT_BGR, 3 * 36);
  ASSERT_EQ(got.rc, ZEL_SUCCESS);
  for (int k = 0; k < 3; ++k) {
    // Index 5 is the last of the six columns: in plane 1, row 2 it is byte 36 + 12 + 5 = 53.
    for (int y = 0; y < 6; ++y) EXPECT_EQ(got.bytes[k * 36 + y * 6 + 5], kMargin) << "plane " << k << " row " << y;
  }
  EXPECT_EQ(got.bytes, reference_model_input(frame, 6, 7, 3, false, 6, 6, true, 3 * 36,
                                             std::vector<uint8_t>(3 * 36, kStale)));
}

TEST_F(Preprocess, ChannelOrderFollowsTheModelsOutputCount) {
  // Blue 10, green 20, red 30: minus 127 gives 0x8B, 0x95, 0x9F.
  struct Case {
    int outputs;
    uint8_t plane0, plane2;
  };
  // With one output plane 0 is blue and plane 2 red; with two or three outputs they are exchanged.
  // Green stays in the middle either way, so the table leaves it out.
  for (const Case c : {Case{1, 0x8B, 0x9F}, Case{2, 0x9F, 0x8B}, Case{3, 0x9F, 0x8B}}) {
    zel_preprocess_handle* h = open(4, 2, c.outputs);
    std::vector<uint8_t> frame;
    // Eight equal pixels fill the 4 x 2 model exactly. There is no scaling and no margin, so each
    // plane must be eight copies of one byte.
    for (int i = 0; i < 8; ++i) frame.insert(frame.end(), {10, 20, 30});
    const Converted got = convert(h, frame, 4, 2, ZEL_FORMAT_BGR, 24);
    ASSERT_EQ(got.rc, ZEL_SUCCESS);
    std::vector<uint8_t> want(8, c.plane0);
    want.insert(want.end(), 8, 0x95);
    want.insert(want.end(), 8, c.plane2);
    EXPECT_EQ(got.bytes, want) << c.outputs << " outputs";
  }
}

TEST_F(Preprocess, BgraEqualsBgrWhateverTheAlpha) {
  zel_preprocess_handle* h = open(64, 48, 2);
  // One frame that fits the model exactly, one limited by its width (scale 0.64, margins above and
  // below) and one limited by its height (scale 48 / 90, margins at the sides).
  for (const auto& [fw, fh] : {std::pair{64, 48}, std::pair{100, 37}, std::pair{33, 90}}) {
    auto bgr = random_frame(static_cast<uint32_t>(fw + fh), static_cast<size_t>(fw) * fh * 3);
    std::vector<uint8_t> bgra;
    std::mt19937 gen(5);
    // Each pixel gets its own alpha. If alpha were mixed into the scaling or taken for a colour,
    // the two results would differ.
    for (size_t i = 0; i < bgr.size(); i += 3) bgra.insert(bgra.end(), {bgr[i], bgr[i + 1], bgr[i + 2], uint8_t(gen())});
    const Converted a = convert(h, bgr, fw, fh, ZEL_FORMAT_BGR, 3 * plane(64, 48));
    const Converted b = convert(h, bgra, fw, fh, ZEL_FORMAT_BGRA, 3 * plane(64, 48));
    ASSERT_EQ(a.rc, ZEL_SUCCESS);
    ASSERT_EQ(b.rc, ZEL_SUCCESS);
    EXPECT_EQ(a.bytes, b.bytes) << fw << "x" << fh;
  }
}

TEST_F(Preprocess, RgbFrameGivesTheSameInputAsTheSamePictureInBgr) {
  // Both channel orders are needed: with one output it is the RGB frame whose channels must be
  // exchanged on the way to the planes, with two it is the BGR frame.
  for (const int outputs : {1, 2}) {
    zel_preprocess_handle* h = open(40, 30, outputs);
    // 70 x 45 onto 40 x 30 is scaled by 4 / 7 and leaves free rows, so the comparison covers
    // scaling and margins as well as the channel order.
    auto bgr = random_frame(17, 70 * 45 * 3);
    std::vector<uint8_t> rgb(bgr.size());
    for (size_t i = 0; i < bgr.size(); i += 3) {
      // Exchanges the first and third byte of each pixel, which turns the BGR picture into the
      // same picture in RGB.
      rgb[i] = bgr[i + 2];
      rgb[i + 1] = bgr[i + 1];
      rgb[i + 2] = bgr[i];
    }
    const Converted a = convert(h, bgr, 70, 45, ZEL_FORMAT_BGR, 3 * plane(40, 30));
    const Converted b = convert(h, rgb, 70, 45, ZEL_FORMAT_RGB, 3 * plane(40, 30), true);
    ASSERT_EQ(a.rc, ZEL_SUCCESS);
    ASSERT_EQ(b.rc, ZEL_SUCCESS);
    EXPECT_EQ(a.bytes, b.bytes) << outputs << " outputs";
    EXPECT_EQ(b.record.format, ZEL_FORMAT_MODEL_INPUT);
  }
}

TEST_F(Preprocess, BytesWrapModulo256) {
  zel_preprocess_handle* h = open(5, 1, 2);
  // One pixel per value, in every channel.
  std::vector<uint8_t> frame;
  // The frame has the size of the model, so each pixel becomes one byte in each plane unscaled.
  // With equal channels the order of the planes does not matter.
  for (const uint8_t v : {0, 114, 127, 254, 255}) frame.insert(frame.end(), {v, v, v});
  const Converted got = convert(h, frame, 5, 1, ZEL_FORMAT_BGR, 15);
  ASSERT_EQ(got.rc, ZEL_SUCCESS);
  // 0 - 127 = -127 is stored as 129, or 0x81; 127 gives 0 and 254 gives 127, or 0x7F. 255 gives
  // 128, or 0x80, so the result wraps and is not held at the largest signed value, 127.
  const std::vector<uint8_t> row{0x81, 0xF3, 0x00, 0x7F, 0x80};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 5 * k, got.bytes.begin() + 5 * k + 5), row);
}

TEST_F(Preprocess, OutputRecordAfterSuccess) {
  zel_preprocess_handle* h = open(32, 24, 2);
  auto frame = random_frame(1, 50 * 50 * 4);
  // Ten bytes more than the 3 * 768 = 2304 required, so that the two sizes can be told apart
  // below.
  const size_t capacity = 3 * plane(32, 24) + 10;
  const Converted got = convert(h, frame, 50, 50, ZEL_FORMAT_BGRA, capacity);
  ASSERT_EQ(got.rc, ZEL_SUCCESS);
  EXPECT_EQ(got.record.width, 32);
  EXPECT_EQ(got.record.height, 24);
  EXPECT_EQ(got.record.stride, 32);
  EXPECT_EQ(got.record.format, ZEL_FORMAT_MODEL_INPUT);
  // The record keeps the capacity of the caller's buffer, 2314; the number of bytes the model
  // input takes comes from zel_preprocess_get_output_size, 2304.
  EXPECT_EQ(got.record.size, capacity);
  uint64_t size = 0;
  int32_t w = 0, hh = 0;
  EXPECT_EQ(zel_preprocess_get_output_size(h, &size), ZEL_SUCCESS);
  EXPECT_EQ(size, 3 * plane(32, 24));
  EXPECT_EQ(zel_preprocess_get_output_dims(h, &w, &hh), ZEL_SUCCESS);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(hh, 24);
  EXPECT_EQ(zel_preprocess_get_output_size(h, nullptr), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_preprocess_get_output_size(nullptr, &size), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_preprocess_get_output_dims(h, &w, nullptr), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_preprocess_get_output_dims(nullptr, &w, &hh), ZEL_ERROR_INVALID_PARAMS);
}

TEST_F(Preprocess, EachRefusalLeavesTheOutputUnchanged) {
  zel_preprocess_handle* h = open(8, 8, 2);
  auto frame = random_frame(2, 8 * 8 * 4);
  const size_t required = 3 * 64;
  // Each case spoils one argument of a call that would otherwise be valid. The flags choose which
  // pointer is replaced by null; rgb_entry chooses the function that is called.
  struct Case {
    const char* what;
    bool rgb_entry;
    bool null_handle, null_frame, null_output, null_frame_data, null_output_data;
    int format, width, height;
    size_t capacity;
    const char* message;
  };
  // The texts are compared whole, so they are part of the contract. The RGB entry names itself for
  // bad parameters and a wrong format, but a short output buffer is reported in the same words by
  // both entries.
  const Case cases[] = {
      {"null handle", false, true, false, false, false, false, ZEL_FORMAT_BGR, 8, 8, required,
       "E:ZTAPP: Preprocess: invalid parameters\n"},
      {"null frame", false, false, true, false, false, false, ZEL_FORMAT_BGR, 8, 8, required,
       "E:ZTAPP: Preprocess: invalid parameters\n"},
      {"null output", false, false, false, true, false, false, ZEL_FORMAT_BGR, 8, 8, required,
       "E:ZTAPP: Preprocess: invalid parameters\n"},
      {"RGB to the BGR entry", false, false, false, false, false, false, ZEL_FORMAT_RGB, 8, 8, required,
       "E:ZTAPP: Preprocess: invalid input format (expected BGR or BGRA)\n"},
      {"model input format", false, false, false, false, false, false, ZEL_FORMAT_MODEL_INPUT, 8, 8, required,
       "E:ZTAPP: Preprocess: invalid input format (expected BGR or BGRA)\n"},
      {"one byte short", false, false, false, false, false, false, ZEL_FORMAT_BGR, 8, 8, required - 1,
       "E:ZTAPP: Preprocess: output buffer too small (191 < 192)\n"},
      {"null frame data", false, false, false, false, true, false, ZEL_FORMAT_BGRA, 8, 8, required,
       "E:ZTAPP: Preprocess: null buffer data\n"},
      {"null output data", false, false, false, false, false, true, ZEL_FORMAT_BGR, 8, 8, required,
       "E:ZTAPP: Preprocess: null buffer data\n"},
      {"width 0", false, false, false, false, false, false, ZEL_FORMAT_BGR, 0, 8, required,
       "E:ZTAPP: Preprocess: invalid parameters\n"},
      {"height -1", false, false, false, false, false, false, ZEL_FORMAT_BGR, 8, -1, required,
       "E:ZTAPP: Preprocess: invalid parameters\n"},
      {"RGB entry, null output", true, false, false, true, false, false, ZEL_FORMAT_RGB, 8, 8, required,
       "E:ZTAPP: Preprocess RGB: invalid parameters\n"},
      {"BGR to the RGB entry", true, false, false, false, false, false, ZEL_FORMAT_BGR, 8, 8, required,
       "E:ZTAPP: Preprocess RGB: invalid input format (expected RGB)\n"},
      {"RGB entry, one byte short", true, false, false, false, false, false, ZEL_FORMAT_RGB, 8, 8, required - 1,
       "E:ZTAPP: Preprocess: output buffer too small (191 < 192)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(required, kStale);
    zel_buffer in{c.null_frame_data ? nullptr : frame.data(), frame.size(), c.width, c.height, 0, 0, c.format};
    // Five different values in the fields after the size, so that a field written before the
    // refusal, or two fields exchanged, would show in the checks below.
    zel_buffer out{c.null_output_data ? nullptr : bytes.data(), c.capacity, 1, 2, 3, 4, 5};
    StdCapture capture;
    zel_preprocess_handle* handle = c.null_handle ? nullptr : h;
    const zel_buffer* input = c.null_frame ? nullptr : &in;
    zel_buffer* output = c.null_output ? nullptr : &out;
    const int rc = c.rgb_entry ? zel_preprocess_rgb_to_model_input(handle, input, output)
                               : zel_preprocess_to_model_input(handle, input, output);
    // Restored before the checks, so that the text of a failing check goes to the real streams and
    // not into the capture.
    capture.restore();
    EXPECT_EQ(rc, ZEL_ERROR_INVALID_PARAMS);
    EXPECT_EQ(capture.err(), c.message);
    EXPECT_EQ(bytes, std::vector<uint8_t>(required, kStale));
    EXPECT_EQ(out.width, 1);
    EXPECT_EQ(out.height, 2);
    EXPECT_EQ(out.stride, 3);
    EXPECT_EQ(out.channels, 4);
    EXPECT_EQ(out.format, 5);
    EXPECT_EQ(out.size, c.capacity);
  }
  // None of them counted as a converted frame.
  StdCapture capture;
  zel_preprocess_cleanup(h);
  // The handle was the only one that open() collected and it is already freed; leaving it in the
  // list would make TearDown free it again.
  handles_.clear();
  capture.restore();
  // Cleanup prints a line with the number of frames once some were converted, so an empty output
  // shows that the refused calls were not counted.
  EXPECT_EQ(capture.out(), "");
}

// A frame whose size is given must hold width x height pixels: a shorter
// one is refused before a byte is read (the frames are exactly that long,
// so a read past them shows in the sanitizer preset). Size 0 gives none.
TEST_F(Preprocess, ShortFramesAreRefused) {
  zel_preprocess_handle* h = open(8, 8, 2);
  const size_t required = 3 * 64;
  // The needed size comes from the frame and its format, not from the model: the 16 x 16 frame
  // with 720 bytes holds far more than the 192 of the model input, but is short of its own 16 * 16
  // * 3 = 768.
  struct Case {
    const char* what;
    int format, width, height;
    size_t size;
    const char* message;  // null: converted
  } cases[] = {
      {"BGR one byte short", ZEL_FORMAT_BGR, 8, 8, 191, "E:ZTAPP: Preprocess: input frame too small (191 < 192)\n"},
      {"BGRA one byte short", ZEL_FORMAT_BGRA, 8, 8, 255, "E:ZTAPP: Preprocess: input frame too small (255 < 256)\n"},
      {"RGB one byte short", ZEL_FORMAT_RGB, 8, 8, 191, "E:ZTAPP: Preprocess: input frame too small (191 < 192)\n"},
      {"scaled BGR frame, one row short", ZEL_FORMAT_BGR, 16, 16, 15 * 16 * 3,
       "E:ZTAPP: Preprocess: input frame too small (720 < 768)\n"},
      {"BGR of its size", ZEL_FORMAT_BGR, 8, 8, 192, nullptr},
      {"scaled BGRA of its size", ZEL_FORMAT_BGRA, 16, 4, 256, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = random_frame(3, c.size);
    std::vector<uint8_t> bytes(required, kStale);
    zel_buffer in{frame.data(), c.size, c.width, c.height, 0, 0, c.format};
    zel_buffer out{bytes.data(), required, 1, 2, 3, 4, 5};
    StdCapture capture;
    const int rc = c.format == ZEL_FORMAT_RGB ? zel_preprocess_rgb_to_model_input(h, &in, &out)
                                              : zel_preprocess_to_model_input(h, &in, &out);
    capture.restore();
    if (c.message == nullptr) {
      EXPECT_EQ(rc, ZEL_SUCCESS);
      EXPECT_EQ(out.format, ZEL_FORMAT_MODEL_INPUT);
      // A converted frame has rewritten the buffer and the record, so the checks that they are
      // unchanged do not apply.
      continue;
    }
    EXPECT_EQ(rc, ZEL_ERROR_INVALID_PARAMS);
    EXPECT_EQ(capture.err(), c.message);
    EXPECT_EQ(bytes, std::vector<uint8_t>(required, kStale));
    EXPECT_EQ(out.format, 5);
  }
  // Without a size the frame is taken to hold its pixels, as before.
  auto frame = random_frame(4, 8 * 8 * 3);
  std::vector<uint8_t> bytes(required, kStale);
  // The vector does hold its 192 bytes, but the record says 0. This must be accepted, and the
  // caller then answers for the length.
  zel_buffer in{frame.data(), 0, 8, 8, 0, 0, ZEL_FORMAT_BGR};
  zel_buffer out{bytes.data(), required, 0, 0, 0, 0, 0};
  StdCapture capture;
  EXPECT_EQ(zel_preprocess_to_model_input(h, &in, &out), ZEL_SUCCESS);
}

TEST_F(Preprocess, VectorEqualsScalarOverRandomFrames) {
  // Model widths with 16-, 8- and 1-pixel tails; frames that fit exactly
  // and frames that are scaled down or up first.
  std::mt19937 gen(99);
  // The widths split into blocks of 16, a block of 8 and single pixels: 47 = 2 * 16 + 8 + 7, 25 =
  // 16 + 8 + 1. Widths 1 and 7 consist of single pixels alone, while 16 and 64 leave no tail.
  const int widths[] = {1, 7, 8, 9, 16, 17, 24, 25, 31, 33, 47, 64, 65};
  for (const int w : widths) {
    const int mh = 5;
    zel_preprocess_handle* vec = open(w, mh, 2, "neon");
    zel_preprocess_handle* sca = open(w, mh, 2, "scalar");
    for (const int format : {ZEL_FORMAT_BGR, ZEL_FORMAT_BGRA}) {
      const int bpp = format == ZEL_FORMAT_BGRA ? 4 : 3;
      // For a model width of 8 the frames are 8 x 5 (exact), 25 x 10 (scaled by 0.32), 8 x 17
      // (limited by its height) and 5 x 3 (enlarged by 1.6).
      for (const auto& [fw, fh] : {std::pair{w, mh}, std::pair{w * 3 + 1, mh * 2}, std::pair{w, mh * 3 + 2},
                                   std::pair{1 + w / 2, 3}}) {
        // The seed is drawn anew for each frame, so the frames differ from one another but are the
        // same on each run.
        auto frame = random_frame(static_cast<uint32_t>(gen()), static_cast<size_t>(fw) * fh * bpp);
        const size_t required = 3 * plane(w, mh);
        const Converted a = convert(vec, frame, fw, fh, format, required);
        const Converted b = convert(sca, frame, fw, fh, format, required);
        ASSERT_EQ(a.rc, ZEL_SUCCESS);
        ASSERT_EQ(b.rc, ZEL_SUCCESS);
        ASSERT_EQ(a.bytes, b.bytes) << "model width " << w << " frame " << fw << "x" << fh << " bpp " << bpp;
        // Equality of the two paths alone would miss an error that both make, so the result is
        // held against the reference too.
        ASSERT_EQ(a.bytes, reference_model_input(frame, fw, fh, bpp, false, w, mh, true, required,
                                                 std::vector<uint8_t>(required, kStale)))
            << "model width " << w << " frame " << fw << "x" << fh << " bpp " << bpp;
      }
    }
  }
}

TEST_F(Preprocess, InitReadsTheModelFileAndNamesTheSimdPath) {
  const auto path = write_model(dir_ / "det.ztm", sized_model(640, 480, {16}));
  for (const auto& [simd, name] : {std::pair{"", "NEON"}, std::pair{"scalar", "scalar"}}) {
    // Lives until the end of the loop body, so the variable is set during init and gone again
    // before the next round.
    ScopedSimd env(simd);
    zel_preprocess_handle* h = nullptr;
    StdCapture capture;
    ASSERT_EQ(zel_preprocess_init(path.c_str(), &h), ZEL_SUCCESS);
    capture.restore();
    // Depth 1 over 640 x 480 reports 0 channels; the planes are three.
    EXPECT_EQ(capture.out(), std::string("I:ZTAPP: Preprocess init: 640x480x0, size=921600 bytes, SIMD=") + name + "\n");
    // This handle did not come from open(), so TearDown does not know it and the test has to free
    // it.
    zel_preprocess_cleanup(h);
  }
}

TEST_F(Preprocess, InitRefusals) {
  const auto good = write_model(dir_ / "good.ztm", sized_model(8, 8, {16}));
  auto flat = sized_model(8, 8, {16});
  // The file itself is well formed as written by the helper; just the width of its one input is
  // unusable.
  flat.inputs[0].width = 0;
  const auto zero = write_model(dir_ / "zero.ztm", flat);
  const auto missing = dir_ / "missing.ztm";
  // A marker that is never dereferenced. It is neither null nor a real handle, so a refused init
  // that wrote to its output, even a null, would be noticed at the end.
  zel_preprocess_handle* h = reinterpret_cast<zel_preprocess_handle*>(0x1);
  {
    StdCapture capture;
    // Two refusals share one capture: a null path, then a null place for the handle. The same line
    // is therefore expected twice.
    EXPECT_EQ(zel_preprocess_init(nullptr, &h), ZEL_ERROR_INVALID_PARAMS);
    EXPECT_EQ(zel_preprocess_init(good.c_str(), nullptr), ZEL_ERROR_INVALID_PARAMS);
    capture.restore();
    EXPECT_EQ(capture.err(), "E:ZTAPP: Preprocess init: invalid parameters\nE:ZTAPP: Preprocess init: invalid parameters\n");
  }
  {
    StdCapture capture;
    EXPECT_EQ(zel_preprocess_init(missing.c_str(), &h), ZEL_ERROR_CLIENT);
    capture.restore();
    // Only the start of the message is checked, up to the status, whose value is left open.
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Preprocess init: failed to load model parameters (status=")) << capture.err();
  }
  {
    StdCapture capture;
    EXPECT_EQ(zel_preprocess_init(zero.c_str(), &h), ZEL_ERROR_CLIENT);
    capture.restore();
    EXPECT_TRUE(has(capture.err(), "no input of positive width and height")) << capture.err();
  }
  EXPECT_EQ(h, reinterpret_cast<zel_preprocess_handle*>(0x1));
  // A null handle must be accepted by cleanup. The marker in h is not passed, since no handle was
  // ever created.
  zel_preprocess_cleanup(nullptr);
}

TEST_F(Preprocess, CleanupReportsTheConvertedFrames) {
  zel_preprocess_handle* h = open(8, 8, 2);
  auto frame = random_frame(4, 16 * 16 * 3);
  // Each 16 x 16 frame is halved onto the 8 x 8 model and needs 3 * 64 = 192 bytes of output.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(convert(h, frame, 16, 16, ZEL_FORMAT_BGR, 192).rc, ZEL_SUCCESS);
  StdCapture capture;
  zel_preprocess_cleanup(h);
  handles_.clear();
  capture.restore();
  // The average time differs from run to run, so the check stops before its value and fixes just
  // the count of three.
  EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Preprocess cleanup: 3 frames, avg time: ")) << capture.out();
}

}  // namespace
