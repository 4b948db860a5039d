#include "io/ZelioBridge.hpp"

#include <cstring>

#include "logger/Logger.hpp"

namespace {

using tvx::wox::zeldevice::ContextPtr;
using tvx::wox::zeldevice::IZelIO;

const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("device_io");
  return instance;
}

// The reference held for one call: the caller may drop its own meanwhile.
std::shared_ptr<IZelIO> hold(zelio_handle dev) { return *dev; }

const ContextPtr no_context;

enum class Route { buffer, words };

// External memory and the on-chip window 0x12000000..0x127FFFFF move as
// blocks; the rest of the address space is registers and queue ports. A
// block may end on the window's last byte.
constexpr uint64_t WINDOW_FIRST = 0x12000000;
constexpr uint64_t WINDOW_END = 0x12800000;  // one past the last byte

Route route(uint64_t addr, uint32_t size) {
  if (addr > 0x7FFFFFFFull) return Route::buffer;
  if (addr >= WINDOW_FIRST && addr + size <= WINDOW_END) return Route::buffer;
  return Route::words;
}

}  // namespace

uint32_t zelio_reg_read(zelio_handle dev, uint64_t addr) {
  uint32_t value = 0;
  hold(dev)->reg_read(addr, value, no_context);
  return value;
}

void zelio_reg_write(zelio_handle dev, uint64_t addr, uint32_t value) {
  hold(dev)->reg_write(addr, value, no_context);
}

uint32_t zelio_mem_read32(zelio_handle dev, uint64_t addr) {
  uint8_t bytes[4] = {};
  hold(dev)->buf_read(addr, bytes, sizeof bytes, no_context);
  uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

void zelio_mem_write32(zelio_handle dev, uint64_t addr, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  hold(dev)->buf_write(addr, bytes, sizeof bytes, no_context);
}

zt_status_code zelio_buf_read(zelio_handle dev, void* buf, uint64_t addr, int32_t size) {
  // A negative size would reach the backend as a size near 2^64.
  if (size < 0) return ZT_INVALID_VALUE;
  return hold(dev)->buf_read(addr, static_cast<uint8_t*>(buf), static_cast<uint64_t>(size), no_context);
}

zt_status_code zelio_buf_write(zelio_handle dev, const void* buf, uint64_t addr, int32_t size) {
  if (size < 0) return ZT_INVALID_VALUE;
  return hold(dev)->buf_write(addr, static_cast<const uint8_t*>(buf), static_cast<uint64_t>(size), no_context);
}

void zelio_block_write(zelio_handle dev, uint64_t addr, const uint32_t* words, uint32_t size) {
  const auto io = hold(dev);
  if (route(addr, size) == Route::buffer) {
    io->buf_write(addr, reinterpret_cast<const uint8_t*>(words), size, no_context);
    return;
  }
  // A remainder of 1 to 3 bytes is not moved; the address does not advance.
  for (uint32_t i = 0; i < size / 4; ++i) io->reg_write(addr, words[i], no_context);
}

void zelio_block_read(zelio_handle dev, uint64_t addr, uint32_t* words, uint32_t size) {
  const auto io = hold(dev);
  if (route(addr, size) == Route::buffer) {
    io->buf_read(addr, reinterpret_cast<uint8_t*>(words), size, no_context);
    return;
  }
  for (uint32_t i = 0; i < size / 4; ++i) {
    uint32_t value = 0;
    io->reg_read(addr, value, no_context);
    words[i] = value;
  }
}

const char* zelio_print(const char* text) { return text; }

void sendJtagTxn() { logger()->warn("sendJtagTxn is not implemented"); }

void regWriteBd() { logger()->warn("regWriteBd is not implemented"); }

uint32_t regReadBd() {
  logger()->warn("regReadBd is not implemented");
  return 0;
}
