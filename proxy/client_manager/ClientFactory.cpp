/*
 * Turns a configured client kind and a numeric id into a client object, handed out through the
 * IConnectedClient interface. A NORMAL client is wired to the shared device manager, flow factory
 * and client manager and then given its configured limits, while a MOCK client takes just a name
 * and the id. Any other kind is logged and yields a null pointer, so callers must check the
 * result.
 */
#include "client_manager/ClientFactory.hpp"

#include <string>

#include "client_manager/ConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "client_manager/MockConnectedClient.hpp"
#include "device_manager/DeviceManager.hpp"
#include "flows/IFlowFactory.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ClientFactory");

// The ordinary client, built with the process-wide device manager, flow
// factory and client manager.
std::shared_ptr<IConnectedClient> make_connected_client(const std::string& name, uint64_t client_id,
                                                        const conf_mgmnt::proxy::ClientLimits& limits) {
  auto client = std::make_shared<ConnectedClient>(name, client_id, device_manager::DeviceManager::get_device_manager(),
                                                  flows::get_flow_factory(), get_client_manager());
  // Limits go on before the pointer is returned, so the caller does not receive a client that
  // lacks them.
  client->apply_limits(limits);
  return client;
}

}  // namespace

std::shared_ptr<IConnectedClient> ClientFactory::create_client(
    std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration, uint64_t client_id) {
  // A null configuration becomes -1 without being dereferenced. This relies on NORMAL not being
  // -1, because that case reads configuration->limits.
  const int32_t kind = configuration ? configuration->cm_type : -1;
  switch (kind) {
    case conf_mgmnt::proxy::NORMAL:
      return make_connected_client("ConnectedClient_" + std::to_string(client_id), client_id, configuration->limits);
    case conf_mgmnt::proxy::MOCK:
      return std::make_shared<MockConnectedClient>("MockConnectedClient_" + std::to_string(client_id), client_id);
    default:
      L->error("Provide either MOCK or NORMAL as client type");
      return nullptr;
  }
}

}  // namespace tvx::wox::proxy::client_manager
