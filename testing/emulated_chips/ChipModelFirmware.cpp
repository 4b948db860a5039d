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
      logger(logger::LoggerFactory::make("ModelFirmware")) {}

void ChipModelFirmware::install(FirmwareFrame& frame) {
  models.install(frame);
  llm.install(frame);
  // Each INFER taken is logged, so that a log shows which inferences had
  // reached the firmware before an unload did.
  frame.set_handler(zeldevice::INFER, [this](Zel2Chip&, uint32_t, const zeldevice::hif_req_t& request,
                                             zeldevice::hif_rsp_t& response) {
    logger->info("firmware: INFER cmd_id:", fmt::format("0x{:x}", request.cmd_id),
                 "cp_idx:", zeldevice::hif_get<zeldevice::hif_req_field::MODEL_IDX, uint32_t>(request));
    return infer.handle(request, response);
  });
  // An LLM unload forgets the LLM block of its slot; the model table
  // answers one for a slot without a block.
  frame.set_handler(zeldevice::LLM_MODEL_UNLOAD, [this](Zel2Chip&, uint32_t qid, const zeldevice::hif_req_t& request,
                                                        zeldevice::hif_rsp_t& response) {
    if (const auto answer = llm.unload(request)) {
      logger->info("firmware: LLM_MODEL_UNLOAD cp_idx:",
                   zeldevice::hif_get<zeldevice::hif_req_field::MODEL_ID, uint32_t>(request), "answer:",
                   fmt::format("0x{:x}", zeldevice::hif_get<zeldevice::hif_rsp_field::MODEL_STATUS, uint32_t>(*answer)));
      response = *answer;
    } else {
      response = models.answer(request);
    }
    response.qid = static_cast<uint8_t>(qid);
    return true;
  });
}

}  // namespace tvx::wox::emulator
