#pragma once
// A scripted proxy on a real Unix socket, an LLM configuration and a lending
// application (as the LLM application would be) that connects, lists the
// endpoints and makes the endpoint groups the helper applications borrow.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LlmModelFile.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "mode/BaseApp.hpp"

namespace llm_test {

namespace mf = zel::testing::model_files;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::BaseApp;

inline constexpr uint64_t kDeviceBase = 0x90000000;
inline constexpr size_t kHeaderBytes = mf::kLlmHeaderBytes;

// An LLM model file whose body holds the embedding table at its start and
// the scale table right after it.
inline std::vector<uint8_t> llm_file(mf::LlmHeader header, uint32_t vocab, uint32_t dim, size_t extra = 64) {
  header.vocab_size = vocab;
  header.embedding_dim = dim;
  const uint64_t table = uint64_t{vocab} * dim;
  header.embedding_addr = kDeviceBase + kHeaderBytes;
  header.embedding_scale_addr = kDeviceBase + kHeaderBytes + table;
  return mf::llm_model_file(header, static_cast<size_t>(table + table / 64 + extra));
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class LlmAppRig {
 public:
  LlmAppRig() {
    proxy.answer_endpoints({{0, ZT_ENDPOINT_HOST_INTERFACE_PCIE, 1, 0}});
    proxy.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_CLIENT_REGSHM, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
    params.connection.type = "unix";
    params.connection.sock_file = proxy.address();
    params.mode.type = "infer";
    params.mode.infer.type = "llm";
  }
  ~LlmAppRig() {
    for (zt_model* m : loaded) zt_model_unload(m);
    if (lender) lender->exit();
    if (lender && lender->get_telvix_proxy_session() != nullptr) zt_session_close(lender->get_telvix_proxy_session());
  }

  ModelParameters& add_model(uint64_t key, const std::string& name = "llama") {
    ModelParameters& m = params.mode.infer.llm.models[key];
    m.name = name;
    m.ep_list = {"0"};
    return m;
  }

  // Connects the lender once the models are configured.
  BaseApp& connect() {
    lender = std::make_unique<BaseApp>("LLMApp", &params);
    lender->connect();
    lender->set_end_point_list();
    lender->create_endpoint_group();
    return *lender;
  }

  zt_session* session() const { return lender->get_telvix_proxy_session(); }
  std::shared_ptr<tvx::wox::modelrun::mode::EpHandleMap> ep_handles() const { return lender->get_ep_handle(); }
  zt_shm_descriptor* shm() const { return lender->get_shm_descriptor(); }

  zel::testing::TempDir dir;
  zel::testing::ScriptedProxy proxy;
  ModelrunParameters params;
  std::unique_ptr<BaseApp> lender;
  std::vector<zt_model*> loaded;
};

}  // namespace llm_test
