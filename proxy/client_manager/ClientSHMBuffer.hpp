#pragma once
// One shared-memory region that a client registered, with the count of its
// current holders (the registration itself, and every inference using it).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::proxy::client_manager {

class IConnectedClient;

class ClientSHMBuffer {
 public:
  ClientSHMBuffer(const std::shared_ptr<IConnectedClient>& owner, uint8_t* address, uint32_t size, uint32_t offset,
                  bool flag, std::shared_ptr<utils::MemoryMappedFile> mapping, uint32_t buf_id);

  void increment_counter();
  // Lowers the count unless it is already 0; answers the count now.
  uint32_t decrement_counter();
  uint32_t get_counter() const;
  std::shared_ptr<utils::MemoryMappedFile> get_mapped_file() const { return mapping_; }
  uint32_t get_buf_id() const { return buf_id_; }
  // Length of the mapped region, the bound of every reference into it.
  uint64_t get_mapped_size() const;

 private:
  uint8_t* address_;
  uint32_t size_;
  uint32_t offset_;
  bool flag_;
  std::shared_ptr<utils::MemoryMappedFile> mapping_;
  // Not owning: the owner's table holds the buffer, so a strong reference
  // back would keep both alive for good.
  std::weak_ptr<IConnectedClient> owner_;
  std::string owner_name_;
  uint32_t buf_id_;
  std::atomic<uint32_t> counter_{0};
};

}  // namespace tvx::wox::proxy::client_manager
