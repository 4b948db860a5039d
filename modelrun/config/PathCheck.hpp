#pragma once
#include <filesystem>
#include <string>

namespace tvx::wox::modelrun::config {

// True when the path names an existing object of any kind.
inline bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

}  // namespace tvx::wox::modelrun::config
