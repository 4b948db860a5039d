#pragma once

// Enumerations of the proxy protocol that the proxy reports and the client
// translates or prints. The request codes themselves are PROXY_REQ in
// "protocol/proxy_proto.hpp". All are 32 bits wide with a fixed base, so a
// value read from the wire is always a valid value of its type.

#include <cstdint>

// Byte 18 of a request.
enum PROXY_REQ_RET : uint32_t {
    PROXY_REQ_RET_NONE      = 0,
    PROXY_REQ_RET_ACK       = 1,
    PROXY_REQ_RET_RESP      = 2,
    PROXY_REQ_RET_ACK_RESP  = 3,
};

// Byte 18 of a response.
enum PROXY_RESP_RET : uint32_t {
    PROXY_RESP_RET_ACK      = 0,
    PROXY_RESP_RET_NACK     = 1,
    PROXY_RESP_RET_RESP     = 2,
    PROXY_RESP_RET_PUBSUB   = 3,
};

// The proxy's endpoint state; map_device_state turns it into ZT_ENDPOINT_STATE.
enum ENDPOINT_STATE : uint32_t {
    ENDPOINT_STATE_INIT                     = 0,
    ENDPOINT_STATE_PENDING_CONFIGURATION    = 1,
    ENDPOINT_STATE_CONFIGURATION_FAILED     = 2,
    ENDPOINT_STATE_IDLE                     = 3,
    ENDPOINT_STATE_ACTIVE                   = 4,
    ENDPOINT_STATE_ACTIVE_SLOW              = 5,
    ENDPOINT_STATE_THERMAL_ACTIVE_SLOW      = 6,
    ENDPOINT_STATE_LIGHT_SLEEP_BYPASS       = 7,
    ENDPOINT_STATE_FAIL_SAFE                = 8,
    ENDPOINT_STATE_THERMAL_UNKNOWN          = 9,
    ENDPOINT_STATE_INACTIVE                 = 10,
    ENDPOINT_STATE_FAULT                    = 11,
};

enum ENDPOINT_POWER_STATE : uint32_t {
    EP_POWER_STATE_L0   = 0,
    EP_POWER_STATE_L1   = 1,
    EP_POWER_STATE_L2   = 2,
};

enum EP_PHY_TYPE : uint32_t {
    EP_PHY_TYPE_FAKE    = 0,
    EP_PHY_TYPE_PCIE    = 1,
    EP_PHY_TYPE_USB     = 2,
    EP_PHY_TYPE_JTAG    = 3,
};

enum EP_MODULE_TYPE : uint32_t {
    EP_MODULE_TYPE_KORVA    = 0,
    EP_MODULE_TYPE_PLIMA    = 1,
    EP_MODULE_TYPE_GANDO    = 2,
    EP_MODULE_TYPE_VESTO    = 3,
    EP_MODULE_TYPE_AP_MIRTO = 4,
};

// Word at offset 44 of the LLM inference requests; 1 is not used.
enum LLM_INFER_TYPE : uint32_t {
    PROMPT_PROCESSING   = 0,
    TOKEN_GEN           = 2,
};

enum PROXY_RESP_INFER_STATUS : uint32_t {
    PROXY_INFER_QUEUED  = 0,
    PROXY_INFER_RUNNING = 1,
    PROXY_INFER_UNKNOWN = 2,
};

enum PROXY_PUBSUB_TOPIC : uint32_t {
    PROXY_PUBSUB_TOPIC_INFER_STATS          = 1,
    PROXY_PUBSUB_TOPIC_FAULTY_DEVICE        = 2,
    PROXY_PUBSUB_TOPIC_POWER_STATE_SWITCH   = 3,
    PROXY_PUBSUB_TOPIC_NULL                 = 255,
};
