// Fault injection through the flag of a CNN inference request, on a real
// device over an emulated chip whose firmware it booted: each bit against
// `err_inj_en`, what the device and the chip see, and what the client is
// answered. The sleeps of the hooks go through the access layer's clock, and
// the cases that sleep run on a virtual one.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "BootedDeviceRig.hpp"
#include "ComponentLogCapture.hpp"
#include "FakeSysfs.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "flows/InferenceFaultInjection.hpp"
#include "sysapi/Car.hpp"

namespace {

using namespace rigtest;
namespace hif = tvx::wox::zeldevice;
using tvx::wox::testing_support::FakeSysfs;

std::vector<uint32_t> writes_of(emu::Zel2Chip& chip, uint64_t addr) {
  std::vector<uint32_t> values;
  for (const auto& access : chip.log())
    if (access.kind == emu::AccessKind::reg_write && access.addr == addr) values.push_back(access.value);
  return values;
}

struct Case {
  const char* name;
  bool err_inj_en;
  uint16_t flag;
  Backend backend = Backend::emulated_pcie;
  uint32_t idle_time = 0;
  uint32_t status = 0;  // the answer
  ENDPOINT_STATE state_after = ENDPOINT_STATE_ACTIVE;
  std::vector<const char*> lines{};  // in the log
  std::vector<const char*> absent{};
  std::function<void(BootedDeviceRig&)> check{};
  bool virtual_clock = false;
  std::function<void(BootedDeviceRig&)> setup{};  // after the device started
};

// Whether the RWCP was out of reset when the request reached queue 6.
std::optional<bool> rwcp_running_at_push;

// Firmware new enough for the idle power feature, which the device then sets at bring-up.
void dynamic_power_firmware(BootedDeviceRig& rig) {
  constexpr uint32_t kVersion = 0x00020000;
  rig.chip->set_firmware_version(kVersion);
  rig.config.device_manager.dm_supported_firmware_versions.push_back(static_cast<int32_t>(kVersion));
}

TEST(InferenceFaultInjection, EachBitAgainstTheSwitch) {
  const std::vector<Case> cases{
      {"every bit, switch off", false, 0xff, Backend::emulated_pcie, 0, 0, ENDPOINT_STATE_ACTIVE, {}, {"FAULT_INJECTION"},
       [](BootedDeviceRig& rig) {
         EXPECT_TRUE(writes_of(*rig.chip, flows::RWCP_RUNTIME_CFG_REG).empty());
         EXPECT_TRUE(rig.frame->requests_of_type(hif::PING_MCP_REQ).empty());
       }},
      // The PING's answer arrives while the request is outstanding: its id is
      // unknown, the device is marked bad and its flows aborted.
      // The flow itself is aborted with the device's flows: its answer says so.
      {"stray PING answer", true, 0x08, Backend::emulated_pcie, 0, ZT_FLOW_ABORTED, ENDPOINT_STATE_FAULT,
       {"FAULT_INJECTION::INF_ERR_HIF_SPURIOUS_RESPONSE request_id=", "Something is wrong, marking device as bad."}, {},
       [](BootedDeviceRig& rig) { EXPECT_EQ(rig.frame->requests_of_type(hif::PING_MCP_REQ).size(), 1u); }},
      // A time-out faults the device; it is brought back after the answer.
      {"request not pushed", true, 0x10, Backend::emulated_pcie, 0, ZT_ENDPOINT_NOT_REACHABLE, ENDPOINT_STATE_ACTIVE,
       {"FAULT_INJECTION::INF_ERR_SKIP_HIF_REQUEST_FOR_FLOW request_id=", "infer timedout waiting for HIF response"}, {},
       [](BootedDeviceRig& rig) { EXPECT_TRUE(rig.frame->requests_of_type(hif::INFER).empty()); }},
      {"PING, then the push skipped", true, 0x18, Backend::emulated_pcie, 0, ZT_ENDPOINT_NOT_REACHABLE,
       ENDPOINT_STATE_ACTIVE,
       {"FAULT_INJECTION::INF_ERR_HIF_SPURIOUS_RESPONSE request_id=",
        "FAULT_INJECTION::INF_ERR_SKIP_HIF_REQUEST_FOR_FLOW request_id="}, {},
       [](BootedDeviceRig& rig) {
         EXPECT_EQ(rig.frame->requests_of_type(hif::PING_MCP_REQ).size(), 1u);
         EXPECT_TRUE(rig.frame->requests_of_type(hif::INFER).empty());
       }},
      {"PCI decoding on a USB device", true, 0x20, Backend::emulated_usb, 0, 0, ENDPOINT_STATE_ACTIVE,
       {"Skip FAULT_INJECTION::IO_ERR_PCI_DISABLE_BME_AND_BAR, device not PCI request_id="}, {"re enable Mem"}},
      {"RWCP armed, then reset", true, 0x04, Backend::emulated_pcie, 0, 0, ENDPOINT_STATE_ACTIVE,
       {"FAULT_INJECTION::INF_ERR_INJ request_id= 101  RWCP_RUNTIME_CFG_REG 0xff000101",
        "RWCP Booted for Error Injection",
        "FAULT_INJECTION::INF_ERR_INJ request_id= 101  assert RWCP reset RWCP_CONFIG_REG 0x1"}, {},
       [](BootedDeviceRig& rig) {
         EXPECT_EQ(writes_of(*rig.chip, flows::RWCP_RUNTIME_CFG_REG), (std::vector<uint32_t>{0xff000101, 1}));
         EXPECT_GT(rig.boot->bytes_written(emu::FirmwareRegion::rwcp_iram), 0u);
         // Booted out of reset in begin, held in reset again by finish.
         EXPECT_EQ(rwcp_running_at_push, std::optional<bool>(true));
         auto io = rig.io;
         for (const uint32_t bit : {64u, 65u}) {
           uint32_t held = 0;
           EXPECT_EQ(car_get_reset(&io, &held, bit), 0);
           EXPECT_EQ(held, 1u) << bit;
         }
       },
       false,
       [](BootedDeviceRig& rig) {
         rwcp_running_at_push.reset();
         const uint64_t queue6 = 0x10000000 + 16 * hif::MCP0_INF_QID;
         rig.chip->on_write(queue6, queue6 + 15, [&rig](uint64_t, uint32_t, uint32_t) {
           if (rwcp_running_at_push) return;
           auto io = rig.io;
           uint32_t held = 1;
           car_get_reset(&io, &held, 64);
           rwcp_running_at_push = held == 0;
         });
       }},
      {"waiter sleeps a minute", true, 0x40, Backend::emulated_pcie, 0, 0, ENDPOINT_STATE_ACTIVE,
       {"FAULT_INJECTION::INF_SLEEP_IN_WAIT request_id="}, {}, {}, true},
      // With no idle time the feature is off and the chip stays active.
      {"idle state, no idle time", true, 0x80, Backend::emulated_pcie, 0, ZT_ENDPOINT_INVALID_POWER_STATE,
       ENDPOINT_STATE_ACTIVE, {"INF_CHECK_DYN_PS_TIME got incorrect ps"}, {}, {}, true},
      {"idle state after 5 ms", true, 0x80, Backend::emulated_pcie, 5, 0, ENDPOINT_STATE_ACTIVE,
       {"INF_CHECK_DYN_PS_TIME current power state:  3  idle_time:  5"}, {"got incorrect ps"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<emu::ScopedVirtualClock> clock;
    if (c.virtual_clock) clock.emplace();
    zel::testing::LogCapture log;
    BootedDeviceRig rig(c.backend);
    rig.config.err_inj_en = c.err_inj_en;
    rig.config.device_manager.device_idle_wait_time = c.idle_time;
    rig.config.inference.inf_timeout_us = 300000;
    dynamic_power_firmware(rig);
    rig.start();
    if (c.setup) c.setup(rig);
    rig.chip->clear_log();
    const auto [status, right] = rig.infer_once(c.flag);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(right);
    }
    EXPECT_EQ(rig.device->get_device_state(), c.state_after);
    const std::string text = log.text();
    for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const char* line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
    if (c.check) c.check(rig);
    if (clock && c.flag == flows::INF_SLEEP_IN_WAIT) {
      EXPECT_GE(clock->clock().slept(), std::chrono::seconds(60));
    }
  }
}

// On the real PCIe backend the command byte of the function's configuration
// space loses bits 1 and 2 between run and finish, and gets them back.
TEST(InferenceFaultInjection, PciDecodingIsOffWhileTheInferenceRuns) {
  zel::testing::LogCapture log;
  BootedDeviceRig rig(Backend::real_pcie, 0x47);
  rig.config.err_inj_en = true;
  rig.start();
  const std::string config = rig.pcie->folder + "config";
  ASSERT_EQ(FakeSysfs::read_file(config).at(4), 0x47);
  // What the byte holds when the request reaches queue 6.
  std::optional<uint8_t> during;
  const uint64_t queue6 = 0x10000000 + 16 * hif::MCP0_INF_QID;
  rig.chip->on_write(queue6, queue6 + 15, [&](uint64_t, uint32_t, uint32_t) {
    if (!during) during = FakeSysfs::read_file(config).at(4);
  });
  const auto [status, right] = rig.infer_once(flows::IO_ERR_PCI_DISABLE_BME_AND_BAR);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(right);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during & 0x06, 0);
  EXPECT_EQ(*during & ~0x06, 0x41);
  EXPECT_EQ(FakeSysfs::read_file(config).at(4), 0x47);
  EXPECT_TRUE(log.contains("FAULT_INJECTION::IO_ERR_PCI_DISABLE_BME_AND_BAR request_id="));
  EXPECT_TRUE(log.contains(" re enable Mem and BusMaster"));
}

}  // namespace
