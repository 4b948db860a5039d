/*
 * Looks up a kernel module in the /proc/modules table and unloads it through the delete_module
 * system call. Removal sits between two lookups: the first skips the call when the module is
 * absent, the second confirms that it is gone before success is reported.
 */
#include "utils/linux_helpers.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "logger/Logger.hpp"

namespace tvx::wox::utils::linux_helpers {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LinuxHelpers");

constexpr const char* kProcModules = "/proc/modules";

}  // namespace

namespace detail {

bool kernel_module_listed_in(const std::string& modules_file, const std::string& module_name) {
  std::ifstream in(modules_file);
  L->debug("list all kernel modules");
  std::string line;
  while (std::getline(in, line)) {
    // name size use-count dependencies state load-address
    std::istringstream fields(line);
    std::string name;
    std::string deps;
    std::string state;
    uint64_t size = 0;
    uint32_t count = 0;
    uint64_t offset = 0;
    // For "foo 16384 2 - Live 0x1000" this gives size 16384, count 2, deps "-" and offset 4096,
    // which is logged in decimal. std::hex comes last so that size and count are read as decimal.
    fields >> name >> size >> count >> deps >> state >> std::hex >> offset;
    L->debug(fmt::format("module={} size={} count={} deps={} state={} offset={}", name, size, count, deps,
                         state, offset));
    if (name == module_name) return true;
  }
  // A file that cannot be opened also ends here, so it looks the same as a module that is not
  // loaded.
  return false;
}

}  // namespace detail

bool kernel_module_check_is_installed(const std::string& module_name) {
  return detail::kernel_module_listed_in(kProcModules, module_name);
}

bool kernel_module_rmmod_if_installed(const std::string& module_name) {
  if (!kernel_module_check_is_installed(module_name)) return false;
  if (syscall(SYS_delete_module, module_name.c_str(), 0) != 0) {
    L->warn(fmt::format("failed to remove kernel driver={}", module_name));
    return false;
  }
  if (kernel_module_check_is_installed(module_name)) return false;
  L->info(fmt::format("removed kernel module={}", module_name));
  return true;
}

}  // namespace tvx::wox::utils::linux_helpers
