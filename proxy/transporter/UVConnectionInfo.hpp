#pragma once
// What a listening interface hands to the transporter for each incoming connection.
#include <uv.h>

#include <cstdint>

namespace tvx::wox::proxy::transporter {

struct UVConnectionInfo {
  enum : int32_t { kUnix = 0, kTcp = 1 };

  uv_stream_t* server = nullptr;  // the listening handle that signalled
  int32_t status = 0;             // as libuv passed it to the connection callback
  int32_t kind = kUnix;
  // Set by the transporter when libuv stopped accepting on `server` (a failed
  // uv_accept leaves its watcher off): the interface listens again.
  bool listen_again = false;
};

}  // namespace tvx::wox::proxy::transporter
