#pragma once
// The firmware's model work on one emulated chip of the daemon: the model
// table that MODEL_LOAD and the unloads keep, the inference that runs over
// the contexts it records, and the LLM loads, inferences and settings; an
// LLM_MODEL_UNLOAD forgets the LLM block of its slot; and the firmware's own
// log, once the host sets its log contexts. Declare it before the
// chip's FirmwareFrame, so that the frame, which calls into it, goes first.
#include <memory>

#include "FirmwareFrame.hpp"
#include "FirmwareLog.hpp"
#include "InferHandler.hpp"
#include "LlmFirmware.hpp"
#include "logger/Logger.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

struct ChipModelFirmware {
  explicit ChipModelFirmware(std::shared_ptr<Zel2Chip> chip);
  // Makes MODEL_LOAD, both unloads, INFER, the LLM requests and the log
  // contexts the frame's effects.
  void install(FirmwareFrame& frame);

  std::shared_ptr<Zel2Chip> chip;
  ModelFirmware models;
  InferHandler infer;
  LlmFirmware llm;
  FirmwareLog log;
  std::shared_ptr<logger::LoggerFacade> logger;
};

}  // namespace tvx::wox::emulator
