#pragma once
// How a host-interface record crosses the bus: a request written into a
// queue's request port once the queue has room for it, a response read from
// the response port once a whole one waits. The form follows the backend's
// interface type: PCIe moves 32-bit registers, USB 16-byte blocks. The
// Device's request path adds its locks, time-out setting and poll loop.
#include <chrono>
#include <cstdint>

#include "common/zt_status_code.h"
#include "hif/HifRecords.hpp"
#include "io/ZelioBridge.hpp"

namespace tvx::wox::zeldevice {

// Waits, on the timing seam's clock, at most `timeout` for one free record
// slot ((size - 8) x 4 >= occupancy, signed), then writes the record. The
// checks pause through the seam's sleep (10 us at first, doubling to 1 ms).
// 0; 304 (ZT_HIF_TIMEOUT) when the room never came, nothing written; 201 for
// a qid above 63; 205 when the backend has no device information or an
// interface type other than PCIe or USB; else the first failed access.
zt_status_code hif_write_req(zelio_handle dev, uint32_t qid, const hif_req_t& req, std::chrono::microseconds timeout);

// One response when the response FIFO holds at least 16 words; 305
// (ZT_HIF_POP_FAILED) with nothing read when it holds fewer. The other
// failures as for the write.
zt_status_code hif_read_rsp(zelio_handle dev, uint32_t qid, hif_rsp_t& rsp);

}  // namespace tvx::wox::zeldevice
