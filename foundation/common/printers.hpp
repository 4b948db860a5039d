#pragma once

// Names of the status codes and of the public and protocol enumerations.
// Every to_cstring returns a static text (never null, never to be freed);
// a value without a name gives the enumeration's "..._UNKNOWN_L" text.
// Safe to call from any thread.

#include "common/proxy_enums.hpp"
#include "common/zt_enums.h"
#include "common/zt_status_code.h"
#include "protocol/proxy_proto.hpp"

const char* to_cstring(zt_status_code value);
const char* to_cstring(PROXY_REQ value);
const char* to_cstring(PROXY_REQ_RET value);
const char* to_cstring(PROXY_RESP_RET value);

const char* to_cstring(ZT_SESSION_SOCKET_TYPE value);
const char* to_cstring(ZT_ENDPOINT_HOST_INTERFACE value);
const char* to_cstring(ZT_ENDPOINT_DEFAULT_GROUP value);
const char* to_cstring(ZT_ENDPOINT_POWER_STATE value);
const char* to_cstring(ZT_ENDPOINT_GROUP_TYPE value);
const char* to_cstring(ZT_LAYER_OUTPUT_TYPE value);
const char* to_cstring(ZT_MODEL_PRIORITY_LEVEL value);
const char* to_cstring(ZT_INFERENCE_STATUS value);
const char* to_cstring(ZT_BLOB_TYPE value);
const char* to_cstring(ZT_PRODUCT_TYPE value);
const char* to_cstring(ZT_MODEL_TYPE value);
const char* to_cstring(ZT_INFER_TYPE value);
const char* to_cstring(ZT_ENDPOINT_STATE value);

const char* to_cstring(ENDPOINT_STATE value);
const char* to_cstring(ENDPOINT_POWER_STATE value);
const char* to_cstring(EP_PHY_TYPE value);
const char* to_cstring(EP_MODULE_TYPE value);
const char* to_cstring(LLM_INFER_TYPE value);
const char* to_cstring(PROXY_RESP_INFER_STATUS value);
const char* to_cstring(PROXY_PUBSUB_TOPIC value);

// The proxy's endpoint state as the public state. States without a public
// counterpart, unknown values included, become ZT_ENDPOINT_STATE_THERMAL_UNKNOWN.
ZT_ENDPOINT_STATE map_device_state(ENDPOINT_STATE state);
