/*
 * Public status codes of the Zel client library and the proxy protocol.
 *
 * Plain C so that the client library's public header can include it. Each
 * hundred is a category that ends in a printable marker code (199, 299, ...).
 */
#ifndef ZEL_COMMON_ZT_STATUS_CODE_H
#define ZEL_COMMON_ZT_STATUS_CODE_H

#ifdef __cplusplus
/* A fixed base keeps any 32-bit value, named or not, a valid zt_status_code
 * in C++; unsigned int is what C compilers pick for this enumeration. */
#define ZT_STATUS_CODE_BASE : unsigned int
extern "C" {
#else
#define ZT_STATUS_CODE_BASE
#endif

/* The number carries the category: 304 / 100 gives 3, the group closed by marker 399. Markers
   exist for the hundreds from 100 to 500 only. Keep existing numbers when adding a code, since
   proxy responses carry them as plain values and both ends must agree on the meaning. */
typedef enum zt_status_code ZT_STATUS_CODE_BASE {
    ZT_SUCCESS                            = 0,
    /* The spelling is part of the public name, as with ZT_TENSOR_ALLOCTAION_FAILURE below;
       changing it breaks code that uses it. This is a named code, distinct from the fallback text
       for numbers without a name. */
    ZT_FAILURE_UNKOWN                     = 1,
    /* Endpoint memory shortage falls in the retry category, while ZT_HOST_OUT_OF_MEMORY is 400,
       under the server-fatal marker. Code that handles both must name both. */
    ZT_ENDPOINT_OUT_OF_MEMORY             = 100,
    ZT_ERROR_CATEGORY_RETRY_END           = 199,
    ZT_RESOURCE_NOT_FOUND                 = 200,
    ZT_INVALID_VALUE                      = 201,
    ZT_INVALID_HOST_PTR                   = 202,
    ZT_INVALID_OPERATION                  = 203,
    ZT_OPERATION_NOT_PERMITTED            = 204,
    ZT_OPERATION_NOT_SUPPORTED            = 205,
    ZT_SESSION_UNIX_SOCKET_FILE_TOO_LONG  = 220,
    ZT_SESSION_INVALID_TCP_IPV4_ADDR      = 221,
    ZT_SESSION_INVALID_TCP_IPV4_PORT      = 222,
    ZT_SESSION_INVALID_HANDLE             = 223,
    /* The endpoint codes fill 230 to 239 completely, and the numbers run on without a gap to 258,
       so a further endpoint code cannot sit next to its relatives. */
    ZT_ENDPOINT_INVALID_HANDLE            = 230,
    ZT_ENDPOINT_INVALID_PARAMS            = 231,
    ZT_ENDPOINT_NOT_FOUND                 = 232,
    ZT_ENDPOINT_NOT_AVAILABLE             = 233,
    ZT_ENDPOINT_GROUP_INVALID             = 234,
    ZT_ENDPOINT_POWER_SWITCH_FAILURE      = 235,
    ZT_ENDPOINT_POWER_GATED               = 236,
    ZT_ENDPOINT_INVALID_POWER_STATE       = 237,
    ZT_ENDPOINT_GET_LIST_FAILED           = 238,
    ZT_ENDPOINT_GET_STATS_FAILED          = 239,
    ZT_MODEL_INVALID_PARAMS               = 240,
    ZT_MODEL_INVALID_HANDLE               = 241,
    ZT_MODEL_INVALID_MODEL_FILE           = 242,
    ZT_MODEL_PARSE_FAILURE                = 243,
    ZT_MODEL_UNSUPPORTED_VERSION          = 244,
    ZT_MODEL_CACHING_FAILURE              = 245,
    ZT_MODEL_CACHE_FETCH_FAILURE          = 246,
    ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED    = 247,
    /* From here to 258 the subjects mix (reset, inference, firmware, model loading), so the tens
       digit no longer tells what a code is about. */
    ZT_SOFT_RESET_FAILURE                 = 248,
    ZT_SOFT_RESET_UNSUPPORTED             = 249,
    ZT_INFER_INVALID_SHM_BUFFERS          = 250,
    ZT_INFER_REQUEST_INVALID_HANDLE       = 251,
    ZT_FIRMWARE_VERSION_INVALID           = 252,
    /* This and ZT_MODEL_UNLOAD_SUBMITTED name a submission, not an invalid request, yet they lie
       between 200 and 299. A test on the range alone takes them for errors. */
    ZT_MODEL_LOAD_SUBMITTED               = 253,
    ZT_MODEL_ALREADY_LOADED               = 254,
    ZT_MODEL_UNLOAD_SUBMITTED             = 255,
    ZT_MODEL_LOAD_SUBMIT_FAILED           = 256,
    ZT_MODEL_LOAD_ABORTED                 = 257,
    ZT_MODEL_UNLOAD_SUBMIT_FAILED         = 258,
    ZT_ERROR_CATEGORY_INVALID_END         = 299,
    ZT_CLIENT_VERSION_MISMATCH            = 300,
    ZT_CONNECTION_ERROR                   = 301,
    ZT_HIF_PUSH_FAILED                    = 302,
    ZT_HIF_ERROR                          = 303,
    /* Timeouts are spread over categories: 304 here, 402 for a request, 560 and 568 for inference.
       No single range covers them. */
    ZT_HIF_TIMEOUT                        = 304,
    ZT_HIF_POP_FAILED                     = 305,
    ZT_HIF_DEVICE_IN_CONFIG               = 306,
    ZT_ERROR_CATEGORY_SW_CLIENT_FATAL_END = 399,
    ZT_HOST_OUT_OF_MEMORY                 = 400,
    ZT_INTERNAL_ERROR                     = 401,
    ZT_REQUEST_TIMEDOUT                   = 402,
    ZT_SHMBUF_NOT_PERMITTED               = 403,
    ZT_REQUEST_SEND_FAILED                = 404,
    ZT_REQUEST_PROCESSING_FAILED          = 405,
    ZT_ERROR_CATEGORY_SW_SERVER_FATAL_END = 499,
    ZT_ENDPOINT_DMA_FAILED                = 500,
    ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE     = 501,
    ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE     = 502,
    ZT_ENDPOINT_NO_FIRMWARE               = 503,
    ZT_ENDPOINT_NOT_REACHABLE             = 504,
    ZT_ENDPOINT_MODEL_BINDING_FAILURE     = 505,
    ZT_TENSOR_FREE_ERROR                  = 519,
    ZT_MODEL_LOAD_FAILURE                 = 520,
    ZT_MODEL_RELOAD_FAILURE               = 521,
    ZT_MODEL_UNLOAD_FAILURE               = 522,
    /* Sits below the hardware-fatal marker despite its name, so compare with it before judging by
       range. */
    ZT_PARTIAL_SUCCESS                    = 523,
    ZT_TENSOR_WRITE_FAILURE               = 541,
    ZT_TENSOR_READ_FAILURE                = 542,
    ZT_TENSOR_CREATE_FAILURE              = 543,
    ZT_TENSOR_ALLOCTAION_FAILURE          = 545,
    ZT_TENSOR_INTEGRITY_CHECK_FAILURE     = 546,
    ZT_PROXY_DEVICE_INIT_FAILURE          = 551,
    ZT_INFER_TIME_OUT                     = 560,
    ZT_INFER_FAILURE                      = 561,
    ZT_INFER_INVALID_INPUT                = 562,
    ZT_INFER_QUEUE_FULL                   = 563,
    ZT_INFER_QUEUE_EMPTY                  = 564,
    ZT_INFER_MODEL_NOT_FOUND              = 565,
    ZT_INFER_ABORTED                      = 566,
    ZT_INFER_SUBMIT_FAILURE               = 567,
    ZT_INFER_TIME_OUT_THERMAL_RUNAWAY     = 568,
    /* The last marker. A chain of comparisons against the markers needs its own branch for the
       600s, 700s and 800. */
    ZT_ERROR_CATEGORY_HW_FATAL_END        = 599,
    ZT_CLIENT_TXRX_WRITE_FAILURE          = 600,
    ZT_CLIENT_TXRX_READ_FAILURE           = 601,
    ZT_CLIENT_TXRX_ASYNC_SEND_FAILURE     = 602,
    ZT_CLIENT_TXRX_FD_COUNT_MISMATCH      = 603,
    ZT_CLIENT_TXRX_DISCONNECT_ERROR       = 604,
    ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE   = 605,
    ZT_CLIENT_TO_TXRX_CONNECTION_ERROR    = 606,
    ZT_FLOW_CREATE_FAILED                 = 700,
    ZT_FLOW_SUBMIT_FAILED                 = 701,
    ZT_FLOW_ABORTED                       = 702,
    /* The highest code. A table indexed directly by code would need 801 slots for fewer than a
       hundred names. */
    ZT_CP_INDEX_ALLOC_FAILURE             = 800
} zt_status_code;

#undef ZT_STATUS_CODE_BASE

/* Name of a status code; "ZT_STATUS_CODE_UNKNOWN_L" for a code without one.
 * The text is static and must not be freed. */
const char *zt_stringify_status_code(int code);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_COMMON_ZT_STATUS_CODE_H */
