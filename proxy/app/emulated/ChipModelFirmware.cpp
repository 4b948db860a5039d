#include "ChipModelFirmware.hpp"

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
      llm(*chip) {}

void ChipModelFirmware::install(FirmwareFrame& frame) {
  models.install(frame);
  infer.install(frame);
  llm.install(frame);
}

}  // namespace tvx::wox::emulator
