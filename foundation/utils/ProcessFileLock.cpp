#include "utils/ProcessFileLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logger/Logger.hpp"

namespace tvx::wox::utils::process_file_lock {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ProcessFileLock");

constexpr const char* kAlreadyRunning = "fatal: check tensorgate daemon already running? if not, remove ";

// Attempts to lock after the previous holder deleted the file under us.
constexpr int kLockAttempts = 8;

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

}  // namespace

ProcessFileLock::ProcessFileLock(const std::filesystem::path& path) : path_(path) {}

ProcessFileLock::~ProcessFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessFileLock::path_names_open_file() const {
  struct stat open_st {};
  struct stat path_st {};
  if (fd_ < 0 || fstat(fd_, &open_st) != 0 || lstat(path_.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void ProcessFileLock::check_proxy_running() {
  // A file that cannot be opened (missing, or a symbolic link) is left to
  // create_proxy_lock, which reports it.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct flock fl = whole_file(F_WRLCK);
  const int rc = fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (rc == 0 && fl.l_type != F_UNLCK) {
    L->error(kAlreadyRunning, path_);
    std::exit(1);
  }
  L->debug("lock file present without a holder: ", path_);
}

int ProcessFileLock::lock_file() {
  L->debug("locking file: ", path_);
  struct flock fl = whole_file(F_WRLCK);
  return fcntl(fd_, F_OFD_SETLK, &fl);
}

bool ProcessFileLock::create_proxy_lock() {
  if (fd_ >= 0 && current_owner_pid_ != -1) return true;

  for (int attempt = 1;; ++attempt) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int err = errno;
      L->error("fatal: failed to open lock file: ", path_, ":", std::strerror(err),
               open_failure_hint_.empty() ? "" : "(" + open_failure_hint_ + ")");
      std::exit(1);
    }
    if (lock_file() != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EAGAIN || err == EACCES) {
        L->error(kAlreadyRunning, path_);
      } else {
        L->error("fatal: failed to lock: ", path_, "err: ", err, std::strerror(err));
      }
      std::exit(1);
    }
    // The previous holder may have deleted the file between our open and our
    // lock; a lock on a deleted file keeps nobody out, so start over.
    if (path_names_open_file()) break;
    ::close(fd_);
    fd_ = -1;
    if (attempt == kLockAttempts) {
      L->error("fatal: failed to lock: ", path_, "err: ", ESTALE, std::strerror(ESTALE));
      std::exit(1);
    }
  }
  current_owner_pid_ = static_cast<int32_t>(getpid());
  L->debug("Linux file lock created successfully");
  return true;
}

bool ProcessFileLock::unlock() {
  struct flock fl = whole_file(F_UNLCK);
  return fcntl(fd_, F_OFD_SETLK, &fl) != 0;
}

int ProcessFileLock::close_file() {
  // Deleted while the lock is still held, so nobody can lock the old file
  // and then lose it; and only when the path still names our file, so a file
  // that another instance created meanwhile is left alone.
  int result = -1;
  int err = ENOLCK;
  if (fd_ >= 0 && current_owner_pid_ != -1 && path_names_open_file()) {
    result = ::unlink(path_.c_str());
    err = errno;
  }
  unlock();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  current_owner_pid_ = -1;
  if (result != 0) errno = err;
  return result;
}

}  // namespace tvx::wox::utils::process_file_lock
