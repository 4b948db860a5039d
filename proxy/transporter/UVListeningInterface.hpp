#pragma once
// What the Unix-socket and TCP listening interfaces share: the listening
// handle, its hand-off of each incoming connection to the transporter, and
// its asynchronous close. While libuv holds the handle, its user data keeps
// a shared reference to the interface, released in the close callback.
#include <uv.h>

#include <memory>
#include <string>
#include <utility>

#include "logger/Logger.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/Interface.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

template <typename Derived, typename Handle>
class UVListeningInterface : public Interface, public std::enable_shared_from_this<Derived> {
 public:
  UVListeningInterface(const UVListeningInterface&) = delete;
  UVListeningInterface& operator=(const UVListeningInterface&) = delete;

  std::string get_name() override { return name_; }

  void exit() override {
    auto* handle = reinterpret_cast<uv_handle_t*>(&handle_);
    if (!initialised_) {
      // Nothing for libuv to close; let go of the transporter at once.
      transporter_.reset();
      return;
    }
    if (uv_is_closing(handle)) return;
    log_->debug(name_ + ":", "closing the listening socket", describe());
    hold();
    uv_close(handle, &UVListeningInterface::on_closed);
  }

 protected:
  static constexpr int kBacklog = 128;
  using Holder = std::shared_ptr<Derived>;

  UVListeningInterface(uv_loop_t* loop, std::shared_ptr<IServerTransporter> transporter, std::string name,
                       int32_t kind, std::shared_ptr<logger::LoggerFacade> log)
      : loop_(loop), transporter_(std::move(transporter)), name_(std::move(name)), kind_(kind), log_(std::move(log)) {}

  // uv_listen on the handle, which stays alive with the interface until closed.
  int start_listening() {
    hold();
    return uv_listen(reinterpret_cast<uv_stream_t*>(&handle_), kBacklog, &UVListeningInterface::on_connect_cb);
  }

  uv_loop_t* loop_;
  Handle handle_{};
  bool initialised_ = false;
  std::shared_ptr<IServerTransporter> transporter_;
  std::string name_;

 private:
  void hold() {
    if (handle_.data == nullptr) handle_.data = new Holder(this->shared_from_this());
  }

  static void on_connect_cb(uv_stream_t* server, int status) {
    auto* holder = static_cast<Holder*>(server->data);
    if (holder == nullptr) return;
    auto self = *holder;
    auto info = std::make_shared<UVConnectionInfo>();
    info->server = server;
    info->status = status;
    info->kind = self->kind_;
    self->log_->debug(self->name_ + ":", Derived::kClassName + std::string("::on_connect_cb  status:"), status);
    if (self->transporter_) self->transporter_->on_connect(info);
    if (info->listen_again && !uv_is_closing(reinterpret_cast<uv_handle_t*>(server))) {
      const int rc = uv_listen(server, kBacklog, &UVListeningInterface::on_connect_cb);
      if (rc < 0) self->log_->error(self->name_ + ":", "cannot accept again on", self->describe(), ":", uv_strerror(rc));
    }
  }

  static void on_closed(uv_handle_t* handle) {
    auto* holder = static_cast<Holder*>(handle->data);
    handle->data = nullptr;
    (*holder)->transporter_.reset();
    delete holder;
  }

  int32_t kind_;
  std::shared_ptr<logger::LoggerFacade> log_;
};

}  // namespace tvx::wox::proxy::transporter
