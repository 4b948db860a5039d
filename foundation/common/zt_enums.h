/*
 * Fixes the numbers of the public enumerations and lets one source serve both languages. Two
 * macros write the head of each enumeration, with a fixed base in C++ and without one in C, and
 * the typedef around it makes the bare name usable in C too. Several enumerations resemble one
 * another or a proxy enumeration but number their members differently, so convert between them by
 * name, not by cast.
 */
#ifndef ZEL_COMMON_ZT_ENUMS_H
#define ZEL_COMMON_ZT_ENUMS_H

/* Enumerations of the client library's public records, for C and C++. Each
 * one is 32 bits wide; in C++ the fixed base keeps values without a name (as
 * read from the wire or from an application) valid values of the type. */

#ifdef __cplusplus
#include <cstdint>
/* Supplies only the head; the braces and the typedef name follow at the place of use, giving
   "typedef enum X : uint32_t { ... } X;". */
#define ZT_ENUM_U32(name) enum name : uint32_t
#define ZT_ENUM_I32(name) enum name : int32_t
#else
#include <stdint.h>
/* C before C23 has no syntax for a fixed base, so both macros expand alike and the compiler picks
   a type that fits the listed values. */
#define ZT_ENUM_U32(name) enum name
#define ZT_ENUM_I32(name) enum name
#endif


typedef ZT_ENUM_U32(ZT_SESSION_SOCKET_TYPE) {
    ZT_SESSION_SOCKET_TYPE_UNIX     = 0,
    ZT_SESSION_SOCKET_TYPE_TCPIPv4  = 1,
} ZT_SESSION_SOCKET_TYPE;

/* Starts at 1, so a zero-filled record names no interface. */
typedef ZT_ENUM_U32(ZT_ENDPOINT_HOST_INTERFACE) {
    ZT_ENDPOINT_HOST_INTERFACE_PCIE = 1,
    ZT_ENDPOINT_HOST_INTERFACE_USB  = 2,
} ZT_ENDPOINT_HOST_INTERFACE;

typedef ZT_ENUM_U32(ZT_ENDPOINT_DEFAULT_GROUP) {
    ZT_ENDPOINT_DEFAULT_GROUP_ALL   = 0,
    ZT_ENDPOINT_DEFAULT_GROUP_PCIE  = 1,
    ZT_ENDPOINT_DEFAULT_GROUP_USB   = 2,
} ZT_ENDPOINT_DEFAULT_GROUP;

/* L1A takes the 2 that means L2 in the proxy's ENDPOINT_POWER_STATE; a plain cast would turn the
   proxy's L2 into L1A. */
typedef ZT_ENUM_U32(ZT_ENDPOINT_POWER_STATE) {
    ZT_POWER_STATE_L0   = 0,
    ZT_POWER_STATE_L1   = 1,
    ZT_POWER_STATE_L1A  = 2,
    ZT_POWER_STATE_L2   = 3,
} ZT_ENDPOINT_POWER_STATE;

/* NONE shifts the numbers by one against ZT_ENDPOINT_DEFAULT_GROUP: PCIE is 1 there and 2 here. */
typedef ZT_ENUM_U32(ZT_ENDPOINT_GROUP_TYPE) {
    ZT_ENDPOINT_GROUP_TYPE_NONE     = 0,
    ZT_ENDPOINT_GROUP_TYPE_ALL      = 1,
    ZT_ENDPOINT_GROUP_TYPE_PCIE     = 2,
    ZT_ENDPOINT_GROUP_TYPE_USB      = 3,
    ZT_ENDPOINT_GROUP_TYPE_CUSTOM   = 4,
} ZT_ENDPOINT_GROUP_TYPE;

typedef ZT_ENUM_U32(ZT_LAYER_OUTPUT_TYPE) {
    ZT_LAYER_OUTPUT_TYPE_CLASSIFICATION         = 0,
    ZT_LAYER_OUTPUT_TYPE_DETECTION              = 1,
    ZT_LAYER_OUTPUT_TYPE_SEMANTIC_SEGMENTATION  = 2,
    ZT_LAYER_OUTPUT_TYPE_RAW                    = 3,
} ZT_LAYER_OUTPUT_TYPE;

typedef ZT_ENUM_U32(ZT_MODEL_PRIORITY_LEVEL) {
    ZT_MODEL_PRIORITY_LEVEL_LOW     = 0,
    ZT_MODEL_PRIORITY_LEVEL_MEDIUM  = 1,
    ZT_MODEL_PRIORITY_LEVEL_HIGH    = 2,
} ZT_MODEL_PRIORITY_LEVEL;
/* 3 is left free on purpose; the library never sets it. */
typedef ZT_ENUM_U32(ZT_INFERENCE_STATUS) {
    /* QUEUED and RUNNING match PROXY_RESP_INFER_STATUS, but its 2 means unknown, which a cast
       would report as COMPLETED. */
    ZT_INFERENCE_STATUS_QUEUED      = 0,
    ZT_INFERENCE_STATUS_RUNNING     = 1,
    ZT_INFERENCE_STATUS_COMPLETED   = 2,
    ZT_INFERENCE_STATUS_FAILED      = 4,
    ZT_INFERENCE_STATUS_UNKNOWN     = 5,
} ZT_INFERENCE_STATUS;

typedef ZT_ENUM_U32(ZT_BLOB_TYPE) {
    ZT_BLOB_TYPE_RAW_POINTER    = 0,
    ZT_BLOB_TYPE_SHM_DESCRIPTOR = 1,
    ZT_BLOB_TYPE_FD             = 2,
} ZT_BLOB_TYPE;
/* Signed: the proxy reports a product it does not know as -1. */
typedef ZT_ENUM_I32(ZT_PRODUCT_TYPE) {
    /* These names carry no ZT_ prefix and are unscoped, so another PROXY or FIRMWARE in an
       including file's global scope would clash. */
    INVALID_PRODUCT = -1,
    PROXY           = 0,
    PCI_DRIVER      = 1,
    FIRMWARE        = 2,
    CNN_MODEL       = 3,
    LLM_MODEL       = 4,
    CLIENT_LIB      = 5,
    SYSAPI          = 6,
} ZT_PRODUCT_TYPE;

typedef ZT_ENUM_U32(ZT_MODEL_TYPE) {
    ZT_MODEL_TYPE_ZEL1_CNN          = 0,
    ZT_MODEL_TYPE_ZEL2_CNN          = 1,
    ZT_MODEL_TYPE_ZEL2_LLM          = 2,
    ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2   = 3,
} ZT_MODEL_TYPE;

/* Agrees with ZT_MODEL_TYPE only for 0 and 1; from 2 on it tells inference phases apart, not
   models. */
typedef ZT_ENUM_U32(ZT_INFER_TYPE) {
    ZT_INFER_TYPE_ZEL1_CNN                      = 0,
    ZT_INFER_TYPE_ZEL2_CNN                      = 1,
    ZT_INFER_TYPE_LLM_PROMPT_PROCESSING         = 2,
    ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING = 3,
    ZT_INFER_TYPE_LLM_TOKEN_GENERATION          = 4,
} ZT_INFER_TYPE;
/* Public state of an endpoint; the proxy's own states are ENDPOINT_STATE. */
typedef ZT_ENUM_U32(ZT_ENDPOINT_STATE) {
    /* The proxy numbers its states differently (IDLE is 3 there, 1 here), hence map_device_state.
       The values from 1001 up have no counterpart in ENDPOINT_STATE, and the jump from 8 rules out
       using a state as an array index. */
    ZT_ENDPOINT_STATE_INIT                  = 0,
    ZT_ENDPOINT_STATE_IDLE                  = 1,
    ZT_ENDPOINT_STATE_ACTIVE                = 2,
    ZT_ENDPOINT_STATE_ACTIVE_SLOW           = 3,
    ZT_ENDPOINT_STATE_THERMAL_ACTIVE_SLOW   = 4,
    ZT_ENDPOINT_STATE_FAIL_SAFE             = 5,
    ZT_ENDPOINT_STATE_THERMAL_UNKNOWN       = 6,
    ZT_ENDPOINT_STATE_INACTIVE              = 7,
    ZT_ENDPOINT_STATE_FAULT                 = 8,
    ZT_ENDPOINT_STATE_BAD_INTERFACE         = 1001,
    ZT_ENDPOINT_STATE_RECOVERY              = 1003,
    ZT_ENDPOINT_STATE_DEAD                  = 1004,
    ZT_ENDPOINT_STATE_DRAIN                 = 1005,
    ZT_ENDPOINT_STATE_POWER_GATED           = 1006,
    ZT_ENDPOINT_STATE_CLOSED                = 1007,
} ZT_ENDPOINT_STATE;

#endif /* ZEL_COMMON_ZT_ENUMS_H */
