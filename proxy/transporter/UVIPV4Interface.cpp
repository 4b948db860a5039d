/*
 * Binds a TCP socket to one configured IPv4 address and hands each connection to the transporter
 * through its base class. init creates the libuv handle, checks the address, binds a socket of its
 * own and gives it to the handle; listen works only after that. A failed init leaves the handle
 * for exit to close.
 */
#include "transporter/UVIPV4Interface.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("UVIPV4Interface");

}  // namespace

UVIPV4Interface::UVIPV4Interface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record,
                                 std::shared_ptr<IServerTransporter> transporter, std::string name)
    : UVListeningInterface(loop, std::move(transporter), std::move(name), UVConnectionInfo::kTcp, L),
      record_(std::move(record)) {}

// With port 0 configured this shows 0 until the bind and the port the system chose afterwards.
std::string UVIPV4Interface::describe() {
  if (!record_) return {};
  return record_->address + ":" + std::to_string(bound_ ? bound_port() : record_->port);
}

uint16_t UVIPV4Interface::bound_port() const {
  if (!bound_) return 0;
  sockaddr_in bound{};
  int len = sizeof(bound);
  if (uv_tcp_getsockname(&handle_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.sin_port);
}

int32_t UVIPV4Interface::init() {
  if (!record_) return ZT_CONNECTION_ERROR;
  int rc = uv_tcp_init(loop_, &handle_);
  L->debug(name_ + ":", "uv_tcp_init:", rc);
  if (rc < 0) {
    L->error(name_ + ":", "fatal: cannot create the TCP handle for", describe(), ":", uv_strerror(rc));
    return ZT_CONNECTION_ERROR;
  }
  // Set before the remaining steps can fail, so that exit closes the handle through libuv instead
  // of merely dropping the transporter.
  initialised_ = true;
  L->debug("ip_addr:", record_->address, "port:", record_->port);
  if (uv_ip4_addr(record_->address.c_str(), record_->port, &address_) != 0) {
    L->error(name_ + ":", "fatal: listening address \"" + record_->address + "\"",
             "is not a dotted IPv4 address; refusing to listen");
    return ZT_CONNECTION_ERROR;
  }

  // Bound here rather than by uv_tcp_bind, which reports an address in use
  // only when listening starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    L->error(name_ + ":", "fatal: cannot create a socket for", describe(), ":", std::strerror(errno));
    return ZT_CONNECTION_ERROR;
  }
  // Lets a restarted daemon bind again while old connections of the port are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    L->error(name_ + ":", "fatal: cannot bind", describe(), ":", std::strerror(err));
    return ZT_CONNECTION_ERROR;
  }
  // On success the handle owns the descriptor and uv_close closes it; on failure it is still ours
  // to close.
  rc = uv_tcp_open(&handle_, fd);
  if (rc < 0) {
    ::close(fd);
    L->error(name_ + ":", "fatal: cannot use the socket bound to", describe(), ":", uv_strerror(rc));
    return ZT_CONNECTION_ERROR;
  }
  bound_ = true;
  L->debug(name_ + ":", "bound", describe());
  return ZT_SUCCESS;
}

int32_t UVIPV4Interface::listen() {
  if (!bound_) return UV_EINVAL;
  const int rc = start_listening();
  if (rc < 0) L->error("could not listen on interface r:", rc, "- fatal:", describe(), uv_strerror(rc));
  return rc;
}

}  // namespace tvx::wox::proxy::transporter
