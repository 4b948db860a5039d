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
      }) {}

void ChipModelFirmware::install(FirmwareFrame& frame) {
  auto handler = [this](Zel2Chip&, uint32_t qid, const zeldevice::hif_req_t& req, zeldevice::hif_rsp_t& rsp) {
    // An answer given during the call goes out through the frame; one the
    // table holds back (its hold knob) is posted when it is released.
    auto now = std::make_shared<std::optional<zeldevice::hif_rsp_t>>();
    auto inside = std::make_shared<bool>(true);
    models.handle(req, [target = chip, qid, now, inside](const zeldevice::hif_rsp_t& answer) {
      if (*inside)
        *now = answer;
      else
        target->hif().post_response(qid, answer);
    });
    *inside = false;
    if (!*now) return false;
    rsp = **now;
    return true;
  };
  frame.set_handler(zeldevice::MODEL_LOAD, handler);
  frame.set_handler(zeldevice::MODEL_UNLOAD, handler);
  infer.install(frame);
}

}  // namespace tvx::wox::emulator
