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

using Holder = std::shared_ptr<UVIPV4Interface>;
constexpr int kBacklog = 128;

}  // namespace

UVIPV4Interface::UVIPV4Interface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> record,
                                 std::shared_ptr<IServerTransporter> transporter, std::string name)
    : loop_(loop), transporter_(std::move(transporter)), record_(std::move(record)), name_(std::move(name)) {}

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
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
    const int err = errno;
    ::close(fd);
    L->error(name_ + ":", "fatal: cannot bind", describe(), ":", std::strerror(err));
    return ZT_CONNECTION_ERROR;
  }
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
  if (handle_.data == nullptr) handle_.data = new Holder(shared_from_this());
  const int rc = uv_listen(reinterpret_cast<uv_stream_t*>(&handle_), kBacklog, &UVIPV4Interface::on_connect_cb);
  if (rc < 0) L->error("could not listen on interface r:", rc, "- fatal:", describe(), uv_strerror(rc));
  return rc;
}

void UVIPV4Interface::on_connect_cb(uv_stream_t* server, int status) {
  auto* holder = static_cast<Holder*>(server->data);
  if (holder == nullptr) return;
  auto self = *holder;
  auto info = std::make_shared<UVConnectionInfo>();
  info->server = server;
  info->status = status;
  info->kind = UVConnectionInfo::kTcp;
  L->debug(self->name_ + ":", "UVIPV4Interface::on_connect_cb  status:", status);
  if (self->transporter_) self->transporter_->on_connect(info);
}

void UVIPV4Interface::exit() {
  auto* handle = reinterpret_cast<uv_handle_t*>(&handle_);
  if (!initialised_) {
    // Nothing for libuv to close; let go of the transporter at once.
    transporter_.reset();
    return;
  }
  if (uv_is_closing(handle)) return;
  L->debug(name_ + ":", "closing the listening socket", describe());
  if (handle_.data == nullptr) handle_.data = new Holder(shared_from_this());
  uv_close(handle, &UVIPV4Interface::on_closed);
}

void UVIPV4Interface::on_closed(uv_handle_t* handle) {
  auto* holder = static_cast<Holder*>(handle->data);
  handle->data = nullptr;
  (*holder)->transporter_.reset();
  delete holder;
}

}  // namespace tvx::wox::proxy::transporter
