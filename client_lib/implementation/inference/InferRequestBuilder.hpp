#pragma once
// Builds, sends and registers one inference request.
#include "zelclient.h"

namespace tvx::wox::client_lib::inference {

zt_status_info submit_inference(zt_session* session, zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                                zt_blob* outputs, zt_infer_request** request, const zt_infer_options* options,
                                int flags);

}  // namespace tvx::wox::client_lib::inference
