#include "client_manager/ConnectedClientManager.hpp"

#include <utility>

#include "client_manager/ClientFactory.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ConnectedClientManager");

// Built on first use, so that a static initialiser of another unit may reach it too.
ConnectedClientManager& process_manager() {
  static ConnectedClientManager manager("ConnectedClientManager");
  return manager;
}

// Made while the program starts.
[[maybe_unused]] ConnectedClientManager& process_manager_at_start = process_manager();

}  // namespace

IConnectedClientManager* get_client_manager() {
  L->trace("get_client_manager");
  return &process_manager();
}

ConnectedClientManager::ConnectedClientManager(std::string name) : name_(std::move(name)) {}

void ConnectedClientManager::init(std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration) {
  L->trace("init");
  std::lock_guard<std::mutex> lock(configuration_mutex_);
  configuration_ = std::move(configuration);
}

void ConnectedClientManager::run() { L->trace("run"); }

void ConnectedClientManager::exit() { L->trace("exit"); }

std::optional<std::shared_ptr<IConnectedClient>> ConnectedClientManager::create_client() {
  L->debug("create_client");
  std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration;
  {
    std::lock_guard<std::mutex> lock(configuration_mutex_);
    configuration = configuration_;
  }
  if (!configuration) {
    // No client kind to read: the manager was never initialised.
    L->error("create_client before init: no client type is configured");
    return std::nullopt;
  }
  const uint64_t id = next_client_id();
  auto client = ClientFactory::create_client(configuration, id);
  if (!client) return std::nullopt;
  clients_.insert(id, client);
  return client;
}

std::shared_ptr<IConnectedClient> ConnectedClientManager::get_client(uint64_t client_id) {
  auto client = clients_.at(client_id);
  if (!client) {
    L->warn("No client found with the id:", client_id);
    return nullptr;
  }
  return *client;
}

void ConnectedClientManager::remove_client(uint64_t client_id) {
  // Taken out under the table's lock and released after it: the client's
  // destructor may run here and must not run under the lock.
  std::optional<std::shared_ptr<IConnectedClient>> client = clients_.extract(client_id);
  client.reset();
}

}  // namespace tvx::wox::proxy::client_manager
