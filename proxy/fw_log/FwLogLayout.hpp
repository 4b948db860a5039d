#pragma once
// Where the firmware keeps its logs in device memory: one 64-byte context per
// processor, a small ring per processor in on-chip L2 memory and a large one
// in DDR, each a run of 64-byte messages. Little-endian throughout.
#include <cstdint>
#include <cstring>

namespace tvx::wox::fw_log {

inline constexpr uint32_t kProcCount = 14;
inline constexpr uint32_t kCtxBase = 0x127FF700;
inline constexpr uint32_t kCtxStride = 64;
inline constexpr uint32_t kCtxAreaSize = kProcCount * kCtxStride;  // 0x380
inline constexpr uint32_t kCtxReadSize = 44;                        // the fields the reader uses
inline constexpr uint32_t kL2LogBase = 0x127F0000;
inline constexpr uint32_t kL2LogSize = 0xE000;
inline constexpr uint32_t kDdrLogBase = 0x80000000;
inline constexpr uint32_t kDdrLogPerProc = 4u << 20;
inline constexpr uint32_t kDdrLogSize = 0x3800000;
inline constexpr uint32_t kMsgSize = 64;

inline constexpr uint32_t ctx_address(uint32_t proc_id) { return kCtxBase + kCtxStride * proc_id; }

template <typename T>
T load_le(const uint8_t* p) {
  T v{};
  std::memcpy(&v, p, sizeof(T));  // the host is little-endian, as the chip
  return v;
}

struct LogCtx {
  uint32_t l2_base = 0;   // slot the firmware writes next (low 32 bits of a 64-bit field)
  uint32_t ddr_base = 0;
  uint32_t l2_cnt = 0;    // messages written since the firmware started
  uint32_t ddr_cnt = 0;
  uint32_t l2_limit = 0;  // ring capacity in messages
  uint32_t ddr_limit = 0;
  uint32_t proc_id = 0;

  static LogCtx parse(const uint8_t (&raw)[kCtxReadSize]) {
    LogCtx c;
    c.l2_base = load_le<uint32_t>(raw + 0);
    c.ddr_base = load_le<uint32_t>(raw + 8);
    c.l2_cnt = load_le<uint32_t>(raw + 16);
    c.ddr_cnt = load_le<uint32_t>(raw + 20);
    c.l2_limit = load_le<uint32_t>(raw + 24);
    c.ddr_limit = load_le<uint32_t>(raw + 28);
    c.proc_id = load_le<uint32_t>(raw + 40);
    return c;
  }
};

struct FwLogMsg {
  uint8_t byte0 = 0;
  uint32_t file_index = 0;
  uint16_t line_index = 0;
  uint64_t word8 = 0;
  uint64_t word16 = 0;
  uint64_t git_commit = 0;
  uint64_t values[4] = {};

  static FwLogMsg parse(const uint8_t (&raw)[kMsgSize]) {
    FwLogMsg m;
    m.byte0 = raw[0];
    m.file_index = load_le<uint32_t>(raw + 2);
    m.line_index = load_le<uint16_t>(raw + 6);
    m.word8 = load_le<uint64_t>(raw + 8);
    m.word16 = load_le<uint64_t>(raw + 16);
    m.git_commit = load_le<uint64_t>(raw + 24);
    for (int k = 0; k < 4; ++k) m.values[k] = load_le<uint64_t>(raw + 32 + 8 * k);
    return m;
  }
};

}  // namespace tvx::wox::fw_log
