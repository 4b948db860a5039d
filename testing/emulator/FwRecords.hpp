#pragma once
// The host-interface records as the emulated firmware reads and writes them:
// a 128-byte request and a 64-byte response, the request types the firmware
// serves, the queue each belongs to, where each answer carries its status
// and the markers it puts there. The emulated chip's own reading of the
// protocol, kept apart from the host's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tvx::wox::emulator {

#pragma pack(push, 1)
struct FwRequest {
  uint32_t cmd_id = 0;
  uint16_t type = 0;
  uint8_t qid = 0;     // what the sender put in the header
  uint8_t no_rsp = 0;
  uint8_t reserved[8] = {};
  uint8_t body[112] = {};

  FwRequest() = default;
  // Byte-for-byte from and to another record of the same size (a sender's own type).
  template <typename R>
    requires(sizeof(R) == 128 && std::is_trivially_copyable_v<R> && !std::is_same_v<R, FwRequest>)
  FwRequest(const R& other) {  // NOLINT: implicit, as the bytes are the record
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
  }
  template <typename R>
    requires(sizeof(R) == 128 && std::is_trivially_copyable_v<R> && !std::is_same_v<R, FwRequest>)
  operator R() const {
    R other;
    std::memcpy(static_cast<void*>(&other), this, sizeof other);
    return other;
  }

  template <typename T>
  T get(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= sizeof(FwRequest)) std::memcpy(&value, reinterpret_cast<const uint8_t*>(this) + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void put(size_t offset, T value) {
    if (offset + sizeof(T) <= sizeof(FwRequest)) std::memcpy(reinterpret_cast<uint8_t*>(this) + offset, &value, sizeof(T));
  }
};

struct FwResponse {
  uint32_t cmd_id = 0;
  uint16_t type = 0;
  uint8_t qid = 0;
  uint8_t status = 0;  // header status byte
  uint8_t reserved[8] = {};
  uint8_t body[48] = {};

  FwResponse() = default;
  // Byte-for-byte from and to another record of the same size (a sender's own type).
  template <typename R>
    requires(sizeof(R) == 64 && std::is_trivially_copyable_v<R> && !std::is_same_v<R, FwResponse>)
  FwResponse(const R& other) {  // NOLINT: implicit, as the bytes are the record
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
  }
  template <typename R>
    requires(sizeof(R) == 64 && std::is_trivially_copyable_v<R> && !std::is_same_v<R, FwResponse>)
  operator R() const {
    R other;
    std::memcpy(static_cast<void*>(&other), this, sizeof other);
    return other;
  }

  template <typename T>
  T get(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= sizeof(FwResponse)) std::memcpy(&value, reinterpret_cast<const uint8_t*>(this) + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void put(size_t offset, T value) {
    if (offset + sizeof(T) <= sizeof(FwResponse)) std::memcpy(reinterpret_cast<uint8_t*>(this) + offset, &value, sizeof(T));
  }
};
#pragma pack(pop)

static_assert(sizeof(FwRequest) == 128 && sizeof(FwResponse) == 64);
static_assert(std::is_trivially_copyable_v<FwRequest> && std::is_trivially_copyable_v<FwResponse>);

namespace fw {

inline constexpr uint32_t REQUEST_WORDS = 32;
inline constexpr uint32_t RESPONSE_WORDS = 16;

// Request types.
inline constexpr uint16_t PING_MCP = 0;
inline constexpr uint16_t MODEL_LOAD = 256;
inline constexpr uint16_t MODEL_UNLOAD = 257;
inline constexpr uint16_t INFER = 258;
inline constexpr uint16_t LLM_MODEL_LOAD = 272;
inline constexpr uint16_t LLM_MODEL_UNLOAD = 273;
inline constexpr uint16_t LLM_INFER_PROMPT = 274;
inline constexpr uint16_t LLM_INFER_TOKEN = 275;
inline constexpr uint16_t LLM_CONFIG_UPDATE = 276;
inline constexpr uint16_t MCP_SET_THROTTLE = 288;
inline constexpr uint16_t MCP_GET_THROTTLE = 290;
inline constexpr uint16_t MCP_DYN_PWR_STATE = 305;
inline constexpr uint16_t SBP_ENTER_POWER_STATE = 529;
inline constexpr uint16_t SBP_SET_LOG_CFG = 531;
inline constexpr uint16_t SBP_SET_THERM_THRES = 534;
inline constexpr uint16_t SBP_GET_THERM_THRES = 535;
inline constexpr uint16_t SBP_SOFT_RESET = 544;

// The queues the firmware serves: the SBP's and MCP0's inference queue.
inline constexpr uint32_t SBP_QUEUE = 1;
inline constexpr uint32_t MCP_QUEUE = 6;

// Answer markers.
inline constexpr uint32_t POSITIVE = 0xFAB0FAB0;
inline constexpr uint32_t ALREADY_LOADED = 0xFAB0FAB1;
inline constexpr uint8_t HEADER_POSITIVE = 10;
inline constexpr uint32_t TOKEN_OVERFLOW = 0xDEAD0003;

// Request body fields (offsets in the whole record).
namespace req {
inline constexpr size_t MODEL_ID = 16;        // loads, unloads
inline constexpr size_t MODEL_META_ADDR = 20; // MODEL_LOAD, u64
inline constexpr size_t ZTM_ADDR = 20;        // LLM_MODEL_LOAD, u64
inline constexpr size_t LLM_LOAD_WORD_40 = 40;
inline constexpr size_t LLM_LOAD_WORD_44 = 44;
inline constexpr size_t UNLOAD_ADDR = 20;     // LLM_MODEL_UNLOAD, u64
inline constexpr size_t MODEL_IDX = 16;       // inferences
inline constexpr size_t IOS_IDX = 20;
inline constexpr size_t NUM_LOOPS = 24;
inline constexpr size_t DUMMY_EN = 44;
inline constexpr size_t TOKEN_IDX = 28;       // LLM inferences
inline constexpr size_t TOKEN_CNT = 64;
inline constexpr size_t LLM_CONFIG = 16;      // 48 bytes
inline constexpr size_t LLM_CONFIG_SIZE = 48;
inline constexpr size_t LLM_CONFIG_CP_IDX = 64;
inline constexpr size_t ARG0 = 16;            // the commands' words
inline constexpr size_t ARG1 = 20;
}  // namespace req

// Response body fields.
namespace rsp {
inline constexpr size_t MODEL_ID = 16;
inline constexpr size_t MODEL_STATUS = 40;
inline constexpr size_t INFER_MODEL_IDX = 16;
inline constexpr size_t HW_TOTAL_CYCLES = 28;
inline constexpr size_t TOKEN_CNT = 36;
inline constexpr size_t REPLAY_TOTAL = 40;
inline constexpr size_t REPLAY_CURRENT = 44;
inline constexpr size_t INFER_STATUS = 48;
inline constexpr size_t POSITION_2 = 52;
inline constexpr size_t COMMAND_STATUS = 16;
inline constexpr size_t COMMAND_DATA = 20;
}  // namespace rsp

// Fixed values the firmware expects in bodies.
inline constexpr uint64_t MODEL_META_ADDR = 0x8e000000;
inline constexpr uint64_t LLM_UNLOAD_ADDR = 0x90000000;
inline constexpr uint32_t LLM_LOAD_WORD_40_VALUE = 1860;
inline constexpr uint32_t LLM_LOAD_WORD_44_VALUE = 140;
inline constexpr uint64_t THERMAL_RECORD_ADDR = 0x84000000;

// How the firmware serves one request type: the queue it takes it from, the
// status word's place in the answer (-1: none), the word of a positive
// answer and whether the header byte carries the outcome too.
struct Route {
  uint16_t type;
  const char* name;
  uint32_t queue;
  int32_t status_offset;
  uint32_t positive;
  bool header_status;
};

inline constexpr std::array<Route, 17> ROUTES = {{
    {PING_MCP, "PING_MCP_REQ", MCP_QUEUE, -1, 0, true},
    {MODEL_LOAD, "MODEL_LOAD", MCP_QUEUE, 40, POSITIVE, false},
    {MODEL_UNLOAD, "MODEL_UNLOAD", MCP_QUEUE, 40, POSITIVE, false},
    {INFER, "INFER", MCP_QUEUE, 48, POSITIVE, false},
    {LLM_MODEL_LOAD, "LLM_MODEL_LOAD", MCP_QUEUE, 40, POSITIVE, false},
    {LLM_MODEL_UNLOAD, "LLM_MODEL_UNLOAD", MCP_QUEUE, 40, POSITIVE, false},
    {LLM_INFER_PROMPT, "LLM_INFER", MCP_QUEUE, 48, POSITIVE, false},
    {LLM_INFER_TOKEN, "LLM_INFER", MCP_QUEUE, 48, POSITIVE, false},
    {LLM_CONFIG_UPDATE, "LLM_CONFIG_UPDATE", MCP_QUEUE, 16, POSITIVE, false},
    {MCP_SET_THROTTLE, "MCP_INFER_SET_THROT", MCP_QUEUE, 16, POSITIVE, false},
    {MCP_GET_THROTTLE, "MCP_INFER_GET_THROT", MCP_QUEUE, 16, POSITIVE, false},
    {MCP_DYN_PWR_STATE, "MCP_DYN_PWR_STATE", MCP_QUEUE, 16, POSITIVE, false},
    // The power-state command answers 0 when it went well.
    {SBP_ENTER_POWER_STATE, "SBP_ENTER_POWER_STATE", SBP_QUEUE, 16, 0, false},
    {SBP_SET_LOG_CFG, "SBP_SET_LOG_CFG", SBP_QUEUE, 16, POSITIVE, false},
    {SBP_SET_THERM_THRES, "SBP_SET_THERM_THRES", SBP_QUEUE, 16, POSITIVE, false},
    {SBP_GET_THERM_THRES, "SBP_GET_THERM_THRES", SBP_QUEUE, 16, POSITIVE, false},
    {SBP_SOFT_RESET, "SBP_SOFT_RESET", SBP_QUEUE, 16, POSITIVE, true},
}};

// The route of a type; none for a type the firmware does not know.
constexpr const Route* route_of(uint16_t type) {
  for (const auto& r : ROUTES) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

}  // namespace fw
}  // namespace tvx::wox::emulator
