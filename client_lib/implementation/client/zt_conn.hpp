#pragma once
// The connection record a session-creation call builds for Client::create_session.
#include <cstdint>
#include <string>

#include "zelclient.h"

struct zt_conn {
  ZT_SESSION_SOCKET_TYPE socket_type = ZT_SESSION_SOCKET_TYPE_UNIX;
  // A socket path, or an IPv4 address and a decimal port joined by ':'.
  std::string address;
  // Given to the creation calls that take options; kept, read by nothing.
  uint32_t options = 0;
};
