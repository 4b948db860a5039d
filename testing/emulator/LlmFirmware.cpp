/*
 * Serves the LLM requests of the emulated chip. The handlers set on the frame call answer, which
 * holds the chip's lock and then mutex_ while it hands the request to load, configure or infer. A
 * load copies the parameter block out of chip memory and keeps it by slot. Later inferences take
 * their addresses and sizes from that copy, so a change to the block in chip memory after the load
 * has no effect. A slot must be loaded before it can be configured, and unload or forget drops its
 * block and settings together.
 */
#include "LlmFirmware.hpp"

#include <algorithm>
#include <cstring>

namespace tvx::wox::emulator {

namespace {

using hif_req_t = FwRequest;
using hif_rsp_t = FwResponse;
namespace mf = zel::testing::model_files;

// Block offsets the inferences use.
constexpr size_t kEmbedding = 48;
constexpr size_t kEmbeddingScale = 56;
constexpr size_t kScratch = 80;
constexpr size_t kLogits = 88;
constexpr size_t kKs = 120;
constexpr size_t kInputArea = 168;
constexpr size_t kDynamicWord = 42864;
constexpr size_t kLogitsRows = 42868;
constexpr size_t kEmbeddingDim = 42876;
constexpr size_t kPromptBlocks = 42880;
constexpr size_t kEmbeddingBits = 42884;
constexpr size_t kOutputArea = 42904;
constexpr size_t kKsEnd = 42916;
constexpr size_t kPromptInput = 42948;
constexpr size_t kTokenInput = 42956;
constexpr size_t kOutput = 42964;
// The settings' switches, in the 48 stored bytes.
constexpr size_t kTokenPost = 16;
constexpr size_t kTokenPre = 20;
constexpr size_t kPromptPost = 24;
constexpr size_t kPromptPre = 28;
constexpr uint32_t kScaleBlocks = 24;
constexpr uint32_t kOutScalesMode = 3;

// Copies the value out byte by byte because the record gives no alignment for T. There is no
// bounds check, so at + sizeof(T) must lie within the record.
template <typename T, typename Bytes>
T get(const Bytes& bytes, size_t at) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&bytes) + at, sizeof value);
  return value;
}

// Reads from the vector's elements; the general overload would copy from the vector object itself.
// The block needs memcpy too: offset 42948 is read as eight bytes but is not a multiple of eight.
template <typename T>
T get(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T, typename Record>
void put(Record& record, size_t at, T value) {
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + at, &value, sizeof value);
}

// Echoes the request's identifying fields. For requests through the frame, the handler in install
// then overwrites qid with the queue number it was given.
hif_rsp_t reply(const hif_req_t& req) {
  hif_rsp_t rsp;
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = req.qid;
  return rsp;
}

}  // namespace

// The size test comes first, so a Block with no bytes counts as first format instead of being read
// out of bounds.
bool LlmFirmware::Block::v2() const { return bytes.size() >= 4 && get<uint32_t>(bytes, 0) == kV2Marker; }

hif_rsp_t LlmFirmware::load(const hif_req_t& req) {
  Block b;
  b.cp_idx = get<uint32_t>(req, fw::req::MODEL_ID);
  b.ztm_addr = get<uint64_t>(req, fw::req::ZTM_ADDR);
  b.bytes.resize(kBlockSize);
  chip_.peek_memory(b.ztm_addr, b.bytes.data(), b.bytes.size());
  hif_rsp_t rsp = reply(req);
  put<uint32_t>(rsp, fw::rsp::MODEL_ID, b.cp_idx);

  bool sane = get<uint32_t>(req, fw::req::LLM_LOAD_WORD_40) == fw::LLM_LOAD_WORD_40_VALUE &&
              get<uint32_t>(req, fw::req::LLM_LOAD_WORD_44) == fw::LLM_LOAD_WORD_44_VALUE;
  // Exclusive upper bound for the block's addresses. The max keeps the whole block inside even
  // when the scratch address lies below its end. With ztm_addr 0x80000000 and scratch at
  // 0x80100000 the bound is 0x86500000.
  const uint64_t end = std::max(get<uint64_t>(b.bytes, kScratch), b.ztm_addr + kBlockSize) + kScratchMargin;
  std::vector<size_t> used{kEmbedding, kEmbeddingScale, kScratch, kLogits, kKs};
  // The first format does not use these three fields, so they are left unchecked for it.
  if (b.v2()) used.insert(used.end(), {kInputArea, kOutputArea, kKsEnd});
  for (const size_t at : used) {
    const uint64_t addr = get<uint64_t>(b.bytes, at);
    // One bad address keeps sane false for the rest of the loop. Just the start addresses are
    // compared, not the lengths read or written there.
    sane = sane && addr >= b.ztm_addr && addr < end;
  }
  if (b.v2()) sane = sane && get<uint64_t>(b.bytes, kKs) <= get<uint64_t>(b.bytes, kKsEnd);
  // A malformed block is refused even when its slot is taken. A sound one for a taken slot is
  // discarded and the block already held stays, so replacing a block takes an unload first.
  uint32_t word = fw::POSITIVE;
  if (!sane) {
    word = kRefused;
  } else if (blocks_.count(b.cp_idx) != 0) {
    word = fw::ALREADY_LOADED;
  } else {
    blocks_[b.cp_idx] = std::move(b);
  }
  put<uint32_t>(rsp, fw::rsp::MODEL_STATUS, word);
  return rsp;
}

// A second-format block must match the slot exactly. Otherwise the first-format block in the
// lowest slot serves, whatever slot the request names. The pointer leads into blocks_ and holds
// only while mutex_ is held and the entry is not erased.
const LlmFirmware::Block* LlmFirmware::block_for(uint32_t cp_idx) const {
  if (const auto it = blocks_.find(cp_idx); it != blocks_.end() && it->second.v2()) return &it->second;
  for (const auto& [slot, b] : blocks_)
    if (!b.v2()) return &b;
  return nullptr;
}

hif_rsp_t LlmFirmware::infer(const hif_req_t& req) {
  namespace rsp_field = fw::rsp;
  const uint32_t cp_idx = get<uint32_t>(req, fw::req::MODEL_IDX);
  const bool prompt = req.type == fw::LLM_INFER_PROMPT;
  const uint32_t token_count = get<uint32_t>(req, fw::req::TOKEN_IDX);
  hif_rsp_t rsp = reply(req);
  put<uint32_t>(rsp, rsp_field::INFER_MODEL_IDX, cp_idx);
  const Block* b = block_for(cp_idx);
  if (!b) {
    put<uint32_t>(rsp, rsp_field::INFER_STATUS, kRefused);
    return rsp;
  }
  // Checked after the block lookup, so a token step without a block is refused rather than
  // reported as overflow. Prompts pass regardless of the knob.
  if (!prompt && token_overflow_) {
    put<uint32_t>(rsp, rsp_field::INFER_STATUS, kTokenOverflow);
    return rsp;
  }
  const auto& h = b->bytes;
  const auto at = [&h](size_t offset) { return get<uint64_t>(h, offset); };

  // (address, length) of each input part in the order the host lays them out.
  std::vector<std::pair<uint64_t, uint32_t>> inputs;
  uint64_t out_addr = at(kLogits);
  uint32_t out_len = 0;
  uint32_t scale_len = 0;
  uint32_t position = token_count;
  uint32_t position_2 = token_count;
  if (b->v2()) {
    const auto it = configs_.find(cp_idx);
    // A slot that was never configured has its switches off, so the host supplies the embeddings
    // and gets logits back.
    const auto flag = [&](size_t offset) { return it != configs_.end() && get<uint32_t>(it->second, offset) != 0; };
    const bool pre = flag(prompt ? kPromptPre : kTokenPre);
    const bool post = flag(prompt ? kPromptPost : kTokenPost);
    const auto f = static_cast<uint32_t>(at(prompt ? kPromptInput : kTokenInput));
    // f / 4 counts the input's four-byte entries, and one embedding row is made for each. With 16
    // bits, dimension 4096 and f = 8, e is 2 * 4096 * 2 = 16384 bytes, and the scales take 16384 /
    // 64 = 256.
    const uint32_t e = pre ? 0 : (get<uint32_t>(h, kEmbeddingBits) / 8) * get<uint32_t>(h, kEmbeddingDim) * (f / 4);
    inputs = {{at(kInputArea), f}};
    if (!pre) inputs.insert(inputs.end(), {{at(kEmbedding), e}, {at(kEmbeddingScale), e / 64}});
    const auto op = static_cast<uint32_t>(at(kOutput));
    if (post) {
      out_len = op;
      // A token step's output lands in one of four positions, reported
      // through the distance of the two position words.
      const uint32_t slot = prompt ? 0 : token_count % 4;
      // For token_count 6 the slot is 2, so position_2 is 6 + 0x20000 = 0x20006 and the output
      // goes to the area's start plus 8.
      position_2 = position + (slot << 16);
      out_addr = at(kOutputArea) + uint64_t{slot} * 4;
    } else {
      // The division drops any odd bytes of op before the rows are multiplied in: 2 rows with op =
      // 400 give 800 bytes.
      out_len = get<uint32_t>(h, kLogitsRows) * (op / 4) * 4;
      // Scales are produced on this branch alone; with post-processing on, scale_len stays 0 and
      // scratch is left untouched.
      if (get<uint32_t>(req, 68) == kOutScalesMode) scale_len = kScaleBlocks;
    }
  } else {
    const bool dynamic = get<uint32_t>(h, kDynamicWord) != 0;
    if (prompt) {
      // A dynamic prompt's length comes from the block: 3 prompt blocks make 12288 bytes of
      // embedding and 192 bytes of scales.
      const uint32_t n = dynamic ? get<uint32_t>(h, kPromptBlocks) * 4096 : kStaticPromptInput;
      inputs = {{at(kEmbedding), n}};
      if (dynamic) inputs.push_back({at(kEmbeddingScale), n / 64});
    } else {
      inputs = {{at(kEmbedding), dynamic ? kDynamicTokenInput : kStaticTokenInput}};
      if (dynamic) inputs.push_back({at(kEmbeddingScale), kDynamicTokenInput / 64});
    }
    out_len = dynamic ? kDynamicOutput : kStaticOutput;
  }

  std::vector<uint8_t> input;
  // Joins the parts into one buffer. Their order matters because the reference output is computed
  // over the joined bytes.
  for (const auto& [addr, len] : inputs) {
    const size_t from = input.size();
    input.resize(from + len);
    // The pointer is taken after the resize, which may have moved the buffer.
    chip_.peek_memory(addr, input.data() + from, len);
  }
  // Output and scales come from one run over the input: the first out_len bytes are the output,
  // and the scale_len bytes behind them go to scratch.
  const auto out = mf::emulator_reference_output(mf::llm_emulator_program(req.type, static_cast<uint32_t>(input.size()),
                                                         out_len + scale_len),
                                                 input.data(), input.size());
  chip_.poke_memory(out_addr, out.data(), out_len);
  if (scale_len != 0) chip_.poke_memory(at(kScratch), out.data() + out_len, scale_len);

  put<uint32_t>(rsp, rsp_field::HW_TOTAL_CYCLES, mf::kLlmEmulatorCycles);
  put<uint32_t>(rsp, rsp_field::TOKEN_CNT, position);
  put<uint32_t>(rsp, rsp_field::POSITION_2, position_2);
  put<uint32_t>(rsp, rsp_field::INFER_STATUS, fw::POSITIVE);
  return rsp;
}

// Settings are accepted for a slot that holds a block, and a later update replaces all 48 bytes.
// They are stored for a first-format block too, but infer reads them for the second format alone.
hif_rsp_t LlmFirmware::configure(const hif_req_t& req) {
  const uint32_t cp_idx = get<uint32_t>(req, fw::req::LLM_CONFIG_CP_IDX);
  hif_rsp_t rsp = reply(req);
  const bool held = blocks_.count(cp_idx) != 0;
  if (held) {
    std::array<uint8_t, 48> bytes{};
    std::memcpy(bytes.data(), reinterpret_cast<const uint8_t*>(&req) + fw::req::LLM_CONFIG,
                bytes.size());
    configs_[cp_idx] = bytes;
  }
  put<uint32_t>(rsp, fw::rsp::COMMAND_STATUS, held ? fw::POSITIVE : kRefused);
  return rsp;
}

// Takes the chip's lock before mutex_; keep that order in new code that needs both, or two threads
// could block each other. The count goes up before the work, so refused requests are counted too.
// Any type other than load and config update is treated as an inference.
hif_rsp_t LlmFirmware::answer(const hif_req_t& req) {
  std::lock_guard<ChipMutex> chip_lock(chip_.mutex());
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[req.type];
  switch (req.type) {
    case fw::LLM_MODEL_LOAD: return load(req);
    case fw::LLM_CONFIG_UPDATE: return configure(req);
    default: return infer(req);
  }
}

void LlmFirmware::install(FirmwareFrame& frame) {
  for (const uint16_t type : {uint16_t{fw::LLM_MODEL_LOAD}, uint16_t{fw::LLM_INFER_PROMPT},
                              uint16_t{fw::LLM_INFER_TOKEN}, uint16_t{fw::LLM_CONFIG_UPDATE}}) {
    // The handler keeps a pointer to this object, which must outlive the handler's use by the
    // frame. Returning false leaves rsp as it was and counts nothing.
    frame.set_handler(type, [this](Zel2Chip& chip, uint32_t qid, const hif_req_t& req, hif_rsp_t& rsp) {
      // The LLM's work runs on the cores: with any of them not running its firmware, nothing answers.
      if (!chip.runs_models()) return false;
      rsp = answer(req);
      rsp.qid = static_cast<uint8_t>(qid);
      return true;
    });
  }
}

void LlmFirmware::set_token_overflow(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_overflow_ = on;
}

// Erases the settings with the block, so a model loaded into the slot later starts with its
// switches off.
bool LlmFirmware::forget(uint32_t cp_idx) {
  std::lock_guard<std::mutex> lock(mutex_);
  configs_.erase(cp_idx);
  return blocks_.erase(cp_idx) != 0;
}

// The conditions run left to right, so forget is reached only when type and address both match; a
// request with the wrong address leaves the block in place.
std::optional<hif_rsp_t> LlmFirmware::unload(const hif_req_t& req) {
  const uint32_t cp_idx = get<uint32_t>(req, fw::req::MODEL_ID);
  if (req.type != fw::LLM_MODEL_UNLOAD ||
      get<uint64_t>(req, fw::req::UNLOAD_ADDR) != fw::LLM_UNLOAD_ADDR || !forget(cp_idx))
    return std::nullopt;
  {
    // forget has released mutex_ by now. Calling it inside this scope would lock a std::mutex
    // twice on one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[req.type];
  }
  hif_rsp_t rsp = reply(req);
  put<uint32_t>(rsp, fw::rsp::MODEL_ID, cp_idx);
  put<uint32_t>(rsp, fw::rsp::MODEL_STATUS, fw::POSITIVE);
  return rsp;
}

// Returns a copy, so the caller can read it after the slot is unloaded.
std::optional<LlmFirmware::Block> LlmFirmware::block(uint32_t cp_idx) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = blocks_.find(cp_idx);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::array<uint8_t, 48>> LlmFirmware::config(uint32_t cp_idx) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = configs_.find(cp_idx);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// Unloads are counted when they dropped a block; the types that answer serves are counted whatever
// the outcome.
size_t LlmFirmware::count(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = counts_.find(type);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace tvx::wox::emulator
