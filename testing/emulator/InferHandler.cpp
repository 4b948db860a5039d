#include "InferHandler.hpp"

#include <cstring>
#include <mutex>

#include "EmulatorProgram.hpp"
#include "sysapi/ChipRegisters.hpp"

namespace tvx::wox::emulator {

namespace {

namespace chip = zeldevice::sysapi::chip;
namespace req_field = zeldevice::hif_req_field;
namespace rsp_field = zeldevice::hif_rsp_field;
namespace mf = zel::testing::model_files;

// The thermal field whose state the host reads as 8 (fail-safe).
constexpr uint32_t kFailSafeField = 7;

template <typename T>
T field(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

InferHandler::InferHandler(EmulatedChip& chip, ContextLookup contexts) : chip_(chip), contexts_(std::move(contexts)) {}

void InferHandler::set_knobs(const Knobs& knobs) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  knobs_ = knobs;
  if (!knobs_.drop_in_fail_safe && saved_thermal_) {
    chip_.poke(chip::THERMAL, *saved_thermal_);
    saved_thermal_.reset();
  }
}

bool InferHandler::handle(const zeldevice::hif_req_t& request, zeldevice::hif_rsp_t& response) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  if (knobs_.drop_in_fail_safe) {
    if (!saved_thermal_) {
      saved_thermal_ = chip_.peek(chip::THERMAL);
      chip_.poke(chip::THERMAL, chip::THERMAL_STATE.replace(*saved_thermal_, kFailSafeField));
    }
    return false;
  }
  if (knobs_.drop) return false;
  response = answer(request);
  return true;
}

void InferHandler::install(FirmwareFrame& frame) {
  frame.set_handler(zeldevice::INFER, [this](Zel2Chip&, uint32_t, const zeldevice::hif_req_t& request,
                                             zeldevice::hif_rsp_t& response) { return handle(request, response); });
}

zeldevice::hif_rsp_t InferHandler::answer(const zeldevice::hif_req_t& request) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const auto model_idx = zeldevice::hif_get<req_field::MODEL_IDX, uint32_t>(request);
  const auto ios_idx = zeldevice::hif_get<req_field::IOS_IDX, uint32_t>(request);
  zeldevice::hif_rsp_t response{};
  response.cmd_id = request.cmd_id;
  response.type = request.type;
  response.qid = request.qid;
  zeldevice::hif_put<rsp_field::INFER_MODEL_IDX, uint32_t>(response, model_idx);
  zeldevice::hif_put<rsp_field::LLM_REPLAY_TOTAL, uint32_t>(response, knobs_.cumulative_replays);
  zeldevice::hif_put<rsp_field::LLM_REPLAY_CURRENT, uint32_t>(response, knobs_.current_replays);
  zeldevice::hif_put<rsp_field::INFER_STATUS, uint32_t>(response, zeldevice::HIF_RSP_POSITIVE);

  const auto context = contexts_ ? contexts_(model_idx) : std::nullopt;
  std::optional<mf::EmulatorProgram> program;
  if (context && ios_idx < kContextSlots) {
    const auto cmd_addr = field<uint64_t>(*context, kContextCmdStreamAddr);
    const auto cmd_size = field<uint32_t>(*context, kContextCmdStreamSize);
    std::vector<uint8_t> cmd(cmd_size);
    chip_.peek_memory(cmd_addr, cmd.data(), cmd.size());
    program = mf::find_emulator_program(cmd.data(), cmd_size);
  }
  if (!program) {
    ++without_program_;
    return response;
  }
  const auto input_addr = field<uint64_t>(*context, kContextInputAddr + 8 * ios_idx);
  const auto output_addr = field<uint64_t>(*context, kContextOutputAddr + 8 * ios_idx);
  std::vector<uint8_t> input(program->input_length);
  chip_.peek_memory(input_addr, input.data(), input.size());
  const auto output = mf::emulator_reference_output(*program, input.data(), input.size());
  chip_.poke_memory(output_addr, output.data(), output.size());
  zeldevice::hif_put<rsp_field::HW_TOTAL_CYCLES, uint32_t>(response, program->cycles);
  ++computed_;
  return response;
}

}  // namespace tvx::wox::emulator
