#include "ModelFirmware.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tvx::wox::emulator {

namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

template <typename T>
T field(const std::array<uint8_t, ModelFirmware::CONTEXT_SIZE>& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

bool in_ddr(uint64_t addr) { return addr >= ModelFirmware::DDR_FIRST && addr < ModelFirmware::DDR_END; }

hif_rsp_t answer_to(const hif_req_t& req, uint32_t model_id, uint32_t word) {
  hif_rsp_t rsp;
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = req.qid;
  zeldevice::hif_put<zeldevice::hif_rsp_field::MODEL_ID, uint32_t>(rsp, model_id);
  zeldevice::hif_put<zeldevice::hif_rsp_field::MODEL_STATUS, uint32_t>(rsp, word);
  return rsp;
}

}  // namespace

hif_rsp_t ModelFirmware::load(const hif_req_t& req) {
  const auto cp_idx = zeldevice::hif_get<zeldevice::hif_req_field::MODEL_ID, uint32_t>(req);
  const auto meta = zeldevice::hif_get<zeldevice::hif_req_field::MODEL_META_ADDR, uint64_t>(req);
  EmulatedModel m;
  m.cp_idx = cp_idx;
  chip_.peek_memory(meta, m.context.data(), CONTEXT_SIZE);
  m.nnp_kernel_lib_addr = field<uint64_t>(m.context, 4);
  m.weights_addr = field<uint64_t>(m.context, 12);
  m.params_addr = field<uint64_t>(m.context, 20);
  m.vpu_kernel_lib_addr = field<uint32_t>(m.context, 28);
  m.vpu_params_addr = field<uint64_t>(m.context, 32);
  m.cmd_stream_addr = field<uint64_t>(m.context, 40);
  m.cmd_stream_len = field<uint32_t>(m.context, 48);
  for (size_t s = 0; s < 3; ++s) {
    m.input[s] = field<uint64_t>(m.context, 88 + 8 * s);
    m.output[s] = field<uint64_t>(m.context, 112 + 8 * s);
    m.scratch[s] = field<uint64_t>(m.context, 136 + 8 * s);
  }
  m.mcp_kernel_lib_addr = field<uint64_t>(m.context, 204);

  if (load_status_) return answer_to(req, cp_idx, *load_status_);
  const bool sane = meta == CONTEXT_ADDR && cp_idx < MAX_CP_IDX && field<uint32_t>(m.context, 0) == cp_idx &&
                    in_ddr(m.cmd_stream_addr) && in_ddr(m.nnp_kernel_lib_addr) && in_ddr(m.weights_addr) &&
                    in_ddr(m.params_addr) && in_ddr(m.vpu_params_addr) && in_ddr(m.vpu_kernel_lib_addr) &&
                    (m.mcp_kernel_lib_addr == 0 || in_ddr(m.mcp_kernel_lib_addr)) && in_ddr(m.input[0]) &&
                    in_ddr(m.output[0]) && m.cmd_stream_len >= 4;
  if (!sane) return answer_to(req, cp_idx, REFUSED);
  if (models_.count(cp_idx) != 0) return answer_to(req, cp_idx, zeldevice::HIF_RSP_ALREADY_LOADED);

  std::vector<uint8_t> cmd(m.cmd_stream_len);
  chip_.peek_memory(m.cmd_stream_addr, cmd.data(), cmd.size());
  m.program = zel::testing::model_files::find_emulator_program(cmd.data(), m.cmd_stream_len);
  models_[cp_idx] = m;
  return answer_to(req, cp_idx, zeldevice::HIF_RSP_POSITIVE);
}

hif_rsp_t ModelFirmware::unload(const hif_req_t& req) {
  const auto cp_idx = zeldevice::hif_get<zeldevice::hif_req_field::MODEL_ID, uint32_t>(req);
  // An LLM unload names the LLM region as well; one that does not is refused.
  const bool well_formed =
      req.type != zeldevice::LLM_MODEL_UNLOAD ||
      zeldevice::hif_get<zeldevice::hif_req_field::UNLOAD_ADDR, uint64_t>(req) == zeldevice::LLM_UNLOAD_ADDR;
  const bool held = well_formed && !unload_status_ && models_.erase(cp_idx) != 0;
  const uint32_t word = unload_status_ ? *unload_status_ : held ? zeldevice::HIF_RSP_POSITIVE : REFUSED;
  logger_->info("firmware:", req.type == zeldevice::LLM_MODEL_UNLOAD ? "LLM_MODEL_UNLOAD" : "MODEL_UNLOAD",
                "cp_idx:", cp_idx, "answer:", fmt::format("0x{:x}", word));
  return answer_to(req, cp_idx, word);
}

hif_rsp_t ModelFirmware::answer(const hif_req_t& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool unloading = req.type == zeldevice::MODEL_UNLOAD || req.type == zeldevice::LLM_MODEL_UNLOAD;
  const hif_rsp_t rsp = unloading ? unload(req) : load(req);
  events_.push_back({req.cmd_id, req.type, zeldevice::hif_get<zeldevice::hif_req_field::MODEL_ID, uint32_t>(req),
                     zeldevice::hif_get<zeldevice::hif_rsp_field::MODEL_STATUS, uint32_t>(rsp)});
  return rsp;
}

void ModelFirmware::install(FirmwareFrame& frame) {
  for (uint16_t type : {uint16_t{zeldevice::MODEL_LOAD}, uint16_t{zeldevice::MODEL_UNLOAD},
                        uint16_t{zeldevice::LLM_MODEL_UNLOAD}}) {
    frame.set_handler(type, [this](Zel2Chip&, uint32_t qid, const hif_req_t& req, hif_rsp_t& rsp) {
      rsp = answer(req);
      rsp.qid = static_cast<uint8_t>(qid);
      return true;
    });
  }
}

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

std::vector<ModelFirmwareEvent> ModelFirmware::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t ModelFirmware::count(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : events_) n += e.type == type;
  return n;
}

void ModelFirmware::forget_models() {
  std::lock_guard<std::mutex> lock(mutex_);
  models_.clear();
}

}  // namespace tvx::wox::emulator
