#pragma once
// The emulated firmware's LLM work: LLM_MODEL_LOAD (272) reads the 77,100-byte
// parameter block at the request's ztm_addr, checks the fixed words 1860 at
// 40 and 140 at 44 and that the addresses the inferences use lie inside the
// model's tensor (from ztm_addr to the scratch area plus the 100 MiB margin),
// and records the block under the request's cp_idx. LLM_INFER (274 prompt,
// 275 token step) reads the inputs the block's addresses name and writes the
// fixtures' reference function of them as the outputs: logits of
// rows x (op / 4) x 4 bytes at logits_out_addr, or, with post-processing on
// the chip, op bytes in the output area at the position it reports through
// the answer's words 36 and 52; with output scales also the two 12-byte
// blocks at scratch + 0 and + 12. It answers the cycles at 28 and 0xFAB0FAB0
// at 48. LLM_CONFIG_UPDATE (276) stores the 48 bytes for the cp_idx at 64 and
// answers at 16; its pre- and post-processing switches steer what later
// inferences read and write. An LLM_MODEL_UNLOAD of a slot forgets its block.
//
// A first-format model's requests carry no cp_idx: they are served by the
// first-format block the firmware holds when no second-format block sits at
// the slot named.
//
// Through the frame, none of these requests is answered while the
// processors a model runs on do not run their firmware.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "EmulatedChip.hpp"
#include "LlmEmulatorProgram.hpp"
#include "FirmwareFrame.hpp"
#include "FwRecords.hpp"

namespace tvx::wox::emulator {

class LlmFirmware {
 public:
  static constexpr size_t kBlockSize = 77100;
  static constexpr uint64_t kScratchMargin = 0x6400000;
  static constexpr uint32_t kRefused = 0xDEAD0001;
  static constexpr uint32_t kTokenOverflow = 0xDEAD0003;
  static constexpr uint32_t kV2Marker = 0xfaabc0de;
  // First format: inputs and outputs by kind.
  static constexpr uint32_t kStaticPromptInput = 2097152;
  static constexpr uint32_t kStaticTokenInput = 8192;
  static constexpr uint32_t kDynamicTokenInput = 4096;
  static constexpr uint32_t kStaticOutput = 303872;
  static constexpr uint32_t kDynamicOutput = 607744;

  struct Block {
    uint32_t cp_idx = 0;
    uint64_t ztm_addr = 0;
    std::vector<uint8_t> bytes;
    bool v2() const;
  };

  explicit LlmFirmware(EmulatedChip& chip) : chip_(chip) {}

  // Makes 272, 274, 275 and 276 the frame's effects.
  void install(FirmwareFrame& frame);
  FwResponse answer(const FwRequest& req);

  // Knob: token steps are answered with the token-overflow word.
  void set_token_overflow(bool on);
  // An unload drops the block (and the settings) of the slot; true when one was held.
  bool forget(uint32_t cp_idx);
  // The answer to an LLM_MODEL_UNLOAD (0x90000000 at 20) of a slot holding a
  // block, the block forgotten; empty for any other request.
  std::optional<FwResponse> unload(const FwRequest& req);

  std::optional<Block> block(uint32_t cp_idx) const;
  std::optional<std::array<uint8_t, 48>> config(uint32_t cp_idx) const;
  size_t count(uint16_t type) const;

 private:
  FwResponse load(const FwRequest& req);
  FwResponse infer(const FwRequest& req);
  FwResponse configure(const FwRequest& req);
  const Block* block_for(uint32_t cp_idx) const;

  EmulatedChip& chip_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Block> blocks_;
  std::map<uint32_t, std::array<uint8_t, 48>> configs_;
  std::map<uint16_t, size_t> counts_;
  bool token_overflow_ = false;
};

}  // namespace tvx::wox::emulator
