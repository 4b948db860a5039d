/*
 * Plays the DDR subsystem through hooks on the chip's registers. A write hook works out what a
 * request leads to and either pokes the result at once or hands the done bits to later(), which
 * queues them until on_status_read() has seen enough polls of their status register. Results are
 * stored with poke, so they set off no further hooks. The hooks run under the chip's lock, which
 * also guards the queue and init_scheduled_, while most knobs are atomics that can be turned
 * without it.
 */
#include "DdrModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace ddr = map::ddr;

namespace {
constexpr uint32_t MR_REQUEST = 1u << 24;  // CTL 186
constexpr uint32_t MR_DONE = 1u << 2;      // CTL 351
constexpr uint32_t CTL_INIT_DONE = 1u << 25;  // CTL 350
constexpr uint32_t MR_WRITE_REQUEST = 1u << 25;  // CTL 185
constexpr uint32_t CAL_START = 1u << 24;      // PHY 2624
constexpr uint32_t CAL_DONE = 1u << 23;       // PHY 2627
constexpr uint32_t PI_TRAIN_DONE = 1u << 12;  // PI 91
constexpr uint32_t PI_BIST_DONE = 1u << 13;   // PI 91
constexpr uint32_t BIST_GO = 1u << 8;         // CTL 225, PI 466
constexpr uint32_t BIST_PASS = 1u << 16;      // CTL 225
constexpr uint32_t CTL_BIST_DONE = 1u << 16;  // CTL 349
constexpr uint32_t PI_BIST_PASS_A = 1u << 16;  // PI 466
constexpr uint32_t PI_BIST_PASS_B = 1u << 17;
constexpr uint32_t FREQ_REQUEST_WORD = 4;     // wrapper 0x08

// The step number is what training_never_ is compared with, so it starts at 1 and leaves 0 to mean
// none.
struct TrainRequest {
  uint32_t step;
  uint32_t reg;
  uint32_t bit;
};
// PI 40 carries two requests.
constexpr TrainRequest TRAIN_REQUESTS[] = {{1, 60, 16}, {2, 31, 0}, {3, 40, 24}, {4, 40, 16}, {5, 74, 24}};
}  // namespace

DdrModel::DdrModel(EmulatedChip& chip) : chip_(chip) {
  // These are the status registers that later() is given. A new one needs its read hook here too,
  // or its queued bits would not show.
  for (uint64_t addr : {ddr::WRAP_INIT, ddr::ctl(350), ddr::phy(2627), ddr::pi(91)}) {
    chip_.on_read(addr, [this](uint64_t a, uint32_t value) { return on_status_read(a, value); });
  }
  // A reset of the subsystem forgets the initialisation.
  chip_.on_write(map::car::RESET[1], [this](uint64_t, uint32_t, uint32_t value) {
    // This acts on the level, not the edge: a write that leaves one of these reset bits set clears
    // the state again. Dropping the queue also cancels calibration and training steps still
    // running.
    if ((value & map::car::DDR_RESETS_WORD1) == 0) return;
    init_scheduled_ = false;
    chip_.poke(ddr::WRAP_INIT, chip_.peek(ddr::WRAP_INIT) & ~ddr::DFI_INIT_COMPLETE);
    chip_.poke(ddr::ctl(350), chip_.peek(ddr::ctl(350)) & ~CTL_INIT_DONE);
    pending_.clear();
  });
  chip_.on_write(ddr::WRAP_ACK, [this](uint64_t, uint32_t, uint32_t value) {
    if (never_drop_) return;
    uint32_t drop = 0;
    if ((value & ddr::ACK_FREQ) != 0) drop |= ddr::FREQ_PENDING;
    if ((value & ddr::ACK_LP) != 0) drop |= ddr::LP_PENDING;
    update_status(0, drop);
  });
  chip_.on_write(ddr::pi(0), [this](uint64_t, uint32_t, uint32_t) { on_start_write(); });
  chip_.on_write(ddr::ctl(0), [this](uint64_t, uint32_t, uint32_t) { on_start_write(); });
  chip_.on_write(ddr::ctl(186), [this](uint64_t, uint32_t, uint32_t value) {
    // For a read the register number sits in bits 8-15: 0x01000500 asks for MR5.
    complete_mode_register((value & MR_REQUEST) != 0, (value >> 8) & 0xFFu, true);
  });
  chip_.on_write(ddr::ctl(185), [this](uint64_t, uint32_t, uint32_t value) {
    complete_mode_register((value & MR_WRITE_REQUEST) != 0, value & 0xFFu, false);
  });
  chip_.on_write(ddr::phy(2624), [this](uint64_t, uint32_t, uint32_t value) {
    if ((value & CAL_START) == 0) return;
    // The old done bit goes first, so polls do not take the previous calibration's result for this
    // one.
    chip_.poke(ddr::phy(2627), chip_.peek(ddr::phy(2627)) & ~CAL_DONE);
    if (!calibration_never_) later(ddr::phy(2627), CAL_DONE);
  });
  for (const auto& r : TRAIN_REQUESTS) {
    chip_.on_write(ddr::pi(r.reg), [this, r](uint64_t addr, uint32_t old_value, uint32_t value) {
      on_train_request(r.step, addr, r.bit, old_value, value);
    });
  }
  chip_.on_write(ddr::pi(92), [this](uint64_t, uint32_t, uint32_t value) {
    // Writing a 1 clears that done bit; a 0 leaves it, so training and self-test are acknowledged
    // separately.
    chip_.poke(ddr::pi(91), chip_.peek(ddr::pi(91)) & ~(value & (PI_TRAIN_DONE | PI_BIST_DONE)));
  });
  chip_.on_write(ddr::ctl(225), [this](uint64_t addr, uint32_t old_value, uint32_t value) {
    if ((value & BIST_GO) == 0) {
      chip_.poke(ddr::ctl(349), chip_.peek(ddr::ctl(349)) & ~CTL_BIST_DONE);
      return;
    }
    // A run starts when the go bit rises. Rewriting the register with the bit still set does
    // nothing, and lowering it, handled above, clears done for the next run.
    if ((old_value & BIST_GO) != 0 || !ctl_bist_done_) return;
    chip_.poke(addr, ctl_bist_pass_ ? value | BIST_PASS : value & ~BIST_PASS);
    // The count takes the low 12 bits and the rest of the register is kept: 0x1234 errors show as
    // 0x234.
    chip_.poke(ddr::ctl(243), (chip_.peek(ddr::ctl(243)) & ~0xFFFu) | (ctl_bist_errors_ & 0xFFFu));
    chip_.poke(ddr::ctl(349), chip_.peek(ddr::ctl(349)) | CTL_BIST_DONE);
  });
  chip_.on_write(ddr::pi(466), [this](uint64_t addr, uint32_t old_value, uint32_t value) {
    // Unlike the controller's self-test, lowering go here leaves the done bit alone; it is cleared
    // through PI 92.
    if ((value & BIST_GO) == 0 || (old_value & BIST_GO) != 0 || !pi_bist_done_) return;
    const uint32_t pass = PI_BIST_PASS_A | PI_BIST_PASS_B;
    chip_.poke(addr, pi_bist_pass_ ? value | pass : value & ~pass);
    chip_.poke(ddr::pi(474), (chip_.peek(ddr::pi(474)) & ~0xFFFu) | (pi_bist_errors_ & 0xFFFu));
    chip_.poke(ddr::pi(91), chip_.peek(ddr::pi(91)) | PI_BIST_DONE);
  });
  chip_.on_write(ddr::WRAP_HANDSHAKE, [this](uint64_t, uint32_t, uint32_t value) {
    const uint32_t handshake = ddr::SETTING_READY | ddr::SETTING_DONE;
    if ((value & 1u) == 0) {
      update_status(0, handshake);
    } else if (!ready_never_) {
      update_status(ddr::SETTING_READY, 0);
    }
  });
  chip_.on_write(ddr::WRAP_SETTING, [this](uint64_t, uint32_t, uint32_t value) {
    // While the handshake is disabled a setting is merely stored and raises no status bits.
    if ((chip_.peek(ddr::WRAP_HANDSHAKE) & 1u) == 0) return;
    if (value == FREQ_REQUEST_WORD) update_status(ddr::LP_PENDING, 0);
    if (!done_never_) update_status(ddr::SETTING_DONE, 0);
  });
}

void DdrModel::request_freq_change(uint32_t set) {
  // Held across the peek and the poke, so that a status change by a hook on another thread is not
  // lost between them.
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  chip_.poke(ddr::WRAP_STATUS, ddr::FREQ_SET.put(chip_.peek(ddr::WRAP_STATUS), set) | ddr::FREQ_PENDING);
}

void DdrModel::request_low_power(uint32_t state) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  chip_.poke(ddr::WRAP_STATUS, ddr::LP_STATE.put(chip_.peek(ddr::WRAP_STATUS), state) | ddr::LP_PENDING);
}

void DdrModel::update_status(uint32_t set_bits, uint32_t clear_bits) {
  chip_.poke(ddr::WRAP_STATUS, (chip_.peek(ddr::WRAP_STATUS) & ~clear_bits) | set_bits);
}

bool DdrModel::started() const {
  // Hooks run after the store, so this already counts the write being handled.
  return (chip_.peek(ddr::pi(0)) & 1u) != 0 && (chip_.peek(ddr::ctl(0)) & 1u) != 0;
}

// The DFI initialisation runs once both starts are set; it then takes its time.
void DdrModel::on_start_write() {
  if (!started()) {
    // Clearing either start bit arms the model again: the next write that finds both set schedules
    // a new initialisation.
    init_scheduled_ = false;
    return;
  }
  try_init();
}

void DdrModel::try_init() {
  // Further writes with both bits still set must not queue the same completion twice.
  if (init_scheduled_) return;
  init_scheduled_ = true;
  if (!dfi_never_) later(ddr::WRAP_INIT, ddr::DFI_INIT_COMPLETE);
  if (!ctl_init_never_) later(ddr::ctl(350), CTL_INIT_DONE);
}

void DdrModel::later(uint64_t addr, uint32_t bits) {
  const uint32_t polls = completion_polls_.load();
  // With no polls to wait for, the bits are set at once and the queue is not used.
  if (polls == 0) {
    chip_.poke(addr, chip_.peek(addr) | bits);
    return;
  }
  pending_.push_back({addr, bits, polls});
}

uint32_t DdrModel::on_status_read(uint64_t addr, uint32_t value) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->addr != addr) {
      ++it;
      continue;
    }
    // With a poll count of 1, the first read brings it to 0 and still sees the step running; the
    // second read sees it done.
    if (it->polls_left > 0) {
      --it->polls_left;
      ++it;
      continue;
    }
    chip_.poke(addr, chip_.peek(addr) | it->bits);
    // The value was fetched before this hook ran, so the poke alone would not show in the read
    // that completes the step.
    value |= it->bits;
    it = pending_.erase(it);
  }
  return value;
}

void DdrModel::on_train_request(uint32_t step, uint64_t addr, uint32_t bit, uint32_t old_value, uint32_t value) {
  const uint32_t request = 1u << bit;
  // Only a rising request bit counts. A step scripted to hang returns here as well, so its request
  // bit stays set.
  if ((value & request) == 0 || (old_value & request) != 0 || training_never_ == step) return;
  // The stored word is peeked again instead of using `value`: if one write raises both requests of
  // PI 40, the second hook still gets the original value and would bring back the bit the first
  // one cleared. Clearing also lets the next request count as a rising bit.
  chip_.poke(addr, chip_.peek(addr) & ~request);  // taken
  later(ddr::pi(91), PI_TRAIN_DONE);
}

void DdrModel::complete_mode_register(bool requested, uint32_t mr, bool read) {
  const uint32_t status = chip_.peek(ddr::ctl(351));
  if (!requested || mode_register_never_) {
    chip_.poke(ddr::ctl(351), status & ~MR_DONE);  // a new request starts, or it never ends
    return;
  }
  // MR7 comes from mode_registers_[2]; the range check comes before the index, and numbers outside
  // 5..8 read 0.
  if (read) chip_.poke(ddr::ctl(189), mr >= 5 && mr <= 8 ? mode_registers_[mr - 5] : 0);
  chip_.poke(ddr::ctl(351), status | MR_DONE);
}

void DdrModel::corrupt_word(uint64_t addr, uint32_t flip) {
  // The hook runs after the data has landed, and its own poke_memory runs no hooks, so it does not
  // set itself off again.
  chip_.on_memory_write(addr, addr + 3, [this, addr, flip](uint64_t, uint64_t) {
    uint32_t word = 0;
    chip_.peek_memory(addr, reinterpret_cast<uint8_t*>(&word), 4);
    word ^= flip;
    chip_.poke_memory(addr, reinterpret_cast<uint8_t*>(&word), 4);
  });
}

}  // namespace tvx::wox::emulator
