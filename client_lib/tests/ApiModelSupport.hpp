#pragma once
// Model files, model loads and an inference-answering proxy for the model and
// inference tests.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiFixture.hpp"
#include "LlmModelFile.hpp"
#include "ModelFileIo.hpp"
#include "Zel2ModelFile.hpp"

namespace zel::api_test {

namespace mf = zel::testing::model_files;

inline constexpr uint32_t kModelId = 7;
inline constexpr size_t kTail = 160;

// A small network model: inputs of 8x8x3 bytes, outputs of `out_channels`
// bytes each, with the given source-graph names (empty: none).
inline mf::Zel2Model small_model(int inputs = 1, std::vector<std::string> output_names = {""},
                                 int out_channels = 16) {
  mf::Zel2Model model = mf::classification_model();
  model.inputs.clear();
  model.outputs.clear();
  for (int i = 0; i < inputs; ++i) {
    mf::Zel2Input in;
    in.blob_id = i;
    in.io_order = i;
    in.name = "data" + std::to_string(i);
    in.width = 8;
    in.height = 8;
    model.inputs.push_back(in);
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    mf::Zel2Output out;
    out.blob_id = static_cast<int32_t>(10 + i);
    out.io_order = static_cast<int32_t>(i);
    out.name = "prob" + std::to_string(i);
    out.channels = out_channels;
    out.num_classes = out_channels;
    if (!output_names[i].empty()) out.aux_text = output_names[i];
    model.outputs.push_back(out);
  }
  return model;
}

inline constexpr uint32_t kInputBytes = 8 * 8 * 3;
inline constexpr uint32_t kOutBytes = 16;

// Raw input and output tensors of small_model().
struct Buffers {
  std::vector<uint8_t> input = std::vector<uint8_t>(kInputBytes, 0x11);
  std::vector<uint8_t> output = std::vector<uint8_t>(kOutBytes, 0);
  zt_blob in{input.data(), 0, kInputBytes, ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob out{output.data(), 0, kOutBytes, ZT_BLOB_TYPE_RAW_POINTER};
};

// A malloc'd copy, as a model blob must be.
inline zt_blob malloc_blob(const std::vector<uint8_t>& bytes) {
  void* data = std::malloc(bytes.size() + 1);
  std::memcpy(data, bytes.data(), bytes.size());
  return zt_blob{data, 0, bytes.size(), ZT_BLOB_TYPE_RAW_POINTER};
}

// Endpoints 0 and 1 and model loads answered with kModelId and `failed_mask`.
inline void answer_loads(ApiProxy& proxy, uint32_t status = ZT_SUCCESS, uint64_t failed_mask = 0) {
  proxy.answer_endpoints(endpoint_records({1, 1}));
  for (uint16_t code : {uint16_t{60}, uint16_t{63}, uint16_t{64}, uint16_t{65}})
    proxy.answer_with(code, status, {}, [status, failed_mask](proxy_resp& response) {
      response.status_word = status;
      response.args.model_load.ep_id = failed_mask;
      response.args.model_load.model_id_t = kModelId;
    });
}

// A statistics tail naming endpoint `index` and a clock of 500 MHz.
inline std::vector<uint8_t> stats_tail(uint64_t index, uint64_t cycles) {
  std::vector<uint8_t> tail(kTail, 0);
  std::memcpy(tail.data() + 8, &index, 8);
  const int32_t clock = 500;
  std::memcpy(tail.data() + 28, &clock, 4);
  std::memcpy(tail.data() + 36, &cycles, 8);
  return tail;
}

// Answers an inference with `outputs` bytes of 0x5a (raw requests) and the tail.
inline void answer_infers(ApiProxy& proxy, uint16_t code, uint32_t outputs, uint32_t accepted = 0) {
  proxy.answer(code, [outputs, accepted](FakeConnection& connection, const FakeFrame& frame) {
    std::vector<uint8_t> payload(outputs, 0x5a);
    auto tail = stats_tail(1, 1000);
    payload.insert(payload.end(), tail.begin(), tail.end());
    proxy_resp response = FakeProxy::response_for(frame.header, ZT_SUCCESS, payload.size());
    response.args.infer.ep_id = 2;
    response.args.infer.accepted_tokens = accepted;
    connection.send_response(response, payload.data(), payload.size());
  });
}

// A session with endpoints listed and a model loaded from a file.
class LoadedModel {
 public:
  LoadedModel(ApiProxy& proxy, ApiSession& session, const mf::Zel2Model& description) {
    answer_loads(proxy);
    path_ = dir_.path() / "model.zel2";
    mf::write_model_file(path_, mf::build_zel2_model(description));
    int count = 0;
    zt_endpoint* list = nullptr;
    if (zt_endpoint_get_list(session.get(), &list, &count) != ZT_SUCCESS) return;
    endpoint_ = &list[0];
    status_ = zt_model_load_from_file(session.get(), endpoint_, path_.c_str(), "net", ZT_MODEL_PRIORITY_LEVEL_HIGH,
                                      &model_);
  }
  ~LoadedModel() {
    if (model_ != nullptr) zt_model_free_parameters(model_);
  }
  zt_model* get() const { return model_; }
  // After an unload released the record.
  void forget() { model_ = nullptr; }
  zt_endpoint* endpoint() const { return endpoint_; }
  zt_status_code status() const { return status_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  zel::testing::TempDir dir_;
  std::filesystem::path path_;
  zt_endpoint* endpoint_ = nullptr;
  zt_model* model_ = nullptr;
  zt_status_code status_ = ZT_FAILURE_UNKOWN;
};

}  // namespace zel::api_test
