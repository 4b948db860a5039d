/*
 * Answers model load and unload requests for the emulated chip and keeps the loaded models by
 * slot. A load copies the context from chip memory, checks it field by field, compares the command
 * stream's own length with the context's, and then records the model with the program found for
 * that stream. Requests enter through the frame's handlers or answer, which holds mutex_
 * throughout and logs the outcome as an event. Status overrides can force the answer without
 * changing the set of models.
 */
#include "ModelFirmware.hpp"

#include <fmt/format.h>

#include <cstring>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

// The context is packed: eight-byte fields sit at offsets such as 4 and 12, so they are copied out
// rather than read through a cast pointer.
template <typename T>
T field(const std::array<uint8_t, ModelFirmware::CONTEXT_SIZE>& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The end is exclusive. Just the start address is tested, not the extent of what lies there.
bool in_ddr(uint64_t addr) { return addr >= ModelFirmware::DDR_FIRST && addr < ModelFirmware::DDR_END; }

FwResponse answer_to(const FwRequest& req, uint32_t model_id, uint32_t word) {
  FwResponse rsp;
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = req.qid;
  rsp.put<uint32_t>(fw::rsp::MODEL_ID, model_id);
  rsp.put<uint32_t>(fw::rsp::MODEL_STATUS, word);
  return rsp;
}

// The context's fields, by offset.
constexpr size_t CP_IDX = 0;
constexpr size_t NNP_KERNEL_LIB = 4;
constexpr size_t WEIGHTS = 12;
constexpr size_t PARAMS = 20;
constexpr size_t VPU_KERNEL_LIB = 28;  // low 32 bits
constexpr size_t VPU_PARAMS = 32;
constexpr size_t CMD_STREAM = 40;
constexpr size_t CMD_STREAM_LEN = 48;
constexpr size_t ZERO_WORDS[] = {52, 60, 68, 76, 188, 196};
constexpr size_t CMD_STREAM_LAST = 80;
constexpr size_t INPUTS = 88;
constexpr size_t OUTPUTS = 112;
constexpr size_t SCRATCH = 136;
constexpr size_t RESERVED = 160;  // 24 zero bytes
constexpr size_t RESERVED_SIZE = 24;
constexpr size_t FIXED_2000 = 184;
constexpr size_t VIT_WINDOW = 192;  // 0x12000000 and 577, or both 0
constexpr size_t VIT_TOKENS = 200;
constexpr size_t MCP_KERNEL_LIB = 204;

}  // namespace

// Returns the offset of the first field that fails, in the order checked, or nullopt when all
// hold. Offset 0 is a real result, for a wrong cp_idx, so callers must test whether a value is
// present and not whether it is nonzero.
std::optional<size_t> ModelFirmware::check_context(const std::array<uint8_t, CONTEXT_SIZE>& c, uint32_t cp_idx) {
  if (field<uint32_t>(c, CP_IDX) != cp_idx || cp_idx >= MAX_CP_IDX) return CP_IDX;
  for (size_t at : {NNP_KERNEL_LIB, WEIGHTS, PARAMS}) {
    if (!in_ddr(field<uint64_t>(c, at))) return at;
  }
  if (!in_ddr(field<uint32_t>(c, VPU_KERNEL_LIB))) return VPU_KERNEL_LIB;
  if (!in_ddr(field<uint64_t>(c, VPU_PARAMS))) return VPU_PARAMS;
  const uint64_t cmd = field<uint64_t>(c, CMD_STREAM);
  if (!in_ddr(cmd)) return CMD_STREAM;
  const uint32_t len = field<uint32_t>(c, CMD_STREAM_LEN);
  // Keeps the address of the last word, worked out below, from falling before the start of the
  // stream.
  if (len < 4) return CMD_STREAM_LEN;
  for (size_t at : ZERO_WORDS) {
    if (field<uint32_t>(c, at) != 0) return at;
  }
  // The field must point at the stream's last four bytes: a stream at 0x80001000 of length 0x200
  // needs 0x800011FC here.
  if (field<uint64_t>(c, CMD_STREAM_LAST) != cmd + len - 4) return CMD_STREAM_LAST;
  // Slot 0 is always there; the others are a whole set or none.
  for (size_t slot = 0; slot < 3; ++slot) {
    const uint64_t in = field<uint64_t>(c, INPUTS + 8 * slot);
    const uint64_t out = field<uint64_t>(c, OUTPUTS + 8 * slot);
    const uint64_t scratch = field<uint64_t>(c, SCRATCH + 8 * slot);
    const bool empty = in == 0 && out == 0 && scratch == 0;
    // A later slot may be all zero, but a single nonzero address makes its input and output
    // mandatory. Scratch may stay zero even in a slot that is used.
    if (slot > 0 && empty) continue;
    if (!in_ddr(in)) return INPUTS + 8 * slot;
    if (!in_ddr(out)) return OUTPUTS + 8 * slot;
    if (scratch != 0 && !in_ddr(scratch)) return SCRATCH + 8 * slot;
  }
  for (size_t at = RESERVED; at < RESERVED + RESERVED_SIZE; ++at) {
    if (c[at] != 0) return at;
  }
  if (field<uint32_t>(c, FIXED_2000) != 2000) return FIXED_2000;
  const uint32_t window = field<uint32_t>(c, VIT_WINDOW);
  const uint32_t tokens = field<uint32_t>(c, VIT_TOKENS);
  // The two values are judged as a pair, so a wrong token count is reported at the window's offset
  // as well.
  if (!((window == 0 && tokens == 0) || (window == 0x12000000 && tokens == 577))) return VIT_WINDOW;
  const uint64_t mcp = field<uint64_t>(c, MCP_KERNEL_LIB);
  // Zero means there is no such library, which is accepted.
  if (mcp != 0 && !in_ddr(mcp)) return MCP_KERNEL_LIB;
  return std::nullopt;
}

FwResponse ModelFirmware::load(const FwRequest& req) {
  const auto cp_idx = req.get<uint32_t>(fw::req::MODEL_ID);
  const auto meta = req.get<uint64_t>(fw::req::MODEL_META_ADDR);
  EmulatedModel m;
  m.cp_idx = cp_idx;
  // Read before the address is checked, so the fields are filled in ahead of the refusals below; a
  // refused model is simply dropped.
  chip_.peek_memory(meta, m.context.data(), CONTEXT_SIZE);
  m.nnp_kernel_lib_addr = field<uint64_t>(m.context, NNP_KERNEL_LIB);
  m.weights_addr = field<uint64_t>(m.context, WEIGHTS);
  m.params_addr = field<uint64_t>(m.context, PARAMS);
  m.vpu_kernel_lib_addr = field<uint32_t>(m.context, VPU_KERNEL_LIB);
  m.vpu_params_addr = field<uint64_t>(m.context, VPU_PARAMS);
  m.cmd_stream_addr = field<uint64_t>(m.context, CMD_STREAM);
  m.cmd_stream_len = field<uint32_t>(m.context, CMD_STREAM_LEN);
  for (size_t s = 0; s < 3; ++s) {
    m.input[s] = field<uint64_t>(m.context, INPUTS + 8 * s);
    m.output[s] = field<uint64_t>(m.context, OUTPUTS + 8 * s);
    m.scratch[s] = field<uint64_t>(m.context, SCRATCH + 8 * s);
  }
  m.mcp_kernel_lib_addr = field<uint64_t>(m.context, MCP_KERNEL_LIB);

  // A forced status skips the checks and records no model, even when the forced word is the
  // positive one.
  if (load_status_) return answer_to(req, cp_idx, *load_status_);
  if (req.qid != fw::MCP_QUEUE || meta != CONTEXT_ADDR) {
    logger_->info("firmware: MODEL_LOAD refused, header qid:", static_cast<uint32_t>(req.qid), "context address:",
                  fmt::format("0x{:x}", meta));
    return answer_to(req, cp_idx, REFUSED);
  }
  // Must precede the read of the stream below, which relies on an address already known to lie in
  // DDR.
  if (const auto bad = check_context(m.context, cp_idx)) {
    logger_->info("firmware: MODEL_LOAD refused, context word at", *bad, "cp_idx:", cp_idx);
    return answer_to(req, cp_idx, REFUSED);
  }
  // The length the context names is the one the command stream carries at byte 20.
  uint32_t carried = 0;
  chip_.peek_memory(m.cmd_stream_addr + 20, reinterpret_cast<uint8_t*>(&carried), sizeof carried);
  if (carried != m.cmd_stream_len) {
    logger_->info("firmware: MODEL_LOAD refused, command stream length", m.cmd_stream_len, "carried:", carried);
    return answer_to(req, cp_idx, REFUSED);
  }
  // Reached by well-formed loads only: a bad context for a taken slot is refused instead. The
  // model already held is kept.
  if (models_.count(cp_idx) != 0) return answer_to(req, cp_idx, fw::ALREADY_LOADED);

  // The whole stream is copied because the program is looked up by its bytes.
  std::vector<uint8_t> cmd(m.cmd_stream_len);
  chip_.peek_memory(m.cmd_stream_addr, cmd.data(), cmd.size());
  m.program = zel::testing::model_files::find_emulator_program(cmd.data(), m.cmd_stream_len);
  models_[cp_idx] = m;
  return answer_to(req, cp_idx, fw::POSITIVE);
}

// Removes the slot's model and answers positive when one was held. An empty slot, or an LLM unload
// with the wrong address, is refused.
FwResponse ModelFirmware::unload(const FwRequest& req) {
  const auto cp_idx = req.get<uint32_t>(fw::req::MODEL_ID);
  // An LLM unload names the LLM region as well; one that does not is refused.
  const bool well_formed =
      req.type != fw::LLM_MODEL_UNLOAD || req.get<uint64_t>(fw::req::UNLOAD_ADDR) == fw::LLM_UNLOAD_ADDR;
  // The order of the tests matters: erase runs last, so a malformed request or a forced status
  // leaves the model loaded.
  const bool held = well_formed && !unload_status_ && models_.erase(cp_idx) != 0;
  const uint32_t word = unload_status_ ? *unload_status_ : held ? fw::POSITIVE : REFUSED;
  logger_->info("firmware:", req.type == fw::LLM_MODEL_UNLOAD ? "LLM_MODEL_UNLOAD" : "MODEL_UNLOAD",
                "cp_idx:", cp_idx, "answer:", fmt::format("0x{:x}", word));
  return answer_to(req, cp_idx, word);
}

// Anything that is not one of the two unload types is handled as a load. The event is built from
// the finished answer, so refusals and forced statuses are recorded too.
FwResponse ModelFirmware::answer(const FwRequest& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool unloading = req.type == fw::MODEL_UNLOAD || req.type == fw::LLM_MODEL_UNLOAD;
  const FwResponse rsp = unloading ? unload(req) : load(req);
  events_.push_back({req.cmd_id, req.type, req.get<uint32_t>(fw::req::MODEL_ID),
                     rsp.get<uint32_t>(fw::rsp::MODEL_STATUS)});
  while (events_.size() > kEventLimit) events_.pop_front();
  return rsp;
}

void ModelFirmware::install(FirmwareFrame& frame) {
  for (uint16_t type : {fw::MODEL_LOAD, fw::MODEL_UNLOAD, fw::LLM_MODEL_UNLOAD}) {
    // Unloads are answered even when the cores are not running. An unanswered load leaves no
    // event. The handler holds a pointer to this object, which must outlive its use.
    frame.set_handler(type, [this, type](Zel2Chip& chip, uint32_t qid, const FwRequest& req, FwResponse& rsp) {
      // A load runs on the cores: with any of them not running its firmware, nothing answers.
      if (type == fw::MODEL_LOAD && !chip.runs_models()) return false;
      rsp = answer(req);
      rsp.qid = static_cast<uint8_t>(qid);
      return true;
    });
  }
}

// Stays in force for later loads until it is set to nullopt.
void ModelFirmware::set_load_status(std::optional<uint32_t> word) {
  std::lock_guard<std::mutex> lock(mutex_);
  load_status_ = word;
}

void ModelFirmware::set_unload_status(std::optional<uint32_t> word) {
  std::lock_guard<std::mutex> lock(mutex_);
  unload_status_ = word;
}

std::optional<EmulatedModel> ModelFirmware::model(uint32_t cp_idx) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = models_.find(cp_idx);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

size_t ModelFirmware::model_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return models_.size();
}

// A copy, oldest first, holding at most the last kEventLimit events.
std::vector<ModelFirmwareEvent> ModelFirmware::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {events_.begin(), events_.end()};
}

// Counts within the retained events, so the result can fall behind the true total once old events
// have been dropped.
size_t ModelFirmware::count(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : events_) n += e.type == type;
  return n;
}

// Clears the models but keeps the events and any forced statuses. A slot emptied this way can be
// loaded again without the already-loaded answer.
void ModelFirmware::forget_models() {
  std::lock_guard<std::mutex> lock(mutex_);
  models_.clear();
}

}  // namespace tvx::wox::emulator
