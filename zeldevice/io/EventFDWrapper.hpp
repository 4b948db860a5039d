#pragma once
// Delivers a PCIe device's MSI interrupts to one user-space thread: an eventfd
// registered with the uio DMA driver through the backend's DMA node. close()
// wakes a blocked waiter through a second descriptor in the same poll and
// closes the eventfd only once no wait uses it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/zt_status_code.h"
#include "Zel2Device.hpp"
#include "logger/Logger.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::device_manager {

class EventFDWrapper : public std::enable_shared_from_this<EventFDWrapper> {
 public:
  // Takes the device's backend and a register-access handle from it at init.
  explicit EventFDWrapper(std::shared_ptr<zeldevice::zel2device::Zel2Device> device);
  ~EventFDWrapper();
  EventFDWrapper(const EventFDWrapper&) = delete;
  EventFDWrapper& operator=(const EventFDWrapper&) = delete;

  // 0, or 201 when the backend has no DMA node or the registration failed.
  zt_status_code init();
  // Blocks until the driver signalled one or more interrupts (their count,
  // which the read clears) or close() was called (0). -1 when the poll failed
  // or the wrapper is not set up.
  int64_t wait_for_interrupt();
  zt_status_code close();
  std::string get_name() const { return name_; }

 private:
  zelio_handle handle_ = nullptr;
  std::string name_;
  utils::UniqueFd event_fd_;
  utils::UniqueFd stop_fd_;
  int driver_fd_ = -1;
  std::shared_ptr<zeldevice::zel2device::Zel2Device> device_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int waiters_ = 0;
  bool closed_ = false;
};

}  // namespace tvx::wox::proxy::device_manager
