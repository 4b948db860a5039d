/*
 * Answers queries for clocks, temperature, voltage and thermal state through the backend behind a
 * bridge handle. Each getter tests the handle first; without a backend it logs an error and
 * returns 0, or 9 for the thermal state. Clocks come from car_get_clock_freq, while the other
 * getters read one raw word through sensor_word and extract their field.
 */
#include "io/ZelioSensors.hpp"

#include <array>

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/CarRegisters.hpp"
#include "sysapi/ChipRegisters.hpp"

namespace {

namespace chip = tvx::wox::zeldevice::sysapi::chip;
namespace car = tvx::wox::zeldevice::sysapi::car;
using tvx::wox::api_context::CONTEXT_FLAG_LOG_RAW_VALUE;
using tvx::wox::zeldevice::ContextPtr;

const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("io_utils");
  return instance;
}

// Tests both levels: the handle may be null or point to an empty shared pointer.
bool holds_backend(zelio_handle dev) { return dev != nullptr && *dev; }

uint32_t clock(zelio_handle dev, uint32_t index) {
  if (!holds_backend(dev)) {
    logger()->error("null zelio passed.");
    return 0;
  }
  // A reference of our own keeps the backend alive during the call even if the caller's pointer is
  // reset.
  auto own = *dev;
  uint32_t mhz = 0;
  car_get_clock_freq(&own, index, &mhz);
  return mhz;
}

// The raw sensor word, logged when the caller's context asks for it.
uint32_t sensor_word(zelio_handle dev, uint32_t addr, const ContextPtr* ctx, const char* what) {
  // The caller's context decides only about logging; the backend gets an empty one.
  const auto io = *dev;
  const uint32_t value = io->reg_read(addr, ContextPtr{});
  if (ctx != nullptr && *ctx && (*ctx)->has_flag(CONTEXT_FLAG_LOG_RAW_VALUE)) {
    logger()->info(fmt::format("{} reg value: 0x{:x}", what, value));
  }
  return value;
}

// Thermal field values 1..7; 0 and anything above 7 read as 9.
constexpr std::array<uint32_t, 8> THERMAL_STATES = {9, 3, 4, 5, 9, 6, 6, 8};
constexpr uint32_t THERMAL_STATE_UNKNOWN = 9;

}  // namespace

uint32_t zelio_get_core_clk(zelio_handle dev) { return clock(dev, car::CLOCK_INDEX_CORE); }
uint32_t zelio_get_sbp_clk(zelio_handle dev) { return clock(dev, car::CLOCK_INDEX_SBP); }
uint32_t zelio_get_nnp_clk(zelio_handle dev) { return clock(dev, car::CLOCK_INDEX_NNP); }
uint32_t zelio_get_ddr_clk(zelio_handle dev) { return clock(dev, car::CLOCK_INDEX_DDR); }

// Returns the extracted field with no conversion to a unit; the second parameter is ignored.
uint32_t zelio_get_temperature(zelio_handle dev, uint32_t, const ContextPtr* ctx) {
  if (!holds_backend(dev)) {
    logger()->error("passed null zelio");
    return 0;
  }
  return chip::TEMPERATURE_CODE.get(sensor_word(dev, chip::THERMAL, ctx, "temperature"));
}

uint32_t zelio_get_voltage(zelio_handle dev, uint32_t, const ContextPtr* ctx) {
  if (!holds_backend(dev)) {
    logger()->error("passed null zelio");
    return 0;
  }
  return chip::VOLTAGE_CODE.get(sensor_word(dev, chip::VOLTAGE, ctx, "voltage"));
}

uint32_t zelio_get_thermal_state(zelio_handle dev, const ContextPtr* ctx) {
  if (!holds_backend(dev)) {
    logger()->error("passed null zelio");
    return THERMAL_STATE_UNKNOWN;
  }
  const uint32_t field = chip::THERMAL_STATE.get(sensor_word(dev, chip::THERMAL, ctx, "thermal state"));
  // Field 2 gives 4, fields 5 and 6 both give 6, and 4 gives 9 just as 0 does. The size test keeps
  // a field of 8 or more from indexing past the table.
  return field < THERMAL_STATES.size() ? THERMAL_STATES[field] : THERMAL_STATE_UNKNOWN;
}
