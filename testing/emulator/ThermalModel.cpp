/*
 * Keeps the thermal state field of a status register in step with a temperature code and a set of
 * thresholds. Writes to the threshold or control register trigger a recomputation, while the
 * firmware request path copies the same thresholds into chip memory for the host. Both paths share
 * one record under the chip's lock.
 */
#include "ThermalModel.hpp"

#include <mutex>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

constexpr uint32_t kStateShift = 8;
constexpr uint32_t kStateMask = 0xFu << kStateShift;
constexpr uint32_t kCodeShift = 16;
constexpr uint32_t kCodeMask = 0x3FFu;

// Thermal field values as the host decodes them: 1 idle, 2 active, 3 active
// slow, 5 and 6 thermal active slow, 7 fail-safe; 0 and 4 are no state.
constexpr uint32_t kActive = 2;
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
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  record_ = record;
}

ThermalModel::Record ThermalModel::record() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return record_;
}

// The gaps between the thresholds give hysteresis, since a code there leaves the state as it was.
// With the default record, 0x2A0 enters the slow state, 0x285 keeps it, and only a code below
// 0x280 returns to active.
void ThermalModel::update() {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const uint32_t status = chip_.peek(STATUS);
  const bool testing = (chip_.peek(CONTROL) & TEST_BIT) != 0;
  // In test mode the low ten bits of the threshold register stand in for the measured code; the
  // code field in the status is not changed.
  const uint32_t code = testing ? (chip_.peek(THRESHOLD) & kCodeMask) : ((status >> kCodeShift) & kCodeMask);
  uint32_t state = (status & kStateMask) >> kStateShift;
  // Tested first because such a code normally passes the slow threshold as well.
  if (code >= record_[TEMP_FAIL_SAFE])
    state = kBypass;
  else if (code >= record_[TEMP_HALF_PRD] || code <= record_[NEG_HALF_PRD])
    state = kThermalSlow;
  else if (code < record_[TEMP_FULL_PRD_RET] && code > record_[NEG_FULL_PRD_RET])
    state = kActive;
  chip_.poke(STATUS, (status & ~kStateMask) | (state << kStateShift));
}

void ThermalModel::answer_thresholds(FwResponse& rsp, uint64_t address) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // The whole record must fit in the memory range, not just its first byte. A refusal writes
  // nothing and answers with status 0.
  const bool placeable = address >= map::memory::DDR_FIRST && address + sizeof(record_) <= map::memory::DDR_END;
  const bool refused = refuse_ || !placeable;
  if (!refused) chip_.poke_memory(address, reinterpret_cast<const uint8_t*>(record_.data()), sizeof(record_));
  rsp.put<uint32_t>(fw::rsp::COMMAND_STATUS, refused ? 0 : fw::POSITIVE);
}

std::optional<FwResponse> ThermalModel::answer(const FwRequest& req) {
  // Other request types get no answer, and serve() then posts nothing.
  if (req.type != fw::SBP_GET_THERM_THRES) return std::nullopt;
  FwResponse rsp{};
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = fw::SBP_QUEUE;
  answer_thresholds(rsp, req.get<uint64_t>(fw::req::ARG0));
  return rsp;
}

void ThermalModel::serve(HifQueueModel& hif) {
  // The sink keeps references to both this model and the queue model, so both must outlive its
  // use.
  hif.set_sink(fw::SBP_QUEUE, [this, &hif](uint32_t qid, const FwRequest& req) {
    if (auto rsp = answer(req)) hif.post_response(qid, *rsp);
  });
}

void ThermalModel::script_thermal_fields(const std::vector<uint32_t>& fields) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const uint32_t stored = chip_.peek(STATUS);
  std::vector<uint32_t> words;
  // Only bits 8 to 11 vary between the scripted words; the rest is the status at the time of the
  // call. Field 6 over 0x01230200 gives 0x01230600.
  for (const uint32_t field : fields) words.push_back((stored & ~0xF00u) | (field & 0xFu) << 8);
  chip_.script_reads(STATUS, std::move(words));
}

}  // namespace tvx::wox::emulator
