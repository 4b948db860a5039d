#pragma once
// Path, whole-file, JSON and YAML helpers. Expected failures are logged and
// answered with an empty or false result, never thrown.
#include <string>

namespace tvx::wox::utils::fs {

std::string canonical_path(const std::string& path);
// The argument is kept for callers that pass argv[0]; the answer comes from /proc.
std::string get_current_exe_realpath(const char* unused);

}  // namespace tvx::wox::utils::fs
