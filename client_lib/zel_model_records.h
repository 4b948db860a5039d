/*
 * Public records of libzelclient's model readers.
 *
 * Plain C, laid out with the natural alignment of each field on the 64-bit
 * host, like every record of zelclient.h.
 */
#ifndef ZEL_CLIENT_ZEL_MODEL_RECORDS_H
#define ZEL_CLIENT_ZEL_MODEL_RECORDS_H

#include <stdint.h>

#include "common/zt_enums.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One buffer passed by the caller. The library never frees the record itself
 * but may take over the memory it points to (a model load does). */
typedef struct zt_blob {
    /* Raw pointer: the bytes. Shared memory: the descriptor of the registered
     * buffer. File descriptor: zero-terminated decimal text naming it. Model
     * load from a path: the zero-terminated path. */
    void *data;
    /* Start of the bytes inside `data` (raw pointer), the registered buffer
     * (shared memory) or the descriptor's memory. */
    uint64_t offset;
    uint64_t size;
    ZT_BLOB_TYPE blob_type;
} zt_blob;

#ifdef __cplusplus
}
#endif

#endif /* ZEL_CLIENT_ZEL_MODEL_RECORDS_H */
