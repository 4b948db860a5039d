/*
 * Plays the board's I2C devices from registers and bytes held in memory. Attached devices answer
 * at fixed addresses, while the router picks a monitor by the mux's current selection, so the mux
 * must be written before a monitor can be reached. The bus holds plain pointers into AuxBoardI2c,
 * which must therefore stay in place while the bus is in use.
 */
#include "AuxBoardI2c.hpp"

#include <stdexcept>

#include "EmulatedFtdi.hpp"

namespace tvx::wox::emulator {

void WordRegisterTarget::begin(bool read) {
  RecordingTarget::begin(read);
  // A read transfer keeps the pointer set by an earlier write and starts again at the high byte.
  expect_pointer_ = !read;
  low_half_ = false;
}

bool WordRegisterTarget::write(uint8_t byte) {
  RecordingTarget::write(byte);
  if (expect_pointer_) {
    pointer_ = byte;
    expect_pointer_ = false;
    return true;
  }
  if (!low_half_) {
    high_ = byte;
    low_half_ = true;
  } else {
    // Bytes 0x05, 0x12, 0x34 store 0x1234 in register 5; a further pair overwrites the same
    // register.
    store(pointer_, static_cast<uint16_t>(high_ << 8 | byte));
    low_half_ = false;
  }
  return true;
}

uint8_t WordRegisterTarget::read() {
  const uint16_t value = reg(pointer_);
  low_half_ = !low_half_;
  return low_half_ ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
}

uint16_t WordRegisterTarget::reg(uint8_t r) const {
  const auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

PowerMonitor::PowerMonitor() {
  set(0, DEFAULT_CONFIG);
  set(0xFE, ID);
}

void PowerMonitor::set_reading(uint32_t channel, uint16_t shunt, uint16_t bus) {
  set(static_cast<uint8_t>(2 * channel + 1), static_cast<uint16_t>(shunt << 3));
  set(static_cast<uint8_t>(2 * channel + 2), static_cast<uint16_t>(bus << 3));
}

void PowerMonitor::store(uint8_t r, uint16_t value) {
  if (r == 0) {
    config_writes_.push_back(value);
    // The reset bit clears itself and brings the default back.
    set(0, (value & 0x8000) != 0 ? DEFAULT_CONFIG : value);
    return;
  }
  // set_reading still changes these, since set bypasses store.
  if (r >= 1 && r <= 6) return;  // results are read-only
  if (r == 0xFE) return;
  set(r, value);
}

void Eeprom::begin(bool read) {
  RecordingTarget::begin(read);
  if (!read) address_bytes_ = 0;
}

bool Eeprom::write(uint8_t byte) {
  RecordingTarget::write(byte);
  if (address_bytes_ < 2) {
    // 256 bytes: only the low address byte selects.
    if (address_bytes_ == 1) address_ = byte;
    // The first address byte is counted but dropped: 0x01, 0x20, 0xAA puts 0xAA at 0x20. The 8-bit
    // address then wraps from 0xFF to 0.
    ++address_bytes_;
    return true;
  }
  bytes_[address_++] = byte;
  return true;
}

void Eeprom::fill(uint8_t address, const std::vector<uint8_t>& bytes) {
  for (const uint8_t b : bytes) bytes_[address++] = b;
}

void I2cMux::end() {
  if (!writes().empty() && writes().back().size() == 2 && writes().back()[0] == 0x00) {
    selection_ = writes().back()[1];
  }
}

AuxBoardI2c::AuxBoardI2c(EmulatedFtdi& ftdi, size_t interface) {
  auto bus = std::make_unique<I2cBus>();
  bus_ = bus.get();
  // The interface's chain takes ownership here, so the plain pointer had to be taken first.
  ftdi.add_tap(interface, std::move(bus));
  bus_->attach(MUX, &mux_);
  bus_->attach(EEPROM, &eeprom_);
  bus_->attach(SENSOR, &sensor_);
  for (size_t i = 0; i < 3; ++i) bus_->attach(BUCKS[i], &bucks_[i]);
  bus_->set_router([this](uint8_t address) -> I2cTarget* {
    const uint8_t group = mux_.selection();
    // With no group selected, monitor addresses find no device.
    if (address < MONITOR || address > MONITOR + 3 || group < 1 || group > 2) return nullptr;
    return &monitors_[group - 1][address - MONITOR];
  });
  for (uint32_t rail = 0; rail < 24; ++rail) {
    set_rail(rail, static_cast<uint16_t>(100 + rail), static_cast<uint16_t>(200 + 10 * rail));
  }
}

RecordingTarget& AuxBoardI2c::buck(uint8_t address) {
  for (size_t i = 0; i < 3; ++i) {
    if (BUCKS[i] == address) return bucks_[i];
  }
  throw std::out_of_range("no regulator at that address");
}

void AuxBoardI2c::set_rail(uint32_t rail, uint16_t shunt, uint16_t bus) {
  // Rail 17 is group 2, monitor 1, channel 2.
  const uint32_t group = rail / 12 + 1;
  const uint32_t m = rail % 12 / 3;
  monitor(group, m).set_reading(rail % 3, shunt, bus);
}

}  // namespace tvx::wox::emulator
