/*
 * Keeps the process's connected clients by id. create_client draws a fresh id, has the client
 * built from the configuration that init stored and enters it in the map, where get_client finds
 * it until remove_client takes it out. init has to come first, since without a configuration
 * create_client returns nullopt.
 */
#pragma once
// The daemon's connected-client table. Ids come from a counter that is never
// reset, so an id is never given out twice in the life of the process.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_manager/IConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "concurrent/Map.hpp"

namespace tvx::wox::proxy::client_manager {

class ConnectedClientManager : public IConnectedClientManager,
                               public std::enable_shared_from_this<ConnectedClientManager> {
 public:
  explicit ConnectedClientManager(std::string name);
  ConnectedClientManager(const ConnectedClientManager&) = delete;
  ConnectedClientManager& operator=(const ConnectedClientManager&) = delete;

  std::string get_name() override { return name_; }
  std::optional<std::shared_ptr<IConnectedClient>> create_client() override;
  std::shared_ptr<IConnectedClient> get_client(uint64_t client_id) override;
  void remove_client(uint64_t client_id) override;
  void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration) override;
  void run() override;
  void exit() override;

  size_t client_count() const { return clients_.size(); }

 private:
  // fetch_add returns the old value, so the counter's 0 gives the first client id 1. Relaxed order
  // is enough: the addition is atomic, and no other data is published through the counter.
  uint64_t next_client_id() { return client_id_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

  mutable std::mutex configuration_mutex_;
  std::shared_ptr<conf_mgmnt::proxy::ClientType> configuration_;
  std::atomic<uint64_t> client_id_counter_{0};
  concurrent::Map<uint64_t, std::shared_ptr<IConnectedClient>> clients_;
  std::string name_;
};

}  // namespace tvx::wox::proxy::client_manager
