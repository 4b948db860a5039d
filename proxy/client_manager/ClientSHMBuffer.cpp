/*
 * Reads and writes a window of a client's file through explicit file offsets instead of a memory
 * mapping, so a file that shrinks shows up as an error code rather than a fault. Both directions
 * check the range and descriptor first, then share one loop that copes with partial transfers.
 * Separately, each buffer carries an atomic counter, and a process-wide tally follows construction
 * and destruction.
 */
#include "client_manager/ClientSHMBuffer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_manager/IConnectedClient.hpp"
#include "common/zt_status_code.h"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::client_manager {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ClientSHMBuffer");

// Relaxed ordering is enough for this tally, as no other data is published through it.
std::atomic<uint32_t> live_buffers{0};

}  // namespace

ClientSHMBuffer::ClientSHMBuffer(const std::shared_ptr<IConnectedClient>& owner, transporter::UniqueFd fd,
                                 uint64_t offset, uint64_t size, uint32_t buf_id)
    : fd_(std::move(fd)),
      offset_(offset),
      size_(size),
      owner_(owner),
      owner_name_(owner ? owner->get_instance_name() : std::string()),
      buf_id_(buf_id) {
  live_buffers.fetch_add(1, std::memory_order_relaxed);
}

ClientSHMBuffer::~ClientSHMBuffer() { live_buffers.fetch_sub(1, std::memory_order_relaxed); }

uint32_t ClientSHMBuffer::registered_in_total() { return live_buffers.load(std::memory_order_relaxed); }

void ClientSHMBuffer::increment_counter() { counter_.fetch_add(1, std::memory_order_acq_rel); }

// Returns the new value. A failed exchange reloads current, so the zero test is repeated before
// each retry; a plain subtraction at 0 would wrap to 4294967295. If two threads race at 1, one
// takes it to 0 and the other logs the error, yet both return 0.
uint32_t ClientSHMBuffer::decrement_counter() {
  uint32_t current = counter_.load(std::memory_order_acquire);
  while (current > 0) {
    if (counter_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return current - 1;
  }
  L->error("counter is already at 0, cannot decrement. client:", owner_name_);
  return 0;
}

uint32_t ClientSHMBuffer::get_counter() const { return counter_.load(std::memory_order_acquire); }

// Calls io with the bytes done so far until len is reached: for len 100, a first result of 60
// leads to io(60), which asks for the remaining 40. A result of 0 must fail, or the loop would
// spin at end of file. Bytes moved before a failure stay moved.
template <typename Io>
uint32_t ClientSHMBuffer::transfer(uint64_t at, uint64_t len, const char* what, Io io) const {
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = io(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      L->error("shm buffer", buf_id_, "of", owner_name_, what, done, "of", len, "bytes at", at,
               n < 0 ? std::strerror(errno) : "(the file was shrunk)");
      return ZT_INFER_INVALID_SHM_BUFFERS;
    }
    done += static_cast<uint64_t>(n);
  }
  return ZT_SUCCESS;
}

uint32_t ClientSHMBuffer::read(uint64_t at, void* into, uint64_t len) const {
  if (!inside(at, len) || !fd_) return ZT_INFER_INVALID_SHM_BUFFERS;
  auto* p = static_cast<uint8_t*>(into);
  return transfer(at, len, "read", [&](uint64_t d) {
    return ::pread(fd_.get(), p + d, len - d, static_cast<off_t>(offset_ + at + d));
  });
}

uint32_t ClientSHMBuffer::write(uint64_t at, const void* from, uint64_t len) const {
  if (!inside(at, len) || !fd_) return ZT_INFER_INVALID_SHM_BUFFERS;
  // pwrite past the end would grow a shrunk file rather than fail.
  struct stat st {};
  // The file must reach the end of the range: offset_ 4096, at 100 and len 50 need a size of at
  // least 4246.
  if (::fstat(fd_.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < offset_ + at + len) {
    L->error("shm buffer", buf_id_, "of", owner_name_, "no longer holds", len, "bytes at", at,
             "(the file was shrunk)");
    return ZT_INFER_INVALID_SHM_BUFFERS;
  }
  const auto* p = static_cast<const uint8_t*>(from);
  return transfer(at, len, "wrote", [&](uint64_t d) {
    return ::pwrite(fd_.get(), p + d, len - d, static_cast<off_t>(offset_ + at + d));
  });
}

}  // namespace tvx::wox::proxy::client_manager
