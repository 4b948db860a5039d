#pragma once
// The inter-processor communication unit: its reset and its 32 word mailboxes.
#include <cstdint>
#include <memory>
#include <span>

#include "io/IZelIO.hpp"

namespace tvx::wox::zeldevice::zel2device::ipcu {

class IPCU {
 public:
  static constexpr uint32_t MAX_MAILBOX = 31;

  explicit IPCU(std::shared_ptr<IZelIO> io) : io_(std::move(io)) {}

  int32_t assert_reset();
  int32_t release_reset();
  int32_t reset();
  // False at once for a mailbox above 31; else whether the unit took (gave) all the words.
  bool send(std::span<const uint32_t> words, uint32_t mailbox);
  bool receive(std::span<uint32_t> words, uint32_t mailbox);
  // The mailbox's word count; false (count untouched) for a mailbox above 31.
  bool fifo_count(uint32_t mailbox, uint32_t& count);

 private:
  std::shared_ptr<IZelIO> io_;
};

}  // namespace tvx::wox::zeldevice::zel2device::ipcu
