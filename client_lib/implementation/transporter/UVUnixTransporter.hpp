#pragma once
// Connector for a Unix-domain stream socket, opened as an IPC pipe so that
// descriptors can be passed.
#include "transporter/UVStreamConnector.hpp"
#include "transporter/UvHandle.hpp"

namespace tvx::wox::client_lib::transporter {

class UVUnixTransporter : public UVStreamConnector {
 public:
  UVUnixTransporter(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner, std::string conn_str);
  ~UVUnixTransporter() override;

 protected:
  int init_stream() override;
  int start_connect(uv_connect_t* req, uv_connect_cb cb) override;
  uv_stream_t* stream_handle() const override { return pipe_.stream(); }
  bool stream_initialised() const override { return pipe_.initialised(); }
  bool close_stream() override { return pipe_.close(); }
  void log_init_failure(int code) override;
  void log_stream_closed() override;
  void log_connected() override;

 private:
  UvHandle<uv_pipe_t> pipe_;
};

}  // namespace tvx::wox::client_lib::transporter
