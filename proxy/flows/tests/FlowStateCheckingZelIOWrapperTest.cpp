// The scratch-checking backend wrapper over the emulated chip: which accesses
// pass, the one warning of a failed check, and that nothing passes after it.
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ComponentLogCapture.hpp"
#include "EmulatedDevice.hpp"
#include "flows/FlowStateCheckingZelIOWrapper.hpp"

namespace {

using namespace tvx::wox;
using proxy::flows::FlowStateCheckingZelIOWrapper;
using proxy::flows::SCRATCH_REGISTER;
using emulator::AccessKind;

constexpr uint64_t kRegister = 0x10000800;  // any plain register
constexpr uint64_t kMemory = 0x80001000;    // external memory

// One access that the wrapper checks first. The kind and address are what the chip's log should
// show for it after the scratch read.
struct CheckedAccess {
  const char* name;
  AccessKind kind;
  uint64_t addr;
  std::function<zt_status_code(zeldevice::IZelIO&)> call;
};

std::vector<CheckedAccess> checked_accesses() {
  // The order matters: both register reads expect 0x1234 from SetUp, and reg_write then stores 7
  // in the same register. A read placed after it would fail when the accesses go through.
  return {
      {"reg_read", AccessKind::reg_read, kRegister,
       [](zeldevice::IZelIO& io) {
         uint32_t value = 0;
         const auto rc = io.reg_read(kRegister, value, {});
         EXPECT_EQ(value, 0x1234u);
         return rc;
       }},
      {"reg_read value", AccessKind::reg_read, kRegister,
       [](zeldevice::IZelIO& io) { return io.reg_read(kRegister, {}) == 0x1234u ? ZT_SUCCESS : ZT_INVALID_VALUE; }},
      {"reg_write", AccessKind::reg_write, kRegister,
       [](zeldevice::IZelIO& io) { return io.reg_write(kRegister, 7, {}); }},
      {"buf_read", AccessKind::buf_read, kMemory,
       [](zeldevice::IZelIO& io) {
         uint8_t bytes[8] = {};
         return io.buf_read(kMemory, bytes, sizeof bytes, {});
       }},
      {"buf_write", AccessKind::buf_write, kMemory,
       [](zeldevice::IZelIO& io) {
         const uint8_t bytes[8] = {1, 2, 3};
         return io.buf_write(kMemory, bytes, sizeof bytes, {});
       }},
  };
}

class WrapperTest : public ::testing::Test {
 protected:
  // poke sets the chip's content directly and leaves no entry in the access log, so it does not
  // disturb the expected lists.
  void SetUp() override { device.chip->poke(kRegister, 0x1234); }

  // A refusal sticks to the wrapper object, so a test that needs a fresh start has to make a new
  // one over the same backend.
  std::shared_ptr<FlowStateCheckingZelIOWrapper> wrap() {
    return FlowStateCheckingZelIOWrapper::create(device.io, "DeviceReinitializationFlow_5");
  }
  // The bus accesses since the last call, as (kind, address).
  std::vector<std::pair<AccessKind, uint64_t>> accesses() {
    std::vector<std::pair<AccessKind, uint64_t>> out;
    for (const auto& a : device.chip->log()) out.emplace_back(a.kind, a.addr);
    device.chip->clear_log();
    return out;
  }

  zel::testing::ComponentLogCapture log{"FlowStateCheckingZelIOWrapper"};
  emulator::EmulatedDevice device;
};

TEST_F(WrapperTest, InProgressMarkLetsEveryCheckedAccessThrough) {
  // 0xFAB3 is the value the wrapper expects to find in the scratch register.
  device.chip->poke(SCRATCH_REGISTER, 0xFAB3);
  auto wrapper = wrap();
  for (const auto& access : checked_accesses()) {
    SCOPED_TRACE(access.name);
    accesses();
    EXPECT_EQ(access.call(*wrapper), ZT_SUCCESS);
    // Each access costs two on the bus, the scratch read and then the access itself. The check is
    // repeated every time and its result is not kept, so a reset between two accesses would be
    // noticed.
    const std::vector<std::pair<AccessKind, uint64_t>> expected{{AccessKind::reg_read, SCRATCH_REGISTER},
                                                                {access.kind, access.addr}};
    EXPECT_EQ(accesses(), expected);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(WrapperTest, ConfiguredMarkRefusesOnceWithOneWarningThenEverything) {
  for (const auto& first : checked_accesses()) {
    SCOPED_TRACE(first.name);
    // Set again in each round, because the previous round ends with 0xFAB3 in the register.
    device.chip->poke(SCRATCH_REGISTER, 0xFAB1);
    log.clear();
    // The wrapper of the previous round refuses everything by now, so each first access needs its
    // own.
    auto wrapper = wrap();
    accesses();
    // The inner try checks the message and throws again, so that the outer macro can still check
    // the type.
    EXPECT_THROW(
        {
          try {
            first.call(*wrapper);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "pre check failed, jump out of current txn");
            throw;
          }
        },
        std::runtime_error);
    // Only the scratch register was read; the access itself did not happen.
    const std::vector<std::pair<AccessKind, uint64_t>> scratch_only{{AccessKind::reg_read, SCRATCH_REGISTER}};
    EXPECT_EQ(accesses(), scratch_only);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning ", 0), 0u);
    EXPECT_NE(lines[0].find("[DeviceReinitializationFlow_5] scratch register was reset, device was reset/modified, "
                            "disallow all further access expected=0xfab3 actual=fab1"),
              std::string::npos);
    // The actual value is logged in hex without a 0x prefix and ends the line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "fab1");

    // Restoring the mark does not reopen the wrapper, and it reads nothing any more.
    device.chip->poke(SCRATCH_REGISTER, 0xFAB3);
    // The refusal covers every kind of access, not just the one that failed first.
    for (const auto& later : checked_accesses()) EXPECT_THROW(later.call(*wrapper), std::runtime_error) << later.name;
    // init reports the refusal as a status code, while the register and buffer accesses throw.
    // Callers have to handle both forms.
    EXPECT_EQ(wrapper->init(), ZT_ENDPOINT_NOT_REACHABLE);
    EXPECT_TRUE(accesses().empty());
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST_F(WrapperTest, FailedScratchReadRefusesToo) {
  // The mark is correct, so the refusal below can only come from the failed read.
  device.chip->poke(SCRATCH_REGISTER, 0xFAB3);
  auto wrapper = wrap();
  // The wrapper's scratch read is the next access to the backend, so it is the one that fails and
  // the write is never tried.
  device.io->fail_next_access();
  EXPECT_THROW(wrapper->reg_write(kRegister, 1, {}), std::runtime_error);
  EXPECT_TRUE(accesses().empty());
  // With no value read, the warning shows 0 as the actual value. A failed read thus counts as a
  // lost mark, and the register keeps its 0x1234.
  EXPECT_EQ(log.count("disallow all further access expected=0xfab3 actual=0"), 1u);
  EXPECT_EQ(device.chip->peek(kRegister), 0x1234u);
}

TEST_F(WrapperTest, InitMarksTheDeviceBeforeTheBackendInit) {
  auto wrapper = wrap();  // the scratch register holds 0, as after a reset
  accesses();
  // init must not run the pre-check itself: the scratch register holds 0 here, so a checked init
  // would be refused and the device could never be marked.
  EXPECT_EQ(wrapper->init(), ZT_SUCCESS);
  const auto log_after_init = device.chip->log();
  ASSERT_GE(log_after_init.size(), 2u);  // the backend's init reads the chip
  EXPECT_EQ(log_after_init[0].kind, AccessKind::reg_write);
  EXPECT_EQ(log_after_init[0].addr, SCRATCH_REGISTER);
  EXPECT_EQ(log_after_init[0].value, 0xFAB3u);
  // The backend's own init reads bypass the wrapper, so no scratch read comes between them.
  for (size_t i = 1; i < log_after_init.size(); ++i) EXPECT_NE(log_after_init[i].addr, SCRATCH_REGISTER);
  EXPECT_EQ(device.io->get_device_info()->interface_type, zeldevice::INTERFACE_TYPE_PCIE);
  // The accesses that follow pass their pre-checks.
  uint32_t value = 0;
  EXPECT_EQ(wrapper->reg_read(kRegister, value, {}), ZT_SUCCESS);
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(WrapperTest, DisallowedWrapperTouchesNothing) {
  device.chip->poke(SCRATCH_REGISTER, 0xFAB3);
  auto wrapper = wrap();
  // Closes the wrapper by hand although the mark is intact, so the refusals that follow do not
  // depend on the register.
  wrapper->disallow_access();
  EXPECT_EQ(log.count("disallow access for all further transactions"), 1u);
  accesses();
  EXPECT_EQ(wrapper->init(), ZT_ENDPOINT_NOT_REACHABLE);
  for (const auto& access : checked_accesses()) EXPECT_THROW(access.call(*wrapper), std::runtime_error) << access.name;
  EXPECT_TRUE(accesses().empty());
  // The wrapper refuses before it reads the register, so the warning about a reset mark must not
  // appear.
  EXPECT_EQ(log.count("scratch register was reset"), 0u);
  // The unchecked operations still reach the backend.
  EXPECT_EQ(wrapper->get_device_info(), device.io->get_device_info());
  EXPECT_EQ(wrapper->run(), ZT_SUCCESS);
}

TEST(WrapperNameTest, NamedAfterTheBackend) {
  auto chip = std::make_shared<emulator::EmulatedChip>();
  std::shared_ptr<zeldevice::IZelIO> io = emulator::EmulatedZelIO::create(chip, "pci_io_0");
  std::shared_ptr<zeldevice::IZelIO> wrapper = FlowStateCheckingZelIOWrapper::create(io, "reinit");
  // The name is built from the backend's instance name. The second argument of create does not
  // appear in it; that text is the tag in square brackets in the log lines.
  EXPECT_EQ(wrapper->get_instance_name(), "FlowStateCheckingZelIOWrapper_pci_io_0");
}

}  // namespace
