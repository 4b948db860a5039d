#pragma once
// The version exchange between the client library and the daemon: the
// client version check (26), the supported versions (27) and the installed
// versions (28). They run inline on the client's request thread; only finish
// does work, on copies of the device manager's version tables. The daemon
// fills those before its transport accepts a client and never changes them
// afterwards, so they are read without a lock.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/IDeviceManager.hpp"
#include "flows/BaseFlow.hpp"
#include "logger/Logger.hpp"
#include "version/VersionCompat.hpp"

namespace tvx::wox::proxy::flows {

// (count byte, then 8-byte records of product type and version packed from
// offset 1); empty when the records do not fit the count byte.
std::shared_ptr<std::vector<uint8_t>> pack_product_versions(const std::vector<std::pair<int32_t, zt_version>>& records);

class VersionFlow : public BaseFlow {
 public:
  VersionFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
              std::shared_ptr<proxy_req> req, Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent, uint64_t id, int32_t work_type,
              std::shared_ptr<device_manager::IDeviceManager> device_manager);

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code abort() override;
  zt_status_code init() override;
  uint32_t get_cycles() override;

 protected:
  // The client's own version from the request payload; false (and the
  // invalid-value answer sent) when the payload is too short.
  bool read_client_version(zt_version& version, const char* failure_text);
  // Sends the answer, marks the flow done and notes the end time.
  zt_status_code answer(uint32_t answer_status, std::shared_ptr<std::vector<uint8_t>> bytes);
  // Sends the list, or the internal-error answer when it cannot be counted.
  zt_status_code answer_list(const std::vector<std::pair<std::string, zt_version>>& records);

  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::chrono::steady_clock::time_point start_time{};
  std::chrono::steady_clock::time_point end_time{};
};

class ClientVersionValidateFlow : public VersionFlow,
                                  public std::enable_shared_from_this<ClientVersionValidateFlow> {
 public:
  ClientVersionValidateFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                            std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                        uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

class SupportedVersionsFlow : public VersionFlow, public std::enable_shared_from_this<SupportedVersionsFlow> {
 public:
  SupportedVersionsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                        std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                        uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

class CurrentVersionsFlow : public VersionFlow, public std::enable_shared_from_this<CurrentVersionsFlow> {
 public:
  CurrentVersionsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                      uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
  zt_status_code finish() override;
};

}  // namespace tvx::wox::proxy::flows
