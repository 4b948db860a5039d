/*
 * Answers timer and command-port reads from hooks and sets the TL clock's power-on state once, at
 * construction.
 */
#include "SysServicesModel.hpp"

#include "io/ZelioTiming.hpp"
#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace pcie = map::pcie;
namespace car = map::car;

SysServicesModel::SysServicesModel(EmulatedChip& chip) : chip_(chip) {
  chip_.on_read(pcie::TIMER_HI, [this](uint64_t, uint32_t) {
    latched_ = static_cast<uint64_t>(zeldevice::io::zelio_clock().now().count());
    return static_cast<uint32_t>(latched_ >> 32);
  });
  // Returns the latched half, so the high word must be read first; a carry from 0xFFFFFFFF to
  // 0x100000000 between the reads then cannot mix two times.
  chip_.on_read(pcie::TIMER_LO, [this](uint64_t, uint32_t) { return static_cast<uint32_t>(latched_); });
  chip_.on_read(pcie::CMD_PORT_STATUS, [this](uint64_t, uint32_t value) {
    uint32_t left = busy_reads_.load();
    if (left == 0) return value & ~pcie::CMD_PORT_BUSY;
    if (left != ~0u) busy_reads_.store(left - 1);
    return value | pcie::CMD_PORT_BUSY;
  });
  chip_.poke(pcie::TL_CLOCK, TL_CLOCK_POWER_ON);
  const uint64_t control = car::PLL[pcie::TL_CLOCK_PLL].control;
  // ORed in to keep the control register's other bits.
  chip_.poke(control, chip_.peek(control) | (1u << (car::PLL_BYPASS_FIRST_BIT + pcie::TL_CLOCK_LEG)));
}

}  // namespace tvx::wox::emulator
