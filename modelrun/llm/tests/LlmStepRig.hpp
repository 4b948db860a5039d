#pragma once
// An LLM model loaded through the model holder on the scripted proxy, and
// token-generation answers whose output values and device count the test
// chooses.
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <memory>
#include <mutex>
#include <vector>

#include "ApiModelSupport.hpp"
#include "LlmAppRig.hpp"
#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LlmBufferSet.hpp"
#include "utils/MemoryManager.hpp"

namespace llm_test {

using tvx::wox::modelrun::mode::LLMPromptProcessingApp;

// What an answer carries: the output values, the device's count, a status.
struct StepAnswer {
  std::vector<int32_t> values;
  uint32_t count = 0;
  uint32_t status = ZT_SUCCESS;
};

class LlmStepRig {
 public:
  // Writes a model file with the header (vocab `vocab`, rows of `dim`
  // bytes) and loads it as model 0. `shm`: the connection registers a
  // shared-memory area.
  void load(mf::LlmHeader header, uint32_t vocab, uint32_t dim, bool shm = false) {
    const auto path = rig.dir / "llm.bin";
    file = llm_file(header, vocab, dim);
    write_bytes(path, file);
    rig.add_model(0).llm_model_path = path.string();
    if (shm) {
      rig.params.connection.shm_mem_file_path = (rig.dir / "llm.shm").string();
      rig.params.connection.shm_mem_size = 4;
    }
    rig.proxy.answer_model_loads({ZT_SUCCESS});
    rig.connect();
    prompt = std::make_shared<LLMPromptProcessingApp>("LLMPromptProcessingApp", &rig.params, rig.session(),
                                                      rig.ep_handles(), rig.shm());
    prompt->map_model_file(0, path.string());
    prompt->set_model_load_options(0, "llama");
    prompt->load_model(rig.params.mode.infer.llm.models);
    if (zt_model* m = prompt->get_llm_model_handle(0)) rig.loaded.push_back(m);
  }

  // Answers every token-generation request (raw and shared memory) with the
  // next answer, the last one repeated. Values travel in the reply for raw
  // requests and are written into the area at `output_offset()` otherwise.
  // `codes`: the raw and the shared-memory request code. `pause` delays
  // every answer.
  void answer(std::vector<StepAnswer> answers,
              std::pair<uint16_t, uint16_t> codes = {PROXY_REQ_LLM_V2_TOKEN_GEN, PROXY_REQ_LLM_V2_TOKEN_GEN_SHM},
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    auto next = std::make_shared<size_t>(0);
    auto shared = std::make_shared<std::vector<StepAnswer>>(std::move(answers));
    for (uint16_t code : {codes.first, codes.second}) {
      const bool raw = code == codes.first;
      rig.proxy.answer(code, [this, raw, next, shared, pause](zel::testing::FakeConnection& connection,
                                                              const zel::testing::FakeFrame& frame) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        const StepAnswer& a = (*shared)[std::min(*next, shared->size() - 1)];
        ++*next;
        std::vector<uint8_t> bytes(a.values.size() * 4);
        if (!bytes.empty()) std::memcpy(bytes.data(), a.values.data(), bytes.size());
        std::vector<uint8_t> payload;
        const size_t output_size = buffers != nullptr ? buffers->output_size(0) : 0;
        if (raw) {
          bytes.resize(output_size, 0);
          payload = bytes;
        } else {
          auto* area = static_cast<uint8_t*>(tvx::wox::modelrun::utils::MemoryManager::get_instance()->get_buf());
          const size_t offset = buffers->outputs()[0].offset;
          std::memset(area + offset, 0, output_size);
          std::memcpy(area + offset, bytes.data(), std::min<size_t>(bytes.size(), output_size));
        }
        if (a.status == ZT_SUCCESS) {
          const auto tail = zel::api_test::stats_tail(1, 1000);
          payload.insert(payload.end(), tail.begin(), tail.end());
        } else {
          payload.clear();
        }
        proxy_resp response = zel::testing::FakeProxy::response_for(frame.header, a.status, payload.size());
        response.status_word = a.status;
        response.args.infer.accepted_tokens = a.count;
        connection.send_response(response, payload.data(), payload.size());
      });
    }
  }

  // The token-generation requests seen, raw and shared memory.
  std::vector<zel::testing::FakeFrame> requests() {
    auto frames = rig.proxy.frames(PROXY_REQ_LLM_V2_TOKEN_GEN);
    for (auto& f : rig.proxy.frames(PROXY_REQ_LLM_V2_TOKEN_GEN_SHM)) frames.push_back(std::move(f));
    return frames;
  }

  // The buffer set of the application under test: where answers go.
  const tvx::wox::modelrun::mode::LlmBufferSet* buffers = nullptr;

  LlmAppRig rig;
  std::vector<uint8_t> file;
  std::shared_ptr<LLMPromptProcessingApp> prompt;
};

// The ids at the start of a request payload.
inline std::vector<int32_t> payload_ids(const zel::testing::FakeFrame& frame, size_t count) {
  std::vector<int32_t> ids(count);
  if (frame.payload.size() >= count * 4) std::memcpy(ids.data(), frame.payload.data(), count * 4);
  return ids;
}

}  // namespace llm_test
