#pragma once
// Kernel-module helpers on /proc/modules and the delete-module system call.
#include <string>

namespace tvx::wox::utils::linux_helpers {

// True when a loaded module carries exactly this name.
bool kernel_module_check_is_installed(const std::string& module_name);
// True when the module was loaded and is gone after removing it. Runs no command.
bool kernel_module_rmmod_if_installed(const std::string& module_name);

namespace detail {
// The lookup of kernel_module_check_is_installed on a given module list.
bool kernel_module_listed_in(const std::string& modules_file, const std::string& module_name);
}  // namespace detail

}  // namespace tvx::wox::utils::linux_helpers
