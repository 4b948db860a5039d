#pragma once
// Opening and closing modelrun's sessions with the proxy.
#include <functional>

#include "config/ModelrunParameters.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::connection_utils {

// Takes the application's session once it is open: the statistics collector
// queries the endpoints over it.
using SessionSink = std::function<void(zt_session*)>;

// Opens a session over the transport of the connection section ("tcp",
// "unix" or "named_pipe", exactly). For "unix" with a shared-memory file and
// `register_shm`, creates the process's area once and registers it on the
// new session. After success the session goes to `hand_session` when one is
// given (the application's connection); the statistics task's own sessions
// pass none. ZT_FAILURE_UNKOWN for an unknown transport, ZT_HOST_OUT_OF_MEMORY
// when the area could not be created, else the client interface's status.
zt_status_code connect_to_proxy(const config::ModelrunParameters& params, zt_session** session,
                                zt_shm_descriptor** shm, bool register_shm, const SessionSink& hand_session = {});

// Unregisters `shm` (when not null), then closes the session; a failed
// unregistration leaves the session open.
zt_status_code disconnect_from_proxy(zt_session* session, zt_shm_descriptor* shm);

}  // namespace tvx::wox::modelrun::connection_utils
