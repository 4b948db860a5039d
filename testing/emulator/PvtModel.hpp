#pragma once
// The three PVT sensors of the emulated chip. A configuration word (value
// bits 0-10, voltage mode bit 11, channel bits 12-13, run bit 14) starts or
// stops a sensor; a running sensor's data word shows its kind's code in bits
// 0-9 and, from the n-th read after the start on, exactly 1 above them
// (ready). Sensors come up running temperature measurements. Every
// configuration write is recorded.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class PvtModel {
 public:
  static constexpr uint64_t CONFIG = 0x10005000;  // + 4 x sensor
  static constexpr uint64_t DATA = 0x1000500C;    // + 4 x sensor
  static constexpr uint32_t SENSORS = 3;
  static constexpr int32_t NEVER = -1;
  // Measurement kinds: temperature, voltage, then the process value of channels 0 to 3
  // (channel 0 without voltage mode is the temperature set-up, so PROCESS0 never shows).
  enum Kind : uint32_t { TEMPERATURE = 0, VOLTAGE = 1, PROCESS0 = 2, KINDS = 6 };

  struct ConfigWrite {
    uint32_t sensor;
    uint32_t word;
  };

  explicit PvtModel(EmulatedChip& chip);

  // Knob: the read after a start that is the first ready one (1: at once; NEVER).
  void set_ready_after(int32_t reads);
  // Knob: the code a kind's measurement shows (10 bits kept).
  void set_code(uint32_t kind, uint32_t code);

  std::vector<ConfigWrite> config_writes() const;
  void clear_config_writes();
  bool running(uint32_t sensor) const;

 private:
  struct Sensor {
    bool running = true;
    uint32_t kind = TEMPERATURE;
    int32_t reads = 0;  // data reads since the start
  };
  void on_config(uint32_t sensor, uint32_t word);
  uint32_t on_data(uint32_t sensor);

  EmulatedChip& chip_;
  std::atomic<int32_t> ready_after_{1};
  // Guarded by the chip's lock (hooks run under it).
  std::array<uint32_t, KINDS> codes_{500, 0x2C0, 0x100, 0x101, 0x102, 0x103};
  std::array<Sensor, SENSORS> sensors_{};
  std::vector<ConfigWrite> writes_;
};

}  // namespace tvx::wox::emulator
