#pragma once
// The devices on the auxiliary board's I2C bus (channel A of its quad
// bridge): the mux at 0x70 whose value (after a 0x00 byte) picks group 1 or
// 2 of four power monitors each at 0x40-0x43, the 256-byte EEPROM at 0x50
// (two address bytes), three buck regulators (0x2F, 0x2C, 0x2E) and a
// temperature sensor (0x48). Monitors and sensor hold 16-bit registers
// behind a register pointer, most significant byte first; the regulators
// only record what they are sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "I2cBus.hpp"

namespace tvx::wox::emulator {

class EmulatedFtdi;

// Every write transfer it took, the bytes in order.
class RecordingTarget : public I2cTarget {
 public:
  void begin(bool read) override {
    if (!read) writes_.emplace_back();
  }
  bool write(uint8_t byte) override {
    writes_.back().push_back(byte);
    return true;
  }
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  void clear() { writes_.clear(); }

 private:
  std::vector<std::vector<uint8_t>> writes_;
};

// 16-bit registers behind a pointer byte; the pointer does not advance.
class WordRegisterTarget : public RecordingTarget {
 public:
  void begin(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  uint16_t reg(uint8_t r) const;
  void set(uint8_t r, uint16_t value) { regs_[r] = value; }

 protected:
  virtual void store(uint8_t r, uint16_t value) { regs_[r] = value; }

 private:
  std::map<uint8_t, uint16_t> regs_;
  uint8_t pointer_ = 0;
  bool expect_pointer_ = false;
  bool low_half_ = false;
  uint8_t high_ = 0;
};

// Three channels: shunt voltage in register 2c + 1, bus voltage in 2c + 2,
// each a 13-bit result in bits 15-3; 0x8000 written to the configuration
// resets it.
class PowerMonitor final : public WordRegisterTarget {
 public:
  static constexpr uint16_t DEFAULT_CONFIG = 0x7127;
  static constexpr uint16_t ID = 0x5A4D;
  PowerMonitor();
  void set_reading(uint32_t channel, uint16_t shunt, uint16_t bus);
  // Configuration words written, resets included.
  const std::vector<uint16_t>& config_writes() const { return config_writes_; }

 protected:
  void store(uint8_t r, uint16_t value) override;

 private:
  std::vector<uint16_t> config_writes_;
};

class Eeprom final : public RecordingTarget {
 public:
  Eeprom() { bytes_.fill(0xFF); }
  void begin(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override { return bytes_[address_++]; }
  uint8_t at(uint8_t address) const { return bytes_[address]; }
  void fill(uint8_t address, const std::vector<uint8_t>& bytes);

 private:
  std::array<uint8_t, 256> bytes_{};
  uint8_t address_ = 0;
  int address_bytes_ = 0;
};

class I2cMux final : public RecordingTarget {
 public:
  void end() override;
  uint8_t read() override { return selection_; }
  uint8_t selection() const { return selection_; }

 private:
  uint8_t selection_ = 0;
};

class AuxBoardI2c {
 public:
  static constexpr uint8_t MUX = 0x70;
  static constexpr uint8_t MONITOR = 0x40;
  static constexpr uint8_t EEPROM = 0x50;
  static constexpr uint8_t SENSOR = 0x48;
  static constexpr uint8_t BUCKS[3] = {0x2F, 0x2C, 0x2E};

  // Wires a new bus with every device into the interface (channel A of the
  // board's quad bridge). Every rail starts with a reading of its own.
  AuxBoardI2c(EmulatedFtdi& ftdi, size_t interface);

  I2cBus& bus() { return *bus_; }
  I2cMux& mux() { return mux_; }
  // group 1 or 2, monitor 0-3
  PowerMonitor& monitor(uint32_t group, uint32_t m) { return monitors_.at(group - 1).at(m); }
  Eeprom& eeprom() { return eeprom_; }
  RecordingTarget& buck(uint8_t address);
  WordRegisterTarget& sensor() { return sensor_; }
  // rail = (group - 1) * 12 + monitor * 3 + channel
  void set_rail(uint32_t rail, uint16_t shunt, uint16_t bus);

 private:
  I2cBus* bus_ = nullptr;  // held by the interface's chain
  I2cMux mux_;
  std::array<std::array<PowerMonitor, 4>, 2> monitors_;
  Eeprom eeprom_;
  std::array<RecordingTarget, 3> bucks_;
  WordRegisterTarget sensor_;
};

}  // namespace tvx::wox::emulator
