#ifndef ZT_VERSION_H
#define ZT_VERSION_H

#include <stdint.h>

/* One product version. Readers copy it as one 32-bit word, so the field order
 * is also the byte order in memory: major is the low byte on little-endian. */
typedef struct zt_version {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t patch_minor;
} zt_version;

#endif /* ZT_VERSION_H */
