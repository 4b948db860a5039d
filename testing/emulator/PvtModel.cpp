/*
 * Emulates the sensors through hooks on their configuration and data registers. A configuration
 * write picks what a sensor measures and restarts its read count; data reads then advance that
 * count until the ready bit appears.
 */
#include "PvtModel.hpp"

#include <mutex>

namespace tvx::wox::emulator {

namespace {
constexpr uint32_t CODE_BITS = 0x3FF;
constexpr uint32_t READY = 1u << 10;
constexpr uint32_t VOLTAGE_MODE = 1u << 11;
constexpr uint32_t CHANNEL_SHIFT = 12;
constexpr uint32_t RUN = 1u << 14;
}  // namespace

PvtModel::PvtModel(EmulatedChip& chip) : chip_(chip) {
  for (uint32_t s = 0; s < SENSORS; ++s) {
    chip_.on_write(CONFIG + 4 * s, [this, s](uint64_t, uint32_t, uint32_t word) { on_config(s, word); });
    chip_.on_read(DATA + 4 * s, [this, s](uint64_t, uint32_t) { return on_data(s); });
  }
}

void PvtModel::set_ready_after(int32_t reads) { ready_after_ = reads; }

void PvtModel::set_code(uint32_t kind, uint32_t code) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  // A wider code would spill into the ready bit just above it.
  codes_.at(kind) = code & CODE_BITS;
}

std::vector<PvtModel::ConfigWrite> PvtModel::config_writes() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return writes_;
}

void PvtModel::clear_config_writes() {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  writes_.clear();
}

bool PvtModel::running(uint32_t sensor) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return sensors_.at(sensor).running;
}

void PvtModel::on_config(uint32_t sensor, uint32_t word) {
  writes_.push_back({sensor, word});
  Sensor& s = sensors_[sensor];
  s.running = (word & RUN) != 0;
  // A stopped sensor keeps its kind, so its data word still shows that code, but without ready.
  if (!s.running) return;
  const uint32_t channel = (word >> CHANNEL_SHIFT) & 3u;
  // Voltage mode takes the voltage; otherwise channel 0 without it is the temperature.
  if ((word & VOLTAGE_MODE) != 0) {
    s.kind = VOLTAGE;
  } else {
    // For example, 0x6000 is run with channel 2, giving kind 4, whose default code is 0x102.
    s.kind = channel == 0 ? TEMPERATURE : PROCESS0 + channel;
  }
  s.reads = 0;
}

uint32_t PvtModel::on_data(uint32_t sensor) {
  Sensor& s = sensors_[sensor];
  const uint32_t code = codes_[s.kind];
  if (!s.running) return code;
  ++s.reads;
  const int32_t after = ready_after_;
  // NEVER is -1, which no count is below, so without its own test it would mean ready at once.
  if (after == NEVER || s.reads < after) return code;
  return READY | code;
}

}  // namespace tvx::wox::emulator
