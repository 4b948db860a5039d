/*
 * Answers INFER requests by computing a model's outputs from chip memory. The frame calls handle,
 * which first decides under the chip's lock whether an answer goes out at all; answer then finds
 * the context, checks the buffer set, reads the command stream and input, and writes the output
 * before the response is returned. The knobs and the saved thermal word are guarded by the chip's
 * lock, while the counters are atomics read without it.
 */
#include "InferHandler.hpp"

#include <cstring>
#include <mutex>

#include "EmulatorProgram.hpp"
#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

namespace chip = map::chip;
namespace mf = zel::testing::model_files;

// The thermal field whose state the host reads as 8 (fail-safe).
constexpr uint32_t kFailSafeField = 7;

// Gives 0 when the value would run past the end, so a context too short to hold an address reads
// like one that names none.
template <typename T>
T field(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

InferHandler::InferHandler(Zel2Chip& chip, ContextLookup contexts) : chip_(chip), contexts_(std::move(contexts)) {}

void InferHandler::set_knobs(const Knobs& knobs) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  knobs_ = knobs;
  // The thermal word goes back only if an INFER had replaced it; while the knob stays set, the
  // saved value is kept.
  if (!knobs_.drop_in_fail_safe && saved_thermal_) {
    chip_.poke(chip::THERMAL, *saved_thermal_);
    saved_thermal_.reset();
  }
}

bool InferHandler::handle(const FwRequest& request, FwResponse& response) {
  {
    std::lock_guard<ChipMutex> lock(chip_.mutex());
    if (!chip_.runs_models()) return false;
    if (knobs_.drop_in_fail_safe) {
      // Saved only once: a second dropped INFER would otherwise save the replaced word as the
      // chip's own.
      if (!saved_thermal_) {
        saved_thermal_ = chip_.peek(chip::THERMAL);
        chip_.poke(chip::THERMAL, chip::THERMAL_STATE.put(*saved_thermal_, kFailSafeField));
      }
      return false;
    }
    if (knobs_.drop) return false;
  }
  response = answer(request);
  return true;
}

void InferHandler::install(FirmwareFrame& frame) {
  frame.set_computing_handler(fw::INFER, [this](Zel2Chip&, uint32_t, const FwRequest& request, FwResponse& response) {
    return handle(request, response);
  });
}

// The chip's lock only around what touches the chip (each peek and poke
// takes it): on the firmware's thread the host's accesses go on meanwhile.
FwResponse InferHandler::answer(const FwRequest& request) {
  Knobs knobs;
  {
    std::lock_guard<ChipMutex> lock(chip_.mutex());
    // One copy, so that both replay counts come from the same set_knobs call.
    knobs = knobs_;
  }
  const auto model_idx = request.get<uint32_t>(fw::req::MODEL_IDX);
  const auto ios_idx = request.get<uint32_t>(fw::req::IOS_IDX);
  FwResponse response{};
  response.cmd_id = request.cmd_id;
  response.type = request.type;
  response.qid = request.qid;
  response.put<uint32_t>(fw::rsp::INFER_MODEL_IDX, model_idx);

  const auto context = contexts_ ? contexts_(model_idx) : std::nullopt;
  // The set's input address is where the context names it; an empty slot names none.
  const bool slot_named =
      context && ios_idx < kContextSlots && field<uint64_t>(*context, kContextInputAddr + 8 * ios_idx) != 0;
  if (!slot_named) {
    // A refusal is still sent as an answer, with the replay counts and cycles left at 0.
    ++refused_;
    response.put<uint32_t>(fw::rsp::INFER_STATUS, REFUSED);
    return response;
  }
  response.put<uint32_t>(fw::rsp::REPLAY_TOTAL, knobs.cumulative_replays);
  response.put<uint32_t>(fw::rsp::REPLAY_CURRENT, knobs.current_replays);
  response.put<uint32_t>(fw::rsp::INFER_STATUS, fw::POSITIVE);

  const auto cmd_addr = field<uint64_t>(*context, kContextCmdStreamAddr);
  const auto cmd_size = field<uint32_t>(*context, kContextCmdStreamSize);
  std::vector<uint8_t> cmd(cmd_size);
  chip_.peek_memory(cmd_addr, cmd.data(), cmd.size());
  const auto program = mf::find_emulator_program(cmd.data(), cmd_size);
  if (!program) {
    ++without_program_;
    return response;
  }
  // Sets are 8 bytes apart: ios_idx 2 reads the input address at 88 + 16 = 104 and the output
  // address at 112 + 16 = 128.
  const auto input_addr = field<uint64_t>(*context, kContextInputAddr + 8 * ios_idx);
  const auto output_addr = field<uint64_t>(*context, kContextOutputAddr + 8 * ios_idx);
  std::vector<uint8_t> input(program->input_length);
  chip_.peek_memory(input_addr, input.data(), input.size());
  const auto output = mf::emulator_reference_output(*program, input.data(), input.size());
  chip_.poke_memory(output_addr, output.data(), output.size());
  response.put<uint32_t>(fw::rsp::HW_TOTAL_CYCLES, program->cycles);
  ++computed_;
  return response;
}

}  // namespace tvx::wox::emulator
