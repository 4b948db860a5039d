#include "ProcModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace car = map::car;
namespace proc = map::proc;

namespace {

bool bit_of(const EmulatedChip& chip, const std::array<uint64_t, 3>& words, uint32_t bit) {
  return ((chip.peek(words[bit / 32]) >> (bit % 32)) & 1u) != 0;
}

}  // namespace

ProcModel::ProcModel(EmulatedChip& chip) : chip_(chip) {
  states_.fill(RunState::held);
  const auto watch = [this](uint64_t, uint32_t, uint32_t) { update(); };
  for (uint64_t addr : car::RESET) chip_.on_write(addr, watch);
  for (uint64_t addr : car::CLOCK_ENABLE) chip_.on_write(addr, watch);
  chip_.on_write(car::DOMAIN_HOLD, watch);
  chip_.on_write(car::DOMAIN_GATE, watch);
  for (const auto& p : proc::PROCS) chip_.on_write(p.control, watch);
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  for (uint32_t id = 0; id < proc::NUM_PROCS; ++id) states_[id] = compute(id);
}

// Held until its resets are released, its clocks are on and its domain is
// neither held nor gated; then the run-stall bit decides.
RunState ProcModel::compute(uint32_t proc_id) const {
  const auto& p = proc::PROCS.at(proc_id);
  for (uint32_t bit : p.reset_bits) {
    if (bit_of(chip_, car::RESET, bit) || !bit_of(chip_, car::CLOCK_ENABLE, bit)) return RunState::held;
  }
  if (p.domain >= 0) {
    const uint32_t domain = 1u << p.domain;
    if ((chip_.peek(car::DOMAIN_HOLD) & domain) != 0 || (chip_.peek(car::DOMAIN_GATE) & domain) != 0) {
      return RunState::held;
    }
  }
  const bool stalled = ((chip_.peek(p.control) >> proc::RUN_STALL_BIT) & 1u) != 0;
  return stalled ? RunState::stalled : RunState::running;
}

void ProcModel::update() {
  for (uint32_t id = 0; id < proc::NUM_PROCS; ++id) {
    const RunState next = compute(id);
    const bool started = next == RunState::running && states_[id] != RunState::running;
    states_[id] = next;
    if (started) {
      ++starts_[id];
      const uint64_t address = start_address(id);
      for (const auto& hook : hooks_) hook(id, address);
    }
  }
}

RunState ProcModel::state(uint32_t proc_id) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // From the registers as they are now, pokes included.
  return compute(proc_id);
}

uint32_t ProcModel::starts(uint32_t proc_id) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return starts_.at(proc_id);
}

uint64_t ProcModel::start_address(uint32_t proc_id) const {
  const auto& p = proc::PROCS.at(proc_id);
  switch (p.kind) {
    case proc::Kind::nnp: return chip_.peek(p.start_address);
    case proc::Kind::rwcp: return 0;
    default: return chip_.peek(p.start_address) | (uint64_t{chip_.peek(p.start_address + 4)} << 32);
  }
}

void ProcModel::on_started(StartedHook hook) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  hooks_.push_back(std::move(hook));
}

}  // namespace tvx::wox::emulator
