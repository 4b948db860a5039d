#pragma once
// The endpoint requests: the endpoint list (40), statistics (43), DRAM
// statistics (44), status (47) and busy flags (48). Status runs inline on the
// client's request thread; the others queue themselves on the device
// manager's model-flow task and answer from finish, once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flows/ServiceFlow.hpp"

namespace tvx::wox::proxy::flows {

class EndpointListFlow : public QueuedEndpointFlow {
 public:
  EndpointListFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                   std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                   uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

// Inline: run does not queue it; the client's request thread drives it whole.
class EndpointStatusFlow : public QueuedEndpointFlow {
 public:
  EndpointStatusFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                     uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager,
                     std::shared_ptr<device_manager::IDevice> device);
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  uint32_t get_cycles() override { return 0; }

 private:
  uint32_t reported_state = 0;
};

// The flows that answer one record per device of the request's mask. A mask
// that selects no good device fails init with 234, and finish answers that
// status with no record.
class EndpointRecordsFlow : public QueuedEndpointFlow {
 public:
  using QueuedEndpointFlow::QueuedEndpointFlow;
  zt_status_code init() override;

 protected:
  // Answers `status` with one `record_size` record per kept device, each filled by `fill`.
  zt_status_code answer_records(uint32_t answer_status, size_t record_size,
                                void (*fill)(device_manager::IDevice& device, uint8_t* record));

  device_manager::DeviceList devices;
};

// Records flows that are not answered once aborted: abort drops the client,
// and run, begin, wait and finish then return `aborted_code`.
class UnansweredWhenAbortedFlow : public EndpointRecordsFlow {
 public:
  UnansweredWhenAbortedFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
                            std::shared_ptr<proxy_req> req, Payload payload,
                            std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                            uint64_t id, int32_t work_type,
                            std::shared_ptr<device_manager::IDeviceManager> device_manager,
                            zt_status_code aborted_code);
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code abort() override;

 protected:
  const zt_status_code aborted_code;
};

class EndpointBusyStatsFlow : public UnansweredWhenAbortedFlow {
 public:
  EndpointBusyStatsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                        std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                        uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

class EndpointDRAMStatFlow : public EndpointRecordsFlow {
 public:
  EndpointDRAMStatFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                       std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                       uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

// With flag 1 to 4 it first runs a thermal threshold test on each device.
class EndpointStatsFlow : public UnansweredWhenAbortedFlow {
 public:
  EndpointStatsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                    uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code begin() override;
  zt_status_code finish() override;

 private:
  // 0, or 1 when a device's thresholds could not be read (later devices are not tested).
  int32_t thermal_test(uint16_t flag);
};

}  // namespace tvx::wox::proxy::flows
