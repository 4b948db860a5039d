#pragma once
// Bounds-checked copies. Results: 0 on success, 310 a null pointer, 311 the
// destination too small, 312 the source too small; nothing is written on failure.
#include <cstddef>

#include "common/zt_status_code.h"

namespace tvx::wox::common_utils {

inline constexpr zt_status_code kCopyNullPointer = static_cast<zt_status_code>(310);
inline constexpr zt_status_code kCopyDestinationTooSmall = static_cast<zt_status_code>(311);
inline constexpr zt_status_code kCopySourceTooSmall = static_cast<zt_status_code>(312);

zt_status_code tvx_memcpy(void* dst, size_t dst_size, const void* src, size_t src_size, size_t count);
// Sets `count` bytes to the low 8 bits of `value`.
zt_status_code tvx_memset(void* buf, size_t buf_size, int value, size_t count);
// strncpy of at most `src_len` characters, then a zero at index `src_len`,
// which therefore has to be below `dst_size`.
zt_status_code tvx_strncpy(char* dst, size_t dst_size, const char* src, size_t src_len);

}  // namespace tvx::wox::common_utils
