/*
 * Supplies the pipe-specific steps of a stream connector: creating the handle, starting the
 * connect and logging. init_stream must succeed before start_connect uses the pipe.
 */
#include "transporter/UVUnixTransporter.hpp"

#include <sys/un.h>

namespace tvx::wox::client_lib::transporter {

UVUnixTransporter::UVUnixTransporter(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner,
                                     std::string conn_str)
    : UVStreamConnector(std::move(name), loop, std::move(owner), std::move(conn_str)) {
  logger_ = logger::LoggerFactory::make("UVUnixTransporter", name_);
}

UVUnixTransporter::~UVUnixTransporter() { logger_->debug("UVUnixTransporter object got destructed"); }

int UVUnixTransporter::init_stream() {
  // The last argument, 1, turns on IPC mode, without which libuv passes no descriptors over the
  // pipe.
  int rc = uv_pipe_init(loop_, pipe_.get(), 1);
  if (rc == 0) pipe_.set_initialised();
  return rc;
}

int UVUnixTransporter::start_connect(uv_connect_t* req, uv_connect_cb cb) {
  // libuv would silently cut a longer path and connect somewhere else.
  if (conn_str_.size() >= sizeof(sockaddr_un::sun_path)) {
    logger_->error("socket path too long:", conn_str_);
    return UV_ENAMETOOLONG;
  }
  // This call returns nothing, so the 0 below means only that the attempt was started; its outcome
  // arrives in cb.
  uv_pipe_connect(req, pipe_.get(), conn_str_.c_str(), cb);
  return 0;
}

void UVUnixTransporter::log_init_failure(int code) {
  logger_->error("failed to init pipe= ", code, " err=", uv_strerror(code));
}

void UVUnixTransporter::log_stream_closed() { logger_->debug("pipe handle closed gracefully"); }

void UVUnixTransporter::log_connected() { logger_->debug("connection success"); }

}  // namespace tvx::wox::client_lib::transporter
