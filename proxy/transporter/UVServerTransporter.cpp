#include "transporter/UVServerTransporter.hpp"

#include <algorithm>

#include "client_manager/IConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "transporter/StreamHandle.hpp"
#include "transporter/UVConnectionInfo.hpp"
#include "transporter/UVIPV4Interface.hpp"
#include "transporter/UVTransReceiver.hpp"
#include "transporter/UVUnixInterface.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

using Holder = std::shared_ptr<UVServerTransporter>;

}  // namespace

UVServerTransporter::UVServerTransporter(std::string name,
                                         std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration,
                                         uv_loop_t* loop, uint64_t max_payload_size)
    : loop_(loop != nullptr ? loop : uv_default_loop()),
      configuration_(std::move(configuration)),
      name_(std::move(name)),
      max_payload_size_(max_payload_size),
      logger_(logger::LoggerFactory::make("UVTransporter")) {}

UVServerTransporter::~UVServerTransporter() = default;

int32_t UVServerTransporter::init() {
  if (init_done_) return init_failed_ ? ZT_CONNECTION_ERROR : ZT_SUCCESS;
  init_done_ = true;
  auto self = shared_from_this();

  if (configuration_) {
    for (const auto& record : configuration_->interfaces) {
      if (!record) continue;
      if (record->kind == conf_mgmnt::proxy::INTERFACE_UNIX) {
        if (auto unix_record = std::dynamic_pointer_cast<conf_mgmnt::proxy::UnixInterface>(record))
          interfaces_.push_back(std::make_shared<UVUnixInterface>(loop_, unix_record, self));
      } else if (record->kind == conf_mgmnt::proxy::INTERFACE_IPV4) {
        if (auto ip_record = std::dynamic_pointer_cast<conf_mgmnt::proxy::IPV4Interface>(record))
          interfaces_.push_back(std::make_shared<UVIPV4Interface>(loop_, ip_record, self));
      }
    }
  }
  if (interfaces_.empty()) {
    logger_->error(name_ + ":", "fatal: no listening interface is configured");
    init_failed_ = true;
  }
  for (const auto& iface : interfaces_) {
    if (iface->init() != ZT_SUCCESS) {
      init_failed_ = true;
      break;
    }
  }

  if (!init_failed_) {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    const int rc = uv_async_init(loop_, &exit_wakeup_, &UVServerTransporter::on_exit_requested);
    if (rc < 0) {
      logger_->error(name_ + ":", "fatal: cannot set up the loop's wake-up:", uv_strerror(rc));
      init_failed_ = true;
    } else {
      exit_wakeup_.data = new Holder(self);
      exit_wakeup_open_ = true;
      // An exit asked for before the wake-up existed.
      if (exit_requested_) uv_async_send(&exit_wakeup_);
    }
  }
  // Whatever was bound is closed again; run only finishes the closes.
  if (init_failed_) close_everything();
  return init_failed_ ? ZT_CONNECTION_ERROR : ZT_SUCCESS;
}

int32_t UVServerTransporter::run() {
  if (!init_done_) init();
  bool failed = init_failed_;
  if (!failed) {
    for (const auto& iface : interfaces_) {
      if (iface->listen() < 0) {
        failed = true;
        break;
      }
    }
  }
  if (failed) {
    logger_->error(name_ + ":", "fatal: the listening interfaces could not be set up, no client can connect");
    close_everything();
    // One pass runs the close callbacks of what was opened.
    uv_run(loop_, UV_RUN_NOWAIT);
    return ZT_CONNECTION_ERROR;
  }
  for (const auto& iface : interfaces_) logger_->info(name_ + ":", "listening on", iface->describe());
  const int rc = uv_run(loop_, UV_RUN_DEFAULT);
  logger_->debug(name_ + ":", "uv_run exited with ret:", rc);
  return ZT_SUCCESS;
}

void UVServerTransporter::exit() {
  logger_->trace(name_ + ":", "exit requested");
  std::lock_guard<std::mutex> lock(exit_mutex_);
  exit_requested_ = true;
  if (exit_wakeup_open_) uv_async_send(&exit_wakeup_);
}

void UVServerTransporter::on_exit_requested(uv_async_t* handle) {
  auto* holder = static_cast<Holder*>(handle->data);
  if (holder == nullptr) return;
  auto self = *holder;
  self->close_everything();
}

void UVServerTransporter::close_everything() {
  for (const auto& iface : interfaces_) iface->exit();
  auto connections = std::move(connections_);
  connections_.clear();
  for (const auto& weak : connections)
    if (auto connection = weak.lock()) connection->on_disconnect();
  std::lock_guard<std::mutex> lock(exit_mutex_);
  if (exit_wakeup_open_) {
    exit_wakeup_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&exit_wakeup_), [](uv_handle_t* closed) {
      auto* holder = static_cast<Holder*>(closed->data);
      closed->data = nullptr;
      delete holder;
    });
  }
}

int32_t UVServerTransporter::disconnect_client(uint64_t client_id) {
  logger_->debug(name_ + ":", "disconnecing client:", client_id);
  client_manager::get_client_manager()->remove_client(client_id);
  return 0;
}

int32_t UVServerTransporter::on_connect(std::shared_ptr<UVConnectionInfo> info) {
  logger_->trace(name_ + "-UVServerTransporter::on_connect");
  if (info->status < 0) return info->status;

  const bool tcp = info->kind == UVConnectionInfo::kTcp;
  auto handle = std::make_shared<StreamHandle>(tcp ? StreamHandle::Kind::kTcp : StreamHandle::Kind::kPipe);
  logger_->trace("refcount=", handle.use_count());
  uv_loop_t* loop = info->server->loop;

  auto report = [&](const char* what, int rc) {
    logger_->error(what, rc, "uv_strerror=", uv_strerror(rc));
  };
  // Initialising a handle that opens no socket yet cannot fail; a failed
  // accept closes this connection only.
  int rc = tcp ? uv_tcp_init(loop, handle->tcp()) : uv_pipe_init(loop, handle->pipe(), 1);
  if (rc < 0) {
    report(tcp ? "on_connect: uv_tcp_init failed. ret_status=" : "on_connect: uv_pipe_init failed. ret_status=", rc);
    return rc;
  }
  rc = uv_accept(info->server, handle->stream());
  if (rc < 0) {
    report("on_connect: uv_accept failed. ret_status=", rc);
    close_and_release(std::move(handle));
    return rc;
  }
  if (tcp) {
    rc = uv_tcp_nodelay(handle->tcp(), 1);
    if (rc < 0) report("on_connect: uv_tcp_nodelay ret_status=", rc);
  }

  auto self = shared_from_this();
  auto client = client_manager::get_client_manager()->create_client();
  if (!client || !*client) {
    logger_->error(name_ + ":", "failed to create");
    close_and_release(std::move(handle));
    return ZT_CONNECTION_ERROR;
  }
  const uint64_t client_id = (*client)->get_id();
  logger_->debug(name_ + ":", "successfuly created a  client handle, client_id=", client_id,
                 tcp ? "(tcp)" : "(unix)");

  auto transreceiver =
      std::make_shared<UVTransReceiver>("UVTransReceiver", handle, self, *client, max_payload_size_);

  (*client)->set_transreceiver(transreceiver);
  (*client)->init();
  (*client)->run();

  if (transreceiver->init() < 0 || transreceiver->start_reading() < 0) {
    // Without its wake-up or its reads the connection cannot serve anything.
    logger_->error(name_ + ":", "client_id=", client_id, "connection cannot be served, closing it");
    transreceiver->on_disconnect();
    return ZT_CONNECTION_ERROR;
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::weak_ptr<UVTransReceiver>& c) { return c.expired(); }),
                     connections_.end());
  connections_.push_back(transreceiver);
  return info->status;
}

}  // namespace tvx::wox::proxy::transporter
