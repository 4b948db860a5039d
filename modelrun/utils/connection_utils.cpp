/*
 * Turns the connection section of the configuration into an open session and takes it down again.
 * Opening runs in a fixed order: create the session for the named transport, register the
 * shared-memory area if this is a Unix socket connection that wants it, then hand the session on.
 * Each step returns its status at once on failure, so later steps see only what succeeded. Closing
 * goes the other way, with the area first and the session second.
 */
#include "utils/connection_utils.hpp"

#include <algorithm>

#include "logger/Logger.hpp"
#include "utils/MemoryManager.hpp"

namespace tvx::wox::modelrun::connection_utils {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("connection_utils");

zt_status_code register_area(const config::ConnectionParameters& connection, zt_session* session,
                             zt_shm_descriptor** shm) {
  auto* memory = utils::MemoryManager::get_instance();
  // Sizes beyond 32 bits stay too large instead of wrapping to a small area.
  const auto mib = static_cast<int32_t>(std::min<uint64_t>(connection.shm_mem_size, INT32_MAX));
  // Stands as the result when init_shm fails, because the registration call that would overwrite
  // it is then skipped.
  zt_status_code status = ZT_HOST_OUT_OF_MEMORY;
  // The memory manager is a single instance, so a later connection gets the area made for the
  // first one, even if its own path and size differ.
  if (memory->init_shm(connection.shm_mem_file_path, mib))
    status = zt_shmfd_register(session, memory->get_fd(), static_cast<uint32_t>(memory->get_size()), 0, 0, shm);
  if (status != ZT_SUCCESS) {
    L->error("shm registration unsuccessful: file=", connection.shm_mem_file_path);
    return status;
  }
  L->info("shm registration successful: file=", connection.shm_mem_file_path);
  return ZT_SUCCESS;
}
}  // namespace

zt_status_code connect_to_proxy(const config::ModelrunParameters& params, zt_session** session,
                                zt_shm_descriptor** shm, bool register_shm, const SessionSink& hand_session) {
  const config::ConnectionParameters& connection = params.connection;
  zt_status_code status = ZT_SUCCESS;
  if (connection.type == "tcp") {
    // Ports beyond 32 bits stay invalid instead of wrapping to a valid one.
    const auto port = static_cast<int32_t>(std::min<uint64_t>(connection.port, INT32_MAX));
    status = zt_session_create_via_tcp_ipv4_socket(connection.ip.c_str(), port, session);
  } else if (connection.type == "unix") {
    status = zt_session_create_via_unix_socket(connection.sock_file.c_str(), session);
  } else if (connection.type == "named_pipe") {
    status = zt_session_create_via_named_pipe(connection.named_pipe_path.c_str(), session);
  } else {
    // The comparisons above are case-sensitive: "TCP" or an empty type ends here, before any
    // session is created.
    L->error("mentioned connection type is incorrect: type=", connection.type);
    return ZT_FAILURE_UNKOWN;
  }
  if (status != ZT_SUCCESS) {
    // Picks the address that belongs to the transport, so the log line shows what was actually
    // tried, such as ip:port for tcp.
    const std::string address = connection.type == "tcp"    ? connection.ip + ":" + std::to_string(connection.port)
                                : connection.type == "unix" ? connection.sock_file
                                                            : connection.named_pipe_path;
    L->error("connection to proxy failed: status=", status, "address=", address);
    return status;
  }
  if (connection.type == "tcp") {
    L->info("connected to proxy socket: IP_Address=", connection.ip, " port=", connection.port);
  } else if (connection.type == "unix") {
    L->info("connected to proxy socket: file=", connection.sock_file);
    if (!connection.shm_mem_file_path.empty() && register_shm) {
      status = register_area(connection, *session, shm);
      // The session is already open and stays so: the caller finds it in *session and has to close
      // it.
      if (status != ZT_SUCCESS) return status;
    }
  } else {
    L->info("connected to proxy named_pipe: =", connection.named_pipe_path);
  }
  // Comes last so that the receiver never gets a session whose registration failed. An empty
  // function tests false and is skipped.
  if (hand_session) hand_session(*session);
  return ZT_SUCCESS;
}

zt_status_code disconnect_from_proxy(zt_session* session, zt_shm_descriptor* shm) {
  if (shm != nullptr) {
    const zt_status_code status = zt_shmfd_unregister(shm);
    if (status != ZT_SUCCESS) {
      L->error("failed to unregister shmfd descriptor");
      // Returning here skips the close, so the caller still holds a usable session and must close
      // it itself.
      return status;
    }
  }
  const zt_status_code status = zt_session_close(session);
  if (status != ZT_SUCCESS)
    L->error("failed to close session");
  else
    L->info("disconnectd from proxy, session closed");
  return status;
}

}  // namespace tvx::wox::modelrun::connection_utils
