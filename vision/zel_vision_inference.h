/*
 * Public interface of libzel_vision_inference.
 *
 * Plain C. Every function returns one of the ZEL_ codes below, or nothing.
 * Records are laid out in the order given, with the natural alignment of each
 * field on the 64-bit host. Failures are reported as one line each: "E:ZTAPP:"
 * lines on standard error, "I:ZTAPP:" and "W:ZTAPP:" lines on standard output.
 */
#ifndef ZEL_VISION_INFERENCE_H
#define ZEL_VISION_INFERENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes --------------------------------------------------------- */

#define ZEL_SUCCESS 0
/* A null argument, an endpoint index out of range, an unsupported format or a
 * buffer too small. */
#define ZEL_ERROR_INVALID_PARAMS (-1)
/* The client library gave no session, endpoint list, group, model or model
 * parameters. */
#define ZEL_ERROR_CLIENT (-2)
/* An inference call of the client library failed. */
#define ZEL_ERROR_INFERENCE (-3)
/* Out of memory, output buffer sets or shared memory exhausted. */
#define ZEL_ERROR_NO_MEMORY (-4)

/* ---- Buffers and frames --------------------------------------------------- */

/* Three planes, as the model takes them. */
#define ZEL_FORMAT_MODEL_INPUT 4
/* Interleaved camera frames, rows packed. */
#define ZEL_FORMAT_RGB 6
#define ZEL_FORMAT_BGR 7
#define ZEL_FORMAT_BGRA 8

/* One buffer or frame. `size` is the capacity the caller offers, or the
 * actual size the library reports. */
typedef struct zel_buffer {
    void *data;
    uint64_t size;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t channels;
    int32_t format;
} zel_buffer;

/* ---- Inference ------------------------------------------------------------ */

/* Bit 0 of zel_inference_config.flags: several threads may share the handle. */
#define ZEL_INFERENCE_THREAD_SAFE 1u

/* Read only by zel_inference_init. */
typedef struct zel_inference_config {
    /* "host:port" (the first ':' splits) selects TCP/IPv4, anything else is a
     * Unix socket path. */
    const char *proxy_address;
    const char *model_path;
    int32_t reserved;
    /* Bit 0: results in a shared-memory file registered with the proxy
     * (Unix socket only; otherwise, or when the file cannot be made, the
     * handle falls back to its pool of output buffer sets). */
    uint8_t use_shared_memory;
    /* Used unchanged, e.g. a path under /dev/shm. Created 0600; a symbolic
     * link or a file of another user is refused. */
    const char *shm_path;
    /* Below 2048. */
    uint64_t shm_size_mb;
    /* The entry of the endpoint list, when endpoint_group is 0. */
    int32_t endpoint_index;
    /* 0: endpoint_index; otherwise the default group (1 PCIe, 2 USB). */
    uint32_t endpoint_group;
    uint32_t flags;
    /* Output buffer sets, in shared memory the requests whose outputs the
     * region holds at once; below 1 means 4. */
    int32_t pool_size;
} zel_inference_config;

typedef struct zel_inference_handle zel_inference_handle;
typedef struct zel_inference_request zel_inference_request;

int zel_inference_init(const zel_inference_config *config, zel_inference_handle **handle);
int zel_inference_get_input_size(zel_inference_handle *handle, uint64_t *size);
/* `sizes` has room for one entry per model output; the count is written first. */
int zel_inference_get_output_sizes(zel_inference_handle *handle, uint64_t *sizes, int32_t *count);
/* A block for inputs: a shared-memory block in shared-memory mode (never
 * given back before cleanup), else heap memory. */
int zel_inference_alloc_buffer(zel_inference_handle *handle, uint64_t size, void **buffer);
void zel_inference_free_buffer(zel_inference_handle *handle, void *buffer);
/* The model's input size is sent from input->data; a non-zero input->size
 * smaller than that is refused. In shared-memory mode input->data must be a
 * block from zel_inference_alloc_buffer. */
int zel_inference_async(zel_inference_handle *handle, const zel_buffer *input, zel_inference_request **request);
/* Each output record's size is the capacity the caller accepts; on success
 * data points to the library-owned result and size is the output's size.
 * The request is released, also on failure. */
int zel_inference_wait(zel_inference_handle *handle, zel_inference_request *request, zel_buffer *outputs,
                       int32_t count);
int zel_inference_run(zel_inference_handle *handle, const zel_buffer *input, zel_buffer *outputs, int32_t count);
/* Not while another call on the handle runs. */
void zel_inference_cleanup(zel_inference_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_VISION_INFERENCE_H */
