#pragma once

// Wire headers of the proxy protocol, shared by the client library and the
// proxy. Every request is a 64-byte proxy_req, every response a 72-byte
// proxy_resp; both are packed and little-endian (the byte order of the
// supported hosts), so multi-byte fields need not be aligned. Bytes that a
// request or response type does not use are zero.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/proxy_enums.hpp"

// Marker at offset 0 of every header. Nobody checks it on receipt.
inline constexpr uint64_t vermagic = 0xdee71510d7d7d7d7ULL;

// Request codes; a response carries the code of the request it answers.
// 65 (a CNN model load from a file path) is used without a name.
enum PROXY_REQ : uint32_t {
    PROXY_REQ_VERSION_GET                           = 10,
    PROXY_REQ_CLIENT_REGISTER                       = 20,
    PROXY_REQ_CLIENT_CLOSE                          = 21,
    PROXY_REQ_CLIENT_GET_PENDING                    = 22,
    PROXY_REQ_CLIENT_DISCARD_PENDING                = 23,
    PROXY_REQ_CLIENT_REGSHM                         = 24,
    PROXY_REQ_CLIENT_UNREGSHM                       = 25,
    PROXY_REQ_CLIENT_VERSION_VALIDATE               = 26,
    PROXY_REQ_SUPPORTED_VERSIONS                    = 27,
    PROXY_REQ_CURRENT_VERSIONS                      = 28,
    PROXY_REQ_EP_LIST                               = 40,
    PROXY_REQ_EP_BRING_UP                           = 41,
    PROXY_REQ_EP_TAKE_DOWN                          = 42,
    PROXY_REQ_EP_STATS                              = 43,
    PROXY_REQ_EP_DRAM_STATS                         = 44,
    PROXY_REQ_EP_HW_STATS                           = 45,
    PROXY_REQ_EP_POWER_STATE_SWITCH                 = 46,
    PROXY_REQ_EP_STATUS                             = 47,
    PROXY_REQ_EP_BSY_STATS                          = 48,
    PROXY_REQ_MODEL_LOAD                            = 60,
    PROXY_REQ_MODEL_REMOVE                          = 61,
    PROXY_REQ_MODEL_REFCNT                          = 62,
    PROXY_REQ_LLM_MODEL_LOAD                        = 63,
    PROXY_REQ_LLM_V2_MODEL_LOAD                     = 64,
    PROXY_REQ_LLM_CFG_PARAM                         = 70,
    PROXY_REQ_INFER                                 = 100,
    PROXY_REQ_INFER_QUERY                           = 101,
    PROXY_REQ_INFER_SHM                             = 102,
    PROXY_REQ_INFER_SFD                             = 103,
    PROXY_REQ_LLM_TOKEN_GEN                         = 104,
    PROXY_REQ_LLM_PROMPT_PROCESSING                 = 105,
    PROXY_REQ_LLM_V2_TOKEN_GEN                      = 106,
    PROXY_REQ_LLM_V2_PROMPT_PROCESSING              = 107,
    PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING     = 108,
    PROXY_REQ_LLM_V2_TOKEN_GEN_SHM                  = 109,
    PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM          = 110,
    PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM = 111,
    PROXY_REQ_QUARLO_REGREAD                        = 120,
    PROXY_REQ_QUARLO_MEMREAD                        = 121,
    PROXY_REQ_QUARLO_REGWRITE                       = 122,
    PROXY_REQ_QUARLO_MEMWRITE                       = 123,
    PROXY_REQ_QUARLO_BLKREAD                        = 124,
    PROXY_REQ_QUARLO_BLKWRITE                       = 125,
    PROXY_REQ_QUARLO_L1_READ                        = 126,
    PROXY_REQ_QUARLO_L1_WRITE                       = 127,
    PROXY_REQ_PUBSUB_SUB                            = 130,
    PROXY_REQ_PUBSUB_UNSUB                          = 131,
    PROXY_REQ_UTILS_ECHO                            = 150,
    PROXY_REQ_LOOPBACK                              = 200,
    PROXY_REQ_KILL_PROXY                            = 250,
};

#pragma pack(push, 1)

// ---- Request type area, offsets 40 to 63 -------------------------------------
// Offset 29 (flag) and offset 32 (ep_id) are common to most request types and
// live in proxy_req itself.

// PROXY_REQ_CLIENT_REGSHM; the region size travels in ep_id.
struct proxy_req_shm_args {
    uint32_t offset;            // 40: offset of the region in the file
    uint8_t reserved[20];
};

// PROXY_REQ_EP_POWER_STATE_SWITCH.
struct proxy_req_power_args {
    int32_t pow_state;          // 40
    uint8_t reserved[20];
};

// PROXY_REQ_MODEL_LOAD.
struct proxy_req_model_load_args {
    uint8_t en_cache;           // 40
    uint8_t reserved[23];
};

// Requests that name a loaded model: model remove, LLM configuration and
// the inference requests 100 to 111.
struct proxy_req_model_args {
    uint32_t model_id;          // 40
    uint32_t llm_infer_type;    // 44: LLM_INFER_TYPE of the LLM requests
    uint64_t active_tokens;     // 48
    uint32_t valid_tokens;      // 56
    uint32_t followup_tokens;   // 60: follow-up prompt processing only
};

// Register, memory and block access (120 to 125).
struct proxy_req_debug_args {
    uint64_t addr;              // 40
    union {
        uint32_t value;         // 48: value written (122, 123)
        uint32_t size;          // 48: byte count (124, 125)
    };
    uint8_t perf_mode;          // 52: block transfers
    uint8_t reserved[11];
};

// L1 memory access (126, 127).
struct proxy_req_l1_args {
    uint32_t l1_addr;           // 40
    uint32_t l2_addr;           // 44
    int32_t dlp_num;            // 48
    uint32_t size;              // 52
    uint8_t reserved[8];
};

union proxy_req_args {
    proxy_req_shm_args shm;
    proxy_req_power_args power;
    proxy_req_model_load_args model_load;
    proxy_req_model_args model;
    proxy_req_debug_args debug;
    proxy_req_l1_args l1;
    uint8_t raw[24];
};

struct proxy_req {
    uint64_t vermagic;          // 0
    uint64_t req_id;            // 8: from the client's process-wide counter
    uint16_t req_type;          // 16: PROXY_REQ
    uint8_t req_ret_type;       // 18: PROXY_REQ_RET, always PROXY_REQ_RET_RESP
    uint8_t echo_tag;           // 19: 0xff; the proxy copies it into the response
    uint64_t payload_size;      // 20: 16 (one descriptor message) when fd_count > 0
    uint8_t fd_count;           // 28: descriptors passed after the header
    uint16_t flag;              // 29: inference flags, statistics option
    uint8_t reserved0;          // 31
    // 32: endpoint mask. Some types put their own value here: the region size
    // of 24, the buffer id of 25, the model id of 62, the echo value of 150.
    uint64_t ep_id;
    proxy_req_args args;        // 40
};

// ---- Response type area, offsets 48 to 71 ------------------------------------

// PROXY_REQ_CLIENT_REGSHM.
struct proxy_resp_shm_args {
    uint32_t buf_id;            // 48
    uint8_t reserved[20];
};

// Endpoint requests: the record count of 40, 43, 44, 45 and 48, the state of 47.
struct proxy_resp_ep_args {
    uint16_t ep_count;          // 48
    uint8_t reserved0[6];
    uint32_t ep_state;          // 56: ENDPOINT_STATE of PROXY_REQ_EP_STATUS
    uint8_t reserved1[12];
};

// PROXY_REQ_MODEL_LOAD and its kin.
struct proxy_resp_model_load_args {
    uint64_t ep_id;             // 48: mask of the endpoints on which the load failed
    uint32_t model_id_t;        // 56
    uint8_t reserved[12];
};

// Inference requests 100 to 111.
struct proxy_resp_infer_args {
    uint64_t ep_id;             // 48
    uint64_t infer_req_id;      // 56
    float expected_wait_time;   // 64
    uint32_t accepted_tokens;   // 68: LLM requests
};

// Register and memory reads (120, 121).
struct proxy_resp_read_args {
    uint32_t value;             // 48
    float time_in_ms;           // 52
    uint8_t reserved[16];
};

// Writes and block transfers (122 to 127).
struct proxy_resp_xfer_args {
    float time_in_ms;           // 48
    uint8_t reserved[20];
};

// A single 64-bit word: the echo of 150, the marker answered to 10, the value
// answered to 20.
struct proxy_resp_echo_args {
    uint64_t msg;               // 48
    uint8_t reserved[16];
};

union proxy_resp_args {
    proxy_resp_shm_args shm;
    proxy_resp_ep_args ep;
    proxy_resp_model_load_args model_load;
    proxy_resp_infer_args infer;
    proxy_resp_read_args read;
    proxy_resp_xfer_args xfer;
    proxy_resp_echo_args echo;
    uint8_t raw[24];
};

struct proxy_resp {
    uint64_t vermagic;          // 0
    uint64_t resp_id;           // 8: req_id of the request answered
    uint16_t resp_type;         // 16: req_type of the request answered
    uint8_t resp_ret_type;      // 18: PROXY_RESP_RET, always PROXY_RESP_RET_RESP
    uint8_t echo_tag;           // 19: byte 19 of the request
    uint32_t status;            // 20: zt_status_code
    // 24: bits 0-31 status, 32-47 extended code, 48-55 category, 56-63
    // severity; model-load and inference responses only, else zero.
    uint64_t status_word;
    uint64_t payload_size;      // 32: payload bytes after the header
    uint8_t reserved[8];        // 40
    proxy_resp_args args;       // 48
};

#pragma pack(pop)

// The layout is the wire format: any change here breaks every peer.
static_assert(sizeof(float) == 4);

static_assert(sizeof(proxy_req_shm_args) == 24);
static_assert(offsetof(proxy_req_shm_args, offset) == 0);
static_assert(sizeof(proxy_req_power_args) == 24);
static_assert(offsetof(proxy_req_power_args, pow_state) == 0);
static_assert(sizeof(proxy_req_model_load_args) == 24);
static_assert(offsetof(proxy_req_model_load_args, en_cache) == 0);
static_assert(sizeof(proxy_req_model_args) == 24);
static_assert(offsetof(proxy_req_model_args, model_id) == 0);
static_assert(offsetof(proxy_req_model_args, llm_infer_type) == 4);
static_assert(offsetof(proxy_req_model_args, active_tokens) == 8);
static_assert(offsetof(proxy_req_model_args, valid_tokens) == 16);
static_assert(offsetof(proxy_req_model_args, followup_tokens) == 20);
static_assert(sizeof(proxy_req_debug_args) == 24);
static_assert(offsetof(proxy_req_debug_args, addr) == 0);
static_assert(offsetof(proxy_req_debug_args, value) == 8);
static_assert(offsetof(proxy_req_debug_args, size) == 8);
static_assert(offsetof(proxy_req_debug_args, perf_mode) == 12);
static_assert(sizeof(proxy_req_l1_args) == 24);
static_assert(offsetof(proxy_req_l1_args, l1_addr) == 0);
static_assert(offsetof(proxy_req_l1_args, l2_addr) == 4);
static_assert(offsetof(proxy_req_l1_args, dlp_num) == 8);
static_assert(offsetof(proxy_req_l1_args, size) == 12);
static_assert(sizeof(proxy_req_args) == 24);

static_assert(sizeof(proxy_req) == 64);
static_assert(offsetof(proxy_req, vermagic) == 0);
static_assert(offsetof(proxy_req, req_id) == 8);
static_assert(offsetof(proxy_req, req_type) == 16);
static_assert(offsetof(proxy_req, req_ret_type) == 18);
static_assert(offsetof(proxy_req, echo_tag) == 19);
static_assert(offsetof(proxy_req, payload_size) == 20);
static_assert(offsetof(proxy_req, fd_count) == 28);
static_assert(offsetof(proxy_req, flag) == 29);
static_assert(offsetof(proxy_req, reserved0) == 31);
static_assert(offsetof(proxy_req, ep_id) == 32);
static_assert(offsetof(proxy_req, args) == 40);

static_assert(sizeof(proxy_resp_shm_args) == 24);
static_assert(offsetof(proxy_resp_shm_args, buf_id) == 0);
static_assert(sizeof(proxy_resp_ep_args) == 24);
static_assert(offsetof(proxy_resp_ep_args, ep_count) == 0);
static_assert(offsetof(proxy_resp_ep_args, ep_state) == 8);
static_assert(sizeof(proxy_resp_model_load_args) == 24);
static_assert(offsetof(proxy_resp_model_load_args, ep_id) == 0);
static_assert(offsetof(proxy_resp_model_load_args, model_id_t) == 8);
static_assert(sizeof(proxy_resp_infer_args) == 24);
static_assert(offsetof(proxy_resp_infer_args, ep_id) == 0);
static_assert(offsetof(proxy_resp_infer_args, infer_req_id) == 8);
static_assert(offsetof(proxy_resp_infer_args, expected_wait_time) == 16);
static_assert(offsetof(proxy_resp_infer_args, accepted_tokens) == 20);
static_assert(sizeof(proxy_resp_read_args) == 24);
static_assert(offsetof(proxy_resp_read_args, value) == 0);
static_assert(offsetof(proxy_resp_read_args, time_in_ms) == 4);
static_assert(sizeof(proxy_resp_xfer_args) == 24);
static_assert(offsetof(proxy_resp_xfer_args, time_in_ms) == 0);
static_assert(sizeof(proxy_resp_echo_args) == 24);
static_assert(offsetof(proxy_resp_echo_args, msg) == 0);
static_assert(sizeof(proxy_resp_args) == 24);

static_assert(sizeof(proxy_resp) == 72);
static_assert(offsetof(proxy_resp, vermagic) == 0);
static_assert(offsetof(proxy_resp, resp_id) == 8);
static_assert(offsetof(proxy_resp, resp_type) == 16);
static_assert(offsetof(proxy_resp, resp_ret_type) == 18);
static_assert(offsetof(proxy_resp, echo_tag) == 19);
static_assert(offsetof(proxy_resp, status) == 20);
static_assert(offsetof(proxy_resp, status_word) == 24);
static_assert(offsetof(proxy_resp, payload_size) == 32);
static_assert(offsetof(proxy_resp, reserved) == 40);
static_assert(offsetof(proxy_resp, args) == 48);

// Sent once per passed descriptor of a descriptor-passing request, with that
// descriptor attached.
#pragma pack(push, 1)
struct fd_message {
  uint64_t offset;  // of the described buffer inside the passed file
  uint64_t size;    // of the described buffer in bytes
};
#pragma pack(pop)
static_assert(sizeof(fd_message) == 16);
static_assert(offsetof(fd_message, offset) == 0 && offsetof(fd_message, size) == 8);

// Payload of PROXY_REQ_LLM_CFG_PARAM: the sampling settings and the on-chip
// pre- and post-processing switches of one LLM model on one device.
#pragma pack(push, 1)
struct zt_llm_cfg_upd_req_t {
  uint32_t top_k;
  float top_p;
  float temperature;
  float repeat_penalty;
  uint32_t token_post_on_mcp;
  uint32_t token_pre_on_mcp;
  uint32_t prompt_post_on_mcp;
  uint32_t prompt_pre_on_mcp;
  uint32_t cfg_words[4];
};
#pragma pack(pop)
static_assert(sizeof(zt_llm_cfg_upd_req_t) == 48);
static_assert(offsetof(zt_llm_cfg_upd_req_t, token_post_on_mcp) == 16);
static_assert(offsetof(zt_llm_cfg_upd_req_t, token_pre_on_mcp) == 20);
static_assert(offsetof(zt_llm_cfg_upd_req_t, prompt_post_on_mcp) == 24);
static_assert(offsetof(zt_llm_cfg_upd_req_t, prompt_pre_on_mcp) == 28);
static_assert(offsetof(zt_llm_cfg_upd_req_t, cfg_words) == 32);

// Headers are sent and received as raw bytes.
static_assert(std::is_trivially_copyable_v<proxy_req> && std::is_standard_layout_v<proxy_req>);
static_assert(std::is_trivially_copyable_v<proxy_resp> && std::is_standard_layout_v<proxy_resp>);
static_assert(alignof(proxy_req) == 1 && alignof(proxy_resp) == 1);
