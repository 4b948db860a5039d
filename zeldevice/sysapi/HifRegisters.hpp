#pragma once
// Register map of the host-interface block (0x10000000..0x10003FFF): the
// queue FIFO ports, per-queue geometry and marks, the two-word masks over the
// 64 queues, the external-memory queues and the block's other registers.
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::hif {

inline constexpr uint32_t NUM_QUEUES = 64;
inline constexpr uint32_t MAX_QID = NUM_QUEUES - 1;
inline constexpr uint32_t QUEUE_MEMORY_UNITS = 2048;  // of 16 bytes
inline constexpr uint32_t WORDS_PER_UNIT = 4;
inline constexpr uint32_t PORT_STRIDE = 16;

// FIFO ports: 16-byte windows, every word of a window reaches the same FIFO.
inline constexpr uint32_t REQ_PORT = 0x10000000;
inline constexpr uint32_t RSP_PORT = 0x10000400;
constexpr uint32_t req_port(uint32_t qid) { return REQ_PORT + PORT_STRIDE * qid; }
constexpr uint32_t rsp_port(uint32_t qid) { return RSP_PORT + PORT_STRIDE * qid; }

inline constexpr uint32_t READY_STATUS = 0x10000800;
inline constexpr RegField READY = bit_field(0);

// A per-queue register array (base + 4 * qid) with its setter's limit and getter's field.
struct QueueArray {
  uint32_t base;
  uint32_t max_value;
  RegField field;
  constexpr uint32_t at(uint32_t qid) const { return base + 4 * qid; }
};

struct Direction {
  QueueArray base;
  QueueArray size;
  QueueArray watermark;
  QueueArray full_mark;
  QueueArray occupancy;  // only read
  uint32_t status_a;     // low word (qids 0..31); high word at +4
  uint32_t status_b;
  uint32_t enable;
  uint32_t ext_enable;
  uint32_t ext_head;     // + 32 * qid
  uint32_t ext_tail;     // + 32 * qid
  uint32_t ext_addr;     // + 8 * qid, low word first
  uint32_t ext_size;     // + 4 * qid
  uint32_t ext_level;    // + 4 * qid
  uint32_t ext_threshold;
};

inline constexpr uint32_t MARK_MAX = 8191;

inline constexpr Direction REQ = {
    {0x10000804, 2047, {0, 10}},
    {0x10000A04, 2048, {0, 11}},
    {0x10000C04, MARK_MAX, {0, 31}},
    {0x10000E04, MARK_MAX, {0, 31}},
    {0x10001004, 0, {0, 13}},
    0x10001204, 0x10001214, 0x10001224, 0x10003E58,
    0x10001234, 0x10001A34, 0x10003234, 0x10003434, 0x10003534, 0x10003E48,
};

inline constexpr Direction RSP = {
    {0x10000904, 2047, {0, 10}},
    {0x10000B04, 2048, {0, 11}},
    {0x10000D04, MARK_MAX, {0, 31}},
    {0x10000F04, MARK_MAX, {0, 31}},
    {0x10001104, 0, {0, 13}},
    0x1000120C, 0x1000121C, 0x1000122C, 0x10003E60,
    0x10002234, 0x10002A34, 0x10003634, 0x10003834, 0x10003934, 0x10003E4C,
};

inline constexpr uint32_t EXT_QUEUE_STRIDE = 32;
inline constexpr uint32_t EXT_ADDR_STRIDE = 8;
inline constexpr RegField EXT_OFFSET{0, 19};
inline constexpr RegField EXT_SIZE{0, 20};
inline constexpr uint32_t EXT_SIZE_MAX = 0x1FFFFE;
inline constexpr uint32_t EXT_REQ_RESERVE = 16;  // one 16-byte slot of a request queue stays empty
inline constexpr uint32_t FIFO_TOTAL_MAX = 0x1FFFFE;

inline constexpr uint32_t MODE = 0x10003A48;
inline constexpr RegField MODE_SELECT{4, 7};
inline constexpr uint32_t MODE_SELECT_MAX = 10;
inline constexpr uint32_t MODE_SELECT_WRITTEN_BIT = 11;

inline constexpr uint32_t NUM_REGIONS = 32;
inline constexpr uint32_t REGION = 0x10003A58;
inline constexpr uint32_t REGION_STRIDE = 20;
inline constexpr uint32_t REGION_END = 8;
inline constexpr uint32_t REGION_CONTROL = 16;
inline constexpr uint32_t REGION_VALID_BIT = 3;

inline constexpr uint32_t CTL_B = 0x10003CD8;
inline constexpr uint32_t CTL_A = 0x10003CDC;

inline constexpr uint32_t CAPTURE_STATUS = 0x10003D24;  // five words, then two read twice
inline constexpr uint32_t CAPTURE_WORDS = 5;

inline constexpr uint32_t NUM_WINDOWS = 8;
struct WindowRegs {
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
constexpr WindowRegs window(uint32_t w) {
  return w < 4 ? WindowRegs{0x10003D58 + 8 * w, 0x10003D78 + 8 * w, 0x10003DF8 + 8 * w}
               : WindowRegs{0x10003D98 + 8 * (w - 4), 0x10003DB8 + 8 * (w - 4), 0x10003E18 + 8 * (w - 4)};
}

}  // namespace tvx::wox::zeldevice::sysapi::hif
