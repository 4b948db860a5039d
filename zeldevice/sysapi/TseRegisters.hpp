#pragma once
// Register map of the tensor streaming engine's stream side
// (0x10030000..0x10032FFF): push ports, ready bit, descriptor-queue and ROB
// arrays, enable masks, packet ids, the indirect port and the auxiliary block
// (record log, reduction results, window and map tables, control words).
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::tse {

inline constexpr uint32_t NUM_STREAMS = 64;
inline constexpr uint32_t MAX_STREAM = NUM_STREAMS - 1;
inline constexpr uint32_t PORT_STRIDE = 16;

// Write-only FIFO windows: every word written joins the port's descriptor.
inline constexpr uint32_t PUSH_PORT = 0x10030000;
inline constexpr uint32_t PORT2 = 0x10030400;
inline constexpr uint32_t NUM_PORT2 = 4;
constexpr uint32_t push_port(uint32_t stream) { return PUSH_PORT + PORT_STRIDE * stream; }
constexpr uint32_t port2(uint32_t q) { return PORT2 + PORT_STRIDE * q; }

inline constexpr uint32_t READY = 0x10030640;
inline constexpr RegField READY_BIT = bit_field(0);

// A per-stream register array: base + 4 * stream.
struct StreamArray {
  uint32_t base;
  RegField field;
  constexpr uint32_t at(uint32_t stream) const { return base + 4 * stream; }
};

inline constexpr StreamArray DQ_ROW_OFFSET{0x10030644, {0, 7}};
inline constexpr StreamArray DQ_ROW_COUNT{0x10030744, {0, 8}};
inline constexpr StreamArray DQ_LO_THR{0x10030844, {0, 12}};
inline constexpr StreamArray DQ_HI_THR{0x10030944, {0, 12}};
inline constexpr StreamArray DQ_OCC_COUNT{0x10030A44, {0, 12}};
inline constexpr StreamArray ROB_ROW_OFF{0x10030B44, {0, 5}};
inline constexpr StreamArray ROB_ROW_COUNT{0x10030C44, {0, 6}};
inline constexpr StreamArray ROB_PKT_ID{0x10030FEC, {0, 31}};
inline constexpr StreamArray ROB_PKT_TYPE{0x100310EC, {0, 7}};
inline constexpr StreamArray PKT_B_ID{0x10031288, {0, 31}};
inline constexpr StreamArray PKT_B_TAG{0x10031388, {0, 7}};
inline constexpr StreamArray PKT_C_ID{0x10031490, {0, 31}};
inline constexpr StreamArray PKT_C_TAG{0x10031590, {0, 7}};

inline constexpr uint32_t THRESHOLD_MAX = 767;
inline constexpr uint32_t ROW_COUNT_MAX = 256;
inline constexpr uint32_t ROW_OFFSET_MAX = 255;

inline constexpr uint32_t STREAM_ENABLE_LOW = 0x10030D5C;   // streams 0..31
inline constexpr uint32_t STREAM_ENABLE_HIGH = 0x10030D60;  // streams 32..63
inline constexpr uint32_t WORD_11EC = 0x100311EC;
inline constexpr uint32_t CTX_ENABLE = 0x100319A8;
inline constexpr RegField CTX_ENABLE_MASK{0, 7};
inline constexpr uint32_t MAX_CTX = 7;

inline constexpr uint32_t WORD_2584 = 0x10032584;  // + 4 * index
inline constexpr uint32_t WORD_2794 = 0x10032794;  // + 4 * index

inline constexpr uint32_t INDIRECT_CMD = 0x10032848;
inline constexpr uint32_t INDIRECT_DATA = 0x1003284C;
inline constexpr uint32_t INDIRECT_STATUS = 0x10032850;
inline constexpr RegField INDIRECT_ADDR{0, 23};
inline constexpr uint32_t INDIRECT_GO = 1u << 30;
inline constexpr RegField INDIRECT_DONE = bit_field(0);

// Descriptors written word by word for the engine to fetch.
inline constexpr uint64_t DESC_WORDS_BASE = 0x80000000;

// Auxiliary block. Control register shared with the queue engines (bits 13..14 theirs).
inline constexpr uint32_t CTRL = 0x100316AC;
inline constexpr RegField CTRL_FIELD2{2, 5};
inline constexpr uint32_t CTRL_FIELD2_WRITTEN_BIT = 12;
inline constexpr uint32_t CTRL_BIT15 = 15;
inline constexpr uint32_t CTRL_HIGH_SHIFT = 16;

// Record log.
inline constexpr uint32_t LOG_BASE_LOW = 0x10032418;
inline constexpr uint32_t LOG_BASE_HIGH = 0x1003241C;
inline constexpr uint32_t LOG_SIZE = 0x10032420;
inline constexpr uint32_t LOG_SIZE_MAX = 0xFFFFFF;
inline constexpr uint32_t LOG_CONTROL = 0x10031690;  // a << 16 | b << 8 | c
inline constexpr uint32_t LOG_STATUS = 0x10031694;
inline constexpr uint32_t LOG_IDLE_MASK = 0x1FF;  // idle: bit 8 set, bits 0..7 clear
inline constexpr uint32_t LOG_IDLE_VALUE = 0x100;
inline constexpr uint32_t LOG_COUNT = 0x100325A4;
inline constexpr uint32_t LOG_AUX = 0x100325A8;
inline constexpr uint32_t LOG_RECORD_SIZE = 16;
inline constexpr uint32_t LOG_STOP_CONTROL = 0x407F00;  // a = 64, b = 127, c = 0
inline constexpr uint32_t LOG_RECORD_TYPE_VALUE = 29;   // records that carry a table entry
// Record fields: byte 0 type, value B at 3, value A at 7, index at 11.
inline constexpr uint32_t LOG_REC_TYPE = 0;
inline constexpr uint32_t LOG_REC_B = 3;
inline constexpr uint32_t LOG_REC_A = 7;
inline constexpr uint32_t LOG_REC_INDEX = 11;

inline constexpr uint32_t REDUCE_R0 = 0x10032428;
inline constexpr uint32_t REDUCE_R1 = 0x1003242C;
inline constexpr uint32_t REDUCE_R2 = 0x10032430;

inline constexpr uint32_t CMD = 0x1003274C;
inline constexpr uint32_t CMD_GO = 1u << 31;
inline constexpr RegField CMD_B{21, 25};
inline constexpr RegField CMD_C{16, 20};
inline constexpr RegField CMD_VALUE{0, 15};

// Window tables: entries of five words (first address low/high, second low/high, control).
struct WindowTable {
  uint32_t entries;
  uint32_t ctl;
  constexpr uint32_t entry(uint32_t n) const { return entries + 20 * n; }
  constexpr uint32_t control(uint32_t n) const { return entry(n) + 16; }
};
inline constexpr WindowTable WINDOW_A{0x1003243C, 0x1003257C};
inline constexpr WindowTable WINDOW_B{0x100328F8, 0x10032B78};
inline constexpr uint32_t WINDOW_B_CTL2 = 0x10032B7C;
inline constexpr uint32_t WINDOW_ENABLE_BIT = 3;

// Status groups: five words, then two 64-bit values each read twice at one address.
inline constexpr uint32_t STATUS_GROUP0 = 0x10032714;
inline constexpr uint32_t STATUS_GROUP_N = 0x10032BD8;
inline constexpr uint32_t STATUS_GROUP_STRIDE = 80;
inline constexpr uint32_t STATUS_GROUP_WORDS = 5;

inline constexpr uint32_t AUX_27C0 = 0x100327C0;  // then 0x100327C4 and 0x100327C8
inline constexpr uint32_t MAP_TABLE = 0x10031FC0;  // + 128 * t + 4 * i
inline constexpr uint32_t MAP_WORD = 0x10031FB0;   // + 4 * t
inline constexpr uint32_t MAP_MAX_TABLE = 3;
inline constexpr uint32_t MAP_MAX_ENTRY = 31;
inline constexpr uint32_t MAP_MAX_VALUE = 31;
constexpr uint32_t map_entry(uint32_t t, uint32_t i) { return MAP_TABLE + 128 * t + 4 * i; }

inline constexpr uint32_t REGION_LOW = 0x10032738;
inline constexpr uint32_t REGION_HIGH = 0x1003273C;
inline constexpr uint32_t REGION_SIZE = 0x10032740;  // size bits 0..23, address bits 56..63 in 24..31
inline constexpr RegField REGION_SIZE_FIELD{0, 23};
inline constexpr uint32_t AUX_2750 = 0x10032750;
inline constexpr uint32_t AUX_2580 = 0x10032580;
inline constexpr uint32_t AUX_240C = 0x1003240C;
inline constexpr uint32_t AUX_2414 = 0x10032414;

}  // namespace tvx::wox::zeldevice::sysapi::tse
