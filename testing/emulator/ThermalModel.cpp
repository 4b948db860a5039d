#include "ThermalModel.hpp"

#include <mutex>

namespace tvx::wox::emulator {

namespace {

constexpr uint32_t kStateShift = 8;
constexpr uint32_t kStateMask = 0xFu << kStateShift;
constexpr uint32_t kCodeShift = 16;
constexpr uint32_t kCodeMask = 0x3FFu;

constexpr uint32_t kActive = 4;
constexpr uint32_t kThermalSlow = 6;
constexpr uint32_t kBypass = 7;

}  // namespace

ThermalModel::Record ThermalModel::default_record() {
  Record r{};
  r[AVG_EN] = 1;
  r[NUM_AVG_SAMPLES] = 4;
  r[THERM_THROT_EN] = 1;
  r[TEMP_HALF_PRD] = 0x2A0;
  r[TEMP_FAIL_SAFE] = 0x300;
  r[TEMP_FULL_PRD_RET] = 0x280;
  r[TEMP_HALF_PRD_RET] = 0x290;
  r[NEG_HALF_PRD] = 0x0A0;
  r[NEG_BYPASS_PRD] = 0x080;
  r[NEG_FULL_PRD_RET] = 0x0C0;
  r[NEG_HALF_PRD_RET] = 0x0B0;
  r[NEG_HALF_EN] = 1;
  r[NEG_BYPASS_EN] = 1;
  r[VOLT_PER_UPD] = 1;
  return r;
}

ThermalModel::ThermalModel(EmulatedChip& chip) : chip_(chip), record_(default_record()) {
  chip_.on_write(THRESHOLD, [this](uint64_t, uint32_t, uint32_t) { update(); });
  chip_.on_write(CONTROL, [this](uint64_t, uint32_t, uint32_t) { update(); });
}

void ThermalModel::set_record(const Record& record) {
  // The chip's lock guards the record as it guards the registers.
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  record_ = record;
}

ThermalModel::Record ThermalModel::record() const {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  return record_;
}

void ThermalModel::update() {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const uint32_t status = chip_.peek(STATUS);
  const bool testing = (chip_.peek(CONTROL) & TEST_BIT) != 0;
  const uint32_t code = testing ? (chip_.peek(THRESHOLD) & kCodeMask) : ((status >> kCodeShift) & kCodeMask);
  uint32_t state = (status & kStateMask) >> kStateShift;
  if (code >= record_[TEMP_FAIL_SAFE])
    state = kBypass;
  else if (code >= record_[TEMP_HALF_PRD] || code <= record_[NEG_HALF_PRD])
    state = kThermalSlow;
  else if (code < record_[TEMP_FULL_PRD_RET] && code > record_[NEG_FULL_PRD_RET])
    state = kActive;
  chip_.poke(STATUS, (status & ~kStateMask) | (state << kStateShift));
}

void ThermalModel::answer_thresholds(zeldevice::hif_rsp_t& rsp) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const uint32_t word = refuse_ ? 0 : zeldevice::HIF_RSP_POSITIVE;
  if (!refuse_) chip_.poke_memory(RECORD_ADDR, reinterpret_cast<const uint8_t*>(record_.data()), sizeof(record_));
  zeldevice::hif_put<zeldevice::HIF_BODY_OFFSET, uint32_t>(rsp, word);
}

std::optional<zeldevice::hif_rsp_t> ThermalModel::answer(const zeldevice::hif_req_t& req) {
  if (req.type != zeldevice::SBP_GET_THERM_THRES) return std::nullopt;
  zeldevice::hif_rsp_t rsp{};
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = zeldevice::SBP_QID;
  answer_thresholds(rsp);
  return rsp;
}

void ThermalModel::serve(HifQueueModel& hif) {
  hif.set_sink(zeldevice::SBP_QID, [this, &hif](uint32_t qid, const zeldevice::hif_req_t& req) {
    if (auto rsp = answer(req)) hif.post_response(qid, *rsp);
  });
}

void ThermalModel::script_thermal_fields(const std::vector<uint32_t>& fields) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const uint32_t stored = chip_.peek(STATUS);
  std::vector<uint32_t> words;
  for (const uint32_t field : fields) words.push_back((stored & ~0xF00u) | (field & 0xFu) << 8);
  chip_.script_reads(STATUS, std::move(words));
}

}  // namespace tvx::wox::emulator
