// modelrun's own overhead in its CNN modes, against the daemon's emulated
// build with one chip and a fixture model, beside bare client loops in the
// same run:
//   sync:  a bare zt_infer_sync loop's mean latency against the sync mode's
//          "App Time" mean;
//   async: a bare loop of batches (submit all, wait all) against the batched
//          mode's per-batch "App Time" mean; the mode again with the
//          busyness samplers on (one request per 50 us per endpoint);
//   async_parallel: a bare loop holding the same number in flight against
//          the parallel mode's throughput, with the process CPU per model.
//
//   modelrun_modes_bench [path to tensorgate_emulated]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "app/AsyncApp.hpp"
#include "app/AsyncParallelApp.hpp"
#include "app/SyncApp.hpp"
#include "app/stats/Stats.hpp"
#include "logger/Logger.hpp"
#include "zelclient.h"

namespace {

namespace mf = zel::testing::model_files;
namespace mode = tvx::wox::modelrun::mode;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::config::ModelrunParameters;

// Starts an emulated daemon, writes one fixture model to disk and measures the same work twice:
// through plain client calls in Bare and through the modelrun apps. The apps leave their timings
// in the process-wide Stats singleton under a model key, so each mode run takes a key of its own
// and app_time_us reads it back afterwards. The bare rounds bracket the app runs, and the printed
// figures set each mode against the mean of both rounds. The daemon and the model file must exist
// before the first round.
const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 4000};
constexpr int kSyncIterations = 2000;
constexpr int kBatch = 8;
// 250 batches of 8 make 2000 inferences, as many as the sync loop runs.
constexpr int kBatches = 250;
// Shared by the bare loop and the mode's threshold; the two throughputs compare only at equal
// depth.
constexpr int kInflight = 64;
constexpr int kParallelSeconds = 3;

// The argument wins over the environment variable, and the build tree is the last resort. There
// two parent steps leave the bench's folder: /b/bench/x leads to
// /b/proxy/app/emulated/tensorgate_emulated.
std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  if (const char* env = std::getenv("TENSORGATE_EMULATED_BINARY")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy" / "app" / "emulated" /
         "tensorgate_emulated";
}

// Steady clock, so a change of the system time cannot bend a measurement; only differences between
// two calls mean anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of all threads of this process. The daemon runs as a separate process, so
// its work is not in the figure.
double cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A session with the fixture model loaded on the first endpoint.
struct Bare {
  zt_session* session = nullptr;
  zt_endpoint* list = nullptr;
  // Stays null when any step of the constructor fails; callers must test it before running a loop.
  zt_model* model = nullptr;
  // Every request reads this one buffer, so it must outlive them; each loop waits for its requests
  // before returning.
  std::vector<uint8_t> in = std::vector<uint8_t>(kProgram.input_length, 0x11);

  // The chain stops at the first failure, since each step needs the result of the one before; n <
  // 1 guards list[0].
  explicit Bare(const std::string& socket, const std::string& model_path) {
    int n = 0;
    if (zt_session_create_via_unix_socket(socket.c_str(), &session) != ZT_SUCCESS ||
        zt_endpoint_get_list(session, &list, &n) != ZT_SUCCESS || n < 1 ||
        zt_model_load_from_file(session, &list[0], model_path.c_str(), "bare", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                &model) != ZT_SUCCESS)
      model = nullptr;
  }
  // The model goes before the session it was loaded through; the null checks cover a constructor
  // that stopped halfway.
  ~Bare() {
    if (model != nullptr) zt_model_unload(model);
    if (session != nullptr) zt_session_close(session);
  }

  // Mean microseconds per sync inference.
  double sync_loop(int iterations) {
    // One output buffer is enough here, because a call ends before the next begins.
    std::vector<uint8_t> out(kProgram.output_length);
    zt_blob ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_blob op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER};
    const double start = now_s();
    for (int i = 0; i < iterations; ++i) {
      // Reset on each pass, so the check below frees only a request made by this call.
      zt_infer_request* request = nullptr;
      zt_infer_sync(session, &list[0], model, &ip, &op, 20000, 0, &request);
      if (request != nullptr) zt_infer_free(request);
    }
    // Seconds per call scaled to microseconds: 2000 calls in 0.5 s give 250.
    return (now_s() - start) / iterations * 1e6;
  }

  // Mean microseconds per batch: submit all, then wait for each.
  double batch_loop(int batches, int size) {
    // Requests of a batch are in flight together, so each needs its own output. Buffers and blobs
    // are built before the clock starts and reused by every batch.
    std::vector<std::vector<uint8_t>> outs(size, std::vector<uint8_t>(kProgram.output_length));
    std::vector<zt_blob> ips(size), ops(size);
    for (int i = 0; i < size; ++i) {
      ips[i] = {in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
      ops[i] = {outs[i].data(), 0, outs[i].size(), ZT_BLOB_TYPE_RAW_POINTER};
    }
    const double start = now_s();
    for (int b = 0; b < batches; ++b) {
      std::vector<zt_infer_request*> requests(size, nullptr);
      for (int i = 0; i < size; ++i) zt_infer_async(session, &list[0], model, &ips[i], &ops[i], 0, &requests[i]);
      // Waiting in submission order still ends only when the slowest request is done, whichever
      // that is.
      for (int i = 0; i < size; ++i) {
        zt_infer_request* done = nullptr;
        zt_infer_wait_for_completion_s(session, &requests[i], 1, 20000, &done);
        zt_infer_free(requests[i]);
      }
    }
    // Per batch, not per inference: 250 batches in 0.5 s give 2000 us.
    return (now_s() - start) / batches * 1e6;
  }

  // Inferences per second with `inflight` outstanding, oldest waited first.
  double inflight_loop(int inflight, double seconds) {
    // Holds what a request points to for as long as it is outstanding. Slots live on the heap, so
    // moving the pointer into the deque leaves the addresses handed to the library unchanged.
    struct Slot {
      std::vector<uint8_t> out = std::vector<uint8_t>(kProgram.output_length);
      zt_blob ip{}, op{};
      zt_infer_request* request = nullptr;
    };
    std::deque<std::unique_ptr<Slot>> pending;
    uint64_t completed = 0;
    const double start = now_s();
    auto submit = [&] {
      auto slot = std::make_unique<Slot>();
      slot->ip = {in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
      slot->op = {slot->out.data(), 0, slot->out.size(), ZT_BLOB_TYPE_RAW_POINTER};
      // Only accepted requests enter the queue, so whatever is waited on below has been submitted.
      if (zt_infer_async(session, &list[0], model, &slot->ip, &slot->op, 0, &slot->request) == ZT_SUCCESS)
        pending.push_back(std::move(slot));
    };
    // The first pass fills the queue to the full depth; after that each pass retires the oldest
    // request and submits one in its place.
    while (now_s() - start < seconds) {
      while (static_cast<int>(pending.size()) < inflight) submit();
      zt_infer_request* done = nullptr;
      if (zt_infer_wait_for_completion_s(session, &pending.front()->request, 1, 20000, &done).status == ZT_SUCCESS)
        ++completed;
      // The handle is freed before the pop, which destroys the slot holding it and its output
      // buffer.
      zt_infer_free(pending.front()->request);
      pending.pop_front();
    }
    // The slots must not die with requests outstanding. What completes here is counted too, and
    // the clock is read after it, so count and time cover the same span.
    while (!pending.empty()) {
      zt_infer_request* done = nullptr;
      if (zt_infer_wait_for_completion_s(session, &pending.front()->request, 1, 20000, &done).status == ZT_SUCCESS)
        ++completed;
      zt_infer_free(pending.front()->request);
      pending.pop_front();
    }
    return static_cast<double>(completed) / (now_s() - start);
  }
};

// Settings common to all modes; the caller still sets the mode type and adds its models.
ModelrunParameters base_params(const std::string& socket, const std::string& dir) {
  ModelrunParameters p;
  p.connection.type = "unix";
  p.connection.sock_file = socket;
  p.log.dump_path = dir;
  p.log.tag = "bench";
  p.sleep.async_parallel_app_wait_sleep_time = 10;
  p.sleep.async_app_wait_sleep_time = 1;
  return p;
}

// Iterations, batch size or duration are left to the caller, as they differ by mode.
ModelParameters model_params(const std::string& path, const std::string& app_type) {
  ModelParameters m;
  m.app_type = app_type;
  m.name = "bench";
  m.path = path;
  m.ep_list = {"0"};
  m.input_path.clear();
  m.output_path.clear();
  m.golden_output_path.clear();
  return m;
}

// The app gets the address of params, so the caller's object must live until this returns.
// Statistics are read only after the full sequence.
template <typename App>
void run_app(ModelrunParameters& params) {
  auto app = std::make_shared<App>("bench", &params);
  app->init();
  app->run();
  app->wait();
  app->exit();
}

// The "App Time" mean of model `key`, in microseconds.
double app_time_us(uint64_t key) {
  // The mean is scaled by 1000, so 0.25 becomes 250 us. A key without statistics or summary yields
  // 0, which then shows as a difference of -100 %.
  auto stats = tvx::wox::modelrun::utils::Stats::get_instance().get_model_stats(key);
  return stats != nullptr && stats->summary != nullptr ? stats->summary->AppInferenceTime.mean() * 1000.0 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  zel::testing::TempDir dir;
  // Both folders are declared before the daemon, so they are destroyed after it.
  zel::testing::TempDir daemon_dir;
  tgtest::DaemonProcess daemon(find_daemon(argc, argv), daemon_dir.path(), "WARNING");
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  if (!daemon.start()) {
    std::cerr << "daemon did not start:\n" << daemon.log();
    return 1;
  }
  const std::string model_path = (dir / "bench.zel2").string();
  {
    const auto file = mf::build_zel2_model(mf::emulated_model(kProgram, 0xBE0C0DE1));
    std::FILE* f = std::fopen(model_path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  const std::string socket = daemon.socket_path();

  // The bare loops run before and after the modes; their mean is the
  // reference, and the spread between the two shows the run's noise.
  double bare_sync[2] = {0, 0}, bare_batch[2] = {0, 0}, bare_ips[2] = {0, 0};
  // Each round opens its own session and drops it on return, so the bare model is not loaded while
  // a mode runs.
  auto bare_loops = [&](int round) {
    Bare bare(socket, model_path);
    if (bare.model == nullptr) return false;
    bare.sync_loop(100);  // warm-up
    bare_sync[round] = bare.sync_loop(kSyncIterations);
    bare_batch[round] = bare.batch_loop(kBatches, kBatch);
    bare_ips[round] = bare.inflight_loop(kInflight, kParallelSeconds);
    return true;
  };
  if (!bare_loops(0)) {
    std::cerr << "fixture model did not load\n";
    return 1;
  }

  // sync, model key 1
  ModelrunParameters sync = base_params(socket, dir.path().string());
  sync.mode.type = "infer";
  sync.mode.infer.type = "sync";
  // The reference points into the map entry just made, so later settings reach the app; key 1 must
  // match the one read below.
  ModelParameters& sm = sync.mode.infer.sync.models[1] = model_params(model_path, "sync");
  sm.iterations = kSyncIterations;
  run_app<mode::SyncApp>(sync);
  const double mode_sync = app_time_us(1);

  // async, keys 2 (no samplers) and 3 (samplers on)
  double mode_batch[2] = {0, 0}, batch_ips[2] = {0, 0};
  for (int samplers = 0; samplers < 2; ++samplers) {
    ModelrunParameters async = base_params(socket, dir.path().string());
    async.mode.type = "infer";
    async.mode.infer.type = "async";
    async.mode.infer.async.utilization_stats = samplers == 1;
    // Keys 2 and 3 keep the two runs' statistics apart.
    const uint64_t key = 2 + static_cast<uint64_t>(samplers);
    ModelParameters& am = async.mode.infer.async.models[key] = model_params(model_path, "async");
    am.iterations = kBatches;
    am.batch_size = kBatch;
    const double start = now_s();
    run_app<mode::AsyncApp>(async);
    // 2000 inferences over the app's whole life, set-up and exit included. It is therefore fit for
    // comparing the two sampler settings, not for setting against the bare loop.
    batch_ips[samplers] = kBatches * kBatch / (now_s() - start);
    mode_batch[samplers] = app_time_us(key);
  }

  // async_parallel, key 4
  ModelrunParameters parallel = base_params(socket, dir.path().string());
  parallel.mode.type = "infer";
  parallel.mode.infer.type = "async_parallel";
  ModelParameters& pm = parallel.mode.infer.async_parallel.models[4] = model_params(model_path, "async_parallel");
  pm.duration = kParallelSeconds;
  pm.inflight_request_threshold = kInflight;
  pm.inflight_req_sleep_time = 1;
  const double cpu_before = cpu_s(), wall_before = now_s();
  float parallel_ips = 0;
  {
    // Spelled out instead of using run_app, because the throughputs are read between wait and
    // exit.
    auto app = std::make_shared<mode::AsyncParallelApp>("bench", &parallel);
    app->init();
    app->run();
    app->wait();
    const auto& t = app->throughputs();
    parallel_ips = t.empty() ? 0.0f : t.begin()->second;
    app->exit();
  }
  // CPU seconds per wall second, so 3 s of CPU over 4 s is 0.75 cores. Taken before the second
  // bare round, whose work would otherwise count.
  const double cpu_share = (cpu_s() - cpu_before) / (now_s() - wall_before);
  bare_loops(1);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // Averaging the rounds evens out a steady drift: 100 before and 110 after give 105, about what
  // held midway.
  const double sync_ref = (bare_sync[0] + bare_sync[1]) / 2, batch_ref = (bare_batch[0] + bare_batch[1]) / 2,
               ips_ref = (bare_ips[0] + bare_ips[1]) / 2;
  std::printf("sync: bare zt_infer_sync %.1f us (%.1f before, %.1f after), modelrun App Time mean %.1f us, "
              "difference %.1f us (%.1f %%)\n",
              sync_ref, bare_sync[0], bare_sync[1], mode_sync, mode_sync - sync_ref,
              100.0 * ratio(mode_sync - sync_ref, sync_ref));
  std::printf("async: bare batch of %d %.1f us (%.1f before, %.1f after), modelrun App Time mean %.1f us, "
              "difference %.1f us (%.1f %%)\n",
              kBatch, batch_ref, bare_batch[0], bare_batch[1], mode_batch[0], mode_batch[0] - batch_ref,
              100.0 * ratio(mode_batch[0] - batch_ref, batch_ref));
  std::printf("async with busyness samplers: App Time mean %.1f us, throughput %.0f/s against %.0f/s (ratio %.3f)\n",
              mode_batch[1], batch_ips[1], batch_ips[0], ratio(batch_ips[1], batch_ips[0]));
  std::printf("async_parallel: bare loop %d in flight %.0f/s (%.0f before, %.0f after), modelrun %.0f/s "
              "(ratio %.3f), process CPU %.2f cores\n",
              kInflight, ips_ref, bare_ips[0], bare_ips[1], parallel_ips, ratio(parallel_ips, ips_ref), cpu_share);
  daemon.stop();
  return 0;
}
