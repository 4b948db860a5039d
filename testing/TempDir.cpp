#include "TempDir.hpp"

#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace zel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  reaper_.arm(0, path_.string());
}

TempDir::~TempDir() {
  // Removed before the watcher lets go: a kill between the two leaves nothing.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  reaper_.disarm();
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace zel::testing
