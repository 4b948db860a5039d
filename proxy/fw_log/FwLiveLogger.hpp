#pragma once
// Follows the firmware log rings of one device for as long as it lives: one
// task per configured processor, each appending decoded lines under
// "./fw_log/<device name>/".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "concurrent/Task.hpp"
#include "conf_mgmnt/FwLoggerConfiguration.hpp"
#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::FwLiveLog {

class FwLiveLogger : public std::enable_shared_from_this<FwLiveLogger> {
 public:
  using TaskT = concurrent::Task<std::shared_ptr<FwLiveLogger>>;

  FwLiveLogger(std::shared_ptr<zeldevice::IZelIO> io, std::string name,
               conf_mgmnt::proxy::FwLoggerConfigParams config);

  // Makes one task per configured processor, not started.
  void init();
  void create_tasks(uint32_t proc_id, const std::string& proc_name);
  // Starts every task; needs a shared owner.
  void run();
  // Stops every task and returns once each reading loop has ended.
  void stop();

  static int32_t get_proc_id(const std::string& proc_name);
  const std::vector<TaskT::Ptr>& get_tasks() const { return tasks_; }

 private:
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::vector<TaskT::Ptr> tasks_;
  std::shared_ptr<zeldevice::IZelIO> io_;
  std::string name_;
  conf_mgmnt::proxy::FwLoggerConfigParams config_;
};

}  // namespace tvx::wox::proxy::FwLiveLog
