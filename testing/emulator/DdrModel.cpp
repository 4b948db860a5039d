#include "DdrModel.hpp"

#include "sysapi/DdrRegisters.hpp"

namespace tvx::wox::emulator {

namespace ddr = zeldevice::sysapi::ddr;
namespace wrap = zeldevice::sysapi::ddr::wrap;

namespace {
constexpr uint32_t MR_REQUEST = 1u << 24;  // CTL 186
constexpr uint32_t MR_DONE = 1u << 2;      // CTL 351
constexpr uint32_t CTL_INIT_DONE = 1u << 25;  // CTL 350
}  // namespace

DdrModel::DdrModel(EmulatedChip& chip) : chip_(chip) {
  chip_.on_write(wrap::ACK, [this](uint64_t, uint32_t, uint32_t value) {
    if (never_drop_) return;
    uint32_t drop = 0;
    if (wrap::ACK_FREQ.get(value) != 0) drop |= wrap::FREQ_PENDING.mask();
    if (wrap::ACK_LP.get(value) != 0) drop |= wrap::LP_PENDING.mask();
    update_status(0, drop);
  });
  chip_.on_write(ddr::pi(0), [this](uint64_t, uint32_t, uint32_t) { on_start_write(); });
  chip_.on_write(ddr::ctl(0), [this](uint64_t, uint32_t, uint32_t) { on_start_write(); });
  chip_.on_write(ddr::ctl(186), [this](uint64_t, uint32_t, uint32_t value) {
    const uint32_t done = chip_.peek(ddr::ctl(351));
    if ((value & MR_REQUEST) == 0) {
      chip_.poke(ddr::ctl(351), done & ~MR_DONE);  // a new request starts
    } else if (!mode_register_never_) {
      chip_.poke(ddr::ctl(351), done | MR_DONE);
    }
  });
  chip_.on_write(wrap::HANDSHAKE_ENABLE, [this](uint64_t, uint32_t, uint32_t value) {
    const uint32_t handshake = wrap::SETTING_READY.mask() | wrap::SETTING_DONE.mask();
    if (wrap::HANDSHAKE_ENABLE_BIT.get(value) == 0) {
      update_status(0, handshake);
    } else if (!ready_never_) {
      update_status(wrap::SETTING_READY.mask(), 0);
    }
  });
  chip_.on_write(wrap::SETTING, [this](uint64_t, uint32_t, uint32_t) {
    if (wrap::HANDSHAKE_ENABLE_BIT.get(chip_.peek(wrap::HANDSHAKE_ENABLE)) != 0 && !done_never_) {
      update_status(wrap::SETTING_DONE.mask(), 0);
    }
  });
}

void DdrModel::request_freq_change(uint32_t set) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  chip_.poke(wrap::STATUS, wrap::FREQ_SET.replace(chip_.peek(wrap::STATUS), set) | wrap::FREQ_PENDING.mask());
}

void DdrModel::request_low_power(uint32_t state) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  chip_.poke(wrap::STATUS, wrap::LP_STATE.replace(chip_.peek(wrap::STATUS), state) | wrap::LP_PENDING.mask());
}

void DdrModel::update_status(uint32_t set_bits, uint32_t clear_bits) {
  chip_.poke(wrap::STATUS, (chip_.peek(wrap::STATUS) & ~clear_bits) | set_bits);
}

void DdrModel::on_start_write() {
  const bool started = (chip_.peek(ddr::pi(0)) & 1u) != 0 && (chip_.peek(ddr::ctl(0)) & 1u) != 0;
  if (!started || dfi_never_) return;
  chip_.poke(wrap::INIT_STATUS, chip_.peek(wrap::INIT_STATUS) | wrap::DFI_INIT_COMPLETE.mask());
  chip_.poke(ddr::ctl(350), chip_.peek(ddr::ctl(350)) | CTL_INIT_DONE);
}

}  // namespace tvx::wox::emulator
