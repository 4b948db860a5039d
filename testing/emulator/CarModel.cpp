#include "CarModel.hpp"

#include <algorithm>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace car = map::car;

namespace {

constexpr uint32_t DOMAIN_MASK = (1u << car::NUM_DOMAINS) - 1;
// Ready bits 17..19 are checked after every domain request; the chip keeps them set.
constexpr uint32_t READY_STATUS_BITS = car::READY_CHECK_BITS;

struct PllPreset {
  uint32_t ref_div, fb_div, exponent;
  uint32_t legs[4];
};
// VCO 50 x (fb + 1) / (ref + 1) MHz, divided by 2^exponent, then per leg.
constexpr PllPreset PLL_PRESETS[4] = {
    {2, 239, 3, {0, 1, 3, 4}},  // 4000 / 8 = 500: 500 250 125 100
    {2, 191, 2, {0, 1, 3, 7}},  // 3200 / 4 = 800: 800 400 200 100
    {2, 239, 2, {0, 1, 3, 9}},  // 4000 / 4 = 1000: 1000 500 250 100
    {2, 179, 3, {2, 4, 0, 2}},  // 3000 / 8 = 375: 125 75 375 125
};

uint32_t requests_of(uint32_t reset_word2) {
  return (reset_word2 >> car::DOMAIN_REQUEST_FIRST_BIT) & DOMAIN_MASK;
}

}  // namespace

CarModel::CarModel(EmulatedChip& chip) : chip_(chip) {
  for (uint32_t p = 0; p < car::NUM_PLLS; ++p) {
    const auto& preset = PLL_PRESETS[p];
    uint32_t config = car::PLL_REF_DIV.at(preset.ref_div) | car::PLL_FB_DIV.at(preset.fb_div);
    for (uint32_t leg = 0; leg < 4; ++leg) config |= car::PLL_LEG_DIV[leg].at(preset.legs[leg]);
    chip_.poke(car::PLL[p].config, config);
    // Range code 1 for 25 / 3 MHz, programming bits set, hold and bypass clear.
    chip_.poke(car::PLL[p].control, car::PLL_PROGRAM.mask() | car::PLL_RANGE.at(1) |
                                        car::PLL_EXPONENT.at(preset.exponent));
    chip_.on_write(car::PLL[p].control,
                   [this, p](uint64_t, uint32_t old_value, uint32_t new_value) { on_pll_control(p, old_value, new_value); });
  }
  chip_.poke(car::PLL_LOCK, 0xFu << car::PLL_LOCK_FIRST_BIT);
  // DDR clock from PLL1 leg 2.
  chip_.poke(car::CLOCK_SOURCE, 1);

  // Power-on: processors and units held in reset with clocks off, every
  // domain held and gated; then the boot firmware, its check passed, leaves
  // the NNP cluster's domains up and its clocks on, the NNPs still in reset
  // (the host's NNP boot only cycles their resets).
  uint32_t nnp_domains = 0;
  uint32_t nnp_clocks = 0;
  for (uint32_t id = map::proc::FIRST_NNP; id <= map::proc::LAST_NNP; ++id) {
    nnp_domains |= 1u << map::proc::PROCS[id].domain;
    for (uint32_t bit : map::proc::PROCS[id].reset_bits) nnp_clocks |= 1u << bit;
  }
  chip_.poke(car::RESET[0], 0x00FFFFFF);
  chip_.poke(car::RESET[1], 0xFFFFFFFF);
  chip_.poke(car::RESET[2], 0x7F);
  chip_.poke(car::CLOCK_ENABLE[0], nnp_clocks);
  chip_.poke(car::DOMAIN_HOLD, DOMAIN_MASK & ~nnp_domains);
  chip_.poke(car::DOMAIN_GATE, DOMAIN_MASK & ~nnp_domains);
  update_domains(DOMAIN_MASK & ~nnp_domains, 0);

  chip_.on_write(car::DOMAIN_HOLD, [this](uint64_t, uint32_t, uint32_t hold) {
    update_domains(hold, requests_of(chip_.peek(car::DOMAIN_REQUEST)));
  });
  chip_.on_write(car::DOMAIN_REQUEST, [this](uint64_t, uint32_t old_value, uint32_t new_value) {
    const uint32_t before = requests_of(old_value);
    const uint32_t after = requests_of(new_value);
    if ((after & ~before) != 0) countdown_ = settle_reads_;
    pending_ = (pending_ | (after & ~before)) & after;
    update_domains(chip_.peek(car::DOMAIN_HOLD), after);
  });
  chip_.on_read(car::DOMAIN_BUSY, [this](uint64_t, uint32_t value) { return on_busy_read(value); });
  chip_.on_read(car::PLL_LOCK, [this](uint64_t, uint32_t value) { return on_lock_read(value); });
}

void CarModel::on_pll_control(uint32_t pll, uint32_t old_value, uint32_t new_value) {
  const uint32_t lock = 1u << (car::PLL_LOCK_FIRST_BIT + pll);
  const uint32_t status = chip_.peek(car::PLL_LOCK);
  if ((new_value & car::PLL_HOLD) != 0) {
    // Reprogramming: the lock is lost while held.
    chip_.poke(car::PLL_LOCK, status & ~lock);
  } else if ((old_value & car::PLL_HOLD) != 0 && !never_lock_) {
    // It locks once its lock bit has been read the knob's number of times.
    const uint32_t polls = lock_polls_.load();
    if (polls == 0) {
      chip_.poke(car::PLL_LOCK, status | lock);
    } else {
      lock_wait_[pll] = static_cast<int32_t>(polls);
    }
  }
}

// Domains 3..14 acknowledge their hold bit; domains 0..2 acknowledge with 1
// once released. A requested domain is busy for a few reads, then ready.
void CarModel::update_domains(uint32_t hold, uint32_t requests) {
  hold &= DOMAIN_MASK;
  const uint32_t low = 0x7;
  chip_.poke(car::DOMAIN_ACK, (hold & ~low) | (~hold & low));
  chip_.poke(car::DOMAIN_BUSY, pending_);
  const uint32_t status = chip_.peek(car::DOMAIN_READY) & ~DOMAIN_MASK;
  chip_.poke(car::DOMAIN_READY, status | READY_STATUS_BITS | (requests & ~pending_));
}

uint32_t CarModel::on_lock_read(uint32_t value) {
  for (uint32_t p = 0; p < car::NUM_PLLS; ++p) {
    if (lock_wait_[p] < 0) continue;
    if (lock_wait_[p] == 0) {
      lock_wait_[p] = -1;
      value |= 1u << (car::PLL_LOCK_FIRST_BIT + p);
      chip_.poke(car::PLL_LOCK, chip_.peek(car::PLL_LOCK) | value);
    } else {
      --lock_wait_[p];
    }
  }
  return value;
}

uint32_t CarModel::clock_mhz(const EmulatedChip& chip, uint32_t index) {
  const auto leg_mhz = [&chip](uint32_t pll, uint32_t leg) -> uint32_t {
    const uint32_t config = chip.peek(car::PLL[pll].config);
    const uint32_t control = chip.peek(car::PLL[pll].control);
    if ((control >> (car::PLL_BYPASS_FIRST_BIT + leg)) & 1u) return car::REFERENCE_MHZ;
    const uint32_t vco = (2 * car::REFERENCE_MHZ * (car::PLL_FB_DIV.get(config) + 1)) / (car::PLL_REF_DIV.get(config) + 1);
    const uint32_t exponent = std::max<uint32_t>(car::PLL_EXPONENT.get(control), 1);
    return (vco >> exponent) / (car::PLL_LEG_DIV[leg].get(config) + 1);
  };
  if (index < car::CLOCK_LEGS.size()) return leg_mhz(car::CLOCK_LEGS[index].pll, car::CLOCK_LEGS[index].leg);
  switch (car::DDR_CLOCK_SOURCE.get(chip.peek(car::CLOCK_SOURCE))) {
    case 0: return leg_mhz(0, 2);
    case 1: return leg_mhz(1, 2);
    case 2: return leg_mhz(2, 2);
    default: return leg_mhz(3, 3);
  }
}

uint32_t CarModel::on_busy_read(uint32_t value) {
  if (pending_ == 0) return value;
  if (countdown_ > 0) {
    --countdown_;
    return value;
  }
  pending_ = 0;
  update_domains(chip_.peek(car::DOMAIN_HOLD), requests_of(chip_.peek(car::DOMAIN_REQUEST)));
  return chip_.peek(car::DOMAIN_BUSY);
}

}  // namespace tvx::wox::emulator
