#pragma once
// The public model record built from a reader's modelNode, and its release.
#include "zel_model/ModelNode.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib::api {

// A new record with a new handle, or null.
zt_model* make_model_record(const model::modelNode& node, zt_session* session, zt_endpoint* endpoint,
                            const char* name, ZT_MODEL_PRIORITY_LEVEL priority);
// Frees everything the record holds and the record; null does nothing.
void release_model_record(zt_model* record);

}  // namespace tvx::wox::client_lib::api
