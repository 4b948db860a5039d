#pragma once
// What the two LLM inference flows share: the barrier, the model and device
// choice, submission, the estimate in the device's active load, the
// statistics of a positive answer, the diagnosis of a time-out, the device
// transfers (each checked) and the answer header.
//
// init and run run on the client's inference task, begin on the device's
// inference task, wait and finish on its waiter task; abort may come from
// any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "flows/DeviceLoadShare.hpp"
#include "flows/BaseFlow.hpp"
#include "hif_handle/HifHandle.hpp"
#include "logger/Logger.hpp"
#include "model/ModelContext.hpp"
#include "protocol/infer_stats.hpp"

namespace tvx::wox::proxy::model {
class IModel;
class ModelDeviceBinding;
}
namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}
namespace tvx::wox::proxy::lb {
class ILoadBalancer;
}

namespace tvx::wox::proxy::flows {

// A stretch of device memory (address, length) that an inference reads or writes.
struct DeviceRegion {
  uint64_t address = 0;
  uint64_t length = 0;
  const char* what = "";
};

// Whether [address, address + length) lies inside [base, base + size).
bool region_inside(uint64_t address, uint64_t length, uint64_t base, uint64_t size);

class LlmInferenceFlowBase : public BaseFlow, public std::enable_shared_from_this<LlmInferenceFlowBase> {
 public:
  // Fields of the binding's parameter record both request families use.
  static constexpr size_t kEmbeddingAddr = 48;
  static constexpr size_t kEmbeddingScaleAddr = 56;
  static constexpr size_t kScratchAddr = 80;
  static constexpr size_t kLogitsAddr = 88;
  static constexpr size_t kKsAddr = 120;

  zt_status_code run() override;
  zt_status_code abort() override;
  status_code_fields wait_for_result() override;
  uint32_t get_cycles() override;
  std::optional<double> get_estimated_latency() override;
  zt_status_code set_estimated_latency(double value, bool engaged) override;
  zt_status_code flush_estimated_latency() override;

  status_code_fields get_result();
  // The settings wait reads instead of the process-wide record.
  void use_configuration(const conf_mgmnt::proxy::Proxy& settings) { configuration = settings; }

 protected:
  LlmInferenceFlowBase(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                       std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id, int32_t work_type,
                       std::shared_ptr<device_manager::IDeviceManager> device_manager,
                       std::shared_ptr<lb::ILoadBalancer> load_balancer, bool keeps_fields,
                       std::shared_ptr<logger::LoggerFacade> logger);

  // Records the outcome (and, for a flow that keeps them, its fields); fail
  // also moves the flow to FLOW_FAILURE.
  void record(zt_status_code code, status_code_fields fields);
  void fail(zt_status_code code, status_code_fields fields);

  // init's steps after the barrier: the model by id, the device. Each
  // failing step records its outcome and answers false.
  bool find_model();
  bool choose_device();
  bool device_can_infer() const;
  bool fetch_binding();

  template <typename T>
  T context_field(size_t offset) const {
    T value = 0;
    const auto& bytes = binding_context().bytes;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
    return value;
  }
  const model::model_context& binding_context() const;

  // Device transfers: false after logging when the device refuses one, or
  // when it would leave the model's own tensor.
  bool inside_model_tensor(uint64_t addr, uint64_t length, const char* what);
  bool write_device(uint64_t addr, const uint8_t* from, uint64_t length, const char* what);
  bool fill_device(uint64_t addr, uint64_t length, uint8_t value);
  bool read_device(uint64_t addr, uint8_t* into, uint64_t length, const char* what);

  // Pushes the request on queue 6; the push status.
  zt_status_code push_request(std::shared_ptr<zeldevice::hif_req_t> request);
  // The wait for the answer: its status, the answer in `response` when 0.
  zt_status_code wait_for_answer(uint32_t timeout_us, std::optional<zeldevice::hif_rsp_t>& response);
  // A wait that failed without timing out: the step fails with what the
  // wait found; the device and the model stay as they are. `waited`.
  zt_status_code wait_failed(zt_status_code waited, status_code_fields fields);
  // Fills the statistics of a positive answer.
  void fill_stats(const zeldevice::hif_rsp_t& response);
  // The diagnosis of a time-out: thermal state (568 in 8),
  // the firmware log dump when enabled, the read-back of the model, the
  // diagnostic lines. `outcome` is recorded first.
  void diagnose_timeout(zt_status_code outcome, status_code_fields fields, bool tse_debug_info);
  // The latency sample of a successful inference.
  void record_latency();
  // Hands the answer to the client; `payload` goes only with status 0.
  void answer(Payload payload, uint32_t accepted_tokens);
  conf_mgmnt::proxy::Proxy read_configuration();

  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::shared_ptr<lb::ILoadBalancer> load_balancer;
  std::shared_ptr<model::IModel> model;
  std::shared_ptr<model::ModelDeviceBinding> binding;
  uint32_t cp_idx = 0;
  std::shared_ptr<hif_handle::HifHandle> hif_handle;
  infer_stats stats{};
  // A request refused before any device access is answered with its own outcome.
  bool refused = false;
  const bool keeps_fields;
  std::optional<conf_mgmnt::proxy::Proxy> configuration;
  std::shared_ptr<logger::LoggerFacade> logger;

 private:
  DeviceLoadShare load_share;
};

}  // namespace tvx::wox::proxy::flows
