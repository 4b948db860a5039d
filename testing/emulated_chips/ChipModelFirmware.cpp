#include "ChipModelFirmware.hpp"

#include <fmt/format.h>

#include <optional>

namespace tvx::wox::emulator {

ChipModelFirmware::ChipModelFirmware(std::shared_ptr<Zel2Chip> owner)
    : chip(std::move(owner)),
      models(*chip),
      infer(*chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
        const auto held = models.model(cp_idx);
        if (!held) return std::nullopt;
        return std::vector<uint8_t>(held->context.begin(), held->context.end());
      }),
      llm(*chip),
      log(chip),
      logger(logger::LoggerFactory::make("ModelFirmware")) {}

void ChipModelFirmware::install(FirmwareFrame& frame) {
  models.install(frame);
  llm.install(frame);
  log.install(frame);
  // Each INFER taken is logged, so that a log shows which inferences had
  // reached the firmware before an unload did; at debug level, as a line per
  // inference would fill the daemon's own log. It computes on the firmware's
  // thread, as the chip's cores do, while the host goes on.
  frame.set_computing_handler(fw::INFER, [this](Zel2Chip&, uint32_t, const FwRequest& request, FwResponse& response) {
    if (logger->get_log_level() <= spdlog::level::debug) {
      logger->debug("firmware: INFER cmd_id:", fmt::format("0x{:x}", request.cmd_id),
                    "cp_idx:", request.get<uint32_t>(fw::req::MODEL_IDX));
    }
    return infer.handle(request, response);
  });
  // An LLM unload forgets the LLM block of its slot; the model table
  // answers one for a slot without a block.
  frame.set_handler(fw::LLM_MODEL_UNLOAD, [this](Zel2Chip&, uint32_t qid, const FwRequest& request,
                                                 FwResponse& response) {
    if (const auto answer = llm.unload(request)) {
      logger->info("firmware: LLM_MODEL_UNLOAD cp_idx:", request.get<uint32_t>(fw::req::MODEL_ID), "answer:",
                   fmt::format("0x{:x}", answer->get<uint32_t>(fw::rsp::MODEL_STATUS)));
      response = *answer;
    } else {
      response = models.answer(request);
    }
    response.qid = static_cast<uint8_t>(qid);
    return true;
  });
}

}  // namespace tvx::wox::emulator
