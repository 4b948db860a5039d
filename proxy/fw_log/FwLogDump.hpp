#pragma once
// Saves a device's whole firmware log state (the log contexts, the L2 rings
// and the DDR rings) into one binary file in the working directory, named
// after the device, the flow and the UTC time; made once per failed inference.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::FwLogDump {

class FwLogDump {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  FwLogDump(std::shared_ptr<zeldevice::IZelIO> io, uint32_t device_id, uint64_t flow_id,
            Clock clock = [] { return std::chrono::system_clock::now(); });

  // True when the file could be opened.
  bool dump();
  // "fw_log_dev_id_<device>_flow_id_<flow>_<Y>-<m>-<d>_<H>-<M>-<S>.bin", no leading zeros.
  static std::string file_name(uint32_t device_id, uint64_t flow_id, std::chrono::system_clock::time_point when);

 private:
  bool copy_region(int fd, const char* what, uint32_t address, uint32_t length);

  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<zeldevice::IZelIO> io_;
  uint32_t device_id_;
  uint64_t flow_id_;
  Clock clock_;
};

}  // namespace tvx::wox::proxy::FwLogDump
