#pragma once
// Builds the client object of one accepted connection, of the kind that the
// client-manager configuration names.
#include <cstdint>
#include <memory>

#include "client_manager/IConnectedClient.hpp"

namespace tvx::wox::conf_mgmnt::proxy {
struct ClientType;
}

namespace tvx::wox::proxy::client_manager {

class ClientFactory {
 public:
  // "MockConnectedClient_<id>" for MOCK, "ConnectedClient_<id>" for NORMAL;
  // empty for any other kind, or when that kind cannot be built.
  static std::shared_ptr<IConnectedClient> create_client(std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration,
                                                         uint64_t client_id);
};

}  // namespace tvx::wox::proxy::client_manager
