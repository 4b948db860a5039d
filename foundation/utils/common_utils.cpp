/*
 * Checks pointers and sizes before handing over to the C library's memory and string functions,
 * and answers with a status code.
 */
#include "utils/common_utils.hpp"

#include <cstring>

namespace tvx::wox::common_utils {

zt_status_code tvx_memcpy(void* dst, size_t dst_size, const void* src, size_t src_size, size_t count) {
  if (dst == nullptr || src == nullptr) return kCopyNullPointer;
  if (dst_size < count) return kCopyDestinationTooSmall;
  if (src_size < count) return kCopySourceTooSmall;
  // memmove: an overlapping pair is copied correctly instead of corrupted.
  std::memmove(dst, src, count);
  return ZT_SUCCESS;
}

zt_status_code tvx_memset(void* buf, size_t buf_size, int value, size_t count) {
  if (buf == nullptr) return kCopyNullPointer;
  if (buf_size < count) return kCopyDestinationTooSmall;
  std::memset(buf, static_cast<unsigned char>(value), count);
  return ZT_SUCCESS;
}

zt_status_code tvx_strncpy(char* dst, size_t dst_size, const char* src, size_t src_len) {
  if (dst == nullptr || src == nullptr) return kCopyNullPointer;
  // Equality is refused as well, to leave room for the terminator: with dst_size 4, src_len 3 puts
  // the zero at index 3, while src_len 4 would put it at index 4, past the end.
  if (src_len >= dst_size) return kCopyDestinationTooSmall;
  std::strncpy(dst, src, src_len);
  dst[src_len] = '\0';
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::common_utils
