#pragma once
// The endpoint table of each session, and its fills from the proxy's
// endpoint list.
#include <cstdint>
#include <memory>

#include "common/zt_status_code.h"
#include "endpoints/ZtEndpoint.hpp"
#include "payload/IZelPayload.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib {

class Session;

// The session's own table (empty until filled).
std::shared_ptr<ZtEndpoint> endpoint_table(const std::shared_ptr<Session>& session);
// Empties and forgets the session's table; its records become invalid.
void release_endpoint_table(const Session* session);

// Fills the table from an endpoint-list payload already received; 231 when
// there is no payload or it cannot hold `count` records.
zt_status_code init_ep_list(ZtEndpoint& table, zt_session* handle,
                            const std::shared_ptr<transporter::IZelPayload>& payload, int count);
// Asks the proxy for its endpoint list and fills the table with it.
zt_status_code cacheEndpointFromServer(Session& session, ZtEndpoint& table, zt_session* handle, uint64_t request_id);

}  // namespace tvx::wox::client_lib
