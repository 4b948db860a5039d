#pragma once
// A configuration file that cannot be used: not YAML, not a map at the top, or
// a section that does not decode. Carries the file and the reason so that
// start-up can report both and end the process.
#include <stdexcept>
#include <string>

namespace tvx::wox::conf_mgmnt {

class ConfigurationError : public std::runtime_error {
 public:
  ConfigurationError(const std::string& path, const std::string& reason)
      : std::runtime_error("invalid configuration file " + path + " : " + reason), path_(path), reason_(reason) {}

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

}  // namespace tvx::wox::conf_mgmnt
