#pragma once
// The daemon's listening side of the proxy protocol: one listening endpoint
// per configured interface, served by the libuv loop on the calling thread.
#include <cstdint>
#include <memory>
#include <string>

namespace tvx::wox::proxy::transporter {

struct UVConnectionInfo;

class IServerTransporter {
 public:
  virtual ~IServerTransporter() = default;

  // Accepts one connection and pairs it with a new client (loop thread);
  // 0 on success, the libuv status when negative, ZT_CONNECTION_ERROR when
  // no client could be made.
  virtual int32_t on_connect(std::shared_ptr<UVConnectionInfo> info) = 0;
  // Drops the client from the client manager; the connection is not touched.
  virtual int32_t disconnect_client(uint64_t client_id) = 0;
  virtual std::string get_name() = 0;
  // Creates and binds the listening interfaces; ZT_SUCCESS, or
  // ZT_CONNECTION_ERROR after a fatal message when an interface cannot be
  // bound. The daemon must not go on after a failure.
  virtual int32_t init() = 0;
  // Listens on every interface and runs the loop on the calling thread until
  // it ends. ZT_CONNECTION_ERROR at once, after a fatal message, when init
  // failed or an interface cannot listen.
  virtual int32_t run() = 0;
  // Stops listening and ends every connection, so that run returns; safe
  // from any thread.
  virtual void exit() = 0;
};

}  // namespace tvx::wox::proxy::transporter
