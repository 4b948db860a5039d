#pragma once
// The base of every utility's tool: the "init" and "setup" phases with their
// flags, and the choice of the device to work on. A selector is "jtag", a
// physical id as decimal text, or "d:" and a list index; each selector that
// found a device keeps it for the life of the tool.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Zel2Device.hpp"
#include "app/BaseWoxApp.hpp"
#include "device/Zel2DeviceManager.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::common::base_zel_util {

using zeldevice::zel2device::Zel2Device;

// The next instance number of the process, from 1; main thread only.
uint64_t next_instance_id();

// The base of every tool's configuration record.
// For the lines of a layer below a tool (a backend being made or brought
// up, a DDR engine at work): the tool's error limit is for its own lines and
// must not end the run, half way through that work, on theirs. Lifts the
// process-wide limit for the object's life and puts it back after; main
// thread only, as the limit is.
class LiftedErrorLimit {
 public:
  LiftedErrorLimit() : limit_(logger::LoggerFactory::get_instance()->get_max_error_count()) {
    logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  }
  ~LiftedErrorLimit() { logger::LoggerFactory::get_instance()->set_max_error_count(limit_); }
  LiftedErrorLimit(const LiftedErrorLimit&) = delete;
  LiftedErrorLimit& operator=(const LiftedErrorLimit&) = delete;

 private:
  const int32_t limit_;
};

class BaseAppConfig {
 public:
  virtual ~BaseAppConfig() = default;
  // "zel_physical_id=" and the id; a tool's record adds its own fields.
  virtual std::string print() const;

  std::string zel_physical_id;
};

class BaseApp : public app1::BaseWoxApp {
 public:
  BaseApp(const std::string& name, const std::string& label, std::shared_ptr<args::Args> args, int argc, char** argv);
  ~BaseApp() override;

  bool init() override;
  // Returns false; tools call it from their init and do not look at it.
  virtual bool walk_phases();
  virtual bool setup();
  virtual bool extra_step();

  // Empty when no device matches. A "d:" selector with no device at all, or
  // whose device does not come up, ends the process with status 127.
  std::shared_ptr<Zel2Device> get_device(const std::string& selector);
  // get_device for a tool that cannot go on without it: none found is logged
  // as "device handle error" and "No device found, quitting.".
  std::shared_ptr<Zel2Device> get_device_or_log(const std::string& selector);
  // By the strap id the backends read, over the raw list; no cache.
  std::shared_ptr<Zel2Device> get_device_from_phys_id(const std::string& physical_id);
  uint32_t elapsed_seconds() const;
  // Hexadecimal words separated by white space, up to the first that is not one.
  static std::vector<int32_t> parse_hex_list(const std::string& text);

 protected:
  std::shared_ptr<Zel2Device> find_jtag_device();
  // "No such device", alike in every tool: logs `line` at error level (past
  // any error limit of the tool, which would end the run with 255 first)
  // and ends the process with status 127.
  [[noreturn]] void end_without_device(const std::string& line);
  // Brings up the backend of the device at `position` of the raw list; one
  // that does not come up (a proxy that cannot be reached) is no device:
  // whatever a tool read through it would be made up.
  void come_up_or_end(const std::shared_ptr<Zel2Device>& device, size_t position);

  std::string app_label;
  std::shared_ptr<zeldevice::DeviceList> device_list;
  std::vector<std::shared_ptr<Zel2Device>> devices;
  zeldevice::Zel2DeviceManager& device_manager;
  std::vector<std::string> phases;
  std::map<std::string, uint64_t> phase_status;
  std::shared_ptr<logger::LoggerFacade> base_logger;
  int64_t start_time = 0;
  std::map<std::string, std::shared_ptr<Zel2Device>> device_cache;
  // A tool that wants every device recorded and prepared sets it before init.
  bool enumerate_devices = false;

 private:
  std::shared_ptr<Zel2Device> lookup(const std::string& selector);
  void record(const std::shared_ptr<zeldevice::DeviceList>& list);
};

}  // namespace tvx::wox::common::base_zel_util
