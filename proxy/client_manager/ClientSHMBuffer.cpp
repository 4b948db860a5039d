#include "client_manager/ClientSHMBuffer.hpp"

#include "client_manager/IConnectedClient.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ClientSHMBuffer");
}

ClientSHMBuffer::ClientSHMBuffer(const std::shared_ptr<IConnectedClient>& owner, uint8_t* address, uint32_t size,
                                 uint32_t offset, bool flag, std::shared_ptr<utils::MemoryMappedFile> mapping,
                                 uint32_t buf_id)
    : address_(address),
      size_(size),
      offset_(offset),
      flag_(flag),
      mapping_(std::move(mapping)),
      owner_(owner),
      owner_name_(owner ? owner->get_instance_name() : std::string()),
      buf_id_(buf_id) {
  (void)address_;
  (void)size_;
  (void)offset_;
  (void)flag_;
}

void ClientSHMBuffer::increment_counter() { counter_.fetch_add(1, std::memory_order_acq_rel); }

uint32_t ClientSHMBuffer::decrement_counter() {
  uint32_t current = counter_.load(std::memory_order_acquire);
  while (current > 0) {
    if (counter_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return current - 1;
  }
  L->error("counter is already at 0, cannot decrement. client:", owner_name_);
  return 0;
}

uint32_t ClientSHMBuffer::get_counter() const { return counter_.load(std::memory_order_acquire); }

uint64_t ClientSHMBuffer::get_mapped_size() const {
  return mapping_ && mapping_->size() > 0 ? static_cast<uint64_t>(mapping_->size()) : 0;
}

}  // namespace tvx::wox::proxy::client_manager
