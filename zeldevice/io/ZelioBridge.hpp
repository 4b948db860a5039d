#pragma once
// The register bridge: plain functions through which the chip system
// interface and the device objects reach a backend. The handle points to a
// shared pointer that the caller owns; each call holds its own reference to
// the backend for its duration and passes an empty context.
#include <cstdint>
#include <memory>
#include <string>

#include "io/IZelIO.hpp"
#include "io/ZelioTiming.hpp"

using zelio_handle = std::shared_ptr<tvx::wox::zeldevice::IZelIO>*;

// The register and memory functions do not test the handle: the caller
// guarantees that it holds a backend.
uint32_t zelio_reg_read(zelio_handle dev, uint64_t addr);  // 0 when the backend stored none
void zelio_reg_write(zelio_handle dev, uint64_t addr, uint32_t value);
uint32_t zelio_mem_read32(zelio_handle dev, uint64_t addr);  // 0 when no data moved
void zelio_mem_write32(zelio_handle dev, uint64_t addr, uint32_t value);
// Buffer before address; the backend's status. A negative size moves nothing
// and gives ZT_INVALID_VALUE.
zt_status_code zelio_buf_read(zelio_handle dev, void* buf, uint64_t addr, int32_t size);
zt_status_code zelio_buf_write(zelio_handle dev, const void* buf, uint64_t addr, int32_t size);
// External memory and the on-chip window at 0x12000000 move as one buffer;
// anything else moves size / 4 words, each to the same address (queue ports).
void zelio_block_write(zelio_handle dev, uint64_t addr, const uint32_t* words, uint32_t size);
void zelio_block_read(zelio_handle dev, uint64_t addr, uint32_t* words, uint32_t size);
// Trace hook of the chip system interface: prints nothing.
const char* zelio_print(const char* text);

// JTAG-side operations that no backend of the proxy offers: each logs a warning.
void sendJtagTxn();
void regWriteBd();
uint32_t regReadBd();
