// The vision library's compute side per frame, each beside a memcpy of the
// same bytes in the same run:
// - preprocessing of 1280x720, 1280x722 and 1920x1080 frames, BGR and BGRA,
//   into a 640x640 model input, NEON loops and scalar loops, against a copy
//   of the 1.2 MB the conversion writes;
// - YOLOX and YOLOv8 decoding with 0, 50 and 600 candidates (decoding stops
//   at 511), NEON and scalar class scans, against a copy of the model
//   outputs the decoder reads;
// - the per-class suppression of 511 boxes of one class, apart (every pair
//   compared) and stacked, against a copy of the boxes.
// Off aarch64 the NEON loops run through SIMDe: the figures are reported,
// not targeted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DetectionTail.hpp"
#include "Leftovers.hpp"
#include "ModelFileIo.hpp"
#include "RatioBenchMain.hpp"
#include "Zel2ModelFile.hpp"
#include "zel_vision_inference.h"

namespace {

namespace mf = zel::testing::model_files;

// These are the YOLO grid cells of a 640x640 input at strides 8, 16 and 32: 80x80 + 40x40 + 20x20
// = 8400. The synthetic tensors and the decode baselines are both sized from it.
constexpr size_t kAnchors = 8400;
// 1228800 bytes, three per pixel whatever the frame's own format, so the BGR and BGRA cases share
// one copy baseline.
constexpr size_t kModelInput = 3 * 640 * 640;

// Fixture model files for the handles, removed at exit.
class ModelFiles {
 public:
  // dir_ is copied from folder_.path, so folder_ has to stay declared first: members are
  // initialised in declaration order, not in the order of this list.
  ModelFiles() : folder_("vision_bench"), dir_(folder_.path) {}
  // Returns the path of a 640x640 model with the given number of outputs. The file is written on
  // the first request for that number and found again by its name afterwards, so m1.ztm and m2.ztm
  // are built once per run.
  std::string model(int outputs) {
    const auto path = dir_ / ("m" + std::to_string(outputs) + ".ztm");
    if (!std::filesystem::exists(path)) {
      mf::Zel2Model m = mf::classification_model();
      m.inputs.resize(1);
      m.inputs[0].width = 640;
      m.inputs[0].height = 640;
      m.outputs.resize(static_cast<size_t>(outputs));
      for (int i = 0; i < outputs; ++i) {
        // Each output needs an id, an order and a name of its own: with two outputs these are 10,
        // 0, "out0" and 11, 1, "out1".
        m.outputs[i].blob_id = 10 + i;
        m.outputs[i].io_order = i;
        m.outputs[i].name = "out" + std::to_string(i);
      }
      mf::write_model_file(path, mf::build_zel2_model(m));
    }
    return path.string();
  }

 private:
  bench_leftovers::BenchDir folder_;
  std::filesystem::path dir_;
};

// The folder is made on first use, so a run filtered down to the copy cases creates no model
// files.
ModelFiles& files() {
  static ModelFiles f;
  return f;
}

// The library's lines go to /dev/null while a case runs: the 511 message
// would otherwise fill the console once per iteration.
class Quiet {
 public:
  Quiet() {
    // Text already buffered belongs to the console and has to leave before the descriptors are
    // switched, or it would end up in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    // The duplicates keep the console reachable while descriptors 1 and 2 point elsewhere. The
    // redirection holds for the whole process, not just the calling thread.
    out_ = ::dup(STDOUT_FILENO);
    err_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~Quiet() {
    // Flushed while the descriptors still point at /dev/null; otherwise lines the library left in
    // the stdio buffers would show up on the console after the restore.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

// Value for ZEL_VISION_SIMD. The cases set it just before a handle is initialised and unset it
// right after, so the choice of loops has to be made during init and stay with the handle.
const char* path_env(int64_t scalar) { return scalar != 0 ? "scalar" : "neon"; }

// A fixed seed gives the same bytes in each run, which keeps figures from separate runs
// comparable. The low eight bits of each generator value are used.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// ---- preprocessing: args width, height, bytes per pixel, scalar ----------

void BM_PreprocessCopy(benchmark::State& state) {
  const auto src = random_bytes(kModelInput, 1);
  std::vector<uint8_t> dst(kModelInput);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kModelInput);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_Preprocess(benchmark::State& state) {
  const auto w = static_cast<int32_t>(state.range(0));
  const auto h = static_cast<int32_t>(state.range(1));
  const auto bpp = static_cast<int>(state.range(2));
  ::setenv("ZEL_VISION_SIMD", path_env(state.range(3)), 1);
  // Init happens outside the timed loop and under its own Quiet, which ends with the block so that
  // the console is back before the frames are converted.
  zel_preprocess_handle* handle = nullptr;
  {
    Quiet quiet;
    if (zel_preprocess_init(files().model(2).c_str(), &handle) != ZEL_SUCCESS) std::abort();
  }
  ::unsetenv("ZEL_VISION_SIMD");
  // The cast of w comes first so that the whole product is computed in size_t. A 1920x1080 BGRA
  // frame takes 1920 * 1080 * 4 = 8294400 bytes.
  auto frame = random_bytes(static_cast<size_t>(w) * h * bpp, 2);
  std::vector<uint8_t> out(kModelInput);
  const zel_buffer in{frame.data(), frame.size(), w, h, 0, 0, bpp == 4 ? ZEL_FORMAT_BGRA : ZEL_FORMAT_BGR};
  for (auto _ : state) {
    // The call gets a writable pointer to this descriptor, so it is built anew for each frame and
    // nothing carries over from the previous one.
    zel_buffer o{out.data(), out.size(), 0, 0, 0, 0, 0};
    if (zel_preprocess_to_model_input(handle, &in, &o) != ZEL_SUCCESS) std::abort();
    benchmark::ClobberMemory();
  }
  // Lives until the function returns and so covers the cleanup as well.
  Quiet quiet;
  zel_preprocess_cleanup(handle);
}

// ---- decoding: args YOLOv8 (0 YOLOX), candidates, scalar -----------------

struct Tensors {
  // One row of 85 values per anchor: four for the box, the objectness at index 4, then 80 class
  // scores.
  std::vector<int8_t> yolox;
  // Class by class: the score of class c at anchor a is at c * kAnchors + a, so one anchor's
  // scores lie 8400 bytes apart.
  std::vector<uint8_t> scores;
  // Four planes of kAnchors values: centre x, centre y, width, height.
  std::vector<int16_t> boxes;
};

// Candidates apart from each other, in the first anchors (YOLOX) or spread
// over the classes (YOLOv8), on a background below every threshold.
Tensors tensors(int candidates) {
  Tensors t;
  std::mt19937 gen(3);
  t.yolox.assign(kAnchors * 85, -128);
  // The background objectness varies from -100 to -61, well under the 11 a candidate gets, while
  // the class scores stay at -128.
  for (size_t a = 0; a < kAnchors; ++a) t.yolox[a * 85 + 4] = static_cast<int8_t>(-100 + static_cast<int>(gen() % 40));
  t.scores.resize(80 * kAnchors);
  // Background scores run from 0 to 39; candidates start at 128.
  for (auto& s : t.scores) s = static_cast<uint8_t>(gen() % 40);
  t.boxes.resize(4 * kAnchors);
  // The centres form a 30x30 grid with a pitch of 20, repeated every 900 anchors. Anchor 0 gives
  // 10 / 0.019823778, cut to 504; the largest centre, 590, gives 29762 and still fits int16_t. At
  // the same scale the size 400 is about 7.9, less than the pitch, so neighbours on the grid do
  // not touch.
  for (size_t a = 0; a < kAnchors; ++a) {
    t.boxes[a] = static_cast<int16_t>((a % 30 * 20 + 10) / 0.019823778);
    t.boxes[kAnchors + a] = static_cast<int16_t>((a / 30 % 30 * 20 + 10) / 0.019823778);
    t.boxes[2 * kAnchors + a] = 400;
    t.boxes[3 * kAnchors + a] = 400;
  }
  for (int i = 0; i < candidates; ++i) {
    // Up to 511 candidates are spread 160 anchors apart, which for 50 ends at 49 * 160 = 7840,
    // inside the 8400. That step would overrun the tensors with 600, so these take the consecutive
    // anchors 0 to 599.
    const size_t a = candidates > 511 ? static_cast<size_t>(i) : static_cast<size_t>(i) * 160;
    int8_t* p = &t.yolox[a * 85];
    p[0] = p[1] = p[2] = p[3] = -39;
    p[4] = 11;
    // The last class lands at index 5 + 79 = 84, the end of the row. The modulo 100 keeps the
    // score within int8_t.
    p[5 + i % 80] = static_cast<int8_t>(i % 100);
    // With 600 candidates all YOLOv8 scores go to class 0, so suppression gets one long list
    // instead of many short ones.
    const size_t cls = candidates > 511 ? 0 : static_cast<size_t>(i % 80);
    t.scores[cls * kAnchors + a] = static_cast<uint8_t>(128 + i % 100);
  }
  return t;
}

void BM_DecodeCopy(benchmark::State& state) {
  // YOLOv8 reads 80 score bytes and four int16_t values per anchor, 88 * 8400 = 739200 bytes;
  // YOLOX reads 85 * 8400 = 714000.
  const size_t bytes = state.range(0) != 0 ? 80 * kAnchors + 8 * kAnchors : 85 * kAnchors;
  const auto src = random_bytes(bytes, 4);
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_Decode(benchmark::State& state) {
  const bool v8 = state.range(0) != 0;
  ::setenv("ZEL_VISION_SIMD", path_env(state.range(2)), 1);
  zel_postprocess_handle* handle = nullptr;
  // Stays in force through the timed loop, because decoding 600 candidates logs on each call. It
  // is undone on return, before the reporter prints the case.
  Quiet quiet;
  if (zel_postprocess_init(files().model(v8 ? 2 : 1).c_str(), 0, &handle) != ZEL_SUCCESS) std::abort();
  ::unsetenv("ZEL_VISION_SIMD");
  Tensors t = tensors(static_cast<int>(state.range(1)));
  const zel_buffer yolox{t.yolox.data(), t.yolox.size(), 0, 0, 0, 0, 0};
  // YOLOv8 takes two buffers, scores first. Sizes are in bytes, hence the factor 2 for the int16_t
  // boxes.
  const zel_buffer yolov8[2] = {{t.scores.data(), t.scores.size(), 0, 0, 0, 0, 0},
                                {t.boxes.data(), t.boxes.size() * 2, 0, 0, 0, 0, 0}};
  uint64_t kept = 0;
  for (auto _ : state) {
    // Nothing here calls std::free: the struct is handed to
    // zel_postprocess_free_detection_results, so a new one is allocated for each frame. Both steps
    // are part of the measured time.
    auto* res = static_cast<zel_detection_results*>(std::malloc(sizeof(zel_detection_results)));
    const int rc = v8 ? zel_postprocess_yolov8(handle, yolov8, 2, 1280, 720, res, 0.25f, 0.45f)
                      : zel_postprocess_yolox(handle, &yolox, 1, 1280, 720, res, 0.25f, 0.45f);
    if (rc != ZEL_SUCCESS) std::abort();
    // Read before the results are released; the counter shows the value of the last iteration.
    kept = res->count;
    zel_postprocess_free_detection_results(res);
  }
  state.counters["kept"] = static_cast<double>(kept);
  zel_postprocess_cleanup(handle);
}

// ---- suppression: arg stacked -------------------------------------------

std::vector<zel_detection> boxes_511(bool stacked) {
  std::vector<zel_detection> d(511);
  for (size_t i = 0; i < d.size(); ++i) {
    // Apart, the boxes are 10 wide on a pitch of 20 and never overlap: box 31 starts at (20, 20).
    // Stacked, all 511 are the same square, so their overlap is complete and far above the 0.45
    // threshold.
    const float x = stacked ? 100.0f : static_cast<float>(i % 30 * 20);
    const float y = stacked ? 100.0f : static_cast<float>(i / 30 * 20);
    // Scores fall from 1.0 by 1/1024 per box, down to about 0.502 for the last. The steps are
    // exact in float, so no two boxes tie and the order is fixed.
    d[i] = zel_detection{x, y, x + 10, y + 10, 1.0f - static_cast<float>(i) / 1024.0f, 0, {0, 0}};
  }
  return d;
}

void BM_NmsCopy(benchmark::State& state) {
  const auto src = boxes_511(state.range(0) != 0);
  std::vector<zel_detection> work(src.size());
  for (auto _ : state) {
    std::memcpy(work.data(), src.data(), src.size() * sizeof(zel_detection));
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}

void BM_Nms(benchmark::State& state) {
  const auto src = boxes_511(state.range(0) != 0);
  // The path is passed straight to the function here, so the environment variable plays no part.
  const auto path = state.range(1) != 0 ? tvx::wox::vision::SimdPath::scalar : tvx::wox::vision::SimdPath::neon;
  std::vector<zel_detection> work(src.size());
  for (auto _ : state) {
    // nms_per_class gets a writable pointer, so the boxes are restored before each call. This copy
    // is inside the timed loop and equals the one BM_NmsCopy measures.
    std::memcpy(work.data(), src.data(), src.size() * sizeof(zel_detection));
    benchmark::DoNotOptimize(tvx::wox::vision::nms_per_class(work.data(), work.size(), 0.45f, path));
  }
}

// The order of the arguments is also the order in the case name, for example
// BM_Preprocess/1280/720/3/0. print_ratios looks its figures up by these names, so both have to
// change together.
void preprocess_args(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1280, 722}, std::pair{1920, 1080}}) {
    for (const int bpp : {3, 4}) {
      for (const int scalar : {0, 1}) b->Args({w, h, bpp, scalar});
    }
  }
}

// Twelve cases, named BM_Decode/<YOLOv8>/<candidates>/<scalar>.
void decode_args(benchmark::internal::Benchmark* b) {
  for (const int v8 : {0, 1}) {
    for (const int candidates : {0, 50, 600}) {
      for (const int scalar : {0, 1}) b->Args({v8, candidates, scalar});
    }
  }
}

// print_ratios relies on two things here: all cases report in microseconds, and none uses
// UseRealTime, which would append "/real_time" to the names it looks up.
BENCHMARK(BM_PreprocessCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preprocess)->Apply(preprocess_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Apply(decode_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NmsCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nms)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        // The adjusted time is per iteration and in the unit the case was registered with. A name
        // reported again, as with repetitions, replaces the earlier figure.
        us_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const double copy = get("BM_PreprocessCopy");
    std::printf("\nPreprocessing into 640x640 (us per frame; ratio to a memcpy of the 1.2 MB written, %.1f us)\n",
                copy);
    for (const char* size : {"1280/720", "1280/722", "1920/1080"}) {
      for (const char* bpp : {"3", "4"}) {
        // The trailing 0 or 1 is the scalar argument. A ratio above 1 in scalar/NEON means that
        // the NEON loops were faster.
        const double neon = get(std::string("BM_Preprocess/") + size + "/" + bpp + "/0");
        const double scalar = get(std::string("BM_Preprocess/") + size + "/" + bpp + "/1");
        std::printf("  %-9s %s: NEON %8.1f (x%.2f)  scalar %8.1f (x%.2f)  scalar/NEON %.2f\n", size,
                    bpp[0] == '3' ? "BGR " : "BGRA", neon, neon / copy, scalar, scalar / copy, scalar / neon);
      }
    }
    std::printf("\nDecoding on 1280x720 (us per frame; ratio to a memcpy of the model outputs)\n");
    for (const char* v8 : {"0", "1"}) {
      // Each model family has its own baseline, as the two read different amounts of data.
      const double raw = get(std::string("BM_DecodeCopy/") + v8);
      std::printf("  %s (copy %.1f us)\n", v8[0] == '1' ? "YOLOv8" : "YOLOX", raw);
      for (const char* n : {"0", "50", "600"}) {
        const double neon = get(std::string("BM_Decode/") + v8 + "/" + n + "/0");
        const double scalar = get(std::string("BM_Decode/") + v8 + "/" + n + "/1");
        std::printf("    %3s candidates: NEON %7.1f (x%.2f)  scalar %7.1f (x%.2f)\n", n, neon, neon / raw, scalar,
                    scalar / raw);
      }
    }
    std::printf("\nSuppression of 511 boxes of one class (us; ratio to a memcpy of the boxes)\n");
    for (const char* stacked : {"0", "1"}) {
      const double raw = get(std::string("BM_NmsCopy/") + stacked);
      const double neon = get(std::string("BM_Nms/") + stacked + "/0");
      const double scalar = get(std::string("BM_Nms/") + stacked + "/1");
      std::printf("  %-7s: NEON %7.1f (x%.1f)  scalar %7.1f (x%.1f)  copy %.2f\n", stacked[0] == '1' ? "stacked" : "apart",
                  neon, neon / raw, scalar, scalar / raw, raw);
    }
  }

 private:
  // A case that was filtered out or failed yields 0.0, so the table still prints; ratios divided
  // by it come out as inf or nan.
  double get(const std::string& name) const {
    const auto it = us_.find(name);
    return it == us_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
