/*
 * Puts byte buffers on disk through POSIX calls, reporting the first error met, and cuts buffers
 * short in memory.
 */
#include "ModelFileIo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zel::testing::model_files {

void write_model_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  write_file(path, bytes.data(), bytes.size());
}

void write_file(const std::filesystem::path& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  const auto* at = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int error = 0;
  while (done < size && error == 0) {
    const ssize_t n = ::write(fd, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so `done` moves by what it took. A return of 0 is
    // reported as a full disk, since retrying it could loop forever.
    if (n <= 0)
      error = n < 0 ? errno : ENOSPC;
    else
      done += static_cast<size_t>(n);
  }
  // A full disk may show only here.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return;
  // No half-written file is left to be taken for a fixture.
  std::error_code ignored;
  // symlink_status does not follow links, so a device such as /dev/null or a symlink at this path
  // stays in place and only a regular file is removed.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) std::filesystem::remove(path, ignored);
  throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
}

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size) {
  if (size < bytes.size()) bytes.resize(size);
  return bytes;
}

}  // namespace zel::testing::model_files
