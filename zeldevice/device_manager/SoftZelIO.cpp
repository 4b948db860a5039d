/*
 * Stands in for chip access without touching memory or registers: the operations log their name
 * and report success. Most go through one helper, which supplies both the debug line and the
 * status. No state changes after construction, so the calls need no order.
 */
#include "device_manager/SoftZelIO.hpp"

#include <utility>

namespace tvx::wox::proxy::device_manager {

SoftZelIO::SoftZelIO(std::string name, uint64_t device_id)
    : name_(std::move(name)), device_id_(device_id), logger_(logger::LoggerFactory::make("SoftIO", name_)) {}

// Returns ZT_SUCCESS so that an operation can log and answer in one statement.
zt_status_code SoftZelIO::logged(const char* what) {
  logger_->debug(name_, what);
  return ZT_SUCCESS;
}

// The value is left untouched, so a caller that reads it must have set it beforehand.
zt_status_code SoftZelIO::reg_read(uint64_t, uint32_t&, const zeldevice::ContextPtr&) {
  return logged(": softZelIO::reg_read");
}

// The plain read stores nothing, so the value is what it started as.
uint32_t SoftZelIO::reg_read(uint64_t addr, const zeldevice::ContextPtr& ctx) {
  uint32_t value = 0;
  reg_read(addr, value, ctx);
  return value;
}

zt_status_code SoftZelIO::reg_write(uint64_t, uint32_t, const zeldevice::ContextPtr&) {
  return logged(": softZelIO::reg_write");
}

// The buffer keeps the bytes it held before the call, although the status is success.
zt_status_code SoftZelIO::buf_read(uint64_t, uint8_t*, uint64_t, const zeldevice::ContextPtr&) {
  return logged(": softZelIO::buf_read");
}

zt_status_code SoftZelIO::buf_write(uint64_t, const uint8_t*, uint64_t, const zeldevice::ContextPtr&) {
  return logged(": softZelIO::buf_write");
}

std::string SoftZelIO::get_instance_name() { return name_; }

zt_status_code SoftZelIO::initialize_hw() { return logged(": softZelIO::initialize_hw"); }

// There is no device to describe, so callers have to expect a null pointer.
std::shared_ptr<zeldevice::dev_info> SoftZelIO::get_device_info() {
  logged(": softZelIO::get_device_info");
  return nullptr;
}

// Warns instead of logging at debug level, but still succeeds, so a resume isn't stopped by it.
zt_status_code SoftZelIO::on_system_resume() {
  logger_->warn("api not implemented for SoftZelIO");
  return ZT_SUCCESS;
}

zt_status_code SoftZelIO::init_read_strap_id_from_dev() { return ZT_SUCCESS; }

zt_status_code SoftZelIO::init() { return logged(": softZelIO::init"); }

zt_status_code SoftZelIO::run() { return logged(": softZelIO::run"); }

zt_status_code SoftZelIO::exit() { return logged(": softZelIO::exit"); }

}  // namespace tvx::wox::proxy::device_manager
