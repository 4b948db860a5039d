#pragma once
// Single-instance lock: a write record lock over the whole (empty) lock file.
// Whether an instance runs is decided by the lock, never by the file's
// existence, so a file left behind by a crashed instance does not block.
//
// The lock is an open-file-description lock (F_OFD_SETLK): it belongs to the
// open file rather than to the process, so it survives a fork into a daemon
// child (which inherits the descriptor) after the parent exits, and it is not
// dropped when some other descriptor of the same file is closed. A second
// lock on the same file is refused also within one process.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tvx::wox::utils::process_file_lock {

class ProcessFileLock {
 public:
  // Keeps the path; opens nothing.
  explicit ProcessFileLock(const std::filesystem::path& path);
  // Closes the descriptor (dropping the lock) but never deletes the file.
  ~ProcessFileLock();
  ProcessFileLock(const ProcessFileLock&) = delete;
  ProcessFileLock& operator=(const ProcessFileLock&) = delete;

  // Ends the process with status 1 when another holder has the lock; returns
  // when there is no file or nobody holds its lock.
  void check_proxy_running();
  // True when the lock is held; every failure ends the process with status 1.
  bool create_proxy_lock();
  // fcntl's result: 0 when the lock was taken, -1 with errno set.
  int lock_file();
  // True when the system call reports an error, false when the lock was released.
  bool unlock();
  // Deletes the file only while this object holds the lock on it (and the path
  // still names the locked file), then unlocks and closes. 0 when the file was
  // deleted, -1 otherwise.
  int close_file();

  int32_t get_current_owner_pid() const { return current_owner_pid_; }
  // Added to the message when the file cannot be opened: how to name another.
  void set_open_failure_hint(std::string hint) { open_failure_hint_ = std::move(hint); }

 private:
  bool path_names_open_file() const;

  int32_t current_owner_pid_ = -1;
  std::filesystem::path path_;
  std::string open_failure_hint_;
  int fd_ = -1;
};

}  // namespace tvx::wox::utils::process_file_lock
