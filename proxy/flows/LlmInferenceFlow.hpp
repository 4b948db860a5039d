#pragma once
// One request of the second LLM family (codes 106 to 111): a first prompt,
// a follow-up prompt or one token step of an LLM v2 model, with its inputs
// and outputs in the request's payload or in the client's registered
// shared-memory buffers. The sizes come from the model and from the LLM
// settings last stored for it on the device (pre- and post-processing on
// the chip).
//
// A request that does not cover what the inference reads and writes is
// refused before any device access: a short payload with 561 (extended
// code 27), a buffer reference with 250.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flows/FlowFactory.hpp"
#include "flows/LlmInferenceFlowBase.hpp"
#include "transporter/IZelPayload.hpp"

namespace tvx::wox::proxy::flows {

class LLMv2InferenceFlow : public LlmInferenceFlowBase {
 public:
  // Fields of the binding's parameter record only this family reads.
  static constexpr size_t kInputAreaAddr = 168;
  static constexpr size_t kLogitsRowCount = 42868;
  static constexpr size_t kEmbeddingDim = 42876;
  static constexpr size_t kEmbeddingBits = 42884;
  static constexpr size_t kOutputAreaAddr = 42904;
  static constexpr size_t kOutScalesPresent = 42912;
  static constexpr size_t kKsEndAddr = 42916;
  static constexpr size_t kKernelIdPresent = 44332;
  static constexpr uint32_t kScaleBlock = 12;
  static constexpr uint32_t kTokenOverflow = 0xdead0003;

  LLMv2InferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     transporter::FdAttributeList ip_refs, transporter::FdAttributeList op_refs,
                     std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                     std::shared_ptr<device_manager::IDeviceManager> device_manager,
                     std::shared_ptr<lb::ILoadBalancer> load_balancer);

  // Every stretch of the model's memory an inference of either family code
  // reads or writes, from the (rebased) parameter record.
  static std::vector<DeviceRegion> header_regions(const model::model_context& context, model::IModel& model);

  zt_status_code init() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;

  // The distinct buffer ids the request names, in either list.
  const std::set<int32_t>& get_fd_set() const { return fd_set; }

 private:
  // What one inference reads and writes, fixed by begin.
  struct Plan {
    bool prompt = false;
    bool first_prompt = false;
    bool shared_memory = false;
    uint32_t tokens = 0;      // f
    uint32_t embedding = 0;   // E; E / 64 scale bytes follow
    bool with_embedding = false;
    bool post_on_chip = false;
    uint32_t output = 0;
    uint32_t scales = 0;      // 0 or two blocks
    uint64_t input_total() const { return tokens + (with_embedding ? uint64_t{embedding} + embedding / 64 : 0); }
    uint64_t output_total() const { return uint64_t{output} + scales; }
  };

  Plan make_plan();
  // The refusal of a request that does not cover the plan; 0 when it does.
  zt_status_code check_request(const Plan& plan);
  bool reference_fits(const transporter::fd_attributes& entry, uint64_t length);
  // Writes one input laid out as tokens, embeddings, scales.
  bool write_input(const uint8_t* input);
  zt_status_code write_inputs();
  zt_status_code read_outputs(Payload& out, uint32_t& accepted_tokens);
  // `bytes` zeroed host bytes (their size comes from the model), charged to
  // the client until the last holder lets go: an answer is held until it is
  // sent. Null, logged, when they pass its budgets or the memory.
  Payload host_buffer(uint64_t bytes, const char* what);
  void release_buffers();

  transporter::FdAttributeList ip_refs;
  transporter::FdAttributeList op_refs;
  std::set<int32_t> fd_set;
  Plan plan;
  std::optional<zeldevice::hif_rsp_t> response;
};

// The factory row of flow type 5, over the process-wide device manager and load balancer.
FlowMaker llm_v2_inference_flow_row();

}  // namespace tvx::wox::proxy::flows
