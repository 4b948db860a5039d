#pragma once
// A listening TCP socket bound to one IPv4 address and port. An address text
// that is not a dotted IPv4 address is refused: it never becomes a bind on
// every local address.
#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/Interface.hpp"

namespace tvx::wox::proxy::transporter {

class UVIPV4Interface : public Interface, public std::enable_shared_from_this<UVIPV4Interface> {
 public:
  UVIPV4Interface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record,
                  std::shared_ptr<IServerTransporter> transporter, std::string name = "UVIPV4Interface");
  UVIPV4Interface(const UVIPV4Interface&) = delete;
  UVIPV4Interface& operator=(const UVIPV4Interface&) = delete;

  std::string get_name() override { return name_; }
  int32_t init() override;
  int32_t listen() override;
  void exit() override;
  std::string describe() override;

  // The port actually bound (the configured one, or the system's choice for 0); 0 before init.
  uint16_t bound_port() const;

 private:
  static void on_connect_cb(uv_stream_t* server, int status);
  static void on_closed(uv_handle_t* handle);

  sockaddr_in address_{};
  uv_loop_t* loop_;
  uv_tcp_t handle_{};
  bool initialised_ = false;
  bool bound_ = false;
  std::shared_ptr<IServerTransporter> transporter_;
  std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record_;
  std::string name_;
};

}  // namespace tvx::wox::proxy::transporter
