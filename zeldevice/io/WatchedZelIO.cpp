/*
 * Wraps a backend and passes register and buffer accesses through note(), which hands the status
 * back unchanged and stores the first failure. That failure stays until take_failure() or failed()
 * collects it. The lock covers the stored record alone, so successful accesses never take it.
 */
#include "io/WatchedZelIO.hpp"

#include <fmt/format.h>

#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {

WatchedZelIO::WatchedZelIO(std::shared_ptr<IZelIO> inner) : inner_(std::move(inner)) {}

std::string WatchedZelIO::describe(const Failure& failure) {
  return fmt::format("the register {} of {:#x} failed with status {}", failure.read ? "read" : "write", failure.address,
                     static_cast<int32_t>(failure.status));
}

bool WatchedZelIO::failed(logger::LoggerFacade& log, const std::string& what) {
  const auto failure = take_failure();
  if (failure) log.error(what + ": " + describe(*failure));
  return failure.has_value();
}

std::optional<WatchedZelIO::Failure> WatchedZelIO::take_failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and clearing happen in one step under the lock, so two threads cannot both collect the
  // same failure.
  return std::exchange(failure_, std::nullopt);
}

zt_status_code WatchedZelIO::note(zt_status_code status, uint64_t addr, bool read) {
  if (status != ZT_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later failures are dropped while one is held, because they often just follow from the first.
    if (!failure_) failure_ = Failure{status, addr, read};
  }
  return status;
}

zt_status_code WatchedZelIO::reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) {
  return note(inner_->reg_read(addr, value, ctx), addr, true);
}

zt_status_code WatchedZelIO::reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) {
  return note(inner_->reg_write(addr, value, ctx), addr, false);
}

zt_status_code WatchedZelIO::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  return note(inner_->buf_read(addr, buf, size, ctx), addr, true);
}

zt_status_code WatchedZelIO::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  return note(inner_->buf_write(addr, buf, size, ctx), addr, false);
}

}  // namespace tvx::wox::zeldevice
