#pragma once
// The host-interface request and response records exchanged with the chip's
// firmware, their type codes, the queues and fixed values the host uses, and
// where each response carries its status. The one definition of them: the
// device side, the flows and the tools all include this header, which needs
// nothing but the standard library.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tvx::wox::zeldevice {

static_assert(std::endian::native == std::endian::little, "records are little-endian and copied as they are");

#pragma pack(push, 1)
// 128 bytes; bytes not set by a builder are zero.
struct hif_req_t {
  uint32_t cmd_id = 0;
  uint16_t type = 0;
  uint8_t qid = 0;     // as recorded in the header; the queue used is the one written to
  uint8_t no_rsp = 0;  // every request of the host sends 0
  uint8_t reserved[8] = {};
  uint8_t body[112] = {};
};

// 64 bytes.
struct hif_rsp_t {
  uint32_t cmd_id = 0;
  uint16_t type = 0;
  uint8_t qid = 0;
  uint8_t status = 0;  // header status byte
  uint8_t reserved[8] = {};
  uint8_t body[48] = {};
};
#pragma pack(pop)

inline constexpr size_t HIF_REQ_SIZE = 128;
inline constexpr size_t HIF_RSP_SIZE = 64;
inline constexpr size_t HIF_REQ_WORDS = HIF_REQ_SIZE / 4;  // 32
inline constexpr size_t HIF_RSP_WORDS = HIF_RSP_SIZE / 4;  // 16
inline constexpr size_t HIF_BODY_OFFSET = 16;

static_assert(sizeof(hif_req_t) == HIF_REQ_SIZE && sizeof(hif_rsp_t) == HIF_RSP_SIZE);
static_assert(std::is_trivially_copyable_v<hif_req_t> && std::is_trivially_copyable_v<hif_rsp_t>);
static_assert(std::is_standard_layout_v<hif_req_t> && std::is_standard_layout_v<hif_rsp_t>);
static_assert(offsetof(hif_req_t, cmd_id) == 0 && offsetof(hif_req_t, type) == 4 && offsetof(hif_req_t, qid) == 6 &&
              offsetof(hif_req_t, no_rsp) == 7 && offsetof(hif_req_t, reserved) == 8 &&
              offsetof(hif_req_t, body) == HIF_BODY_OFFSET);
static_assert(offsetof(hif_rsp_t, cmd_id) == 0 && offsetof(hif_rsp_t, type) == 4 && offsetof(hif_rsp_t, qid) == 6 &&
              offsetof(hif_rsp_t, status) == 7 && offsetof(hif_rsp_t, reserved) == 8 &&
              offsetof(hif_rsp_t, body) == HIF_BODY_OFFSET);

// Request type codes.
enum hif_req_type : uint16_t {
  PING_MCP_REQ = 0,
  MODEL_LOAD = 256,
  MODEL_UNLOAD = 257,
  INFER = 258,
  LLM_MODEL_LOAD = 272,
  LLM_MODEL_UNLOAD = 273,
  LLM_INFER = 274,        // prompt phase
  LLM_INFER_TOKEN = 275,  // token phase, same body
  LLM_CONFIG_UPDATE = 276,
  MCP_INFER_SET_THROT = 288,
  MCP_INFER_GET_THROT = 290,
  MCP_DYN_PWR_STATE = 305,
  SBP_ENTER_POWER_STATE = 529,
  SBP_SET_LOG_CFG = 531,
  SBP_SET_THERM_THRES = 534,
  SBP_GET_THERM_THRES = 535,
  SBP_SOFT_RESET = 544,
};

// Queues the host uses.
inline constexpr uint8_t HIF_NUM_QUEUES = 64;
inline constexpr uint8_t SBP_QID = 1;        // the SBP_ commands, both directions
inline constexpr uint8_t MCP0_INF_QID = 6;   // everything else; all matched responses come back here

// Response markers.
inline constexpr uint32_t HIF_RSP_POSITIVE = 0xfab0fab0;
inline constexpr uint32_t HIF_RSP_ALREADY_LOADED = 0xfab0fab1;  // model load: the model was loaded before
inline constexpr uint8_t HIF_RSP_HEADER_POSITIVE = 10;          // header status byte

// Command ids: a fixed value, or a base to which the builder adds its part.
inline constexpr uint32_t CMD_ID_PING = 0xABCA0000;               // also LLM_CONFIG_UPDATE; SBP_SET_LOG_CFG + proc id
inline constexpr uint32_t CMD_ID_MODEL_LOAD_BASE = 0xAAAA0000;    // + cp_idx
inline constexpr uint32_t CMD_ID_FLOW_BASE = 0xABCD0000;          // unloads; INFER + counter; LLM_MODEL_LOAD + cp_idx
inline constexpr uint32_t CMD_ID_LLM_PROMPT_BASE = 0xABCD1000;
inline constexpr uint32_t CMD_ID_LLM_TOKEN_BASE = 0xABCD2000;
inline constexpr uint32_t CMD_ID_DYN_PWR_STATE = 0x51000000;
inline constexpr uint32_t CMD_ID_THROT_SET = 9;                    // also both thermal-threshold commands
inline constexpr uint32_t CMD_ID_THROT_GET = 10;
inline constexpr uint32_t CMD_ID_SBP = 1;                          // SBP_ENTER_POWER_STATE, SBP_SOFT_RESET

// Fixed body values.
inline constexpr uint64_t MODEL_META_ADDR = 0x8e000000;        // model context record of MODEL_LOAD
inline constexpr uint64_t LLM_UNLOAD_ADDR = 0x90000000;        // LLM_MODEL_UNLOAD at 20
inline constexpr uint64_t THERM_THRES_ADDR = 0x84000000;       // thermal thresholds record
inline constexpr uint32_t LLM_MODEL_LOAD_WORD_40 = 1860;
inline constexpr uint32_t LLM_MODEL_LOAD_WORD_44 = 140;
inline constexpr uint32_t INFER_NUM_LOOPS = 1;
inline constexpr uint32_t SBP_POWER_STATE_ACTIVE = 2;

// Body fields, as offsets in the whole record.
namespace hif_req_field {
inline constexpr size_t MODEL_ID = 16;          // MODEL_LOAD, LLM_MODEL_LOAD, the unloads (u32)
inline constexpr size_t MODEL_META_ADDR = 20;   // MODEL_LOAD (u64)
inline constexpr size_t ZTM_ADDR = 20;          // LLM_MODEL_LOAD (u64)
inline constexpr size_t UNLOAD_ADDR = 20;       // LLM_MODEL_UNLOAD (u64)
inline constexpr size_t LLM_LOAD_WORD_40 = 40;  // LLM_MODEL_LOAD (u32)
inline constexpr size_t LLM_LOAD_WORD_44 = 44;
inline constexpr size_t MODEL_IDX = 16;         // INFER, LLM_INFER (u32)
inline constexpr size_t IOS_IDX = 20;           // INFER (u32)
inline constexpr size_t NUM_LOOPS = 24;
inline constexpr size_t DUMMY_EN = 44;
inline constexpr size_t TOKEN_IDX = 28;         // LLM_INFER (u32)
inline constexpr size_t TOKEN_CNT = 64;
inline constexpr size_t LLM_CONFIG = 16;        // LLM_CONFIG_UPDATE: 48 bytes
inline constexpr size_t LLM_CONFIG_SIZE = 48;
inline constexpr size_t LLM_CONFIG_CP_IDX = 64;
inline constexpr size_t COMMAND_ARG = 16;       // the SBP_ and MCP_ commands' first argument
inline constexpr size_t COMMAND_ARG2 = 20;
inline constexpr size_t LOG_CFG = 16;           // SBP_SET_LOG_CFG: 44 bytes
inline constexpr size_t LOG_CFG_SIZE = 44;
}  // namespace hif_req_field

namespace hif_rsp_field {
inline constexpr size_t MODEL_ID = 16;          // model responses (u32)
inline constexpr size_t MODEL_STATUS = 40;
inline constexpr size_t INFER_MODEL_IDX = 16;   // inference responses (u32)
inline constexpr size_t HW_TOTAL_CYCLES = 28;   // u32; the LLM responses carry a u64 here
inline constexpr size_t TOKEN_CNT = 36;
inline constexpr size_t LLM_REPLAY_TOTAL = 40;
inline constexpr size_t LLM_REPLAY_CURRENT = 44;
inline constexpr size_t INFER_STATUS = 48;
inline constexpr size_t LLM_POSITION_2 = 52;
inline constexpr size_t COMMAND_STATUS = 16;    // LLM_CONFIG_UPDATE and the commands
inline constexpr size_t COMMAND_DATA = 20;      // the commands' reply data
}  // namespace hif_rsp_field

// Every body field lies inside its record.
static_assert(hif_req_field::TOKEN_CNT + 4 <= HIF_REQ_SIZE && hif_req_field::LLM_CONFIG_CP_IDX + 4 <= HIF_REQ_SIZE);
static_assert(hif_req_field::LLM_CONFIG + hif_req_field::LLM_CONFIG_SIZE == hif_req_field::LLM_CONFIG_CP_IDX);
static_assert(hif_req_field::LOG_CFG + hif_req_field::LOG_CFG_SIZE <= HIF_REQ_SIZE);
static_assert(hif_req_field::MODEL_META_ADDR + 8 <= hif_req_field::LLM_LOAD_WORD_40);
static_assert(hif_rsp_field::INFER_STATUS + 4 <= HIF_RSP_SIZE && hif_rsp_field::LLM_POSITION_2 + 4 <= HIF_RSP_SIZE);
static_assert(hif_rsp_field::HW_TOTAL_CYCLES + 8 <= hif_rsp_field::TOKEN_CNT);

// Typed access to a record's bytes at a whole-record offset; the bounds are
// checked at compile time.
template <size_t Offset, typename T, typename Record>
inline void hif_put(Record& record, T value) {
  static_assert(std::is_trivially_copyable_v<T> && Offset >= HIF_BODY_OFFSET && Offset + sizeof(T) <= sizeof(Record));
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + Offset, &value, sizeof(T));
}

template <size_t Offset, typename T, typename Record>
inline T hif_get(const Record& record) {
  static_assert(std::is_trivially_copyable_v<T> && Offset + sizeof(T) <= sizeof(Record));
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + Offset, sizeof(T));
  return value;
}

// How a request travels and where its answer says how it went.
struct hif_req_kind {
  uint16_t type;
  const char* name;
  uint8_t queue;          // the queue written to
  uint8_t header_qid;     // what the builders put in the header
  uint32_t cmd_id;        // the fixed value or the base
  int8_t status_offset;   // status word position in the response; -1: none
  uint32_t positive;      // the status word of a positive answer
  bool header_status;     // the header status byte must also be HIF_RSP_HEADER_POSITIVE
  bool already_loaded;    // HIF_RSP_ALREADY_LOADED is no failure either
};

inline constexpr std::array<hif_req_kind, 17> HIF_REQ_KINDS = {{
    {PING_MCP_REQ, "PING_MCP_REQ", MCP0_INF_QID, MCP0_INF_QID, CMD_ID_PING, -1, 0, true, false},
    {MODEL_LOAD, "MODEL_LOAD", MCP0_INF_QID, MCP0_INF_QID, CMD_ID_MODEL_LOAD_BASE, 40, HIF_RSP_POSITIVE, false, true},
    {MODEL_UNLOAD, "MODEL_UNLOAD", MCP0_INF_QID, 0, CMD_ID_FLOW_BASE, 40, HIF_RSP_POSITIVE, false, false},
    {INFER, "INFER", MCP0_INF_QID, 0, CMD_ID_FLOW_BASE, 48, HIF_RSP_POSITIVE, false, false},
    {LLM_MODEL_LOAD, "LLM_MODEL_LOAD", MCP0_INF_QID, 0, CMD_ID_FLOW_BASE, 40, HIF_RSP_POSITIVE, false, true},
    {LLM_MODEL_UNLOAD, "LLM_MODEL_UNLOAD", MCP0_INF_QID, 0, CMD_ID_FLOW_BASE, 40, HIF_RSP_POSITIVE, false, false},
    {LLM_INFER, "LLM_INFER", MCP0_INF_QID, 0, CMD_ID_LLM_PROMPT_BASE, 48, HIF_RSP_POSITIVE, false, false},
    {LLM_INFER_TOKEN, "LLM_INFER", MCP0_INF_QID, 0, CMD_ID_LLM_TOKEN_BASE, 48, HIF_RSP_POSITIVE, false, false},
    {LLM_CONFIG_UPDATE, "LLM_CONFIG_UPDATE", MCP0_INF_QID, 0, CMD_ID_PING, 16, HIF_RSP_POSITIVE, false, false},
    {MCP_INFER_SET_THROT, "MCP_INFER_SET_THROT", MCP0_INF_QID, MCP0_INF_QID, CMD_ID_THROT_SET, 16, HIF_RSP_POSITIVE,
     false, false},
    {MCP_INFER_GET_THROT, "MCP_INFER_GET_THROT", MCP0_INF_QID, MCP0_INF_QID, CMD_ID_THROT_GET, 16, HIF_RSP_POSITIVE,
     false, false},
    {MCP_DYN_PWR_STATE, "MCP_DYN_PWR_STATE", MCP0_INF_QID, 0, CMD_ID_DYN_PWR_STATE, 16, HIF_RSP_POSITIVE, false,
     false},
    // The power-state command answers 0 when it went well.
    {SBP_ENTER_POWER_STATE, "SBP_ENTER_POWER_STATE", SBP_QID, SBP_QID, CMD_ID_SBP, 16, 0, false, false},
    {SBP_SET_LOG_CFG, "SBP_SET_LOG_CFG", SBP_QID, 0, CMD_ID_PING, 16, HIF_RSP_POSITIVE, false, false},
    {SBP_SET_THERM_THRES, "SBP_SET_THERM_THRES", SBP_QID, SBP_QID, CMD_ID_THROT_SET, 16, HIF_RSP_POSITIVE, false,
     false},
    {SBP_GET_THERM_THRES, "SBP_GET_THERM_THRES", SBP_QID, SBP_QID, CMD_ID_THROT_SET, 16, HIF_RSP_POSITIVE, false,
     false},
    {SBP_SOFT_RESET, "SBP_SOFT_RESET", SBP_QID, SBP_QID, CMD_ID_SBP, 16, HIF_RSP_POSITIVE, true, false},
}};

// The table's entry for a request type; none for a type the host never sends.
constexpr const hif_req_kind* hif_req_kind_of(uint16_t type) {
  for (const auto& kind : HIF_REQ_KINDS) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

// The status word of a response to a request of `type`; none when that
// answer carries no status word or the type is unknown.
inline std::optional<uint32_t> hif_rsp_status_word(const hif_rsp_t& rsp, uint16_t type) {
  const auto* kind = hif_req_kind_of(type);
  if (kind == nullptr || kind->status_offset < 0) return std::nullopt;
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&rsp) + kind->status_offset, sizeof word);
  return word;
}

enum class hif_outcome { positive, already_loaded, negative };

// Judges a response by the table: its status word and, where the table asks
// for it, its header status byte.
inline hif_outcome hif_rsp_outcome(const hif_rsp_t& rsp, uint16_t type) {
  const auto* kind = hif_req_kind_of(type);
  if (kind == nullptr) return hif_outcome::negative;
  if (kind->header_status && rsp.status != HIF_RSP_HEADER_POSITIVE) return hif_outcome::negative;
  const auto word = hif_rsp_status_word(rsp, type);
  if (!word) return hif_outcome::positive;
  if (*word == kind->positive) return hif_outcome::positive;
  if (kind->already_loaded && *word == HIF_RSP_ALREADY_LOADED) return hif_outcome::already_loaded;
  return hif_outcome::negative;
}

// A record as the 32-bit words that cross the bus, and back.
inline std::array<uint32_t, HIF_REQ_WORDS> hif_words(const hif_req_t& req) {
  std::array<uint32_t, HIF_REQ_WORDS> words;
  std::memcpy(words.data(), &req, HIF_REQ_SIZE);
  return words;
}

inline hif_rsp_t hif_rsp_from_words(const std::array<uint32_t, HIF_RSP_WORDS>& words) {
  hif_rsp_t rsp;
  std::memcpy(static_cast<void*>(&rsp), words.data(), HIF_RSP_SIZE);
  return rsp;
}

}  // namespace tvx::wox::zeldevice
