#pragma once
// One shared-memory region that a client registered, with the count of its
// current holders (the registration itself, and every inference using it).
//
// The region is never mapped into the daemon: a client may shrink its file
// at any time, and a touch of a mapped page past the end would kill the
// daemon with SIGBUS. The daemon keeps the passed descriptor and moves bytes
// with pread and pwrite, which report a short file instead; that request
// then fails with ZT_INFER_INVALID_SHM_BUFFERS. A registration costs one
// descriptor and no memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::client_manager {

class IConnectedClient;

class ClientSHMBuffer {
 public:
  ClientSHMBuffer(const std::shared_ptr<IConnectedClient>& owner, transporter::UniqueFd fd, uint64_t offset,
                  uint64_t size, uint32_t buf_id);
  ~ClientSHMBuffer();
  ClientSHMBuffer(const ClientSHMBuffer&) = delete;
  ClientSHMBuffer& operator=(const ClientSHMBuffer&) = delete;

  void increment_counter();
  // Lowers the count unless it is already 0; answers the count now.
  uint32_t decrement_counter();
  uint32_t get_counter() const;
  uint32_t get_buf_id() const { return buf_id_; }
  // Length of the registered region, the bound of every reference into it.
  uint64_t get_mapped_size() const { return size_; }
  // Where the region starts in the client's file.
  uint64_t get_offset() const { return offset_; }
  int descriptor() const { return fd_.get(); }

  // Copies `len` bytes at `at` of the region out of or into the client's
  // file: ZT_SUCCESS, or ZT_INFER_INVALID_SHM_BUFFERS when the range leaves
  // the region or the file no longer holds it.
  uint32_t read(uint64_t at, void* into, uint64_t len) const;
  uint32_t write(uint64_t at, const void* from, uint64_t len) const;

  // Buffers registered now, over all clients.
  static uint32_t registered_in_total();

 private:
  bool inside(uint64_t at, uint64_t len) const { return at <= size_ && len <= size_ - at; }
  // Repeats `io(done)` (a pread or pwrite from byte `done` on) until all
  // `len` bytes moved; 250 at an error or the end of the file.
  template <typename Io>
  uint32_t transfer(uint64_t at, uint64_t len, const char* what, Io io) const;

  transporter::UniqueFd fd_;
  uint64_t offset_;
  uint64_t size_;
  // Not owning: the owner's table holds the buffer, so a strong reference
  // back would keep both alive for good.
  std::weak_ptr<IConnectedClient> owner_;
  std::string owner_name_;
  uint32_t buf_id_;
  std::atomic<uint32_t> counter_{0};
};

}  // namespace tvx::wox::proxy::client_manager
