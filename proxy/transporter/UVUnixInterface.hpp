#pragma once
// A listening Unix-domain stream socket bound to a file path. Before binding,
// a socket left at the path by an earlier run is removed; any other kind of
// file there is left alone and makes the bind fail.
#include <uv.h>

#include <memory>
#include <string>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/Interface.hpp"

namespace tvx::wox::proxy::transporter {

class UVUnixInterface : public Interface, public std::enable_shared_from_this<UVUnixInterface> {
 public:
  UVUnixInterface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record,
                  std::shared_ptr<IServerTransporter> transporter, std::string name = "UVUnixInterface");
  UVUnixInterface(const UVUnixInterface&) = delete;
  UVUnixInterface& operator=(const UVUnixInterface&) = delete;

  std::string get_name() override { return name_; }
  int32_t init() override;
  int32_t listen() override;
  void exit() override;
  std::string describe() override;

 private:
  static void on_connect_cb(uv_stream_t* server, int status);
  static void on_closed(uv_handle_t* handle);
  bool remove_stale_socket(const std::string& path);

  uv_loop_t* loop_;
  uv_pipe_t handle_{};
  bool initialised_ = false;
  std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record_;
  std::shared_ptr<IServerTransporter> transporter_;
  std::string name_;
};

}  // namespace tvx::wox::proxy::transporter
