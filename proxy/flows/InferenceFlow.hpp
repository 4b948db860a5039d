#pragma once
// One CNN inference of a client (request codes 100, 102 and 103): chooses a
// device, moves the inputs into a leased buffer set, has the firmware run
// the model, brings the outputs back and answers with them and the
// statistics record.
//
// init and run run on the client's request thread, begin on the device's
// inference task, wait and finish on its waiter task; abort may come from
// any thread. The process-wide inference barrier holds every init while the
// host goes to sleep.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "flows/DeviceLoadShare.hpp"
#include "flows/BaseFlow.hpp"
#include "flows/FlowFactory.hpp"
#include "hif_handle/HifHandle.hpp"
#include "logger/Logger.hpp"
#include "protocol/infer_stats.hpp"
#include "transporter/IZelPayload.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::zeldevice {
class IZelIO;
}

namespace tvx::wox::proxy::model {
class IModel;
class ModelDeviceBinding;
}  // namespace tvx::wox::proxy::model

namespace tvx::wox::proxy::tensor_manager {
class IIOSBuffer;
class IOSBufferEnvelope;
class ITensor;
}  // namespace tvx::wox::proxy::tensor_manager

namespace tvx::wox::proxy::device_manager {
class IDevice;
class IDeviceManager;
}

namespace tvx::wox::proxy::lb {
class ILoadBalancer;
}

namespace tvx::wox::proxy::flows {

class InferenceFaultInjection;

// The endpoint clocks of an answered inference: USB devices report them in
// their device information, PCIe clocks are read from the chip.
void fill_endpoint_clocks(infer_stats& stats, const std::shared_ptr<zeldevice::IZelIO>& io);
// The same through the device, which keeps them between power-state changes.
void fill_endpoint_clocks(infer_stats& stats, device_manager::IDevice& device,
                          const std::shared_ptr<zeldevice::IZelIO>& io);

class InferenceFlow : public BaseFlow, public std::enable_shared_from_this<InferenceFlow> {
 public:
  // The passed descriptors of a code-103 request belong to the flow from
  // here on; each is closed once, however the flow ends.
  InferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
                std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                std::shared_ptr<device_manager::IDeviceManager> device_manager,
                std::shared_ptr<lb::ILoadBalancer> load_balancer);
  ~InferenceFlow() override;

  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;

  std::optional<double> get_estimated_latency() override;
  zt_status_code set_estimated_latency(double value, bool engaged) override;
  zt_status_code flush_estimated_latency() override;

  std::optional<std::shared_ptr<device_manager::IDevice>> get_best_device();
  bool fetch_model_device_binding();
  std::optional<std::shared_ptr<tensor_manager::IIOSBuffer>> acquire_ios_buffer();
  zt_status_code prepare_and_write_zel2_inference_context();

  // The buffer ids (code 102) or descriptors (code 103) the request names.
  const std::set<int32_t>& get_fd_set() const { return fd_set; }
  status_code_fields get_result();
  // The settings wait reads instead of the process-wide record.
  void use_configuration(const conf_mgmnt::proxy::Proxy& settings) { configuration = settings; }

  static void set_inference_barrier();
  static void clear_inference_barrier();
  static bool is_inference_barrier_set();
  // Sleeps until the barrier is lifted; returns at once on a thread that
  // holds a gate (its starts count as made before the barrier). Returns false
  // when `gone` says the flow was given up meanwhile (its client left): it
  // stops waiting, and its thread is not held until the wake-up.
  static bool wait_at_inference_barrier(logger::LoggerFacade& logger, const std::string& name,
                                        const std::function<bool()>& gone = {});
  // Held by a thread that serves other clients while it starts inferences in
  // place: raising the barrier waits until the gate closes, and none of those
  // starts waits at it. Whether it was raised already is `set()`.
  class BarrierGate {
   public:
    BarrierGate();
    ~BarrierGate();
    BarrierGate(const BarrierGate&) = delete;
    BarrierGate& operator=(const BarrierGate&) = delete;
    bool set() const { return set_; }

   private:
    bool set_;
  };

 private:
  // Input and output moves by request code; each answers 0 or the status
  // the flow ends with.
  zt_status_code write_inputs();
  zt_status_code read_outputs_into_buffers();
  zt_status_code read_outputs_into_payload();
  // Whether the request's references cover every input and output of the
  // model; the status to refuse it with otherwise.
  zt_status_code check_request_fits();
  // Records the outcome; fail also moves the flow to FLOW_FAILURE.
  void record(zt_status_code code, status_code_fields fields);
  void fail(zt_status_code code, status_code_fields fields);
  void diagnose_timeout(zt_status_code code);
  // After a time-out: the chip back to the other clients through the
  // re-initialisation road, and the model refused there when it alone is
  // proven to have held the chip (`held_device`).
  void bring_device_back();
  bool timed_out = false;
  bool held_device = false;
  // Set by get_best_device when a device was left out because the model is
  // refused there.
  bool held_out = false;
  // finish's steps; finish runs them under a guard that, should one throw,
  // still hands the set back, drops the estimate and the pins and answers.
  zt_status_code finish_steps();
  zt_status_code finish_after_exception(const char* what);
  void return_ios_buffer();
  void release_shm_buffers();
  void close_descriptor(int32_t fd);
  void close_all_descriptors();
  // The settings record, not a copy of it: wait reads it on every inference.
  const conf_mgmnt::proxy::Proxy& read_configuration();

  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::shared_ptr<lb::ILoadBalancer> load_balancer;
  transporter::FdAttributeList ip_fds;
  transporter::FdAttributeList op_fds;
  std::set<int32_t> fd_set;
  // Set by finish once the pins are lowered and once the client is answered.
  bool pins_released = false;
  bool answered = false;

  std::shared_ptr<model::IModel> model;
  std::shared_ptr<zeldevice::IZelIO> zel_io;
  std::shared_ptr<model::ModelDeviceBinding> binding;
  std::shared_ptr<tensor_manager::IOSBufferEnvelope> envelope;
  std::shared_ptr<tensor_manager::IIOSBuffer> ios_buffer;
  std::shared_ptr<tensor_manager::ITensor> input_tensor;
  std::shared_ptr<tensor_manager::ITensor> output_tensor;
  std::shared_ptr<tensor_manager::ITensor> scratch_tensor;
  int32_t ios_idx = 0;
  uint32_t cp_index = 0;
  std::shared_ptr<hif_handle::HifHandle> hif_handle;
  // What finish answers with when the outcome is 0.
  Payload payload_out;
  infer_stats stats{};
  // A request refused before any transfer is answered with its own code.
  bool refused = false;
  std::optional<conf_mgmnt::proxy::Proxy> configuration;
  // The failure paths the request asked for (made in run, only with err_inj_en on).
  std::unique_ptr<InferenceFaultInjection> faults;

  DeviceLoadShare load_share;

  std::mutex descriptor_mutex;
  // Code 103: the passed descriptors not closed yet.
  std::map<int32_t, utils::UniqueFd> open_descriptors;

  std::shared_ptr<logger::LoggerFacade> logger;
};

// The factory row of flow type 0, over the process-wide device manager and load balancer.
FlowMaker inference_flow_row();

}  // namespace tvx::wox::proxy::flows
