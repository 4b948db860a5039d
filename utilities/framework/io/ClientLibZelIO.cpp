#include "io/ClientLibZelIO.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/zt_status_code.h"

namespace tvx::wox::zeldevice {

namespace {

// Made while the program starts, as every unit's logger is; the objects
// take theirs from the factory, which may serve them earlier.
const std::shared_ptr<logger::LoggerFacade> unit_logger = logger::LoggerFactory::make("ClientLibIO");

// The port of a "host:port" text; the conversion's own error types, with a
// message that names the connection.
int port_of(const std::string& text, const std::string& connection) {
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("the port of the proxy connection \"" + connection + "\" is not a number");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("the port of the proxy connection \"" + connection + "\" is out of range");
  }
}

// Set once the process has begun to exit: a session still open then ends
// with the process, as the library's own objects may already be gone.
std::atomic<bool> process_exiting{false};
std::once_flag exit_watch;

void mark_exiting() { process_exiting.store(true); }

}  // namespace

ClientLibZelIO::ClientLibZelIO(std::string instance_name_in, std::string connection_in)
    : logger(logger::LoggerFactory::make("ClientLibIO")),
      connection(std::move(connection_in)),
      instance_name(std::move(instance_name_in)) {
  logger->debug("ClientLibZelIO constructor called");
  const auto colon = connection.find(':');
  if (connection.find("named_pipe") != std::string::npos) {
    const std::string path = colon == std::string::npos ? std::string() : connection.substr(colon + 1);
    logger->info("Trying to connect with named path:" + path);
    open_status = zt_session_create_via_named_pipe(path.c_str(), &session);
    if (open_status != ZT_SUCCESS) {
      logger->error("cannot connect to proxy via named pipe: " + path);
      connect_failure_reported = true;
    } else {
      logger->info("connected to proxy named_pipe: =" + path);
    }
  } else if (colon == std::string::npos) {
    logger->info("connecting to unix socket=" + connection);
    open_status = zt_session_create_via_unix_socket(connection.c_str(), &session);
  } else {
    const std::string host = connection.substr(0, colon);
    const std::string port_text = connection.substr(colon + 1);
    const int port = port_of(port_text, connection);
    logger->info("connecting to ip_address=" + host + "port=" + std::to_string(port));
    open_status = zt_session_create_via_tcp_ipv4_socket(host.c_str(), port, &session);
  }
  if (open_status != ZT_SUCCESS) session = nullptr;
  // Registered after the library made its objects for the session, so it
  // runs before they are destroyed at exit.
  std::call_once(exit_watch, [] { std::atexit(mark_exiting); });
  // The library answers a missing session itself; the count stays 0.
  zt_endpoint_get_list(session, &endpoints, &endpoint_count);
  if (endpoints == nullptr) endpoint_count = 0;
  logger->info("ep_count=" + std::to_string(endpoint_count));
}

ClientLibZelIO::~ClientLibZelIO() {
  // The endpoint records belong to the session and go with it.
  if (session != nullptr && !process_exiting.load()) zt_session_close(session);
}

void ClientLibZelIO::note_refusal(zt_status_code status) {
  if (status != ZT_OPERATION_NOT_PERMITTED || refusal_noted.exchange(true)) return;
  // The daemon serves debug access only to Unix-socket peers that are root
  // or its own user; TCP peers, the default connection, never get it.
  const bool tcp = connection.find("named_pipe") == std::string::npos && connection.find(':') != std::string::npos;
  if (tcp) {
    logger->error("the proxy refuses debug access over TCP (" + connection +
                  ", status 204): reach its Unix socket with --configdb DM.CLIENT_LIB_IO:bool:true "
                  "DM.NAMED_PIPE:string:<socket path>");
  } else {
    logger->error("the proxy refuses debug access (" + connection +
                  ", status 204): it serves debug access to root and its own user only");
  }
}

zt_status_code ClientLibZelIO::reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) {
  logger->debug("reg_read called");
  const zt_status_code status = zt_reg_read(session, endpoints, static_cast<uint32_t>(addr), &value);
  note_refusal(status);
  return status;
}

uint32_t ClientLibZelIO::reg_read(uint64_t addr, const ContextPtr&) {
  logger->debug("reg_read called");
  uint32_t value = 0;
  const zt_status_code status = zt_reg_read(session, endpoints, static_cast<uint32_t>(addr), &value);
  note_refusal(status);
  return status == ZT_SUCCESS ? value : 0;
}

zt_status_code ClientLibZelIO::reg_write(uint64_t addr, uint32_t value, const ContextPtr&) {
  logger->debug("reg_write called");
  const zt_status_code status = zt_reg_write(session, endpoints, static_cast<uint32_t>(addr), value);
  note_refusal(status);
  return status;
}

zt_status_code ClientLibZelIO::buf_read(uint64_t, uint8_t*, uint64_t, const ContextPtr&) {
  logger->warn("buf_read not implemented");
  return ZT_INVALID_OPERATION;
}

zt_status_code ClientLibZelIO::buf_write(uint64_t, const uint8_t*, uint64_t, const ContextPtr&) {
  logger->warn("buf_write not implemented");
  return ZT_INVALID_OPERATION;
}

std::string ClientLibZelIO::get_instance_name() {
  logger->debug("get_instance_name called");
  return instance_name;
}

zt_status_code ClientLibZelIO::initialize_hw() {
  logger->warn("initialize_hw not implemented");
  return ZT_SUCCESS;
}

std::shared_ptr<dev_info> ClientLibZelIO::get_device_info() {
  logger->warn("get_device_info not implemented");
  return device_info;
}

zt_status_code ClientLibZelIO::on_system_resume() {
  logger->warn("on_system_resume not implemented");
  return ZT_SUCCESS;
}

zt_status_code ClientLibZelIO::init_read_strap_id_from_dev() {
  logger->warn("init_read_strap_id_from_dev not implemented");
  return ZT_SUCCESS;
}

zt_status_code ClientLibZelIO::init() {
  if (session == nullptr) {
    if (!connect_failure_reported) logger->error("no session to the proxy at " + connection);
    return open_status != ZT_SUCCESS ? open_status : ZT_SESSION_INVALID_HANDLE;
  }
  if (endpoint_count <= 0) {
    logger->error("the proxy at " + connection + " lists no endpoint");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  auto info = std::make_shared<dev_info>();
  info->interface_type = INTERFACE_TYPE_PCIE;
  device_info = std::move(info);
  return ZT_SUCCESS;
}

zt_status_code ClientLibZelIO::run() {
  logger->warn("run not implemented");
  return ZT_SUCCESS;
}

zt_status_code ClientLibZelIO::exit() {
  logger->warn("exit not implemented");
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::zeldevice
