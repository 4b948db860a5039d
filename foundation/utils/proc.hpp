#pragma once
// Runs a shell command and collects its standard output.
#include <string>

namespace tvx::wox::utils::proc {

// `cmd` is handed to /bin/sh as the whole command line: callers must never
// splice untrusted text into it (quote it, or avoid the shell). Throws
// std::runtime_error("popen() failed!") when the command cannot be started.
// The exit status is not reported.
std::string exec_and_get_output(const char* cmd);

}  // namespace tvx::wox::utils::proc
