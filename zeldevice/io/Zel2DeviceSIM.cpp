/*
 * Serves register and memory accesses by copying to and from two host memory windows. Every access
 * first goes through offset_in(), which turns a chip address into an offset or refuses the whole
 * access, so nothing is copied in part. The copies take no lock, so callers order accesses that
 * share an address.
 */
#include "io/Zel2DeviceSIM.hpp"

#include <cstring>
#include <optional>

#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {

namespace {

const std::shared_ptr<logger::LoggerFacade>& logger() {
  static const auto instance = logger::LoggerFactory::make("ztsim_io");
  return instance;
}

// The offset of an access of `size` bytes at `addr` when all of it lies in
// [start, end); compared as 32-bit numbers, without overflow.
std::optional<uint32_t> offset_in(uint64_t addr, uint64_t size, uint32_t start, uint32_t end) {
  const auto a = static_cast<uint32_t>(addr);
  // Since a is below end by the time size is compared, end - a cannot wrap. For the register
  // window, 4 bytes at 0x10000FFC give offset 0xFFC, while 4 bytes at 0x10000FFE are refused
  // because only 2 remain.
  if (a < start || a >= end || size > end - a) {
    logger()->error("Out of bound access");
    return std::nullopt;
  }
  return a - start;
}

}  // namespace

Zel2DeviceSIM::Zel2DeviceSIM(std::shared_ptr<ISimulator> simulator, std::shared_ptr<ISimSpace> memory,
                             std::shared_ptr<ISimSpace> registers)
    : simulator_(std::move(simulator)), memory_(std::move(memory)), registers_(std::move(registers)) {}

zt_status_code Zel2DeviceSIM::reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) {
  const auto offset = offset_in(addr, sizeof value, REGISTER_WINDOW_START, REGISTER_WINDOW_END);
  if (!offset) return ZT_TENSOR_READ_FAILURE;
  std::memcpy(&value, registers_->host_address() + *offset, sizeof value);
  return ZT_SUCCESS;
}

uint32_t Zel2DeviceSIM::reg_read(uint64_t addr, const ContextPtr& ctx) {
  uint32_t value = 0;
  // This form has no status, so a refused read looks the same as a register that holds 0.
  return reg_read(addr, value, ctx) == ZT_SUCCESS ? value : 0;
}

zt_status_code Zel2DeviceSIM::reg_write(uint64_t addr, uint32_t value, const ContextPtr&) {
  const auto offset = offset_in(addr, sizeof value, REGISTER_WINDOW_START, REGISTER_WINDOW_END);
  if (!offset) return ZT_TENSOR_WRITE_FAILURE;
  std::memcpy(registers_->host_address() + *offset, &value, sizeof value);
  return ZT_SUCCESS;
}

zt_status_code Zel2DeviceSIM::memory_read(uint64_t addr, uint8_t* buf, uint64_t size) {
  const auto offset = offset_in(addr, size, MEMORY_WINDOW_START, MEMORY_WINDOW_END);
  if (!offset) return ZT_TENSOR_READ_FAILURE;
  std::memcpy(buf, memory_->host_address() + *offset, size);
  return ZT_SUCCESS;
}

zt_status_code Zel2DeviceSIM::memory_write(uint64_t addr, const uint8_t* buf, uint64_t size) {
  const auto offset = offset_in(addr, size, MEMORY_WINDOW_START, MEMORY_WINDOW_END);
  if (!offset) return ZT_TENSOR_WRITE_FAILURE;
  std::memcpy(memory_->host_address() + *offset, buf, size);
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::zeldevice
