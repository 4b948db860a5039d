#pragma once
// What a connection is asked for, and what a connector reports back.
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace tvx::wox::client_lib::transporter {

struct Protocol {
  enum : int32_t { kUnix = 0, kTcpIpv4 = 1 };
  // A Unix-domain socket path, or "<dotted IPv4 address>:<decimal port>".
  std::string conn_str;
  int32_t type = kUnix;
};

class ConnectionInfo {
 public:
  virtual ~ConnectionInfo() = default;
};

class UVConnectionInfo : public ConnectionInfo {
 public:
  UVConnectionInfo(uv_stream_t* s, int32_t st) : stream(s), status(st) {}
  uv_stream_t* stream;  // the connector's connected handle
  int32_t status;       // libuv connect status, 0 or positive
};

// One connect attempt: the loop thread settles it once, the connecting thread waits.
class ConnectRequest {
 public:
  ConnectRequest() : future(promise.get_future()) {}
  void settle(int32_t status) {
    if (!settled_.exchange(true)) promise.set_value(status);
  }

  std::promise<int32_t> promise;
  std::future<int32_t> future;

 private:
  std::atomic<bool> settled_{false};
};

}  // namespace tvx::wox::client_lib::transporter
