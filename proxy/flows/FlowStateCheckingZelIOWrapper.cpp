/*
 * Guards a device backend with a one-way gate. Each register or buffer access first runs
 * pre_check, which reads the scratch register through the wrapped backend and forwards the access
 * only if the in-progress mark is there. init writes that mark, so it has to come before the first
 * checked access. A failed check or disallow_access closes the gate, and nothing here opens it
 * again.
 */
#include "flows/FlowStateCheckingZelIOWrapper.hpp"

#include <sstream>
#include <stdexcept>

namespace tvx::wox::proxy::flows {

std::shared_ptr<FlowStateCheckingZelIOWrapper> FlowStateCheckingZelIOWrapper::create(
    std::shared_ptr<zeldevice::IZelIO> io, const std::string& name) {
  return std::make_shared<FlowStateCheckingZelIOWrapper>(std::move(io), name);
}

FlowStateCheckingZelIOWrapper::FlowStateCheckingZelIOWrapper(std::shared_ptr<zeldevice::IZelIO> io,
                                                             const std::string& name)
    : io(std::move(io)), logger(logger::LoggerFactory::make("FlowStateCheckingZelIOWrapper", name)) {}

// A failed read closes the gate just as a wrong value does; reading 0xfab1, for instance, logs
// actual=fab1 and throws. Once closed, it throws without touching the device. It reads through io
// because the wrapper's own reg_read would call this check again.
void FlowStateCheckingZelIOWrapper::pre_check() {
  if (allowed.load()) {
    uint32_t value = 0;
    if (io->reg_read(SCRATCH_REGISTER, value, {}) == ZT_SUCCESS && value == SCRATCH_REINIT_IN_PROGRESS) return;
    // Only the thread that closes the gate reports it.
    if (allowed.exchange(false)) {
      std::ostringstream text;
      text << "scratch register was reset, device was reset/modified, disallow all further access expected=0xfab3 "
              "actual="
           << std::hex << value;
      logger->warn(text.str());
    }
  }
  throw std::runtime_error("pre check failed, jump out of current txn");
}

// A refusal arrives as an exception, not as a status code; returned codes come from the backend.
zt_status_code FlowStateCheckingZelIOWrapper::reg_read(uint64_t addr, uint32_t& value,
                                                       const zeldevice::ContextPtr& ctx) {
  pre_check();
  return io->reg_read(addr, value, ctx);
}

uint32_t FlowStateCheckingZelIOWrapper::reg_read(uint64_t addr, const zeldevice::ContextPtr& ctx) {
  pre_check();
  return io->reg_read(addr, ctx);
}

zt_status_code FlowStateCheckingZelIOWrapper::reg_write(uint64_t addr, uint32_t value,
                                                        const zeldevice::ContextPtr& ctx) {
  pre_check();
  return io->reg_write(addr, value, ctx);
}

// One check covers the whole transfer, whatever its size.
zt_status_code FlowStateCheckingZelIOWrapper::buf_read(uint64_t addr, uint8_t* buf, uint64_t size,
                                                       const zeldevice::ContextPtr& ctx) {
  pre_check();
  return io->buf_read(addr, buf, size, ctx);
}

zt_status_code FlowStateCheckingZelIOWrapper::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size,
                                                        const zeldevice::ContextPtr& ctx) {
  pre_check();
  return io->buf_write(addr, buf, size, ctx);
}

std::string FlowStateCheckingZelIOWrapper::get_instance_name() {
  return "FlowStateCheckingZelIOWrapper_" + io->get_instance_name();
}

// A closed gate gives a status code here instead of an exception, and the device is not written.
// The mark goes directly to the backend, since a checked write would look for a mark that is not
// there yet.
zt_status_code FlowStateCheckingZelIOWrapper::init() {
  if (!allowed.load()) return ZT_ENDPOINT_NOT_REACHABLE;
  // Its result is not looked at: the pre-checks that follow read the mark back.
  io->reg_write(SCRATCH_REGISTER, SCRATCH_REINIT_IN_PROGRESS, {});
  return io->init();
}

// Takes effect at the next pre_check; an access that has already passed its check still completes.
void FlowStateCheckingZelIOWrapper::disallow_access() {
  logger->warn("disallow access for all further transactions");
  allowed.store(false);
}

}  // namespace tvx::wox::proxy::flows
