#pragma once
// The control-plane section.
#include <cstdint>
#include <ostream>
#include <string>

namespace tvx::wox::conf_mgmnt {

struct ControlPlaneConfiguration {
  std::string hostname;
  int32_t uart_poll_interval_ms = 0;
  int32_t uart_buffer_size_bytes = 0;
};

// One line of key=value pairs.
std::ostream& operator<<(std::ostream& os, const ControlPlaneConfiguration& control_plane);

}  // namespace tvx::wox::conf_mgmnt
