// Clock, temperature, voltage and thermal-state readers over the emulated
// chip, their raw-value lines and their answers without a backend.
#include <gtest/gtest.h>

#include "EmulatedDevice.hpp"
#include "LogCapture.hpp"
#include "io/ZelioSensors.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::api_context::Context;
using tvx::wox::api_context::ContextFlags;
using tvx::wox::zeldevice::ContextPtr;

TEST(Sensors, ThermalFieldToState) {
  // Fields 5 and 6 share state 6, and fields with no state of their own, such as 0, 4 and 15, give
  // 9.
  const uint32_t cases[][2] = {{0, 9}, {1, 3}, {2, 4}, {3, 5}, {4, 9}, {5, 6}, {6, 6}, {7, 8}, {8, 9}, {15, 9}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->set_thermal(0x3FF, c[0]);
    // An empty context behind a valid pointer. Other calls pass nullptr instead, and the readers
    // must accept both.
    const ContextPtr none;
    EXPECT_EQ(zelio_get_thermal_state(d.dev(), &none), c[1]) << "field " << c[0];
  }
}

TEST(Sensors, TemperatureAndVoltageFields) {
  EmulatedDevice d;
  const ContextPtr none;
  EXPECT_EQ(zelio_get_temperature(d.dev(), 0, &none), 0x150u);
  EXPECT_EQ(zelio_get_voltage(d.dev(), 7, nullptr), 0x2C0u);
  // With every register bit set, the result 0x3FF shows that the readers mask their field to ten
  // bits.
  d.chip->poke(0x1000608C, 0xFFFFFFFF);
  d.chip->poke(0x1000A028, 0xFFFFFFFF);
  EXPECT_EQ(zelio_get_temperature(d.dev(), 0, &none), 0x3FFu);
  EXPECT_EQ(zelio_get_voltage(d.dev(), 0, &none), 0x3FFu);
}

TEST(Sensors, RawValueIsLoggedOnlyWithFlag1) {
  EmulatedDevice d;
  d.chip->poke(0x1000608C, 0x01500100);
  const ContextPtr none;
  // A context that carries a different flag must stay as silent as an empty one or none at all.
  const ContextPtr bar_only = std::make_shared<Context>(ContextFlags::CONTEXT_FLAG_BAR_ONLY);
  const ContextPtr raw = std::make_shared<Context>(ContextFlags::CONTEXT_FLAG_LOG_RAW_VALUE);
  {
    LogCapture log;
    zelio_get_temperature(d.dev(), 0, &none);
    zelio_get_thermal_state(d.dev(), &bar_only);
    zelio_get_voltage(d.dev(), 0, nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
  // Created after the first capture's scope has ended, so the line counts below start from zero.
  LogCapture log;
  zelio_get_temperature(d.dev(), 0, &raw);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("[I:"), std::string::npos);
  EXPECT_NE(log.lines()[0].find("[io_utils] temperature reg value: 0x1500100"), std::string::npos) << log.text();
  zelio_get_thermal_state(d.dev(), &raw);
  zelio_get_voltage(d.dev(), 0, &raw);
  ASSERT_EQ(log.lines().size(), 3u) << log.text();
  // The thermal state logs the same raw value as the temperature because both fields come from the
  // register poked above. The value is printed in hex without leading zeros.
  EXPECT_NE(log.lines()[1].find("thermal state reg value: 0x1500100"), std::string::npos);
  EXPECT_NE(log.lines()[2].find("voltage reg value: 0x2c0"), std::string::npos);
}

TEST(Sensors, ClockReadersFromThePllRegisters) {
  EmulatedDevice d;
  // No register is poked here, so the expected values follow from the PLL settings the emulated
  // chip starts with.
  EXPECT_EQ(zelio_get_core_clk(d.dev()), 500u);
  EXPECT_EQ(zelio_get_sbp_clk(d.dev()), 375u);
  EXPECT_EQ(zelio_get_nnp_clk(d.dev()), 1000u);
  EXPECT_EQ(zelio_get_ddr_clk(d.dev()), 200u);
}

TEST(Sensors, NoBackend) {
  // Error lines count against the logger's maximum; this test expects them.
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  const int32_t saved = factory->get_max_error_count();
  factory->set_max_error_count(-1);
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> empty;
  const ContextPtr none;
  LogCapture log;
  // An empty shared pointer and a null pointer to one must both be handled. Clock, temperature and
  // voltage answer 0, while the thermal state answers 9, the same value as for an unmapped field.
  EXPECT_EQ(zelio_get_core_clk(&empty), 0u);
  EXPECT_EQ(zelio_get_ddr_clk(nullptr), 0u);
  EXPECT_EQ(zelio_get_temperature(&empty, 0, &none), 0u);
  EXPECT_EQ(zelio_get_voltage(&empty, 0, &none), 0u);
  EXPECT_EQ(zelio_get_thermal_state(&empty, &none), 9u);
  // Restored before the first ASSERT, because a fatal failure returns from the test at once and
  // would leave the changed maximum in place for later tests.
  factory->set_max_error_count(saved);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u) << log.text();
  EXPECT_NE(lines[0].find("null zelio passed."), std::string::npos);
  EXPECT_NE(lines[1].find("[E:"), std::string::npos);
  EXPECT_NE(lines[4].find("passed null zelio"), std::string::npos);
}

}  // namespace
