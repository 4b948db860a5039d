#include "ProcModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace car = map::car;
namespace proc = map::proc;

namespace {

bool bit_of(const EmulatedChip& chip, const std::array<uint64_t, 3>& words, uint32_t bit) {
  return ((chip.peek(words[bit / 32]) >> (bit % 32)) & 1u) != 0;
}

// The reset bit as `word` holds it after (or before) a write to it; the
// other words as they are.
bool reset_bit(const EmulatedChip& chip, uint32_t bit, uint32_t word, uint32_t value) {
  if (bit / 32 == word) return ((value >> (bit % 32)) & 1u) != 0;
  return bit_of(chip, car::RESET, bit);
}

// The rwcp keeps to no order: it is cycled by its reset bits alone.
bool keeps_order(uint32_t proc_id) { return proc::PROCS.at(proc_id).kind != proc::Kind::rwcp; }

}  // namespace

ProcModel::ProcModel(EmulatedChip& chip) : chip_(chip) {
  states_.fill(RunState::held);
  const auto watch = [this](uint64_t, uint32_t, uint32_t) { update(); };
  for (uint32_t word = 0; word < car::RESET.size(); ++word) {
    chip_.on_write(car::RESET[word], [this, word](uint64_t, uint32_t old_value, uint32_t new_value) {
      on_reset_write(word, old_value, new_value);
      update();
    });
  }
  for (uint64_t addr : car::CLOCK_ENABLE) chip_.on_write(addr, watch);
  chip_.on_write(car::DOMAIN_HOLD, watch);
  chip_.on_write(car::DOMAIN_GATE, watch);
  for (uint32_t id = 0; id < proc::NUM_PROCS; ++id) {
    chip_.on_write(proc::PROCS[id].control, [this, id](uint64_t, uint32_t, uint32_t new_value) {
      on_control_write(id, new_value);
      update();
    });
  }
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  for (uint32_t id = 0; id < proc::NUM_PROCS; ++id) states_[id] = compute(id);
}

// The start-load bit takes the address registers as they are now: an
// address written after it is not the one the processor starts at.
void ProcModel::on_control_write(uint32_t proc_id, uint32_t new_value) {
  if (!keeps_order(proc_id) || ((new_value >> proc::START_LOAD_BIT) & 1u) == 0) return;
  controls_[proc_id].latched = start_registers(proc_id);
}

void ProcModel::on_reset_write(uint32_t word, uint32_t old_value, uint32_t new_value) {
  for (uint32_t id = 0; id < proc::NUM_PROCS; ++id) {
    if (!keeps_order(id)) continue;
    const auto& p = proc::PROCS[id];
    const uint32_t first = p.reset_bits[0];
    const uint32_t second = p.reset_bits[1];
    if (first / 32 != word && second / 32 != word) continue;
    const bool first_was = reset_bit(chip_, first, word, old_value);
    const bool second_was = reset_bit(chip_, second, word, old_value);
    const bool first_now = reset_bit(chip_, first, word, new_value);
    const bool second_now = reset_bit(chip_, second, word, new_value);
    auto& control = controls_[id];
    // Back in reset, it starts over.
    if ((first_now && !first_was) || (second_now && !second_was)) control.wedged = false;
    bool out_of_order = second_was && !second_now && first_now;
    if ((first_was || second_was) && !first_now && !second_now) {
      // Released: the domain and the clocks must already be up.
      for (uint32_t bit : p.reset_bits) out_of_order = out_of_order || !bit_of(chip_, car::CLOCK_ENABLE, bit);
      const uint32_t domain = 1u << p.domain;
      out_of_order = out_of_order || (chip_.peek(car::DOMAIN_HOLD) & domain) != 0 ||
                     (chip_.peek(car::DOMAIN_GATE) & domain) != 0;
      control.taken = control.latched;
    }
    if (out_of_order && !control.wedged) {
      control.wedged = true;
      ++control.wedged_releases;
    }
  }
}

// Held until its resets are released, its clocks are on and its domain is
// neither held nor gated, or while a release out of order holds it; then the
// run-stall bit decides.
RunState ProcModel::compute(uint32_t proc_id) const {
  const auto& p = proc::PROCS.at(proc_id);
  if (controls_[proc_id].wedged) return RunState::held;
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
    const bool stopped = next != RunState::running && states_[id] == RunState::running;
    states_[id] = next;
    if (started) {
      ++starts_[id];
      const uint64_t address = controls_[id].taken;
      runs_firmware_[id] = !start_check_ || start_check_(id, address);
      for (const auto& hook : hooks_) hook(id, address);
    }
    if (stopped) {
      runs_firmware_[id] = false;
      for (const auto& hook : stopped_hooks_) hook(id);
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

uint32_t ProcModel::wedged_releases(uint32_t proc_id) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return controls_.at(proc_id).wedged_releases;
}

uint64_t ProcModel::start_address(uint32_t proc_id) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return controls_.at(proc_id).taken;
}

uint64_t ProcModel::start_registers(uint32_t proc_id) const {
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

void ProcModel::on_stopped(StoppedHook hook) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  stopped_hooks_.push_back(std::move(hook));
}

void ProcModel::set_start_check(StartCheck check) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  start_check_ = std::move(check);
}

bool ProcModel::runs_firmware(uint32_t proc_id) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return runs_firmware_.at(proc_id) && compute(proc_id) == RunState::running;
}

}  // namespace tvx::wox::emulator
