#pragma once
// The table of the clients connected to the daemon: numbers every new
// connection, has the client factory build its client and drops it when the
// connection goes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tvx::wox::conf_mgmnt::proxy {
struct ClientType;
}

namespace tvx::wox::proxy::client_manager {

class IConnectedClient;

class IConnectedClientManager {
 public:
  virtual ~IConnectedClientManager() = default;

  virtual std::string get_name() = 0;
  // A new client under the next id; none when the factory makes none.
  virtual std::optional<std::shared_ptr<IConnectedClient>> create_client() = 0;
  // Empty for an unknown id.
  virtual std::shared_ptr<IConnectedClient> get_client(uint64_t client_id) = 0;
  // Drops the client; its destructor may run here, outside the table's lock.
  virtual void remove_client(uint64_t client_id) = 0;
  // Keeps the client-manager settings, replacing earlier ones.
  virtual void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration) = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
};

// The process-wide manager, built while the program starts; never null.
IConnectedClientManager* get_client_manager();

}  // namespace tvx::wox::proxy::client_manager
