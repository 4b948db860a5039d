#pragma once
// The model table of the emulated firmware. MODEL_LOAD reads the 212-byte
// model context at 0x8e000000 as the request arrives and checks it word by
// word as the firmware reads it (check_context), the request's header queue
// id and context address too; it records the model under its cp_idx with its I/O slots and its
// emulator program, and answers model_id = cp_idx at 16 and 0xFAB0FAB0 at 40
// (0xFAB0FAB1 when the cp_idx holds a model already). MODEL_UNLOAD and
// LLM_MODEL_UNLOAD (which also carries 0x90000000 at 20) forget the model of
// their cp_idx, answering 0xFAB0FAB0 at 40, and refuse a cp_idx that holds
// none; each unload is logged with its answer, so that a log shows it among
// the frame's answers. It is the effect of those request types in the
// firmware frame, whose knobs drop, delay or hold answers; its own knob
// refuses loads without recording them. Through the frame, a load reaching
// the firmware while the processors a model runs on do not run their
// firmware gets no answer.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "EmulatedChip.hpp"
#include "EmulatorProgram.hpp"
#include "FirmwareFrame.hpp"
#include "FwRecords.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::emulator {

struct EmulatedModel {
  uint32_t cp_idx = 0;
  // From the context, by the fields' names.
  uint64_t cmd_stream_addr = 0;
  uint32_t cmd_stream_len = 0;
  uint64_t nnp_kernel_lib_addr = 0;
  uint64_t weights_addr = 0;
  uint64_t params_addr = 0;
  uint64_t vpu_params_addr = 0;
  uint32_t vpu_kernel_lib_addr = 0;
  uint64_t mcp_kernel_lib_addr = 0;
  std::array<uint64_t, 3> input{};
  std::array<uint64_t, 3> output{};
  std::array<uint64_t, 3> scratch{};
  // Empty when the command stream carries none.
  std::optional<zel::testing::model_files::EmulatorProgram> program;
  std::array<uint8_t, 212> context{};
};

// One handled request, in arrival order.
struct ModelFirmwareEvent {
  uint32_t cmd_id;
  uint16_t type;
  uint32_t cp_idx;
  uint32_t answer;  // the status word sent (or that would have been, for a dropped one)
};

class ModelFirmware {
 public:
  static constexpr uint64_t CONTEXT_ADDR = 0x8e000000;
  static constexpr size_t CONTEXT_SIZE = 212;
  static constexpr uint32_t MAX_CP_IDX = 128;
  static constexpr uint64_t DDR_FIRST = 0x80000000ull;
  static constexpr uint64_t DDR_END = 0x480000000ull;
  // A status word no firmware gives a good load.
  static constexpr uint32_t REFUSED = 0xDEAD0001;
  static constexpr size_t kEventLimit = 4096;

  // The first word of a model context the firmware would not take, by its
  // offset; none for a sound one. `cp_idx` is the request's.
  static std::optional<size_t> check_context(const std::array<uint8_t, CONTEXT_SIZE>& context, uint32_t cp_idx);

  explicit ModelFirmware(EmulatedChip& chip) : chip_(chip), logger_(logger::LoggerFactory::make("ModelFirmware")) {}

  // Makes this table the effect of MODEL_LOAD and both unloads in `frame`.
  void install(FirmwareFrame& frame);
  // The firmware's answer to a MODEL_LOAD or MODEL_UNLOAD, its effect done.
  FwResponse answer(const FwRequest& req);

  // Knob: every load is answered with this word, and nothing is recorded.
  void set_load_status(std::optional<uint32_t> word);
  // Knob: every unload is answered with this word, and the model is kept.
  void set_unload_status(std::optional<uint32_t> word);
  // Every recorded model is gone, as after a power loss; the events stay.
  void forget_models();

  std::optional<EmulatedModel> model(uint32_t cp_idx) const;
  size_t model_count() const;
  std::vector<ModelFirmwareEvent> events() const;
  size_t count(uint16_t type) const;

 private:
  FwResponse load(const FwRequest& req);
  FwResponse unload(const FwRequest& req);

  EmulatedChip& chip_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  mutable std::mutex mutex_;
  std::map<uint32_t, EmulatedModel> models_;
  std::deque<ModelFirmwareEvent> events_;  // the latest kEventLimit
  std::optional<uint32_t> load_status_;
  std::optional<uint32_t> unload_status_;
};

}  // namespace tvx::wox::emulator
