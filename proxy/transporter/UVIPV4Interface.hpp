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
#include "transporter/UVListeningInterface.hpp"

namespace tvx::wox::proxy::transporter {

class UVIPV4Interface : public UVListeningInterface<UVIPV4Interface, uv_tcp_t> {
 public:
  static constexpr const char* kClassName = "UVIPV4Interface";

  UVIPV4Interface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record,
                  std::shared_ptr<IServerTransporter> transporter, std::string name = kClassName);

  int32_t init() override;
  int32_t listen() override;
  std::string describe() override;

  // The port actually bound (the configured one, or the system's choice for 0); 0 before init.
  uint16_t bound_port() const;

 private:
  sockaddr_in address_{};
  bool bound_ = false;
  std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record_;
};

}  // namespace tvx::wox::proxy::transporter
