/*
 * Copies the runs of a transfer side between one packed host buffer and device memory. A walk
 * first grows the staging buffer to hold one run, then visits the runs in order, moving local
 * memory as buffers and other addresses as blocks through staging. Only the sizing step reports
 * failure, before anything has moved.
 */
#include "sysapi/TseWalk.hpp"

#include <cstring>
#include <new>

#include "sysapi/TseDescLayout.hpp"

namespace tvx::wox::zeldevice::sysapi::tse_walk {

namespace {

bool in_local(uint64_t addr, uint64_t size) {
  return addr >= tse_desc::LOCAL_BASE && addr + size <= tse_desc::LOCAL_END + 1;
}

}  // namespace

Bytes host_buffer(uint64_t size) {
  if (size > BUFFER_MAX) return nullptr;
  // An empty request still gets one byte, so null means failure alone.
  return Bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
}

bool side_total(const tse_desc::Side& side, uint64_t& total) {
  const unsigned __int128 t = side.total();
  if (t > BUFFER_MAX) return false;
  total = static_cast<uint64_t>(t);
  return true;
}

bool Mover::reserve(uint64_t bytes) {
  const uint64_t words = (bytes + 3) / 4;
  if (words <= capacity_) return true;
  if (words * 4 > BUFFER_MAX) return false;
  staging_.reset(new (std::nothrow) uint32_t[words]);
  capacity_ = staging_ ? words : 0;
  return staging_ != nullptr;
}

void Mover::write(uint64_t addr, const uint8_t* data, uint32_t size) {
  if (in_local(addr, size)) {
    zelio_buf_write(dev_, data, addr, static_cast<int32_t>(size));
    return;
  }
  // `reserve` must already have succeeded for at least `size` bytes.
  std::memcpy(staging_.get(), data, size);
  zelio_block_write(dev_, addr, staging_.get(), size);
}

void Mover::read(uint64_t addr, uint8_t* data, uint32_t size) {
  if (in_local(addr, size)) {
    zelio_buf_read(dev_, data, addr, static_cast<int32_t>(size));
    return;
  }
  // A transfer that delivers less than `size` then yields zeros, not bytes left by an earlier one;
  // 10 bytes clear 12.
  std::memset(staging_.get(), 0, (size + 3) / 4 * 4);
  zelio_block_read(dev_, addr, staging_.get(), size);
  std::memcpy(data, staging_.get(), size);
}

bool Mover::write_walk(const tse_desc::Side& side, uint64_t offset, const uint8_t* data) {
  if (!reserve(side.run)) return false;
  side.for_each_run([&](uint64_t addr) {
    write(addr + offset, data, side.run);
    data += side.run;
  });
  return true;
}

bool Mover::read_walk(const tse_desc::Side& side, uint64_t offset, uint8_t* data) {
  if (!reserve(side.run)) return false;
  side.for_each_run([&](uint64_t addr) {
    read(addr + offset, data, side.run);
    data += side.run;
  });
  return true;
}

}  // namespace tvx::wox::zeldevice::sysapi::tse_walk
