// Input-set loads from the page cache and output comparison, each against
// memcpy of the same bytes measured in the same iterations (ratio: the
// path's time over memcpy's time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "TensorTrees.hpp"
#include "logger/Logger.hpp"
#include "utils/FsUtils.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tvx::wox::modelrun::utils::FsUtils;
namespace tt = zel::testing::tensor_trees;

// One input and one output of `bytes` each.
struct OneTensorModel {
  // The model points into its own object (ip_params, op_params and the output's format), so a copy
  // would still refer to the members of the one it was copied from. Build it in place and keep it
  // there.
  explicit OneTensorModel(uint32_t bytes) {
    // Zeroed first, so every field not set below is zero, is_output_float included;
    // BM_CompareOutput overrides that one afterwards.
    std::memset(&model, 0, sizeof model);
    std::memset(&input, 0, sizeof input);
    std::memset(&output, 0, sizeof output);
    std::memset(&format, 0, sizeof format);
    input.size = bytes;
    input.blob_name = const_cast<char*>("data");
    output.size = static_cast<int32_t>(bytes);
    output.format = &format;
    output.blob_name = const_cast<char*>("prob");
    output.fused_parent_name = const_cast<char*>("fc");
    model.num_inputs = 1;
    model.num_outputs = 1;
    model.ip_params = &input;
    model.op_params = &output;
  }
  zt_model model;
  zt_input_param input;
  zt_output_param output;
  zt_output_format format;
};

// Both durations are sums over all iterations, while bytes is the size of one. With 4 MiB, 1000
// iterations and a path total of 1 s, this gives 1000 per second and 4.19 GBps, since GB here
// means 1e9 bytes.
void report(benchmark::State& state, Clock::duration path, Clock::duration raw, uint64_t bytes, const char* name) {
  const double iterations = static_cast<double>(state.iterations());
  const double path_s = std::chrono::duration<double>(path).count();
  state.counters[std::string(name) + "_per_s"] = iterations / path_s;
  state.counters[std::string(name) + "_GBps"] = static_cast<double>(bytes) * iterations / path_s / 1e9;
  state.counters["memcpy_GBps"] =
      static_cast<double>(bytes) * iterations / std::chrono::duration<double>(raw).count() / 1e9;
  // Both counts are in the same clock ticks, so the unit cancels; above 1 the path is slower than
  // memcpy.
  state.counters["ratio"] = static_cast<double>(path.count()) / static_cast<double>(raw.count());
}

void BM_LoadInputSet(benchmark::State& state) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
  const auto bytes = static_cast<uint32_t>(state.range(0));
  OneTensorModel m(bytes);
  zel::testing::TempDir dir;
  tt::write_sample_set(dir / "in", dir / "golden", "s", m.model, 1);
  const std::string file = (dir / "in" / "s" / "quantized" / tt::input_file_names(m.model)[0]).string();
  const tt::Tensor source = tt::pattern_tensor(bytes, 1);
  FsUtils files(&m.model, {});
  std::vector<uint8_t> buffer(bytes), copy(bytes);
  void* buffers[] = {buffer.data()};
  Clock::duration load_time{}, raw_time{};
  for (auto _ : state) {
    // The middle clock read both ends the load and starts the memcpy, so the two spans touch
    // without overlapping. The DoNotOptimize calls come after the last read and cost neither side
    // anything.
    const auto t0 = Clock::now();
    files.load_int8pp_raw_image({file}, buffers);
    const auto t1 = Clock::now();
    std::memcpy(copy.data(), source.data(), bytes);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(copy.data());
    load_time += t1 - t0;
    raw_time += t2 - t1;
  }
  report(state, load_time, raw_time, bytes, "loads");
}
// The argument is the input size in bytes. The time column covers the whole iteration, memcpy and
// clock reads included; only the counters separate the load.
BENCHMARK(BM_LoadInputSet)->Arg(150528)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

void BM_CompareOutput(benchmark::State& state) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
  const auto bytes = static_cast<uint32_t>(state.range(0));
  OneTensorModel m(bytes);
  // Set before the sample set is written and before FsUtils gets the model, so both work from the
  // same output format.
  m.format.is_output_float = static_cast<uint8_t>(state.range(1));
  zel::testing::TempDir dir;
  const auto set = tt::write_sample_set(dir / "in", dir / "golden", "s", m.model, 1);
  const std::string golden = (dir / "golden" / "s" / "quantized" / tt::golden_file_names(m.model)[0]).string();
  // The output starts as a copy of the golden tensor, so the timed comparison is of matching data
  // rather than of a mismatch.
  std::vector<uint8_t> output = set.goldens[0], copy(bytes);
  void* buffers[] = {output.data()};
  // The blob and buffers[0] name the same memory, so the output vector must not be resized while
  // they are in use.
  zt_blob blobs[] = {{output.data(), 0, bytes, ZT_BLOB_TYPE_RAW_POINTER}};
  FsUtils files(&m.model, {});
  Clock::duration compare_time{}, raw_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool same = files.compare_outputs({golden}, buffers, blobs, dir.path().string(), "bench", nullptr);
    const auto t1 = Clock::now();
    std::memcpy(copy.data(), output.data(), bytes);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(same);
    benchmark::DoNotOptimize(copy.data());
    compare_time += t1 - t0;
    raw_time += t2 - t1;
  }
  report(state, compare_time, raw_time, bytes, "compares");
}
// Byte-exact and float outputs.
BENCHMARK(BM_CompareOutput)->Args({1 << 20, 0})->Args({1 << 20, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
