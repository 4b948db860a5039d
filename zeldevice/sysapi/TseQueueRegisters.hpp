/*
 * Gives the addresses, bit fields and limits that the queue accessors are built from, all as
 * compile-time constants. Per-index registers come in two shapes: StreamArray for one word per
 * index, and BitArray for one bit per index. The address helpers do no range checking; callers
 * compare the index with the matching MAX_ constant first. The first namespace block holds memory
 * sizes and sharing values, and the second adds the registers and limits for single-register
 * access, some of them derived from the first.
 */
#pragma once
// Register map of the streaming engine's queue engines: prefetch, descriptor
// and ROB queues beyond the stream side's own, processor queues and the
// second port array.
#include <cstdint>

#include "sysapi/RegisterField.hpp"
#include "sysapi/TseRegisters.hpp"

namespace tvx::wox::zeldevice::sysapi::tse_queue {

using tse::StreamArray;

// Queue-memory sizes and the particle counts per row, for the sharing operations.
inline constexpr uint32_t DQ_ROWS = 256;
inline constexpr uint32_t DQ_PARTICLES_PER_ROW = 3;  // 96-byte rows of 32-byte particles
// Equals one row of 3 particles.
inline constexpr uint32_t DQ_SHARED_LO_THR = 3;
inline constexpr uint32_t PROC_QUEUES = 32;
inline constexpr uint32_t PROC_ROWS = 32;
inline constexpr uint32_t PROC_PARTICLES_PER_ROW = 10;  // 40-byte rows of 4-byte particles
// Equals one row of 10 particles.
inline constexpr uint32_t PROC_SHARED_LOW_THR = 10;
inline constexpr uint32_t PREFETCH_QUEUES = 4;
inline constexpr uint32_t PREFETCH_ROWS = 4096;
// One below the 4096 rows of the memory, whereas PF_ROW_COUNT_MAX admits the full 4096.
inline constexpr uint32_t PREFETCH_ROWS_CAP = 4095;
inline constexpr uint32_t PREFETCH_PARTICLES_PER_ROW = 4;
// Equals 6 rows of 4 particles, the same number of rows that the high threshold holds back.
inline constexpr uint32_t PREFETCH_SHARED_LO_THR = 24;
// A queue with 1024 rows gets 4 * 1018 = 4072. At the cap of 4095 rows the result is 4 * 4089 =
// 16356, still within PF_THR_MAX (16383). The formula needs at least 6 rows, as unsigned
// arithmetic would wrap below that.
inline constexpr uint32_t PREFETCH_HI_THR_ROWS_HELD = 6;  // HI_THR = 4 * (rows - 6)

// Prefetch engines and queues.
inline constexpr uint32_t PF_ENGINE_ENABLE = 0x10031748;
inline constexpr uint32_t PF_QUEUE_ENABLE = 0x100317A4;
// The row and threshold arrays start 16 bytes apart, room for exactly one word for each of the
// four queues.
inline constexpr StreamArray PF_ROW_OFF{0x1003174C, {0, 31}};
inline constexpr StreamArray PF_ROW_COUNT{0x1003175C, {0, 31}};
inline constexpr StreamArray PF_LO_THR{0x1003176C, {0, 31}};
inline constexpr StreamArray PF_HI_THR{0x1003177C, {0, 31}};
inline constexpr StreamArray PF_OCC_CNT{0x1003178C, {0, 31}};
inline constexpr StreamArray PF_POP_CNT{0x100323F4, {0, 31}};

// Descriptor queues.
inline constexpr StreamArray DQ_POP_COUNT{0x100321F4, {0, 31}};
inline constexpr StreamArray DQ_DONE_COUNT{0x100322F4, {0, 31}};

// ROB occupancy: two streams per word, the even one in the low half.
inline constexpr uint32_t ROB_OCC = 0x100316BC;
inline constexpr RegField ROB_OCC_EVEN{0, 15};
inline constexpr RegField ROB_OCC_ODD{16, 31};
// Stream 5 lies in word 5 / 2 = 2, at 0x100316BC + 8 = 0x100316C4, and being odd uses the high
// half. The caller still has to pick ROB_OCC_EVEN or ROB_OCC_ODD by the stream's parity.
constexpr uint32_t rob_occ(uint32_t stream) { return ROB_OCC + 4 * (stream / 2); }

// Processor queues.
inline constexpr uint32_t MAX_PROC_QUEUE = PROC_QUEUES - 1;
// These five arrays are 0x80 bytes apart, 32 words, so an index past MAX_PROC_QUEUE would land in
// the next array.
inline constexpr StreamArray PQ_ROW_OFF{0x10030D64, {0, 31}};
inline constexpr StreamArray PQ_ROW_CNT{0x10030DE4, {0, 31}};
inline constexpr StreamArray PQ_LOW_THR{0x10030E64, {0, 31}};
inline constexpr StreamArray PQ_HI_THR{0x10030EE4, {0, 31}};
inline constexpr StreamArray PQ_OCC_CNT{0x10030F64, {0, 31}};
inline constexpr StreamArray PQ_CMD_PENDING{0x10031200, {0, 31}};
inline constexpr uint32_t PQ_PENDING_STATUS = 0x10032438;  // bit q: a message waits in queue q
inline constexpr uint32_t PQ_PORT = 0x10030440;
// Does not check q; the limit is MAX_PROC_QUEUE.
constexpr uint32_t pq_port(uint32_t q) { return PQ_PORT + tse::PORT_STRIDE * q; }

// Processor-queue message header.
inline constexpr RegField MSG_TAG{0, 9};
// Four bits, so a header can state at most 15 payload words.
inline constexpr RegField MSG_PAYLOAD_WORDS{16, 19};

// Second port array: p 0..63 from 0x10030400.
inline constexpr uint32_t MAX_PORT2_INDEX = 63;
inline constexpr uint32_t PORT_PIECE = 4;

}  // namespace tvx::wox::zeldevice::sysapi::tse_queue

namespace tvx::wox::zeldevice::sysapi::tse_queue {

// One bit per index in a word; two-word registers hold indices 32..63 in the second.
struct BitArray {
  uint32_t low;
  uint32_t high;  // equal to low for one-word registers: index mod 32 there
  // Sends each index from 32 up to the second word, including those above 63, so the caller must
  // limit the index beforehand.
  constexpr uint32_t at(uint32_t index) const { return index < 32 ? low : high; }
  constexpr uint32_t bit(uint32_t index) const { return index % 32; }
};

inline constexpr uint32_t MAX_PF_QUEUE = PREFETCH_QUEUES - 1;
// Used by the getters for engine status, packet ids, row settings and thresholds; the setters use
// MAX_PF_QUEUE.
inline constexpr uint32_t MAX_PF_READ_INDEX = PREFETCH_QUEUES;  // getters reach one register past the last
inline constexpr uint32_t MAX_PF_COUNTER_INDEX = 63;
inline constexpr RegField PF_MASK{0, 3};
inline constexpr uint32_t PF_MAX_BURST = 0x10032734;
inline constexpr uint32_t PF_MAX_BURST_MAX = 12;
// The same address twice marks a one-word register. Only the descriptor-queue bit arrays below
// name two different words.
inline constexpr BitArray PF_ACT_STATUS{0x100321E4, 0x100321E4};
inline constexpr StreamArray PF_ACT_PKT_ID{0x10032760, {0, 31}};
inline constexpr StreamArray PF_DONE_PKT_ID{0x10032774, {0, 31}};
inline constexpr uint32_t PF_ROW_OFF_MAX = 4095;
inline constexpr uint32_t PF_ROW_COUNT_MAX = 4096;
// Fourteen bits, 16383: one less than 4096 rows times 4 particles.
inline constexpr uint32_t PF_THR_MAX = 0x3FFF;
inline constexpr BitArray PF_AFUL{0x100317A0, 0x100317A0};
inline constexpr BitArray PF_AMTY{0x1003179C, 0x1003179C};

inline constexpr BitArray DQ_AFUL{0x10030D4C, 0x10030D50};
inline constexpr BitArray DQ_AMTY{0x10030D44, 0x10030D48};
inline constexpr StreamArray DQ_POP_PKT_ID{0x100317A8, {0, 31}};
inline constexpr StreamArray DQ_POP_TYPE{0x100318A8, {0, 31}};
inline constexpr BitArray DQ_HEAD_VALID{0x100327B8, 0x100327BC};
inline constexpr StreamArray DQ_HEAD_WORD{0x100325AC, {0, 31}};
// Two bits, which gives the selector its range of 0..3.
inline constexpr RegField HEAD_WORD_SELECT{13, 14};  // in tse::CTRL

inline constexpr StreamArray ROB_ROW_OFF_WORD{0x10030B44, {0, 31}};
inline constexpr StreamArray ROB_ROW_COUNT_WORD{0x10030C44, {0, 31}};
inline constexpr uint32_t ROB_THR = 0x10031744;
inline constexpr RegField ROB_PUSH_THR{0, 7};
inline constexpr RegField ROB_POP_THR{8, 15};
inline constexpr StreamArray ROB_PKT_ID_WORD{0x10030FEC, {0, 31}};
inline constexpr StreamArray ROB_PKT_TYPE_WORD{0x100310EC, {0, 31}};
inline constexpr StreamArray ROB_POP_PKT_ID{0x100319B0, {0, 31}};
inline constexpr StreamArray ROB_POP_PKT_TYPE{0x10031AB0, {0, 31}};

inline constexpr uint32_t NUM_CTX = 8;
inline constexpr uint32_t CTX_MAX_BURST = 0x10032858;
inline constexpr RegField CTX_MAX_BURST_FIELD{0, 3};
inline constexpr uint32_t CTX_ACT = 0x10032404;
inline constexpr uint32_t CTX_SRC_ACT = 0x10032870;
inline constexpr uint32_t CTX_DST_ACT = 0x10032874;
inline constexpr StreamArray CTX_ACT_ID{0x100327FC, {0, 31}};
// The source and destination arrays are 0x20 bytes apart, one word for each of the 8 contexts.
inline constexpr StreamArray CTX_SRC_ACT_PKT_ID{0x10032878, {0, 31}};
inline constexpr StreamArray CTX_DST_ACT_PKT_ID{0x10032898, {0, 31}};
inline constexpr BitArray CTX_SRC_DONE{0x10032D28, 0x10032D28};
inline constexpr BitArray CTX_DST_DONE{0x10032D2C, 0x10032D2C};
inline constexpr StreamArray CTX_SRC_DONE_PKT_ID{0x10032CE8, {0, 31}};
inline constexpr StreamArray CTX_DST_DONE_PKT_ID{0x10032D08, {0, 31}};
inline constexpr uint32_t CTX_COUNTER_SELECT = 0x1003283C;
inline constexpr RegField CTX_COUNTER_ENABLE = bit_field(15);
// Three bits, just enough for contexts 0..7; a larger NUM_CTX would not fit this field.
inline constexpr RegField CTX_COUNTER_CTX{16, 18};
inline constexpr uint32_t CTX_2D34 = 0x10032D34;
inline constexpr uint32_t CTX_2D38 = 0x10032D38;
inline constexpr StreamArray CTX_COUNTER_WORD{0x100328B8, {0, 31}};
inline constexpr uint32_t CTX_COUNTER_WORDS = 12;
// Limit for the accessor's index, wider than the 12 words counted above.
inline constexpr uint32_t MAX_CTX_COUNTER_INDEX = 15;

inline constexpr uint32_t PQ_ENABLE = 0x100311FC;
inline constexpr uint32_t PQ_ROW_OFF_MAX = 31;
inline constexpr uint32_t PQ_ROW_CNT_MAX = 320;
// The last index of a 320-particle memory, PROC_ROWS * PROC_PARTICLES_PER_ROW - 1.
inline constexpr uint32_t PQ_THR_MAX = 319;
inline constexpr BitArray PQ_AFUL{0x100311F8, 0x100311F8};
inline constexpr BitArray PQ_AMTY{0x100311F4, 0x100311F4};
inline constexpr BitArray PQ_PENDING{PQ_PENDING_STATUS, PQ_PENDING_STATUS};

inline constexpr uint32_t REG_DESC_ENABLE = 0x100321E8;
inline constexpr uint32_t REG_DESC_ACT_STATUS = 0x100321F0;
inline constexpr uint32_t REG_DESC_ACT_PKT_ID = 0x10032770;
inline constexpr uint32_t REG_DESC_DONE_PKT_ID = 0x10032784;

}  // namespace tvx::wox::zeldevice::sysapi::tse_queue
