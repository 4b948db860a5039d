#include "transporter/UVUnixInterface.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("UVUnixInterface");

using Holder = std::shared_ptr<UVUnixInterface>;
constexpr int kBacklog = 128;

}  // namespace

UVUnixInterface::UVUnixInterface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record,
                                 std::shared_ptr<IServerTransporter> transporter, std::string name)
    : loop_(loop), record_(std::move(record)), transporter_(std::move(transporter)), name_(std::move(name)) {}

std::string UVUnixInterface::describe() { return record_ ? record_->socket_path.string() : std::string(); }

bool UVUnixInterface::remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    L->error(name_ + ":", "fatal: cannot inspect the socket path", path, ":", std::strerror(errno));
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    L->error(name_ + ":", "fatal: refusing to replace", path, ": it exists and is not a socket");
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    L->error(name_ + ":", "fatal: cannot remove the stale socket", path, ":", std::strerror(errno));
    return false;
  }
  L->debug(name_ + ":", "removed the socket left at", path);
  return true;
}

int32_t UVUnixInterface::init() {
  const std::string path = describe();
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    L->error(name_ + ":", "fatal: socket path", path.empty() ? "(empty)" : path, "must be 1 to",
             sizeof(sockaddr_un{}.sun_path) - 1, "bytes long");
    return ZT_CONNECTION_ERROR;
  }
  if (!remove_stale_socket(path)) return ZT_CONNECTION_ERROR;

  int rc = uv_pipe_init(loop_, &handle_, 0);
  L->debug(name_ + ":", "uv_pip_init:", rc);
  if (rc < 0) {
    L->error(name_ + ":", "fatal: cannot create the socket for", path, ":", uv_strerror(rc));
    return ZT_CONNECTION_ERROR;
  }
  initialised_ = true;
  rc = uv_pipe_bind(&handle_, path.c_str());
  L->debug(name_ + ":", "uv_pip_bid:", rc, "path:", path);
  if (rc < 0) {
    L->error(name_ + ":", "fatal: cannot bind the socket", path, ":", uv_strerror(rc));
    return ZT_CONNECTION_ERROR;
  }
  return ZT_SUCCESS;
}

int32_t UVUnixInterface::listen() {
  if (!initialised_) return UV_EINVAL;
  // The handle's user data keeps the interface alive for the handle's life.
  if (handle_.data == nullptr) handle_.data = new Holder(shared_from_this());
  const int rc = uv_listen(reinterpret_cast<uv_stream_t*>(&handle_), kBacklog, &UVUnixInterface::on_connect_cb);
  L->debug(name_ + ":", "uv_listen:", rc);
  if (rc < 0) L->error(name_ + ":", "fatal: cannot listen on", describe(), ":", uv_strerror(rc));
  return rc;
}

void UVUnixInterface::on_connect_cb(uv_stream_t* server, int status) {
  auto* holder = static_cast<Holder*>(server->data);
  if (holder == nullptr) return;
  auto self = *holder;
  auto info = std::make_shared<UVConnectionInfo>();
  info->server = server;
  info->status = status;
  info->kind = UVConnectionInfo::kUnix;
  L->debug(self->name_ + ":", "UVUnixInterface::on_connect_cb  status:", status);
  if (self->transporter_) self->transporter_->on_connect(info);
}

void UVUnixInterface::exit() {
  auto* handle = reinterpret_cast<uv_handle_t*>(&handle_);
  if (!initialised_) {
    // Nothing for libuv to close; let go of the transporter at once.
    transporter_.reset();
    return;
  }
  if (uv_is_closing(handle)) return;
  L->debug(name_ + ":", "closing the listening socket", describe());
  if (handle_.data == nullptr) handle_.data = new Holder(shared_from_this());
  uv_close(handle, &UVUnixInterface::on_closed);
}

void UVUnixInterface::on_closed(uv_handle_t* handle) {
  auto* holder = static_cast<Holder*>(handle->data);
  handle->data = nullptr;
  (*holder)->transporter_.reset();
  delete holder;
}

}  // namespace tvx::wox::proxy::transporter
