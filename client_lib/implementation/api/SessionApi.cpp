// Sessions to the proxy, the client version check, the version lists, the
// proxy's exit and the library's log level.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/ClientApi.hpp"
#include "client/Client.hpp"
#include "client/zt_conn.hpp"
#include "endpoints/SessionEndpoints.hpp"
#include "payload/ZelVectorPayload.hpp"

using namespace tvx::wox::client_lib;
using namespace tvx::wox::client_lib::api;

namespace {

// Opens a session and hands it out only after the version check has passed. The output is null
// from the first line until then, so a caller never receives a handle that failed validation.
zt_status_code create_session(std::shared_ptr<zt_conn> conn, zt_session** out) {
  *out = nullptr;
  zt_session* handle = nullptr;
  const zt_status_code created = Client::get_instance()->open_session(std::move(conn), &handle);
  if (created != ZT_SUCCESS) return created;
  // The session is already open at this point, so a failed check must close it. Whatever the
  // cause, be it a mismatch or a failed wait, the caller sees ZT_SESSION_INVALID_HANDLE.
  if (zt_validate_session(handle) != ZT_SUCCESS) {
    zt_session_close(handle);
    return ZT_SESSION_INVALID_HANDLE;
  }
  *out = handle;
  return ZT_SUCCESS;
}

// The client version word as the 4-byte payload, owned by the payload so
// that it outlives a request still queued after its waiter gave up.
std::shared_ptr<transporter::IZelPayload> version_word_payload() {
  auto bytes = std::make_shared<std::vector<uint8_t>>(sizeof(kClientLibVersionWord));
  std::memcpy(bytes->data(), &kClientLibVersionWord, sizeof(kClientLibVersionWord));
  return std::make_shared<transporter::ZelVectorPayload>(std::move(bytes));
}

// Turns a version list (a signed count byte, then the packed entries) into
// the array handed out. An empty list, a negative count or fewer entries than
// counted are refused without writing the outputs.
zt_status_code take_version_list(const Request& request, void** out, int8_t* count) {
  // A valid reply has at least the count byte. A reply with count 0 is accepted: the caller gets a
  // count of 0 and an array it still has to free.
  auto bytes = response_bytes(request);
  if (bytes.empty()) {
    clientapi_logger()->error("No response payload has been received");
    return ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE;
  }
  // Read as signed, so a byte of 0xFF becomes -1 and is refused below instead of meaning 255
  // entries.
  const auto n = static_cast<int8_t>(bytes[0]);
  // The negative test must come first, because the cast to size_t would turn -1 into a huge
  // number. The count byte is left out of the size: 3 entries need 1 + 3 *
  // sizeof(zt_product_version) bytes in all. Extra bytes at the end are ignored.
  if (n < 0 || static_cast<size_t>(n) * sizeof(zt_product_version) > bytes.size() - 1) {
    clientapi_logger()->error("version list holds fewer entries than it counts:", static_cast<int>(n));
    return ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE;
  }
  *count = n;
  // Never a zero-sized allocation: what is handed out can always be freed.
  void* details = std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(zt_product_version));
  if (details == nullptr) {
    clientapi_logger()->error("host is not able to create memory to store version details");
    return ZT_HOST_OUT_OF_MEMORY;
  }
  // Skips the count byte. The entries are copied as raw bytes, so zt_product_version must match
  // the layout the proxy sends.
  std::memcpy(details, bytes.data() + 1, static_cast<size_t>(n) * sizeof(zt_product_version));
  *out = details;
  return ZT_SUCCESS;
}

// A signal interrupts nanosleep, which then stores the time left; the loop sleeps on for just that
// rest. Any other error ends the wait at once. The value must stay below 1,000,000,000, since the
// seconds are fixed at 0 and nanosleep rejects a larger nanosecond part.
void sleep_resuming(long nanoseconds) {
  timespec remaining{0, nanoseconds};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Sends the client version word and returns the outcome of the wait. ZT_SESSION_INVALID_HANDLE has
// two sources here: a handle that find_session does not know, and a proxy that refuses the
// version. create_session runs this on each new session.
zt_status_code zt_validate_session(zt_session* session) try {
  if (session == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  auto request = make_request(PROXY_REQ_CLIENT_VERSION_VALIDATE, sizeof(kClientLibVersionWord), version_word_payload());
  clientapi_logger()->debug("req_id= ", static_cast<uint32_t>(request->get_id()));
  const zt_status_code status = send_and_wait(*sess, request);
  if (status == ZT_SUCCESS) {
    clientapi_logger()->debug("client version is compatibale with proxy");
  } else if (status == ZT_SESSION_INVALID_HANDLE) {
    clientapi_logger()->error("client version is not compatibale with proxy status=", "223");
  } else {
    clientapi_logger()->error("wait for client version validation request has timedout status=",
                              static_cast<uint32_t>(status));
  }
  return status;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

extern "C" {

// The shared route for Unix socket and named pipe sessions. A null argument returns before
// *session is touched. The function try block turns exceptions into a status, because none may
// cross into C callers.
zt_status_code zt_session_create_via_unix_socket_with_options(const char* path, zt_session** session,
                                                              uint32_t* options) try {
  if (path == nullptr || session == nullptr) return ZT_INVALID_HOST_PTR;
  auto conn = std::make_shared<zt_conn>();
  conn->socket_type = ZT_SESSION_SOCKET_TYPE_UNIX;
  conn->address = path;
  // Null options mean 0, which is what the variants without options pass on.
  conn->options = options != nullptr ? *options : 0;
  return create_session(std::move(conn), session);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_session_create_via_unix_socket(const char* path, zt_session** session) try {
  if (path == nullptr || session == nullptr) return ZT_INVALID_HOST_PTR;
  return zt_session_create_via_unix_socket_with_options(path, session, nullptr);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Takes the same route as a Unix socket, so the connection carries ZT_SESSION_SOCKET_TYPE_UNIX and
// the pipe path as its address.
zt_status_code zt_session_create_via_named_pipe(const char* path, zt_session** session) try {
  if (path == nullptr || session == nullptr) return ZT_INVALID_HOST_PTR;
  return zt_session_create_via_unix_socket_with_options(path, session, nullptr);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_session_create_via_tcp_ipv4_socket_with_options(const char* ip, int port, zt_session** session,
                                                                  uint32_t* options) try {
  if (session == nullptr || ip == nullptr) return ZT_INVALID_HOST_PTR;
  auto conn = std::make_shared<zt_conn>();
  conn->socket_type = ZT_SESSION_SOCKET_TYPE_TCPIPv4;
  // The port is appended in decimal after a colon, so port 8080 ends the address with ":8080".
  conn->address = std::string(ip) + ":" + std::to_string(port);
  conn->options = options != nullptr ? *options : 0;
  return create_session(std::move(conn), session);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_session_create_via_tcp_ipv4_socket(const char* ip, int port, zt_session** session) try {
  if (session == nullptr || ip == nullptr) return ZT_INVALID_HOST_PTR;
  return zt_session_create_via_tcp_ipv4_socket_with_options(ip, port, session, nullptr);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Looks the session up with get_any_session, unlike the other calls here, so that one whose
// connection has already ended can still be released.
zt_status_code zt_session_close(zt_session* session) try {
  if (session == nullptr) return ZT_INVALID_HOST_PTR;
  auto* client = Client::get_instance();
  auto sess = client->get_any_session(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  // A session whose connection ended before is released all the same, and
  // says so.
  const bool was_connected = !sess->is_disconnected();
  // The connection state is sampled above, before this call, so that it tells how the session
  // stood on entry. A failed disconnect skips exit() but does not stop the release.
  if (sess->disconnect() != ZT_SUCCESS) {
    clientapi_logger()->error("failed to destroy session");
  } else {
    sess->exit();
    clientapi_logger()->debug("successfully destroyed session");
  }
  // Needs the session object, so it comes before the local reference is dropped and the client
  // destroys its entry.
  release_endpoint_table(sess.get());
  sess.reset();
  const zt_status_code destroyed = client->destroy_session(session);
  // The warnings that repeated while it was open get their count now.
  tvx::wox::logger::repeated_warnings::flush();
  // A failure of destroy_session is returned as it is. If it succeeded but the connection had
  // already ended on entry, the result is ZT_SESSION_INVALID_HANDLE even though the session is now
  // gone, so the caller must not close it again.
  return destroyed == ZT_SUCCESS && !was_connected ? ZT_SESSION_INVALID_HANDLE : destroyed;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_kill_proxy(zt_session* session) try {
  if (session == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid client found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto request = make_request(PROXY_REQ_KILL_PROXY);
  clientapi_logger()->debug("req_id=", request->get_id(), " for poxy kill request prepared");
  // The proxy exits on this request and answers nothing.
  sess->send_request_async(request);
  // Gives the sender task time to write the request before the caller goes on.
  sleep_resuming(10000000);
  // Success means that the request was handed over and 10 ms (10,000,000 ns) went by, not that the
  // proxy has exited. The session stays open on the client side and still needs zt_session_close.
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_client_set_log_level(unsigned level) try {
  // The level is an index into this table, so the order is part of the interface: 0 is trace and 6
  // is off. Anything from 7 up falls back to info and still returns success.
  static const char* const names[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
  const char* name = level < std::size(names) ? names[level] : "info";
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(name);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Answers locally, without a session; it is the same word that zt_validate_session sends to the
// proxy.
zt_status_code zt_get_client_lib_version(uint32_t* version) try {
  if (version == nullptr) return ZT_INVALID_HOST_PTR;
  *version = kClientLibVersionWord;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Asks for the supported versions with a request that has no payload. On success the caller owns
// the array in *details and returns it through zt_free_version_details.
zt_status_code zt_retrieve_version_details(zt_session* session, void** details, int8_t* count) try {
  if (session == nullptr || details == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  auto request = make_request(PROXY_REQ_SUPPORTED_VERSIONS);
  clientapi_logger()->debug("req_id= ", static_cast<uint32_t>(request->get_id()));
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("wait for version exchange request has timeout status=", static_cast<uint32_t>(status));
    return status;
  }
  // The reply is read from the same request object that was sent, so this is valid only after
  // send_and_wait has reported success.
  return take_version_list(*request, details, count);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Differs from zt_retrieve_version_details in the request type and in sending the client's own
// version word along. The reply has the same format, and the array has the same owner.
zt_status_code zt_exchange_current_version_details(zt_session* session, void** details, int8_t* count) try {
  if (session == nullptr || details == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  auto request = make_request(PROXY_REQ_CURRENT_VERSIONS, sizeof(kClientLibVersionWord), version_word_payload());
  clientapi_logger()->debug("req_id= ", static_cast<uint32_t>(request->get_id()));
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("wait for version exchange request has timeout");
    return status;
  }
  return take_version_list(*request, details, count);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Pairs with the calloc in take_version_list, so it fits only arrays handed out by the two version
// calls, each freed once. Unlike free, it reports null as an error.
zt_status_code zt_free_version_details(void* details) try {
  if (details == nullptr) {
    clientapi_logger()->error("not a valid memory");
    return ZT_INVALID_HOST_PTR;
  }
  std::free(details);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
