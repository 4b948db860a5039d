/* A C program on the public header and the two shared libraries only: runs
 * the model of argv[2] on the proxy at argv[1] three times from the input
 * file argv[3] and writes the first output of the last run to argv[4]; with
 * argv[5] its results come in shared memory at that path. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zel_vision_inference.h"

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s socket model input output [shm-path]\n", argv[0]);
        return 2;
    }
    zel_inference_config config;
    memset(&config, 0, sizeof config);
    config.proxy_address = argv[1];
    config.model_path = argv[2];
    if (argc > 5) {
        config.use_shared_memory = 1;
        config.shm_path = argv[5];
        config.shm_size_mb = 4;
    }
    zel_inference_handle *handle = NULL;
    /* The library's own lines say why. */
    if (zel_inference_init(&config, &handle) != ZEL_SUCCESS) return 3;

    /* Each failure is one line naming what failed, then its status. */
    int status = 4;
    uint64_t input_size = 0;
    void *input = NULL;
    FILE *in = fopen(argv[3], "rb");
    if (in == NULL) {
        fprintf(stderr, "%s: cannot open the input %s: %s\n", argv[0], argv[3], strerror(errno));
    } else if (zel_inference_get_input_size(handle, &input_size) != ZEL_SUCCESS ||
               zel_inference_alloc_buffer(handle, input_size, &input) != ZEL_SUCCESS) {
        fprintf(stderr, "%s: no input buffer of the model's %llu bytes\n", argv[0], (unsigned long long)input_size);
    } else if (fread(input, 1, input_size, in) != input_size) {
        fprintf(stderr, "%s: the input %s is shorter than the model's %llu bytes\n", argv[0], argv[3],
                (unsigned long long)input_size);
    } else {
        zel_buffer frame = {input, input_size, 0, 0, 0, 0, ZEL_FORMAT_MODEL_INPUT};
        zel_buffer result = {NULL, UINT64_MAX, 0, 0, 0, 0, 0};
        status = 0;
        for (int i = 0; i < 3 && status == 0; ++i) {
            result.size = UINT64_MAX;
            const int ran = zel_inference_run(handle, &frame, &result, 1);
            if (ran != ZEL_SUCCESS) {
                fprintf(stderr, "%s: inference %d of 3 failed: status %d\n", argv[0], i + 1, ran);
                status = 5;
            }
        }
        if (status == 0) {
            FILE *out = fopen(argv[4], "wb");
            const int written = out != NULL && fwrite(result.data, 1, result.size, out) == result.size;
            const int closed = out != NULL && fclose(out) == 0;
            if (!written || !closed) {
                fprintf(stderr, "%s: cannot write the output %s: %s\n", argv[0], argv[4], strerror(errno));
                /* No partial output is left to be taken for a result. */
                if (out != NULL) remove(argv[4]);
                status = 6;
            }
        }
    }
    if (in != NULL) fclose(in);
    zel_inference_free_buffer(handle, input);
    zel_inference_cleanup(handle);
    return status;
}
