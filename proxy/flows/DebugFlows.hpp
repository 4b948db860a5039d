#pragma once
// Debug access (120 to 125): register, memory-word and block reads and
// writes on every device of the request's mask. The factory hands them out
// wrapped in a once-abortable decorator; they queue themselves on the device
// manager's model-flow task, which runs the device work in begin and the
// answer in finish. Writes go to every selected device, reads keep the last
// device's data; the first failing device access is what the answer reports.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flows/ServiceFlow.hpp"

namespace tvx::wox::proxy::flows {

class DebugAccessFlow : public ServiceFlow {
 public:
  // State-checked flows answer 401 once failed or aborted; the others carry
  // their failure in the status.
  DebugAccessFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
                  std::shared_ptr<proxy_req> req, Payload payload,
                  std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                  uint64_t id, int32_t work_type, std::shared_ptr<device_manager::IDeviceManager> device_manager,
                  bool state_checked);

  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override { return abort_common(); }
  uint32_t get_cycles() override { return 0; }

 protected:
  // Extra set-up of init; a non-zero result becomes the status and no device is touched.
  virtual zt_status_code prepare() { return ZT_SUCCESS; }
  // Readies the transfer buffer before the first device; non-zero fails the flow.
  virtual zt_status_code allocate() { return ZT_SUCCESS; }
  // One device access; its status.
  virtual zt_status_code access(device_manager::IDevice& device) = 0;
  // The type-dependent answer fields and payload.
  virtual void fill(proxy_resp& response, Payload& bytes) = 0;
  // The status of the answer.
  uint32_t answer_status();
  bool is_block() const;
  bool broken();

  uint64_t address = 0;
  uint32_t word = 0;  // the value written or read, or the byte count
  float time_in_ms = 0;
  const bool state_checked;
  // The first failing device access.
  zt_status_code device_failure = ZT_SUCCESS;
};

class QuarloRegReadFlow : public DebugAccessFlow {
 public:
  QuarloRegReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                    uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;
};

class QuarloRegWriteFlow : public DebugAccessFlow {
 public:
  QuarloRegWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                     uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;
};

class QuarloMemReadFlow : public DebugAccessFlow {
 public:
  QuarloMemReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                    uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;
};

class QuarloMemWriteFlow : public DebugAccessFlow {
 public:
  QuarloMemWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                     uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;
};

class QuarloBlkReadFlow : public DebugAccessFlow {
 public:
  QuarloBlkReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                    uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code allocate() override;
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;

 private:
  uint8_t perf_mode = 0;  // kept; the transfer does not depend on it
  Payload buffer;
};

class QuarloBlkWriteFlow : public DebugAccessFlow {
 public:
  QuarloBlkWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                     uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);

 protected:
  zt_status_code prepare() override;
  zt_status_code access(device_manager::IDevice& device) override;
  void fill(proxy_resp& response, Payload& bytes) override;
};

}  // namespace tvx::wox::proxy::flows
