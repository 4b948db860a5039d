// LLM token steps end to end: libzelclient against tensorgate_emulated in its
// own process (responses read on the chip's interrupt) running an LLM v2
// fixture model, beside a raw blocking client of a raw echo server in its
// own process that moves the same number of bytes over the same socket kind
// (half of them each way: the echo answers with what it was sent).
//
// Rows: per-token p50 and p99 and tokens per second, token steps from the
// payload and from registered shared memory (whose requests carry only the
// buffer references, and whose answers only the statistics record); and
// the emulated firmware's own work per step (the reference function over
// the step's bytes, timed in this process), the device's share of a step.
//
//   llm_token_bench [path to tensorgate_emulated]
// (default: $TENSORGATE_EMULATED_BINARY, else ../proxy/app/emulated/tensorgate_emulated
// beside this program)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "EmulatedDaemonBench.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmEmulatorProgram.hpp"
#include "RawEchoServer.hpp"
#include "TempDir.hpp"
#include "zelclient.h"

namespace {

using emulated_daemon_bench::check;
using emulated_daemon_bench::ClientSession;
using emulated_daemon_bench::find_daemon;
using emulated_daemon_bench::percentile;

namespace mf = zel::testing::model_files;
using Layout = mf::EmulatedLlmLayout;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr int kWaitMs = 60000;
constexpr size_t kSteps = 3000;
constexpr uint32_t kStatsBytes = 160;
// A shared-memory request's payload: two references of three words.
constexpr uint32_t kReferenceBytes = 2 * 12;

const uint32_t kEmbedding = mf::emulated_llm_embedding_bytes(Layout::kTokenInput);
const uint32_t kInput = Layout::kTokenInput + kEmbedding + kEmbedding / 64;
const uint32_t kOutput = Layout::kLogitsRows * (Layout::kOutput / 4) * 4 + 24;

class TokenRoad {
 public:
  TokenRoad(const std::string& socket, const std::string& model_path) : road_(socket, 1) {
    zt_model_options options{};
    options.name = "bench";
    options.priority = ZT_MODEL_PRIORITY_LEVEL_MEDIUM;
    options.model_type = ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2;
    check(zt_model_load_from_file_with_options(road_.session, road_.group, model_path.c_str(), &road_.model, &options),
          "model load");
    // Sampling settings as a client sends them before its steps; the
    // processing stays on the host.
    zt_llm_cfg_params params{};
    const float top_p = 0.9f;
    std::memcpy(params.bytes + 4, &top_p, sizeof top_p);
    check(zt_model_set_llm_cfg_params(road_.session, road_.group, road_.model, &params), "llm settings");
  }

  // `count` token steps one after the other; each one's time.
  std::vector<double> steps(size_t count, bool shared_memory) {
    std::vector<uint8_t> in(kInput, 't'), out(kOutput);
    zt_blob ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_blob op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER};
    if (shared_memory) {
      zt_shm_descriptor* shm = road_.shared(kShared, kInput);
      ip = {shm, 0, kInput, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
      op = {shm, kOutputAt, kOutput, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
    }
    zt_infer_options options{};
    options.infer_type = ZT_INFER_TYPE_LLM_TOKEN_GENERATION;
    options.valid_tokens = 1;
    std::vector<double> times;
    for (size_t i = 0; i < count; ++i) {
      options.active_tokens = i + 1;
      zt_infer_request* request = nullptr;
      const auto start = Clock::now();
      const auto status =
          zt_infer_sync_with_options(road_.session, road_.group, road_.model, &ip, &op, kWaitMs, &request, &options);
      // Released before the check: a step that timed out still writes into `out`.
      if (request != nullptr) zt_infer_free(request);
      check(status, "token step");
      times.push_back(Micros(Clock::now() - start).count());
    }
    return times;
  }

 private:
  static constexpr uint32_t kShared = 64 * 1024;
  static constexpr uint32_t kOutputAt = 16 * 1024;

  ClientSession road_;
};

// The emulated firmware's work for one step, timed here: the reference
// function over the step's input, giving its outputs and scale blocks.
std::vector<double> device_share(size_t count) {
  const std::vector<uint8_t> in(kInput, 'd');
  const auto program = mf::llm_emulator_program(275, kInput, kOutput);
  std::vector<double> times;
  size_t sink = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    sink += mf::emulator_reference_output(program, in.data(), in.size())[i % kOutput];
    times.push_back(Micros(Clock::now() - start).count());
  }
  if (sink == 1) std::printf(" ");
  return times;
}

void rows(const char* what, const std::vector<double>& ours, const std::vector<double>& raw) {
  const auto rate = [](const std::vector<double>& t) {
    double total = 0;
    for (double v : t) total += v;
    return total > 0 ? static_cast<double>(t.size()) * 1e6 / total : 0.0;
  };
  const double p50 = percentile(ours, 0.5), r50 = percentile(raw, 0.5);
  const double p99 = percentile(ours, 0.99), r99 = percentile(raw, 0.99);
  std::printf("%-34s p50 ours %8.1f us raw %8.1f us ours/raw %6.2f\n", what, p50, r50, r50 > 0 ? p50 / r50 : 0.0);
  std::printf("%-34s p99 ours %8.1f us raw %8.1f us ours/raw %6.2f\n", what, p99, r99, r99 > 0 ? p99 / r99 : 0.0);
  std::printf("%-34s tokens/s ours %8.0f raw %8.0f ours/raw %6.2f\n", what, rate(ours), rate(raw),
              rate(raw) > 0 ? rate(ours) / rate(raw) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto binary = find_daemon(argc, argv);
    zel::testing::TempDir dir;
    const std::string raw_path = (dir.path() / "raw.sock").string();
    const pid_t raw_pid = raw_echo::start_raw_server(raw_path);
    raw_echo::RawClient raw(raw_path);

    const auto model_path = dir.path() / "llm_v2.bin";
    const auto file = mf::emulated_llm_v2_file();
    std::ofstream(model_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const auto daemon_dir = dir.path() / "daemon";
    std::filesystem::create_directories(daemon_dir);
    tgtest::DaemonProcess daemon(binary, daemon_dir, "WARNING");
    daemon.mock_client = false;
    daemon.extra_proxy_config = "  interrupt_based_response_reading: true\n";
    daemon.extra_args = {"--chips", "1"};
    if (!daemon.start()) throw std::runtime_error("the daemon did not start:\n" + daemon.log());
    std::printf("token step: %u bytes in, %u + %u bytes out\n", kInput, kOutput, kStatsBytes);
    {
      TokenRoad ours(daemon.socket_path(), model_path.string());
      for (const bool shared : {false, true}) {
        // The same bytes over the raw road: what this step's frames carry
        // besides their headers, half each way.
        const size_t socket_bytes = shared ? kReferenceBytes + kStatsBytes : kInput + kOutput + kStatsBytes;
        const size_t echo = (socket_bytes + 1) / 2;
        ours.steps(kSteps / 10, shared);
        raw.run(kSteps / 10, 1, echo, nullptr);
        const auto mine = ours.steps(kSteps, shared);
        std::vector<double> theirs;
        raw.run(kSteps, 1, echo, &theirs);
        rows(shared ? "token step, shared memory" : "token step, payload", mine, theirs);
        if (!shared) {
          const auto device = device_share(kSteps);
          const double d50 = percentile(device, 0.5), p50 = percentile(mine, 0.5);
          std::printf("%-34s p50 device %8.1f us of %8.1f us per step (host and socket %.1f us)\n",
                      "emulated firmware's share", d50, p50, p50 - d50);
        }
      }
      const auto payload = percentile(ours.steps(kSteps, false), 0.5);
      const auto shared = percentile(ours.steps(kSteps, true), 0.5);
      std::printf("%-34s payload %8.1f us shm %8.1f us payload/shm %6.2f\n", "token step p50, payload vs shm",
                  payload, shared, shared > 0 ? payload / shared : 0.0);
    }
    daemon.stop();
    ::kill(raw_pid, SIGTERM);
    ::waitpid(raw_pid, nullptr, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "llm_token_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
