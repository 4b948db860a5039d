#pragma once
// The knob file of tensorgate_emulated: what the emulated firmware of every
// chip does differently from answering each request at once.
//
//   firmware_running: false     # requests wait in the request FIFO (absent: served once the chip boots)
//   fifo_full: false            # true: the request queues never drain
//   answers:                    # knobs by request type and occurrence
//     - type: 258               # request type
//       occurrence: 2           # the n-th request of the type (from 1); 0 or absent: every one
//       action: delay           # delay, drop, negative_status, stray_id or duplicate_id
//       delay_us: 500000        # delay: above 0
//       value: 0xFAB0FAB2       # negative_status: the status; stray_id: the cmd_id
//       chip: 1                 # only this chip's firmware (by index); absent: every chip
//
// The first knob that matches a request acts. A negative_status for every
// MODEL_UNLOAD or LLM_MODEL_UNLOAD (no occurrence) is the model table's own:
// the firmware that refuses an unload keeps the model.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FirmwareFrame.hpp"
#include "ModelFirmware.hpp"

namespace tvx::wox::emulator {

struct FirmwareKnobs {
  struct Answer {
    uint16_t type = 0;
    uint32_t occurrence = 0;
    FrameKnob knob;
    std::optional<uint32_t> chip;
  };
  std::optional<bool> firmware_running;
  bool fifo_full = false;
  std::vector<Answer> answers;

  // The knobs of chip `chip` (every knob without a chip when none is given).
  void apply(FirmwareFrame& frame, std::optional<uint32_t> chip = std::nullopt, ModelFirmware* models = nullptr) const;
};

// Throws std::runtime_error naming the file and what is wrong with it.
FirmwareKnobs read_knob_file(const std::filesystem::path& path);

}  // namespace tvx::wox::emulator
