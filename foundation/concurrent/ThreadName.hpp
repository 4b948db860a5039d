#pragma once
// The calling thread's name and kernel thread id, kept per thread for log
// lines and handed to the system as the thread's name.
#include <cstdint>
#include <string>

namespace tvx::wox::concurrent {

// Keeps the name and the kernel thread id of the calling thread; the system
// sees the first 15 characters (its limit is 16 bytes with the terminator).
void task_setup_current_name_pid(const std::string& name);

// Copies what the calling thread set up; "n/a" and -1 on a thread that never did.
void task_get_current_name_pid(std::string& name, int32_t& pid);

}  // namespace tvx::wox::concurrent
