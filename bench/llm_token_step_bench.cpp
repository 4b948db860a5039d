// One LLM token step with the embedding lookup and the sampling on the host
// at 32k and 128k vocabulary entries: against a scripted proxy on a Unix
// socket that answers each token request with fixed logits, and, when
// ZEL_TENSORGATE_EMULATED names the emulated daemon's binary, against that
// daemon with one emulated chip (its firmware computes the logits). Reported
// per step: the request time (submission to completion, as the step
// measures it) and the host time around it (padding, embedding gather,
// read-back of the logits and sampling), with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmModelFile.hpp"
#include "ModelFileIo.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LLMTokenProcessingApp.hpp"
#include "logger/Logger.hpp"

namespace {

namespace mf = zel::testing::model_files;
using tvx::wox::modelrun::mode::BaseApp;
using tvx::wox::modelrun::mode::LLMPromptProcessingApp;
using tvx::wox::modelrun::mode::LLMTokenProcessingApp;

constexpr uint32_t kDim = 512;  // bytes per embedding row (8-bit elements)
constexpr uint64_t kBase = 0x90000000;

// Copies the value bytewise, so the offset need not be aligned. Nothing checks the range: at +
// sizeof value must lie within the vector.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Null when the variable is unset. BM_TokenStep tests for that before it builds a rig, because the
// rig hands the result on unchecked.
const char* emulated_daemon() { return std::getenv("ZEL_TENSORGATE_EMULATED"); }

struct StepRig {
  // Prepares everything one token step needs: a proxy or daemon, a model file, a session with an
  // endpoint group, and a loaded model. If the daemon does not start, the constructor returns
  // early with lender, prompt and step still null, which callers detect through prompt.
  StepRig(uint32_t vocab, bool on_daemon) {
    proxy.answer_endpoints({{0, ZT_ENDPOINT_HOST_INTERFACE_PCIE, 1, 0}});
    proxy.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy.answer_model_loads({ZT_SUCCESS});
    params.connection.type = "unix";
    params.connection.sock_file = proxy.address();
    if (on_daemon) {
      daemon = std::make_unique<tgtest::DaemonProcess>(emulated_daemon(), dir.path(), "WARNING");
      daemon->mock_client = false;
      daemon->extra_args = {"--chips", "1"};
      if (!daemon->start()) {
        std::fprintf(stderr, "the emulated daemon did not start:\n%s\n", daemon->log().c_str());
        return;
      }
      // From here the session goes to the daemon; the scripted proxy still exists but is no longer
      // the one addressed.
      params.connection.sock_file = daemon->socket_path();
    }
    params.mode.type = "infer";
    params.mode.infer.type = "llm";
    auto& m = params.mode.infer.llm.models[0];
    m.name = "llama";
    m.ep_list = {"0"};
    m.sampling_type = 2;
    m.top_k = 40;
    m.top_p = 0.9;
    m.temperature = 0.8;
    m.repeat_penalty = 1.1;
    m.ngram_penalty = 2.0;
    m.repeat_last_n = 32;
    m.seed = 42;

    mf::LlmHeader h = mf::llm_v2_header();
    h.vocab_size = vocab;
    h.embedding_dim = kDim;
    h.embedding_bits = 8;
    h.is_dynamic = 1;
    h.speculative = 0;
    h.draft_decoding = 0;
    h.token_input_size = 16;  // four ids per block
    h.token_output_size = 4;  // one row of logits
    // One byte per element: 32000 entries of 512 bytes make 16384000 bytes. The scales add a 64th
    // of that, 256000 bytes, directly behind the table. The widening to 64 bits comes before the
    // multiplication.
    const uint64_t table = uint64_t{vocab} * kDim;
    h.embedding_addr = kBase + mf::kLlmHeaderBytes;
    h.embedding_scale_addr = kBase + mf::kLlmHeaderBytes + table;
    const auto path = dir / "llm.bin";
    if (on_daemon) {
      // The emulated firmware's layout with one row of `vocab` logits; the
      // host tables at the start of the body.
      using Layout = mf::EmulatedLlmLayout;
      // The factor 65 / 64 is the table plus its scales in one step. This branch does not use the
      // header h; it patches the fixture's own bytes instead, so the offsets below must match that
      // file's layout, and the row size is Layout::kEmbeddingDim, not kDim.
      auto file = mf::emulated_llm_v2_file(false, static_cast<size_t>(uint64_t{vocab} * Layout::kEmbeddingDim * 65 / 64));
      put<uint32_t>(file, 42868, vocab);
      put<uint64_t>(file, 42964, 4);
      put<uint32_t>(file, 42864, 1);
      put<uint64_t>(file, 152, kBase + mf::kLlmHeaderBytes);
      put<uint64_t>(file, 160, kBase + mf::kLlmHeaderBytes + uint64_t{vocab} * Layout::kEmbeddingDim);
      mf::write_model_file(path, file);
    } else {
      mf::write_model_file(path, mf::llm_model_file(h, static_cast<size_t>(table + table / 64)));
    }
    m.llm_model_path = path.string();

    // The fixed seed gives the same logits each time a rig is built, so repeated runs sample from
    // the same distribution.
    std::mt19937 gen(7);
    std::normal_distribution<double> dist(0.0, 4000.0);
    std::vector<int32_t> logits(vocab);
    for (auto& v : logits) v = static_cast<int32_t>(dist(gen));
    // The logits come first, four bytes each, then a 160-byte tail that is zero but for one field:
    // 32000 entries give 128160 bytes.
    std::vector<uint8_t> payload(logits.size() * 4 + 160, 0);
    std::memcpy(payload.data(), logits.data(), logits.size() * 4);
    const int32_t clock = 500;
    std::memcpy(payload.data() + logits.size() * 4 + 28, &clock, 4);
    // The payload is captured by value because the handler runs after this constructor has
    // returned. Each request gets the same answer, with one accepted token.
    proxy.answer(PROXY_REQ_LLM_V2_TOKEN_GEN, [payload](zel::testing::FakeConnection& c, const zel::testing::FakeFrame& f) {
      proxy_resp r = zel::testing::FakeProxy::response_for(f.header, ZT_SUCCESS, payload.size());
      r.args.infer.accepted_tokens = 1;
      c.send_response(r, payload.data(), payload.size());
    });

    // The order matters: the session and the endpoint group must exist before prompt and step,
    // which are both constructed with handles taken from lender.
    lender = std::make_unique<BaseApp>("LLMApp", &params);
    lender->connect();
    lender->set_end_point_list();
    lender->create_endpoint_group();
    prompt = std::make_shared<LLMPromptProcessingApp>("LLMPromptProcessingApp", &params,
                                                      lender->get_telvix_proxy_session(), lender->get_ep_handle(),
                                                      nullptr);
    // The file is mapped and its options are set before the load. Only prompt loads the model;
    // step works on it through the prompt object passed to token_processing.
    prompt->map_model_file(0, m.llm_model_path);
    prompt->set_model_load_options(0, m.name);
    prompt->load_model(params.mode.infer.llm.models);
    step = std::make_shared<LLMTokenProcessingApp>("LLMTokenProcessingApp", &params,
                                                   lender->get_telvix_proxy_session(), lender->get_ep_handle(),
                                                   nullptr);
    // The largest product, 511 * 37 = 18907, is below both vocabulary sizes, so the modulo never
    // wraps and the 512 ids are all different.
    for (int i = 0; i < 512; ++i) history.push_back((i * 37) % vocab);
  }
  // Tears down in reverse: the model is unloaded while its session is still open, and the session
  // is closed last. After a failed daemon start there is nothing to unload or close, hence the
  // early return.
  ~StepRig() {
    step.reset();
    if (!prompt) return;
    if (zt_model* model = prompt->get_llm_model_handle(0)) zt_model_unload(model);
    prompt.reset();
    lender->exit();
    zt_session_close(lender->get_telvix_proxy_session());
  }

  zel::testing::TempDir dir;
  zel::testing::ScriptedProxy proxy;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  tvx::wox::modelrun::config::ModelrunParameters params;
  std::unique_ptr<BaseApp> lender;
  std::shared_ptr<LLMPromptProcessingApp> prompt;
  std::shared_ptr<LLMTokenProcessingApp> step;
  std::vector<int64_t> history;
};

// (daemon?, vocab) -> host us, request us per step
std::map<std::pair<int64_t, int64_t>, std::pair<double, double>> figures;

void BM_TokenStep(benchmark::State& state) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level("warn");
  const auto vocab = static_cast<uint32_t>(state.range(0));
  const bool on_daemon = state.range(1) != 0;
  if (on_daemon && emulated_daemon() == nullptr) {
    state.SkipWithError("ZEL_TENSORGATE_EMULATED is not set");
    // The loop makes no pass once the error is set.
    for (auto _ : state) {
    }
    return;
  }
  StepRig rig(vocab, on_daemon);
  if (!rig.prompt) {
    state.SkipWithError("the emulated daemon did not start");
    for (auto _ : state) {
    }
    return;
  }
  const auto params = rig.prompt->get_llm_params();
  const std::vector<int32_t> total{1, 2, 3, 4, 5};
  double wall_ms = 0;
  // Clears the accumulated request time so that it covers the same steps as wall_ms.
  rig.step->reset_infer_time();
  int64_t steps = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The input token changes with each step and wraps at the vocabulary size, so the embedding
    // lookup does not stay on one row.
    auto out = rig.step->token_processing(params, 0, {static_cast<int32_t>(steps % vocab)}, 0, 2, false, false,
                                          rig.prompt, total, 1, rig.history);
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
    if (out.empty()) state.SkipWithError("token step failed");
    ++steps;
  }
  if (steps == 0) return;
  const double request_us = rig.step->get_infer_time_ms() * 1000.0 / static_cast<double>(steps);
  // Host time is what remains of the wall time: 100 steps taking 250 ms, 200 ms of it in requests,
  // give 2000 us per request and 500 us of host work.
  const double host_us = wall_ms * 1000.0 / static_cast<double>(steps) - request_us;
  state.counters["request_us"] = request_us;
  state.counters["host_us"] = host_us;
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the entry, so the last and longest one is printed.
  figures[{state.range(1), vocab}] = {host_us, request_us};
  // Needs the model handle, so it has to come before the rig's destructor unloads the model.
  rig.step->free_buffers(rig.prompt->get_llm_model_handle(0));
}

BENCHMARK(BM_TokenStep)
    ->ArgsProduct({{32000, 128000}, {0, 1}})
    ->ArgNames({"vocab", "daemon"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nhost work per token step beside its request (raw buffers)\n");
  // The map is ordered by its key: scripted proxy rows come before daemon rows, smaller
  // vocabularies first. Skipped combinations have no entry and print nothing.
  for (const auto& [key, f] : figures)
    std::printf("  %-16s vocab %7lld: host %8.1f us, request %8.1f us, host / request %.2f\n",
                key.first != 0 ? "emulated daemon" : "scripted proxy", static_cast<long long>(key.second), f.first,
                f.second, f.second > 0 ? f.first / f.second : 0.0);
  benchmark::Shutdown();
  return 0;
}
