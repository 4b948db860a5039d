/*
 * Ties one TCP handle to the hooks of UVStreamConnector, which runs the attempt, the wait and the
 * close through them without knowing the handle's type.
 */
#pragma once
// Connector for TCP over IPv4; the connection string is "<address>:<port>".
#include "transporter/UVStreamConnector.hpp"
#include "transporter/UvHandle.hpp"

namespace tvx::wox::client_lib::transporter {

class UVIPV4Transporter : public UVStreamConnector {
 public:
  UVIPV4Transporter(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner, std::string conn_str);
  ~UVIPV4Transporter() override;

  int32_t init() override;

 protected:
  int init_stream() override;
  int start_connect(uv_connect_t* req, uv_connect_cb cb) override;
  void on_connected() override;
  uv_stream_t* stream_handle() const override { return tcp_.stream(); }
  bool stream_initialised() const override { return tcp_.initialised(); }
  bool close_stream() override { return tcp_.close(); }
  void log_init_failure(int code) override;
  void log_stream_closed() override;

 private:
  // connect() lends this handle's stream out in a UVConnectionInfo, so whoever uses that pointer
  // must drop it before exit() closes the handle.
  UvHandle<uv_tcp_t> tcp_;
};

}  // namespace tvx::wox::client_lib::transporter
