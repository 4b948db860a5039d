/* A C program built against the public header and linked with the shared
 * library: opens a session to the proxy at the socket path it is given,
 * lists the endpoints, reads statistics and busyness, and closes the session.
 * Prints what it read; exits non-zero at the first unexpected result.
 * With "leave-open" it ends right after opening the session. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zelclient.h"

static int expect(const char *what, zt_status_code got, zt_status_code want) {
    if (got == want) return 1;
    fprintf(stderr, "%s: %s (%u), expected %s\n", what, zt_stringify_status_code((int)got), (unsigned)got,
            zt_stringify_status_code((int)want));
    return 0;
}

int main(int argc, char **argv) {
    uint32_t version = 0;
    zt_session *session = NULL;
    zt_endpoint *list = NULL;
    zt_endpoint_statistics *stats = NULL;
    int count = 0;
    int stats_count = 0;
    bool busy = false;
    int i;

    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "leave-open") == 0)) {
        fprintf(stderr, "usage: %s <proxy socket path> [leave-open]\n", argv[0]);
        return 2;
    }
    if (!expect("version", zt_get_client_lib_version(&version), ZT_SUCCESS) || version != 131841u) return 1;
    printf("version %u\n", version);
    /* The record layouts as C sees them; the test compares them with C++. */
    printf("sizes %zu %zu %zu %zu %zu %zu %zu %zu %zu\n", sizeof(zt_session), sizeof(zt_endpoint),
           sizeof(zt_endpoint_details), sizeof(zt_endpoint_iface_info), sizeof(zt_endpoint_statistics),
           sizeof(zt_endpoint_hw_statistics), sizeof(zt_model_handle_t), sizeof(zt_shm_descriptor),
           sizeof(zt_product_version));
    if (!expect("create", zt_session_create_via_unix_socket(argv[1], &session), ZT_SUCCESS)) return 1;
    /* A program that ends with its session open: the process takes it. */
    if (argc == 3) {
        printf("left open\n");
        return 0;
    }
    if (!expect("list", zt_endpoint_get_list(session, &list, &count), ZT_SUCCESS)) return 1;
    printf("endpoints %d\n", count);
    for (i = 0; i < count; ++i) {
        const zt_endpoint_details *d = list[i].details[0];
        printf("endpoint %llu %s %s %u\n", (unsigned long long)list[i].mask, d->chip->id, d->dram->vendor_name,
               (unsigned)d->iface->type);
    }
    if (!expect("statistics", zt_endpoint_get_statistics(session, NULL, &stats, &stats_count), ZT_SUCCESS))
        return 1;
    printf("temperature %.3f state %d\n", stats[0].temperature, (int)stats[0].state);
    if (!expect("free statistics", zt_endpoint_free_statistics(stats, stats_count), ZT_SUCCESS)) return 1;
    if (!expect("busyness", zt_get_endpoint_busyness(session, &list[0], &busy), ZT_SUCCESS)) return 1;
    printf("busy %d\n", busy ? 1 : 0);
    if (!expect("abrupt close", zt_session_close_abrupt(session), ZT_OPERATION_NOT_SUPPORTED)) return 1;
    if (zt_get_req_id(NULL) != UINT64_MAX) return 1;
    if (!expect("close", zt_session_close(session), ZT_SUCCESS)) return 1;
    printf("closed\n");
    return 0;
}
