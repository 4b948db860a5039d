/*
 * Public interface of libzelclient.
 *
 * Plain C. Records are laid out in the order given, with the natural
 * alignment of each field on the 64-bit host. The library allocates every
 * record it hands out and takes it back through the matching release call.
 */
#ifndef ZEL_CLIENT_ZELCLIENT_H
#define ZEL_CLIENT_ZELCLIENT_H

#include <stdint.h>

#include "common/zt_enums.h"
#include "common/zt_status_code.h"
#include "version/zt_version.h"
#include "zel_model_records.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* ---- Sessions and versions ------------------------------------------------ */

/* The handle of one session to the proxy. */
typedef struct zt_session {
    /* Library-private; valid from creation until zt_session_close, also
     * after the connection ended. */
    void *session_ref;
    /* The connection address: a socket path, or an IPv4 address and a port
     * joined by ':'. */
    char *address;
    ZT_SESSION_SOCKET_TYPE socket_type;
} zt_session;

/* One entry of the version details; also the wire layout, 8 bytes, no padding. */
typedef struct zt_product_version {
    ZT_PRODUCT_TYPE product;
    zt_version version;
} zt_product_version;

/* ---- Endpoints ------------------------------------------------------------ */

typedef struct zt_endpoint_dieprobe {
    char *id;                          /* chip id */
    char *rev;                         /* chip revision */
    uint32_t control_processor_count;
    uint32_t neural_processor_count;
    uint32_t l2_memory_size;           /* bytes */
} zt_endpoint_dieprobe;

typedef struct zt_endpoint_dram_info {
    uint32_t vendor_id;
    char *vendor_name;
    uint32_t size;                     /* low 32 bits of the reported size */
    uint8_t rev_id1;
    uint8_t rev_id2;
    uint8_t density;
    uint8_t io_width;
} zt_endpoint_dram_info;

typedef struct zt_endpoint_iface_info {
    ZT_ENDPOINT_HOST_INTERFACE type;
    uint32_t bus_num;
    uint32_t device_num;
    char *sysfs_path;                  /* PCIe only, else null */
    uint32_t port_num;
} zt_endpoint_iface_info;

typedef struct zt_endpoint_details {
    uint32_t device_id;
    uint32_t vendor_id;
    zt_endpoint_dieprobe *chip;
    zt_endpoint_dram_info *dram;
    zt_endpoint_iface_info *iface;
    uint64_t reserved;
    uint32_t gpio0;
    uint32_t gpio1;
    uint32_t device_uid;
} zt_endpoint_details;

/* One endpoint (count 1, a single bit in mask) or a group of endpoints. The
 * session's endpoint records and default groups belong to the session: they
 * are updated by later list and group calls and become invalid when the
 * session closes. */
typedef struct zt_endpoint {
    uint64_t mask;
    zt_session *session;
    int32_t count;
    ZT_ENDPOINT_GROUP_TYPE group_type;
    zt_endpoint_details **details;     /* count entries, in member order */
} zt_endpoint;

/* ---- Statistics ----------------------------------------------------------- */

/* The identity of a model. The statistics hand out handles of which only
 * model_id is meaningful. */
typedef struct zt_model_handle_t {
    uint64_t ep_mask;
    uint32_t model_id;
    void *owner_ref;                   /* library-private, empty */
    zt_blob blob;
    uint8_t owns_blob_data;
} zt_model_handle_t;

typedef struct zt_inference_queue {
    uint32_t words[3];
} zt_inference_queue;

typedef struct zt_model_statistics {
    uint32_t reserved;
    uint32_t words[4];
    uint32_t input_size;               /* bytes, low 32 bits */
    uint32_t output_size;              /* bytes, low 32 bits */
    zt_model_handle_t *model;
} zt_model_statistics;

typedef struct zt_endpoint_dram_statistics {
    zt_endpoint *endpoint;
    uint64_t ep_total_dram_size;
    uint64_t ep_total_dram_occupancy_size;
    uint64_t ep_total_free_size_remaining;
    uint64_t ep_total_reserved_occupancy_size;
    uint64_t ep_total_model_occupancy_size;
    uint64_t ep_total_tensor_occupancy_size;
} zt_endpoint_dram_statistics;

typedef struct zt_endpoint_statistics {
    zt_endpoint *endpoint;
    ZT_ENDPOINT_STATE state;
    uint32_t core_clk;                 /* MHz */
    uint32_t dram_clk;                 /* MHz */
    float core_voltage;                /* volts */
    float temperature;                 /* degrees Celsius */
    int32_t num_inference_queues;
    zt_inference_queue *inference_queues;
    int32_t num_active_models;
    zt_model_statistics *models;
    zt_endpoint_dram_statistics dram;
    uint32_t reserved;
    uint32_t soft_reset_count;
    uint32_t aux_clk[2];               /* MHz */
} zt_endpoint_statistics;

typedef struct zt_endpoint_hw_statistics {
    zt_endpoint *endpoint;
    uint8_t raw[8];
    uint32_t word;
    int32_t num_voltages;
    float *voltages;                   /* volts */
    int32_t num_temperatures;
    float *temperatures;               /* degrees Celsius */
} zt_endpoint_hw_statistics;

/* ---- Shared memory -------------------------------------------------------- */

typedef struct zt_shm_descriptor {
    uint64_t buf_id;                   /* given by the proxy */
    zt_session *session;
    int32_t fd;                        /* stays the caller's */
    int64_t size;
    int64_t offset;
    uint32_t flags;
} zt_shm_descriptor;

/* ---- Session and version functions ---------------------------------------- */
/* A socket path too long for a socket address fails at once with
 * ZT_SESSION_UNIX_SOCKET_FILE_TOO_LONG, a malformed IPv4 address with
 * ZT_SESSION_INVALID_TCP_IPV4_ADDR and a port outside 0..65535 with
 * ZT_SESSION_INVALID_TCP_IPV4_PORT; a proxy that does not answer is retried
 * for about 5 s. */

zt_status_code zt_session_create_via_unix_socket_with_options(const char *path, zt_session **session,
                                                              uint32_t *options);
zt_status_code zt_session_create_via_unix_socket(const char *path, zt_session **session);
zt_status_code zt_session_create_via_named_pipe(const char *path, zt_session **session);
zt_status_code zt_session_create_via_tcp_ipv4_socket_with_options(const char *ip, int port, zt_session **session,
                                                                  uint32_t *options);
zt_status_code zt_session_create_via_tcp_ipv4_socket(const char *ip, int port, zt_session **session);
/* Frees the handle and everything its session holds; after a lost
 * connection it frees all the same and returns ZT_SESSION_INVALID_HANDLE. */
zt_status_code zt_session_close(zt_session *session);
zt_status_code zt_kill_proxy(zt_session *session);
/* 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 critical, 6 off; others info. */
zt_status_code zt_client_set_log_level(unsigned level);
zt_status_code zt_get_client_lib_version(uint32_t *version);
/* *details: an array of *count zt_product_version, freed by zt_free_version_details. */
zt_status_code zt_retrieve_version_details(zt_session *session, void **details, int8_t *count);
zt_status_code zt_exchange_current_version_details(zt_session *session, void **details, int8_t *count);
zt_status_code zt_free_version_details(void *details);

/* ---- Endpoint and statistics functions ------------------------------------ */

zt_status_code zt_endpoint_get_list(zt_session *session, zt_endpoint **list, int *count);
/* type: ZT_ENDPOINT_DEFAULT_GROUP; another value keeps the group in *group. */
zt_status_code zt_endpoint_get_default_group(zt_session *session, int type, zt_endpoint **group);
zt_status_code zt_endpoint_create_group(zt_session *session, zt_endpoint **members, int count, zt_endpoint **group);
zt_status_code zt_endpoint_free_group(zt_endpoint *group);
/* *state: ZT_ENDPOINT_STATE. */
zt_status_code zt_endpoint_check_status(zt_session *session, zt_endpoint *endpoint, int *state);
/* A null group asks for all endpoints of the session. */
zt_status_code zt_endpoint_get_statistics(zt_session *session, zt_endpoint *group, zt_endpoint_statistics **stats,
                                          int *count);
zt_status_code zt_endpoint_get_statistics_with_options(zt_session *session, zt_endpoint *group,
                                                       zt_endpoint_statistics **stats, int *count, int *options);
zt_status_code zt_endpoint_get_statistics_with_flags(zt_session *session, zt_endpoint *group,
                                                     zt_endpoint_statistics **stats, int *count, unsigned flags);
zt_status_code zt_endpoint_free_statistics(zt_endpoint_statistics *stats, int count);
zt_status_code zt_endpoint_get_dram_statistics(zt_session *session, zt_endpoint *group,
                                               zt_endpoint_dram_statistics **stats, int *count);
zt_status_code zt_endpoint_free_dram_statistics(zt_endpoint_dram_statistics *stats);
zt_status_code zt_endpoint_get_hw_statistics(zt_session *session, zt_endpoint *group,
                                             zt_endpoint_hw_statistics **stats, int *count);
zt_status_code zt_endpoint_free_hw_statistics(zt_endpoint_hw_statistics *stats, int count);
zt_status_code zt_get_endpoint_busyness(zt_session *session, zt_endpoint *endpoint, bool *busy);

/* ---- Shared-memory and debug-access functions ----------------------------- */

/* Unix-socket sessions only; the descriptor stays the caller's. */
zt_status_code zt_shmfd_register(zt_session *session, int fd, uint32_t size, uint32_t offset, int flags,
                                 zt_shm_descriptor **descriptor);
/* Frees the descriptor also when the proxy refused or the connection ended. */
zt_status_code zt_shmfd_unregister(zt_shm_descriptor *descriptor);
zt_status_code zt_reg_read(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t *value);
zt_status_code zt_mem_read(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t *value);
zt_status_code zt_reg_write(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t value);
zt_status_code zt_mem_write(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t value);
/* Writes at most size bytes to destination; duration (ms) may be null. */
zt_status_code zt_bulk_read(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t size,
                            void *destination, uint32_t flag, float *duration);
/* *source points to the size bytes to write; duration (ms) may be null. */
zt_status_code zt_bulk_write(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t size,
                             void **source, uint32_t flag, float *duration);

/* ---- Functions without effect --------------------------------------------- */
/* Kept for applications built against them. They read no argument, change
 * nothing and return ZT_OPERATION_NOT_SUPPORTED (zt_get_req_id: UINT64_MAX). */

typedef void (*zt_endpoint_power_state_callback)(zt_endpoint *endpoint, int power_state, void *user_data);
typedef void (*zt_fault_callback)(zt_session *session, zt_endpoint *endpoint, zt_status_code status,
                                  void *user_data);

zt_status_code zt_endpoint_bringup(zt_session *session, zt_endpoint *endpoint);
zt_status_code zt_endpoint_bringup_with_flags(zt_session *session, zt_endpoint *endpoint, unsigned flags);
zt_status_code zt_endpoint_takedown(zt_session *session, zt_endpoint *endpoint);
zt_status_code zt_endpoint_takedown_with_options_flags(zt_session *session, zt_endpoint *endpoint, void *options,
                                                       unsigned flags);
zt_status_code zt_endpoint_enter_power_state(zt_session *session, zt_endpoint *endpoint, int power_state);
zt_status_code zt_endpoint_enter_power_state_with_flags(zt_session *session, zt_endpoint *endpoint, int power_state,
                                                        unsigned flags);
zt_status_code zt_register_endpoint_power_state_callback(zt_session *session, zt_endpoint *endpoint,
                                                         zt_endpoint_power_state_callback callback, void *user_data);
zt_status_code zt_register_fault_callback(zt_session *session, zt_fault_callback callback, void *user_data);
/* ZT_OPERATION_NOT_SUPPORTED: the session stays open; zt_session_close closes it. */
zt_status_code zt_session_close_abrupt(zt_session *session);
zt_status_code zt_session_close_with_flags(zt_session *session, unsigned flags);
/* ZT_OPERATION_NOT_SUPPORTED; nothing is loaded and *model is not written. */
zt_status_code zt_model_load_from_file_cache(zt_session *session, zt_endpoint *endpoint, const char *cache_path,
                                             const char *name, void **model);
zt_status_code zt_model_load_from_blob_cache(zt_session *session, zt_endpoint *endpoint, zt_blob *blob,
                                             const char *name, void **model);
zt_status_code zt_model_load_from_blob_with_flags(zt_session *session, zt_endpoint *endpoint, zt_blob *blob,
                                                  const char *name, void **model, unsigned flags);
zt_status_code zt_model_load_wait_for_completion(void *model, int timeout_ms);
zt_status_code zt_model_get_loaded_endpoint_list(void *model, zt_endpoint **list, int *count);
zt_status_code zt_get_dynamic_op_size(void *request, int output_index, uint64_t *size);
zt_status_code zt_mem_read_with_flags(zt_session *session, zt_endpoint *endpoint, uint32_t address, uint32_t *value,
                                      uint32_t flags);
/* Always all bits set (no request id); zt_infer_get_req_id gives an inference's id. */
uint64_t zt_get_req_id(void *request);

/* ---- Models, blobs and inference requests --------------------------------- */



/* The result of the functions whose names end in _s. */
typedef struct zt_status_info {
    uint32_t status;                   /* zt_status_code */
    uint32_t extended_code;
    uint32_t category;
    uint32_t severity;
} zt_status_info;

typedef struct zt_model_options {
    const char *name;                  /* required; copied */
    ZT_MODEL_PRIORITY_LEVEL priority;
    uint8_t load_flag0;
    uint8_t load_flag1;
    ZT_MODEL_TYPE model_type;
    uint8_t load_flags;                /* bit 0: the blob holds the path of a Zel-2 model file */
} zt_model_options;

typedef struct zt_input_preproc {
    float qn;
    float *scale;                      /* 5 values; null for more than 3 channels */
    float *mean;                       /* 5 values; null for more than 3 channels */
    uint8_t aspect_resize;
    uint8_t mirror;
    uint8_t center_crop;
    uint8_t bgr2rgb;
    int32_t interpolation;
    uint8_t is_signed;
    int32_t bpp;
    float output_scale;
    float aspect_resize_scale;
    int32_t aux_param;
    int32_t qmode;
} zt_input_preproc;

typedef struct zt_input_param {
    zt_input_preproc *preproc;
    int32_t layer_id;
    int32_t blob_id;
    char *layer_name;
    char *blob_name;
    char *layer_type;
    char *layout;
    uint32_t size;                     /* bytes */
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t channels;
    int32_t bpp;
    int32_t num;
    int32_t batch;
    char *src_graph_layer_name;        /* "unavailable" when the model has none */
} zt_input_param;

typedef struct zt_output_format {
    float qn;
    uint8_t is_struct_format;
    uint8_t is_output_float;
    uint8_t is_signed;
    float output_scale;
    int32_t offset;
} zt_output_format;

typedef struct zt_output_param {
    zt_output_format *format;
    int32_t fused_parent_id;
    int32_t blob_id;
    int32_t layer_id;
    char *layer_name;
    char *blob_name;
    char *fused_parent_name;
    char *layer_type;
    char *layout;
    int32_t size;                      /* bytes */
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t channels;
    int32_t bpp;
    int32_t num_classes;
    ZT_LAYER_OUTPUT_TYPE layer_output_type;
    int32_t batch;
    int32_t max_dynamic_id;
    char *src_graph_layer_name;        /* "unavailable" when the model has none */
    int32_t aux_param;
} zt_output_param;

typedef struct zt_compiler_stat {
    char *stat_name;
    uint32_t stat_value0;
    uint32_t stat_value1;
    uint32_t stat_value2;
} zt_compiler_stat;

typedef struct zt_llm_params {
    uint32_t vocab_size;
    uint32_t header_word_a;
    uint32_t header_word_b;
    uint32_t header_word_c;
    uint32_t header_word_d;
    uint32_t is_dynamic;
    uint32_t reserved0;
    uint32_t special_token_ids[3];
    uint8_t header_block_a[16];
    uint32_t speculative;
    uint32_t reserved1;
    uint8_t header_block_b[16];
    uint64_t header_quad;
    uint8_t header_flag;
} zt_llm_params;

/* A loaded model (or a parameter record); released by zt_model_unload or
 * zt_model_free_parameters. */
typedef struct zt_model {
    zt_model_handle_t *handle;
    zt_session *session;               /* null in a parameter record */
    zt_endpoint *endpoint;             /* the group holding the model; null in a parameter record */
    uint8_t version[4];                /* major, minor, patch, patch_minor */
    char *name;
    ZT_MODEL_TYPE model_type;
    char *internal_name;
    int32_t num_inputs;
    int32_t num_outputs;
    ZT_MODEL_PRIORITY_LEVEL priority;
    zt_input_param *ip_params;         /* null for language models */
    zt_output_param *op_params;        /* null for language models */
    zt_llm_params *llm_params;         /* language models only */
    int32_t num_compiler_stats;
    zt_compiler_stat *compiler_stats;  /* null for language models */
    void *extra;
    uint8_t has_cp_layers;
} zt_model;

typedef struct zt_infer_options {
    uint8_t reserved;
    ZT_INFER_TYPE infer_type;
    uint64_t active_tokens;
    uint32_t valid_tokens;
    uint32_t followup_tokens;          /* follow-up prompt processing; at most valid_tokens */
} zt_infer_options;

/* 48 bytes of language-model configuration, passed through unread. */
typedef struct zt_llm_cfg_params {
    uint8_t bytes[48];
} zt_llm_cfg_params;

/* Per-inference statistics reported by the proxy. */
typedef struct zt_infer_stats {
    uint32_t words[4];                 /* the third is the processor clock in MHz */
    uint32_t hw_cycles;
    uint32_t second_count;
    uint8_t block_a[8];
    uint32_t word_a;
    uint8_t block_b[8];
    uint8_t block_c[48];
    float hw_time_us;                  /* hardware inference time in microseconds */
    uint32_t third_count;
    uint32_t fourth_count;
} zt_infer_stats;

/* Library-private. */
typedef struct zt_infer_ctx zt_infer_ctx;

/* One submitted inference; released by zt_infer_free. */
typedef struct zt_infer_request {
    zt_infer_ctx *ctx;
    zt_session *session;
    zt_endpoint *endpoint;
    zt_endpoint *done_endpoint;        /* the endpoint that ran it, once completed */
    zt_model *model;
    zt_blob *ip_blobs;                 /* the caller's, not copied */
    zt_blob *op_blobs;                 /* the caller's, not copied */
    ZT_INFERENCE_STATUS status;
    zt_infer_stats *stats;             /* after a successful completion */
    int32_t *llm_info;                 /* accepted tokens, second-generation language models */
} zt_infer_request;

/* ---- Model load and unload functions -------------------------------------- */
/* A blob handed to a load or a parameter query passes to the model record,
 * which frees its data with free(): give memory obtained from malloc. */

zt_status_info zt_model_load_from_blob_with_options_s(zt_session *session, zt_endpoint *endpoint, zt_blob *blob,
                                                      zt_model **model, zt_model_options *options);
zt_status_code zt_model_load_from_blob_with_options(zt_session *session, zt_endpoint *endpoint, zt_blob *blob,
                                                    zt_model **model, zt_model_options *options);
zt_status_code zt_model_load_from_blob(zt_session *session, zt_endpoint *endpoint, zt_blob *blob, const char *name,
                                       ZT_MODEL_PRIORITY_LEVEL priority, zt_model **model);
/* A CNN model file goes by its absolute name on a Unix-socket session (the
 * proxy opens it as the calling user), by its bytes over TCP or where the
 * proxy cannot open it as that user. */
zt_status_info zt_model_load_from_file_with_options_s(zt_session *session, zt_endpoint *endpoint, const char *path,
                                                      zt_model **model, zt_model_options *options);
zt_status_code zt_model_load_from_file_with_options(zt_session *session, zt_endpoint *endpoint, const char *path,
                                                    zt_model **model, zt_model_options *options);
zt_status_info zt_model_load_from_file_s(zt_session *session, zt_endpoint *endpoint, const char *path,
                                         const char *name, ZT_MODEL_PRIORITY_LEVEL priority, zt_model **model);
zt_status_code zt_model_load_from_file(zt_session *session, zt_endpoint *endpoint, const char *path,
                                       const char *name, ZT_MODEL_PRIORITY_LEVEL priority, zt_model **model);
zt_status_code zt_model_load_from_file_with_flags(zt_session *session, zt_endpoint *endpoint, const char *path,
                                                  const char *name, ZT_MODEL_PRIORITY_LEVEL priority, uint8_t flag0,
                                                  uint8_t flag1, zt_model **model);
/* *data from malloc, one zero byte after the *size bytes of the file. */
zt_status_code load_model_file(const char *path, uint8_t **data, uint64_t *size);
/* A copy of the path with its terminator; *size counts the terminator. */
zt_status_code load_llm_model_file(const char *path, uint8_t **data, uint64_t *size);
zt_status_code zt_model_get_parameters_from_blob(zt_blob *blob, zt_model **model);
zt_status_code zt_model_get_parameters_from_file(const char *path, zt_model **model);
zt_status_code zt_model_free_parameters(zt_model *model);
int zt_model_compare_handles(zt_model_handle_t *a, zt_model_handle_t *b);
/* After the connection ended the model is gone from the proxy: the record is
 * released and 0 returned. */
zt_status_code zt_model_unload(zt_model *model);
zt_status_code zt_model_set_llm_cfg_params(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                           zt_llm_cfg_params *params);

/* ---- Inference submission ------------------------------------------------- */
/* Inputs and outputs are referenced, never copied: they must stay valid until
 * the inference completes or is freed. */

zt_status_info zt_infer_async_with_options_and_flags_s(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                                       zt_blob *inputs, zt_blob *outputs, zt_infer_request **request,
                                                       zt_infer_options *options, int flags);
zt_status_code zt_infer_async_with_options_and_flags(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                                     zt_blob *inputs, zt_blob *outputs, zt_infer_request **request,
                                                     zt_infer_options *options, int flags);
zt_status_info zt_infer_async_with_options_s(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                             zt_blob *inputs, zt_blob *outputs, zt_infer_request **request,
                                             zt_infer_options *options);
zt_status_code zt_infer_async_with_options(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                           zt_blob *inputs, zt_blob *outputs, zt_infer_request **request,
                                           zt_infer_options *options);
zt_status_info zt_infer_async_s(zt_session *session, zt_endpoint *endpoint, zt_model *model, zt_blob *inputs,
                                zt_blob *outputs, uint8_t reserved, zt_infer_request **request);
zt_status_code zt_infer_async(zt_session *session, zt_endpoint *endpoint, zt_model *model, zt_blob *inputs,
                              zt_blob *outputs, uint8_t reserved, zt_infer_request **request);
/* token_flags: bit 15 token generation (else prompt processing), bits 0-14 active tokens. */
zt_status_code zt_infer_async_with_flags(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                         zt_blob *inputs, zt_blob *outputs, uint8_t reserved,
                                         zt_infer_request **request, uint16_t token_flags);
zt_status_code zt_infer_sync(zt_session *session, zt_endpoint *endpoint, zt_model *model, zt_blob *inputs,
                             zt_blob *outputs, int timeout_ms, uint8_t reserved, zt_infer_request **request);
zt_status_code zt_infer_sync_with_options(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                          zt_blob *inputs, zt_blob *outputs, int timeout_ms,
                                          zt_infer_request **request, zt_infer_options *options);
zt_status_code zt_infer_sync_with_flags(zt_session *session, zt_endpoint *endpoint, zt_model *model,
                                        zt_blob *inputs, zt_blob *outputs, int timeout_ms, uint8_t reserved,
                                        zt_infer_request **request, uint16_t token_flags);

/* ---- Inference completion, outputs and release ---------------------------- */

/* A null list waits for any inference of the session that has not been freed:
 * an inference collected before but not yet freed counts, and may be handed
 * back again at once (status 0, category 1) ahead of those still running.
 * completed may be null. After the connection ended, an inference that had
 * completed is still collected and read; the others fail with
 * ZT_CONNECTION_ERROR. */
zt_status_info zt_infer_wait_for_completion_s(zt_session *session, zt_infer_request **requests, int count,
                                              unsigned int timeout_ms, zt_infer_request **completed);
/* A negative time-out waits 150000 ms. */
zt_status_code zt_infer_wait_for_completion(zt_session *session, zt_infer_request **requests, int count,
                                            int timeout_ms, zt_infer_request **completed);
zt_status_code zt_infer_wait_for_all_completion(zt_session *session, zt_infer_request **requests, int count,
                                                int timeout_ms, zt_infer_request **completed,
                                                int *completed_count);
zt_status_code zt_infer_get_inflight_count(zt_session *session, uint32_t *count);
/* *blobs belongs to the request and is freed by zt_infer_free. */
zt_status_code zt_fetch_outputs_by_layer_name(zt_infer_request *request, const char *layer_name, zt_blob **blobs,
                                              int *count);
zt_status_code zt_infer_get_req_id(zt_infer_request *request, uint64_t *id);
/* Releases the request and everything it holds, also after the connection
 * ended. For an inference from descriptors (ZT_BLOB_TYPE_FD) it closes the
 * input descriptors, which belong to the request once it was submitted; the
 * output descriptors stay the caller's. */
zt_status_code zt_infer_free(zt_infer_request *request);

#ifdef __cplusplus
}

/* Exported under its C++ name only. */
zt_status_code zt_validate_session(zt_session *session);

/* Records that are also wire records keep their sizes. */
static_assert(sizeof(zt_version) == 4, "zt_version is one 32-bit word");
static_assert(sizeof(zt_product_version) == 8, "zt_product_version entries are packed 8-byte wire entries");
#endif

#endif /* ZEL_CLIENT_ZELCLIENT_H */
