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
/* A null argument, an endpoint index out of range, an unsupported format, a
 * buffer too small, or a shared-memory path that exists or a region too
 * small for the model. */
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
     * (Unix socket only; otherwise, or when the file cannot be made or
     * registered, the handle falls back to its pool of output buffer sets).
     * A region whose ring of outputs (of pool_size requests, or of as many
     * as fit) leaves no room for one input is refused (-1). */
    uint8_t use_shared_memory;
    /* Used unchanged, e.g. a path under /dev/shm. Always a new file,
     * created 0600: a name that exists (a file, a link of any kind) is
     * refused (-1) and left as it is. The name is removed as soon as the
     * proxy holds the region. */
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
 * given back before cleanup), else heap memory. A heap block still read by
 * a request not yet waited for is freed at cleanup instead. */
int zel_inference_alloc_buffer(zel_inference_handle *handle, uint64_t size, void **buffer);
void zel_inference_free_buffer(zel_inference_handle *handle, void *buffer);
/* The model's input size is sent from input->data; a non-zero input->size
 * smaller than that is refused. In shared-memory mode input->data must be a
 * block from zel_inference_alloc_buffer. */
int zel_inference_async(zel_inference_handle *handle, const zel_buffer *input, zel_inference_request **request);
/* Each output record's size is the capacity the caller accepts; on success
 * data points to the library-owned result and size is the output's size.
 * The request is released, also on failure.
 * Results are not copied, so they do not stay valid for long. In pool mode
 * a result is valid only until the same handle's next submission completes:
 * the wait gives the buffer set back, the next zel_inference_async (from
 * any thread) may take it, and that inference's outputs overwrite it. In
 * shared-memory mode a result lasts until later submissions come round the
 * ring of output places (pool_size of them, fewer when the region holds
 * fewer) to its place again. Copy what must last longer. */
int zel_inference_wait(zel_inference_handle *handle, zel_inference_request *request, zel_buffer *outputs,
                       int32_t count);
int zel_inference_run(zel_inference_handle *handle, const zel_buffer *input, zel_buffer *outputs, int32_t count);
/* Not while another call on the handle runs. Requests still in flight are
 * cancelled (their records freed; nothing is written to their outputs
 * afterwards) before the buffers go. */
void zel_inference_cleanup(zel_inference_handle *handle);

/* ---- Preprocessing -------------------------------------------------------- */

/* Letterboxes a camera frame into a detection model's input: scaled to fit
 * (nearest neighbour), centred, margins 0xF3, three planes of W x H bytes,
 * every byte (pixel byte - 127) modulo 256. Planes R, G, B; B, G, R for a
 * model with exactly one output. ZEL_VISION_SIMD=scalar in the environment
 * makes handles created afterwards run the scalar loops (same bytes). */
typedef struct zel_preprocess_handle zel_preprocess_handle;

/* W, H and the size come from the model file's first input. */
int zel_preprocess_init(const char *model_path, zel_preprocess_handle **handle);
/* A BGR or BGRA frame (rows packed; data holds width x height pixels; a
 * non-zero input size smaller than that is refused). The output's size,
 * its capacity, must be at least the larger of the model's input size and
 * 3 x W x H; on success its width, height, stride, channels and format
 * (ZEL_FORMAT_MODEL_INPUT) are set. A failed call leaves the output
 * untouched. */
int zel_preprocess_to_model_input(zel_preprocess_handle *handle, const zel_buffer *input, zel_buffer *output);
/* The same for an RGB frame. */
int zel_preprocess_rgb_to_model_input(zel_preprocess_handle *handle, const zel_buffer *input, zel_buffer *output);
/* The model's input size in bytes. */
int zel_preprocess_get_output_size(zel_preprocess_handle *handle, uint64_t *size);
int zel_preprocess_get_output_dims(zel_preprocess_handle *handle, int32_t *width, int32_t *height);
void zel_preprocess_cleanup(zel_preprocess_handle *handle);

/* ---- Post-processing ------------------------------------------------------ */

/* zel_postprocess_get_model_variant: two or more outputs, or exactly one. */
#define ZEL_MODEL_YOLOV8 1
#define ZEL_MODEL_YOLOX 2

/* Room for this many in each decode's array; at most one fewer are kept. */
#define ZEL_MAX_DETECTIONS 512

typedef struct zel_postprocess_handle zel_postprocess_handle;

/* One box in image pixels (corners). */
typedef struct zel_detection {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
    int32_t class_id;
    int32_t reserved[2]; /* written as zero */
} zel_detection;

/* Allocated by the caller with malloc; a decode puts a new array of
 * ZEL_MAX_DETECTIONS entries in `detections` (one there before is not freed)
 * holding count (= valid_count) boxes, highest score first. Released with
 * zel_postprocess_free_detection_results, which frees the record too, as
 * does a decode that cannot allocate the array (-4). */
typedef struct zel_detection_results {
    zel_detection *detections;
    uint64_t count;
    uint64_t valid_count;
} zel_detection_results;

typedef struct zel_keypoint {
    float x;
    float y;
    float score;
} zel_keypoint;

/* One person: 17 keypoints in image pixels; the box spans, and the score is
 * the mean of, the keypoints scoring above the threshold. */
typedef struct zel_pose {
    zel_keypoint *keypoints;
    uint32_t num_keypoints;
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
} zel_pose;

typedef struct zel_pose_results {
    zel_pose *poses; /* null without persons */
    uint64_t count;
    uint64_t valid_count;
} zel_pose_results;

/* One class index per image pixel, row-major; no bytes for an empty image. */
typedef struct zel_segmentation_result {
    uint8_t *mask;
    int32_t width;
    int32_t height;
    int32_t num_classes; /* 21 */
} zel_segmentation_result;

/* W and H come from the model file's first input; model_type is reported. */
int zel_postprocess_init(const char *model_path, int32_t model_type, zel_postprocess_handle **handle);
/* ZEL_MODEL_YOLOX or ZEL_MODEL_YOLOV8; -1 for a null handle. */
int zel_postprocess_get_model_variant(const zel_postprocess_handle *handle);
/* One int8 output of 85 values per anchor (strides 8, 16, 32). The image
 * size is that of the preprocessed frame. In every decoder a tensor whose
 * size is given (non-zero) and shorter than its layout is refused (-1). */
int zel_postprocess_yolox(zel_postprocess_handle *handle, const zel_buffer *outputs, int32_t count,
                          int32_t image_width, int32_t image_height, zel_detection_results *results,
                          float conf_threshold, float nms_threshold);
/* Output 0: 80 rows of 8400 uint8 scores; output 1: four int16 planes of
 * 8400 box values (centre x, centre y, width, height). */
int zel_postprocess_yolov8(zel_postprocess_handle *handle, const zel_buffer *outputs, int32_t count,
                           int32_t image_width, int32_t image_height, zel_detection_results *results,
                           float conf_threshold, float nms_threshold);
void zel_postprocess_free_detection_results(zel_detection_results *results);
/* Output 0: float records of 17 keypoints (x, y, score in model pixels),
 * size / 204 persons. The result is allocated here; on failure *results is
 * left unchanged. */
int zel_postprocess_pose(zel_postprocess_handle *handle, const zel_buffer *outputs, int32_t count,
                         int32_t image_width, int32_t image_height, zel_pose_results **results,
                         float keypoint_threshold);
/* Output 0: one class byte per model pixel, W x H, stretched over the
 * image. Negative image dimensions, or a mask too large for this host,
 * give -4. */
int zel_postprocess_segmentation(zel_postprocess_handle *handle, const zel_buffer *outputs, int32_t count,
                                 int32_t image_width, int32_t image_height, zel_segmentation_result **result);
void zel_postprocess_free_pose_results(zel_pose_results *results);
void zel_postprocess_free_segmentation_results(zel_segmentation_result *result);
void zel_postprocess_cleanup(zel_postprocess_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_VISION_INFERENCE_H */
