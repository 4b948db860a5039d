#pragma once
// Steps a gathered write's buffer list past the bytes one write took.
#include <sys/uio.h>

#include <cstddef>

namespace zel::testing {

// Drops the buffers written whole and trims the first one written in part;
// `count` becomes what is left.
inline iovec* advance_iovec(iovec* iov, int& count, size_t written) {
  while (count > 0 && written >= iov->iov_len) {
    written -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + written;
    iov->iov_len -= written;
  }
  return iov;
}

}  // namespace zel::testing
