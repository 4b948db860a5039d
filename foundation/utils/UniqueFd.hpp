#pragma once
// Sole owner of one file descriptor: closes it when destroyed, unless it was
// released to a new owner first.
#include <unistd.h>

#include <utility>

namespace tvx::wox::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // The caller owns the descriptor from now on.
  int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tvx::wox::utils

// The proxy's transport knows it by this name.
namespace tvx::wox::proxy::transporter {
using utils::UniqueFd;
}  // namespace tvx::wox::proxy::transporter
