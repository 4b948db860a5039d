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
      logger(logger::LoggerFactory::make("ModelFirmware")) {}

void ChipModelFirmware::install(FirmwareFrame& frame) {
  models.install(frame);
  // Each INFER taken is logged, so that a log shows which inferences had
  // reached the firmware before an unload did.
  frame.set_handler(zeldevice::INFER, [this](Zel2Chip&, uint32_t, const zeldevice::hif_req_t& request,
                                             zeldevice::hif_rsp_t& response) {
    logger->info("firmware: INFER cmd_id:", fmt::format("0x{:x}", request.cmd_id),
                 "cp_idx:", zeldevice::hif_get<zeldevice::hif_req_field::MODEL_IDX, uint32_t>(request));
    return infer.handle(request, response);
  });
}

}  // namespace tvx::wox::emulator
