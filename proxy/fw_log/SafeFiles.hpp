#pragma once
// Log directories and files of a daemon that may run as root with umask 0:
// explicit modes, and no symbolic link followed on the way, so no other user
// can plant a link that the daemon then writes through.
#include <string>

#include "utils/UniqueFd.hpp"

namespace tvx::wox::fw_log {

using utils::UniqueFd;

// Opens (and, with `create`, makes with `mode`) every component of `path`
// from the working directory or the root; an empty fd with errno on failure.
UniqueFd open_directory(const std::string& path, bool create, unsigned mode);
// Opens the file at `path` for appending, created with exactly `mode`.
UniqueFd open_for_append(const std::string& path, unsigned mode);
// Writes all of `size` bytes; false on an error.
bool write_all(int fd, const void* data, size_t size);

}  // namespace tvx::wox::fw_log
