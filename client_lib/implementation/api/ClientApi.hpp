#pragma once
// What the exported functions share: their logger, the session lookup and
// the one way a request is built, queued and awaited.
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib {

// The logger of the whole exported interface, "ClientApi", made on first use.
const LibLogger& clientapi_logger();

namespace api {

// How long a response is awaited.
inline constexpr uint32_t kResponseWaitMs = 180000;
// The library's own version, 1.3.2.0 with the major number in the low byte.
inline constexpr uint32_t kClientLibVersionWord = 131841;

// The live session of a handle, or empty.
std::shared_ptr<Session> find_session(zt_session* handle);
// The session of an open handle even after its connection ended, for the
// functions that only release or read what the session already holds.
std::shared_ptr<Session> find_any_session(zt_session* handle);

// A request of the given type with a fresh id and the common header fields.
std::shared_ptr<Request> make_request(uint16_t type, uint64_t payload_size = 0,
                                      std::shared_ptr<transporter::IZelPayload> payload = nullptr,
                                      uint8_t fd_count = 0);

// Queues the request and waits for its response: the response's status, 402
// on time-out, or the failure that ended it.
zt_status_code send_and_wait(Session& session, const std::shared_ptr<Request>& request,
                             uint32_t timeout_ms = kResponseWaitMs);

// Whether the session's connection can pass descriptors (a Unix-domain socket).
bool passes_descriptors(Session& session);

// What an exported function returns when something inside it raised: no
// exception crosses the C interface. The status is 400 when host memory ran
// out, 1 for anything else; the line goes to the "ClientApi" logger.
zt_status_code exception_status() noexcept;

template <typename T>
T exception_result() noexcept {
  const zt_status_code status = exception_status();
  if constexpr (std::is_same_v<T, zt_status_code>) {
    return status;
  } else if constexpr (std::is_same_v<T, zt_status_info>) {
    return zt_status_info{static_cast<uint32_t>(status), 0, 1, 0};
  } else if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T{};
  }
}

// The payload bytes that arrived with the response (empty when none did).
std::span<const uint8_t> response_bytes(const Request& request);

}  // namespace api
}  // namespace tvx::wox::client_lib
