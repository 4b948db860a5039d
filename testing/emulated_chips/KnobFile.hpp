#pragma once
// The knob file of tensorgate_emulated: what the emulated firmware of every
// chip does differently from answering each request at once.
//
//   timing: chip                # chip: answers, DMA, PLL lock, DDR initialisation and copies take
//                               # their time; instant: each completes as it is asked for
//   looks:                      # by kind, how many looks of the host still see a step unfinished
//                               # (absent: as the timing says)
//     answers: 1000             #   reads of the response occupancy before an answer shows (it shows
//                               #   after its time too)
//     copies: 1000              #   reads of the streaming engine's last packet id before a copy ends
//     dma: 1000                 #   reads of a DMA channel's status before its transfer ends
//     pll: 1000                 #   reads of the PLL lock status before a released PLL locks
//     ddr: 1000                 #   reads of the DDR controller's, PI's and PHY's status before a step ends
//     mcp_reply: 1000           #   reads of mailbox 0's count before MCP0's boot answer shows
//   firmware_running: false     # requests wait in the request FIFO (absent: served once the chip boots)
//   fifo_full: false            # true: the request queues never drain
//   answers:                    # knobs by request type and occurrence
//     - type: 258               # request type
//       occurrence: 2           # the n-th request of the type (from 1); 0 or absent: every one
//       action: delay           # delay, drop, negative_status, stray_id or duplicate_id
//       delay_us: 500000        # delay: above 0
//       value: 0xFAB0FAB2       # negative_status: the status; stray_id: the cmd_id
//       chip: 1                 # only this chip's firmware (by index); absent: every chip
//   boot:                       # how a chip's boot goes wrong
//     - fail: mcp_error         # boot_check (its bit reads clear), version (the version register
//                               # reads `value`), mcp_silent, mcp_error (error byte `value`),
//                               # vpu_image or nnp_image (the image reads back with a byte changed)
//       value: 3
//       chip: 1                 # as for answers
//
// The first knob that matches a request acts. A negative_status for every
// MODEL_UNLOAD or LLM_MODEL_UNLOAD (no occurrence) is the model table's own:
// the firmware that refuses an unload keeps the model.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

struct FirmwareKnobs {
  struct Answer {
    uint16_t type = 0;
    uint32_t occurrence = 0;
    FrameKnob knob;
    std::optional<uint32_t> chip;
  };
  struct BootFailure {
    enum class Kind { boot_check, version, mcp_silent, mcp_error, vpu_image, nnp_image };
    Kind kind = Kind::boot_check;
    uint32_t value = 0;
    std::optional<uint32_t> chip;
  };
  struct Looks {
    std::optional<uint32_t> answers, copies, dma, pll, ddr, mcp_reply;
  };
  bool instant = false;
  Looks looks;
  std::optional<bool> firmware_running;
  bool fifo_full = false;
  std::vector<Answer> answers;
  std::vector<BootFailure> boot;

  // The knobs of chip `chip` (every knob without a chip when none is given).
  void apply(FirmwareFrame& frame, std::optional<uint32_t> chip = std::nullopt, ModelFirmware* models = nullptr) const;
  // The boot failures of chip `chip`, chosen the same way, and the chip's timing.
  void apply_boot(Zel2Chip& target, FirmwareBoot& boot_model, std::optional<uint32_t> chip = std::nullopt) const;
  // The busy reads of a PCIe chip's DMA channels (none: as the chip has them).
  std::optional<uint32_t> dma_delay_reads() const;
  // These knobs with the looks of `more` for each kind they leave to the
  // timing (an instant timing of their own keeps every kind instant); the
  // rest of `more` is not taken.
  FirmwareKnobs with_looks_of(const FirmwareKnobs& more) const;
};

// Throws std::runtime_error naming the file and what is wrong with it.
FirmwareKnobs read_knob_file(const std::filesystem::path& path);

}  // namespace tvx::wox::emulator
