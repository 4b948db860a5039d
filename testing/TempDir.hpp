#pragma once
// A private temporary directory per test, removed with everything in it.
#include <filesystem>
#include <string>

#include "OrphanReaper.hpp"

namespace zel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  // Removes the folder when the test ends without its destructors (a
  // signal, an abort).
  OrphanReaper reaper_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

}  // namespace zel::testing
