#pragma once
// A private dbus-daemon for one test, listening on a socket in the test's
// temporary directory with a permissive policy; stopped with the object.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zel::testing {

class PrivateBus {
 public:
  // extra_config: further busconfig elements (limits, for example).
  explicit PrivateBus(const std::filesystem::path& dir, const std::string& extra_config = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The socket path, as the daemon's configuration names the bus.
  const std::string& socket_path() const { return socket_path_; }
  // The address the daemon printed.
  const std::string& address() const { return address_; }

 private:
  std::string socket_path_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zel::testing
