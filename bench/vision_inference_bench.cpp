// The vision library's inference wrapper against tensorgate_emulated (one
// emulated chip, a fixture model of 4 KiB in and 1 KiB out), in the same run
// as the bare client-library road it wraps:
// - zel_inference_run frames per second and p50 latency beside zt_infer_async
//   plus zt_infer_wait_for_completion on caller buffers, as a ratio;
// - the pool against shared memory;
// - 1 and 4 threads on one thread-safe handle;
// - SampleModelrun's utilisation monitor: busyness calls per second beside a
//   bare zt_get_endpoint_busyness loop.
// Rounds alternate between the roads; medians of the rounds are printed.
//
//   vision_inference_bench [path to tensorgate_emulated]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "EmulatorProgram.hpp"
#include "ModelFileIo.hpp"
#include "SampleViews.hpp"
#include "Zel2ModelFile.hpp"
#include "zel_vision_inference.h"
#include "zelclient.h"

namespace {

using emulated_daemon_bench::check;
using emulated_daemon_bench::find_daemon;
using emulated_daemon_bench::percentile;
namespace mf = zel::testing::model_files;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// The model file is built from this same object, so the buffers sized from input_length and
// output_length fit the model the daemon runs.
const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 4321};
// Frames per thread and round: a round with four threads runs 1600 of them.
constexpr int kFrames = 400;
constexpr int kRounds = 5;

// Result of one round; the rounds are kept apart until row takes the medians.
struct Figures {
  double fps = 0;
  double p50_us = 0;
};

// Works on its own copy, so the caller's vector stays as it was whatever percentile does with its
// argument.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The rate uses the elapsed wall time, not the sum of the latencies, because with several threads
// the latencies overlap. For example, 1600 frames in 2 s are 800 frames/s, however long each one
// took.
Figures figures(const std::vector<double>& latencies_us, double elapsed_s) {
  return {static_cast<double>(latencies_us.size()) / elapsed_s, percentile(latencies_us, 0.5)};
}

// The bare road: one session, the model on the first endpoint, caller buffers.
Figures bare_round(const std::string& socket, const std::string& model) {
  // The session and the model are set up anew in each round, before the clock starts, so their
  // cost is not in the figures.
  zt_session* session = nullptr;
  check(zt_session_create_via_unix_socket(socket.c_str(), &session), "session");
  zt_endpoint* list = nullptr;
  int count = 0;
  check(zt_endpoint_get_list(session, &list, &count), "endpoint list");
  zt_model* loaded = nullptr;
  check(zt_model_load_from_file(session, &list[0], model.c_str(), "bare", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &loaded),
        "model load");
  std::vector<uint8_t> in(kProgram.input_length, 1), out(kProgram.output_length);
  // Both blobs point straight at the vectors, which therefore must outlive each request and must
  // not be resized during the loop.
  zt_blob ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER};
  std::vector<double> latencies;
  const auto start = Clock::now();
  // One request is in flight at a time: the next is submitted after the wait has returned. That
  // matches a caller of the blocking zel_inference_run, which makes the two roads comparable.
  for (int i = 0; i < kFrames; ++i) {
    const auto t0 = Clock::now();
    zt_infer_request* request = nullptr;
    check(zt_infer_async(session, &list[0], loaded, &ip, &op, 1, &request), "infer");
    // The result is kept instead of checked at once, so that the request is released on a failed
    // wait too.
    const auto waited = zt_infer_wait_for_completion(session, &request, 1, -1, nullptr);
    // Released before the check: an inference still in flight writes into `out`.
    zt_infer_free(request);
    check(waited, "wait");
    latencies.push_back(Micros(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The parameters are freed by hand only after a failed unload; a successful one is taken to have
  // released the model already. Both need to come before the session is closed.
  if (zt_model_unload(loaded) != ZT_SUCCESS) zt_model_free_parameters(loaded);
  zt_session_close(session);
  return figures(latencies, elapsed);
}

// The config borrows the character data of the three strings, which belong to the caller and
// outlive the init call. The caller owns the returned handle and has to pass it to
// zel_inference_cleanup.
zel_inference_handle* open_handle(const std::string& socket, const std::string& model, const std::string& shm,
                                  bool shared, bool thread_safe) {
  zel_inference_config config{};
  config.proxy_address = socket.c_str();
  config.model_path = model.c_str();
  config.use_shared_memory = shared;
  config.shm_path = shm.c_str();
  config.shm_size_mb = 4;
  config.flags = thread_safe ? ZEL_INFERENCE_THREAD_SAFE : 0;
  zel_inference_handle* handle = nullptr;
  if (zel_inference_init(&config, &handle) != ZEL_SUCCESS) throw std::runtime_error("zel_inference_init failed");
  return handle;
}

// `threads` threads share the handle, kFrames frames each.
Figures wrapper_round(const std::string& socket, const std::string& model, const std::string& shm, bool shared,
                      int threads) {
  // The thread-safe flag is set just for more than one thread, so the one-thread rounds run on a
  // handle without it.
  zel_inference_handle* handle = open_handle(socket, model, shm, shared, threads > 1);
  // Each worker appends to its own inner vector, so no lock disturbs the timing. The outer vector
  // has its final size before the first thread starts.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::atomic<int> failures{0};
  // Taken before the threads exist, so the frame rate includes starting them and preparing their
  // buffers. The latencies cover the zel_inference_run calls alone.
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      void* block = nullptr;
      // The same call serves the pool and shared memory; only the handle's config differs. Each
      // worker has its own input block and returns it before it ends.
      if (zel_inference_alloc_buffer(handle, kProgram.input_length, &block) != ZEL_SUCCESS) {
        // Failures are counted because an exception that left a thread function would end the
        // program. They become one exception after the join.
        ++failures;
        return;
      }
      std::memset(block, 1, kProgram.input_length);
      zel_buffer frame{block, kProgram.input_length, 0, 0, 0, 0, ZEL_FORMAT_MODEL_INPUT};
      for (int i = 0; i < kFrames; ++i) {
        // The output starts without memory for each frame, giving just the expected length.
        zel_buffer out{nullptr, kProgram.output_length, 0, 0, 0, 0, 0};
        const auto t0 = Clock::now();
        if (zel_inference_run(handle, &frame, &out, 1) != ZEL_SUCCESS) ++failures;
        latencies[static_cast<size_t>(t)].push_back(Micros(Clock::now() - t0).count());
      }
      zel_inference_free_buffer(handle, block);
    });
  // All workers have to be done before the cleanup, since they use the handle up to their last
  // call, which frees the block.
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  zel_inference_cleanup(handle);
  // Thrown after the cleanup, so a failed round leaves neither threads nor a handle behind.
  if (failures.load() != 0) throw std::runtime_error("inference failures");
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return figures(all, elapsed);
}

// Busyness calls per second over `seconds`: the sample's monitor, or a bare loop.
double busyness_round(const std::string& address, int port, bool monitor, double seconds) {
  zt_session* session = nullptr;
  check(zt_session_create_via_tcp_ipv4_socket(address.c_str(), port, &session), "tcp session");
  zt_endpoint* list = nullptr;
  int count = 0;
  check(zt_endpoint_get_list(session, &list, &count), "endpoint list");
  std::atomic<bool> running{true};
  std::atomic<uint64_t> calls{0};
  const auto start = Clock::now();
  std::thread worker([&] {
    if (monitor) {
      // The sample's monitor gets the same stop flag and counter as the bare loop, so both are
      // stopped and counted in the same way.
      tvx::wox::samples::utilization_monitor(session, &list[0], running, &calls);
      return;
    }
    while (running.load()) {
      bool busy = false;
      zt_get_endpoint_busyness(session, &list[0], &busy);
      // Relaxed order is enough: the total is read after the join, which already makes the
      // worker's writes visible.
      calls.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The flag has to fall before the join, or the worker would never return.
  running = false;
  worker.join();
  // Measured after the join, so the time of a call still running when the flag fell is counted
  // along with that call.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  zt_session_close(session);
  return static_cast<double>(calls.load()) / elapsed;
}

// Prints ratios of medians, not medians of per-round ratios. Above 1 is better for frames/s, below
// 1 for latency. The caller pads names to nine characters to keep the columns aligned, and its
// order has to match ours and theirs.
void row(const char* what, const std::vector<Figures>& ours, const std::vector<Figures>& theirs, const char* names) {
  std::vector<double> a_fps, b_fps, a_p50, b_p50;
  for (const auto& f : ours) a_fps.push_back(f.fps), a_p50.push_back(f.p50_us);
  for (const auto& f : theirs) b_fps.push_back(f.fps), b_p50.push_back(f.p50_us);
  std::printf("%-34s %s: %8.0f / %8.0f frames/s (ratio %.2f), p50 %7.1f / %7.1f us (ratio %.2f)\n", what, names,
              median(a_fps), median(b_fps), median(a_fps) / median(b_fps), median(a_p50), median(b_p50),
              median(a_p50) / median(b_p50));
}

}  // namespace


// The function-level try also covers the setup. When something throws, the daemon and then its
// folder are destroyed before the handler prints the message and returns 1.
int main(int argc, char** argv) try {
  emulated_daemon_bench::BenchDir dir("vision-bench");
  // Declared after dir, so it is destroyed first and the folder outlives the daemon that uses it.
  tgtest::DaemonProcess daemon(find_daemon(argc, argv), dir.path, "WARNING");
  // These settings are made before start(), which launches the daemon with them. One chip is
  // enough, as the rounds use the first endpoint.
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  if (!daemon.start()) throw std::runtime_error("tensorgate_emulated did not start:\n" + daemon.log());
  const std::string model = (dir / "model.ztm").string();
  mf::write_model_file(model, mf::build_zel2_model(mf::emulated_model(kProgram, 0xBE9C6901)));
  const std::string socket = daemon.socket_path();
  const std::string shm = (dir / "bench.shm").string();
  // The library's own lines go to standard output; keep the table readable.
  zt_client_set_log_level(4);

  std::vector<Figures> bare, pool, shared, one_thread, four_threads;
  std::vector<double> monitor_calls, bare_calls;
  // Running all roads in each round spreads slow changes in the machine's load over all of them
  // instead of letting them fall on one.
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(bare_round(socket, model));
    pool.push_back(wrapper_round(socket, model, shm, false, 1));
    // Each shared round uses the same file path; the previous handle has been cleaned up by then.
    shared.push_back(wrapper_round(socket, model, shm, true, 1));
    // Same arguments as the pool round, measured again so that the four-thread figure is compared
    // with a run right beside it.
    one_thread.push_back(wrapper_round(socket, model, shm, false, 1));
    four_threads.push_back(wrapper_round(socket, model, shm, false, 4));
    // The busyness rounds use the daemon's TCP port, the inference rounds its Unix socket. At 1.5
    // s each, they add about 15 s over the five rounds.
    monitor_calls.push_back(busyness_round("127.0.0.1", daemon.tcp_port(), true, 1.5));
    bare_calls.push_back(busyness_round("127.0.0.1", daemon.tcp_port(), false, 1.5));
  }
  std::printf("\nvision_inference_bench: %d rounds of %d frames, 4 KiB in, 1 KiB out, one emulated chip\n", kRounds,
              kFrames);
  row("zel_inference_run (pool)", pool, bare, "ours/bare");
  row("zel_inference_run (shared memory)", shared, bare, "ours/bare");
  row("pool against shared memory", pool, shared, "pool/shm ");
  row("thread-safe handle, 4 threads", four_threads, one_thread, "4 thr/1  ");
  std::printf("%-34s monitor/bare: %8.0f / %8.0f calls/s (ratio %.2f)\n", "SampleModelrun busyness calls",
              median(monitor_calls), median(bare_calls), median(monitor_calls) / median(bare_calls));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "vision_inference_bench: %s\n", e.what());
  return 1;
}
