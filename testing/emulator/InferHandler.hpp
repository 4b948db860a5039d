#pragma once
// What the emulated firmware does with an INFER request (258): it finds the
// model by the request's model_idx (its context slot) in the contexts that
// model loads recorded, and the buffer set by ios_idx in that context. An
// INFER for a slot that holds no model, or for an ios_idx whose buffer set
// the context does not name, is refused (REFUSED at 48). A model whose command stream carries an emulator program has its outputs
// computed from the input bytes by the fixtures' reference function and
// written to the set's output tensor; a model without one is answered
// positively and nothing is written. An INFER reaching the firmware while
// the processors a model runs on do not run their firmware gets no answer.
//
// The answer carries model_idx at 16, the program's cycles at 28, the replay
// counts at 40 and 44 and the positive marker at 48.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "EmulatedChip.hpp"
#include "FirmwareFrame.hpp"
#include "FwRecords.hpp"

namespace tvx::wox::emulator {

class InferHandler {
 public:
  // The model context recorded for a slot by its model load; empty when none is.
  using ContextLookup = std::function<std::optional<std::vector<uint8_t>>(uint32_t cp_idx)>;

  // Where the model context keeps what an inference needs.
  static constexpr size_t kContextCmdStreamAddr = 40;  // u64
  static constexpr size_t kContextCmdStreamSize = 48;  // u32
  static constexpr size_t kContextInputAddr = 88;      // 3 x u64, by ios_idx
  static constexpr size_t kContextOutputAddr = 112;    // 3 x u64
  static constexpr uint32_t kContextSlots = 3;
  static constexpr size_t kContextBytes = 212;
  // The answer word of a refused inference.
  static constexpr uint32_t REFUSED = 0xDEAD0002;

  struct Knobs {
    uint32_t cumulative_replays = 0;
    uint32_t current_replays = 0;
    // Answers are dropped; with fail-safe the chip also reports thermal
    // state 8 instead of its own until the knobs change again.
    bool drop_in_fail_safe = false;
    bool drop = false;
  };

  InferHandler(Zel2Chip& chip, ContextLookup contexts);

  void set_knobs(const Knobs& knobs);
  // Runs the inference the request asks for and returns its answer. It takes
  // the chip's lock only for what it reads and writes, so that, on the
  // firmware's thread, the host's accesses go on while it computes.
  FwResponse answer(const FwRequest& request);
  // The frame's effect of INFER: false when no answer goes out (the cores
  // do not run, or a knob drops it).
  bool handle(const FwRequest& request, FwResponse& response);
  // Makes this the frame's effect of INFER; the handler must outlive the frame.
  void install(FirmwareFrame& frame);

  // Inferences that computed outputs, and those answered without a program.
  uint32_t computed() const { return computed_.load(); }
  uint32_t answered_without_program() const { return without_program_.load(); }
  uint32_t refused() const { return refused_.load(); }

 private:
  Zel2Chip& chip_;
  ContextLookup contexts_;
  Knobs knobs_;  // guarded by the chip's lock
  std::atomic<uint32_t> computed_{0};
  std::atomic<uint32_t> without_program_{0};
  std::atomic<uint32_t> refused_{0};
  std::optional<uint32_t> saved_thermal_;
};

}  // namespace tvx::wox::emulator
