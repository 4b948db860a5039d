/*
 * Supplies the TCP steps of the connect sequence that UVStreamConnector drives. init() sets up
 * tcp_ on the loop and must succeed before connect(), which reaches start_connect() to parse the
 * address and submit the request. The outcome arrives later on the loop thread, unless
 * start_connect() itself returns a negative code.
 */
#include "transporter/UVIPV4Transporter.hpp"

#include <charconv>

namespace tvx::wox::client_lib::transporter {

UVIPV4Transporter::UVIPV4Transporter(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner,
                                     std::string conn_str)
    : UVStreamConnector(std::move(name), loop, std::move(owner), std::move(conn_str)) {
  logger_ = logger::LoggerFactory::make("UVIPV4Transporter");
}

UVIPV4Transporter::~UVIPV4Transporter() { logger_->debug("UVIPV4Transporter object got destructed"); }

int32_t UVIPV4Transporter::init() {
  // Set before the base init, whose failure path logs through logger_.
  logger_ = logger::LoggerFactory::make("UVIPV4Transporter", name_);
  return UVStreamConnector::init();
}

int UVIPV4Transporter::init_stream() {
  int rc = uv_tcp_init(loop_, tcp_.get());
  logger_->debug(name_, ": uv_tcp_init=", rc);
  // exit() closes the stream only when this is set, so a failed uv_tcp_init leaves nothing to
  // close.
  if (rc == 0) tcp_.set_initialised();
  return rc;
}

int UVIPV4Transporter::start_connect(uv_connect_t* req, uv_connect_cb cb) {
  // A malformed address fails the attempt at once instead of by its time-out.
  const auto colon = conn_str_.find(':');
  if (colon == std::string::npos) {
    logger_->error("no port in connection string", conn_str_);
    return UV_EINVAL;
  }
  const std::string host = conn_str_.substr(0, colon);
  const char* first = conn_str_.data() + colon + 1;
  const char* last = conn_str_.data() + conn_str_.size();
  int port = -1;
  auto [end, ec] = std::from_chars(first, last, port);
  // An empty port makes from_chars report an error; 70000 parses but exceeds 65535.
  if (ec != std::errc() || end == first || port < 0 || port > 65535) {
    logger_->error("invalid port in connection string", conn_str_);
    return UV_EINVAL;
  }
  sockaddr_in addr{};
  // Takes a numeric address only: a host name is not looked up and fails here.
  int rc = uv_ip4_addr(host.c_str(), port, &addr);
  if (rc < 0) {
    logger_->error("invalid IPv4 address in connection string", conn_str_);
    return rc;
  }
  rc = uv_tcp_connect(req, tcp_.get(), reinterpret_cast<const sockaddr*>(&addr), cb);
  if (rc < 0) logger_->error("failed to start tcp connect err=", rc, " str=", uv_strerror(rc));
  return rc;
}

// Called before the attempt is settled, so the option is requested before the connecting thread
// goes on.
void UVIPV4Transporter::on_connected() {
  // One request is one small write; Nagle would hold it back behind the last.
  uv_tcp_nodelay(tcp_.get(), 1);
}

void UVIPV4Transporter::log_init_failure(int code) {
  logger_->error("failed to init pipe=", code, " err=", uv_strerror(code));
}

void UVIPV4Transporter::log_stream_closed() { logger_->debug("uv tcp handle closed gracefully"); }

}  // namespace tvx::wox::client_lib::transporter
