/*
 * Ties an eventfd to the PCIe backend's DMA node and lets a thread sleep on it until interrupts
 * arrive or the wrapper is closed. init() must succeed before a wait can block. The mutex guards
 * closed_ and waiters_ but is not held during the poll, so close() can run while a wait is
 * blocked.
 */
#include "io/EventFDWrapper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "io/Zel2PcieIO.hpp"

namespace tvx::wox::proxy::device_manager {

EventFDWrapper::EventFDWrapper(std::shared_ptr<zeldevice::zel2device::Zel2Device> device) : device_(std::move(device)) {}

EventFDWrapper::~EventFDWrapper() {
  if (logger_) logger_->debug("~EventFDWrapper");
  close();
  delete handle_;
}

zt_status_code EventFDWrapper::init() {
  name_ = "EventFDWrapper";
  logger_ = logger::LoggerFactory::make(name_);
  if (!device_) return ZT_INVALID_VALUE;
  delete handle_;
  handle_ = device_->new_sysapi_handle();
  // A backend of another type gives null here, which leaves driver_fd_ at -1, so the check below
  // also guards the later use of pcie.
  auto* pcie = dynamic_cast<zeldevice::Zel2PcieIO*>(device_->get_io().get());
  driver_fd_ = pcie != nullptr ? pcie->dma_node_descriptor() : -1;
  if (driver_fd_ < 0) {
    logger_->error("opening fd failed");
    return ZT_INVALID_VALUE;
  }
  utils::UniqueFd event(::eventfd(0, 0));
  utils::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!event || !stop) {
    logger_->error("eventfd failed");
    return ZT_INVALID_VALUE;
  }
  if (!pcie->dma_node()->write_word(event.get())) {
    logger_->error("write to driver space failed");
    return ZT_INVALID_VALUE;
  }
  // The descriptors become members only after the driver accepted the eventfd; on the earlier
  // returns the locals close themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  event_fd_ = std::move(event);
  stop_fd_ = std::move(stop);
  closed_ = false;
  return ZT_SUCCESS;
}

int64_t EventFDWrapper::wait_for_interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !event_fd_) return -1;
    // Counted under the same lock as the closed_ test, so close() either turns this wait away or
    // waits for it.
    ++waiters_;
  }
  if (logger_) logger_->debug("waiting for msi interrupt");
  pollfd fds[2] = {{event_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  int64_t result = -1;
  const int ready = ::poll(fds, 2, -1);
  // Stop is tested first: when both descriptors are readable, the result is 0 and the interrupt
  // count stays unread.
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    result = 0;
  } else if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t counter = 0;
    const ssize_t got = ::read(event_fd_.get(), &counter, sizeof counter);
    logger_->debug("interrupt received: value:", counter, " ret=", got);
    result = got == sizeof counter ? static_cast<int64_t>(counter) : -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (--waiters_ == 0) idle_.notify_all();
  return result;
}

zt_status_code EventFDWrapper::close() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || !event_fd_) {
    closed_ = true;
    return ZT_SUCCESS;
  }
  closed_ = true;
  const uint64_t one = 1;
  // The stop descriptor stays readable: every later wait returns at once.
  [[maybe_unused]] const ssize_t wrote = ::write(stop_fd_.get(), &one, sizeof one);
  // Waiting releases the mutex, which a leaving waiter needs to lower the count.
  idle_.wait(lock, [this] { return waiters_ == 0; });
  // The DMA node stays open: it belongs to the backend.
  event_fd_.reset();
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::device_manager
