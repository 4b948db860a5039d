// The emulated Zel-2 chip and its backend: preset identity, the CAR block's
// lock and domain behaviour, processor starts, device information and the
// failure knob.
#include <gtest/gtest.h>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"

namespace {

using namespace tvx::wox::emulator;
namespace zd = tvx::wox::zeldevice;

// A fresh chip is read with peek before anything has been written, so these values come from the
// identity alone. The mask 0x1F picks out the five strap bits.
TEST(Zel2Chip, IdentityRegistersArePreset) {
  Zel2Chip chip;
  EXPECT_EQ(chip.peek(0x10006070) & 0x1F, 18u);
  EXPECT_EQ(chip.peek(0x1000A000), 0x01000001u);
  EXPECT_EQ(chip.peek(0x10006088) & 1, 1u);
  EXPECT_EQ(chip.peek(0x10006090), 0x2210u);
  EXPECT_NE(chip.peek(0x1000608C), 0u);
  EXPECT_NE(chip.peek(0x1000A028), 0u);
  Zel2Identity custom;
  // The identity passed to the constructor decides the boot status register: the default leaves
  // bit 0 set, while this one must read as zero.
  custom.boot_status = 0;
  EXPECT_EQ(Zel2Chip(custom).peek(0x10006088), 0u);
}

TEST(Zel2Chip, BootStatusCanBeScripted) {
  Zel2Chip chip;
  chip.set_boot_status(0);
  // Scripted values are handed out before the live one. The two zeros hide the status of 1 set on
  // the next line, which therefore shows at the third read.
  chip.script_reads(0x10006088, {0, 0});
  chip.set_boot_status(1);
  EXPECT_EQ(chip.read32(0x10006088), 0u);
  EXPECT_EQ(chip.read32(0x10006088), 0u);
  EXPECT_EQ(chip.read32(0x10006088), 1u);
}

TEST(Zel2Chip, PllLocksWhenItsHoldBitsAreCleared) {
  Zel2Chip chip;
  EXPECT_EQ(chip.peek(0x1000602C), 0x000F0000u);
  // The control word is kept so that the hold bits, 11 and 13 (0x2800), can be set and later
  // cleared without disturbing its other bits.
  const uint32_t control = chip.peek(0x10006040);
  chip.write32(0x10006040, control | 0x2800);
  EXPECT_EQ(chip.peek(0x1000602C), 0x000B0000u) << "PLL2 unlocked while held";
  chip.write32(0x10006040, control);
  // Locking takes its time: the first read after the release still sees it unlocked.
  EXPECT_EQ(chip.read32(0x1000602C), 0x000B0000u);
  // The read before this one used up the delay, so the lock bit is back: 0x000B0000 lacks bit 18,
  // 0x000F0000 has bits 16 to 19.
  EXPECT_EQ(chip.read32(0x1000602C), 0x000F0000u);
  EXPECT_EQ(chip.peek(0x1000602C), 0x000F0000u);

  chip.car().set_pll_never_lock(true);
  chip.write32(0x10006040, control | 0x2800);
  chip.write32(0x10006040, control);
  EXPECT_EQ(chip.peek(0x1000602C), 0x000B0000u);
}

TEST(Zel2Chip, DomainBitsFollowHoldAndRequest) {
  Zel2Chip chip;
  // Power-on: every domain held but the NNPs' (3..10), which the boot
  // firmware leaves up; 11..14 acknowledge the hold, 0..2 do not.
  EXPECT_EQ(chip.peek(0x10006030), 0x7FFFu & ~0x7F8u);
  EXPECT_EQ(chip.peek(0x10006038), 0x7800u);
  // Holds every domain but 1 and 9. The status bit means opposite things by domain: 0..2 set it
  // when released, 3..14 when held. So bit 1 is set, bits 0, 2 and 9 are clear and the others are
  // set, which gives 0x7DFA.
  chip.write32(0x10006030, 0x7FFF & ~((1u << 1) | (1u << 9)));
  EXPECT_EQ(chip.peek(0x10006038), 0x7DFAu);
  // A request is busy for one read, then ready; withdrawing it clears ready.
  chip.write32(0x10006058, chip.peek(0x10006058) | (1u << (7 + 9)));
  // The request bit of domain n is 7 + n, the busy and ready bits are n. These two reads must be
  // read32, since the first one uses up the busy state.
  EXPECT_EQ(chip.read32(0x10006074), 1u << 9);
  EXPECT_EQ(chip.read32(0x10006074), 0u);
  // Bits 17 to 19 (0xE0000) are set with and without the request, so bit 9 alone tells whether
  // domain 9 is ready.
  EXPECT_EQ(chip.peek(0x10006078), (1u << 9) | 0xE0000u);
  chip.write32(0x10006058, chip.peek(0x10006058) & ~(1u << (7 + 9)));
  EXPECT_EQ(chip.peek(0x10006078), 0xE0000u);
}

TEST(Zel2Chip, StartedHookSeesTheStartAddress) {
  Zel2Chip chip;
  uint64_t seen = 0;
  chip.proc().on_started([&](uint32_t id, uint64_t address) {
    if (id == 0) seen = address;
  });
  // The start address is split over two registers, low word first: 0x1000 and 0x2 make
  // 0x2'00001000.
  chip.write32(0x10007A80, 0x1000);
  chip.write32(0x10007A84, 0x2);
  chip.write32(0x10007020, 0x3);  // start address loaded, stalled
  // mcp0's domain 13 released, clocks on, reset bits 16 and 18 released.
  chip.write32(0x10006030, chip.peek(0x10006030) & ~(1u << 13));
  chip.write32(0x10006034, chip.peek(0x10006034) & ~(1u << 13));
  chip.write32(0x10006014, (1u << 16) | (1u << 18));
  chip.write32(0x1000601C, chip.peek(0x1000601C) & ~((1u << 16) | (1u << 18)));
  EXPECT_EQ(chip.proc().state(0), RunState::stalled);
  EXPECT_EQ(seen, 0u);
  // Clearing bit 1 lifts the stall while bit 0 stays set. The hook has to run within this write,
  // because its result is checked straight after.
  chip.write32(0x10007020, 0x1);
  EXPECT_EQ(chip.proc().state(0), RunState::running);
  EXPECT_EQ(seen, 0x2'00001000ull);
}

TEST(EmulatedZelIO, DeviceInformationAfterInit) {
  EmulatedDevice d;
  EXPECT_EQ(d.io->get_instance_name(), "emulated_zel2");
  // This pointer is taken before init and checked again after it, so init must fill in the same
  // record and not replace it.
  auto info = d.io->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interface_type, zd::INTERFACE_TYPE_PCIE);
  EXPECT_EQ(info->ep_core_clk, 0u);
  ASSERT_EQ(d.io->init(), ZT_SUCCESS);
  EXPECT_EQ(info->strap_id, 18);
  EXPECT_EQ(info->chip_id, 0x01000001u);
  EXPECT_EQ(info->ep_core_clk, 500u);
  EXPECT_EQ(info->ep_sbp_clk, 375u);
  EXPECT_EQ(info->ep_nnp_clk, 1000u);
  EXPECT_EQ(info->ep_ddr_clk, 200u);
  d.io->set_interface_type(zd::INTERFACE_TYPE_JTAG);
  EXPECT_EQ(d.io->get_device_info()->interface_type, 3);
  // A second backend on the same chip carries its own interface type, whatever was set on the
  // first.
  auto usb = EmulatedZelIO::create(d.chip, "usb_emulated", zd::INTERFACE_TYPE_USB);
  EXPECT_EQ(usb->get_device_info()->interface_type, 2);
  // The low five bits of 0xE5 are 00101, so the strap reads as 5 and the higher bits must be
  // dropped. Reading the strap alone is enough; this backend is never initialised.
  d.chip->set_strap(0xFFFFFFE5);
  EXPECT_EQ(usb->init_read_strap_id_from_dev(), ZT_SUCCESS);
  EXPECT_EQ(usb->get_device_info()->strap_id, 5);
}

TEST(EmulatedZelIO, FailureKnobFailsOneAccessWithoutReachingTheChip) {
  EmulatedDevice d;
  d.io->fail_next_access(ZT_TENSOR_WRITE_FAILURE);
  EXPECT_EQ(d.io->reg_write(0x10007048, 1, {}), ZT_TENSOR_WRITE_FAILURE);
  // Peek leaves no trace, so the no_access check that follows still speaks for the failed write
  // alone.
  EXPECT_EQ(d.chip->peek(0x10007048), 0u);
  EXPECT_TRUE(no_access(*d.chip));
  EXPECT_EQ(d.io->reg_write(0x10007048, 1, {}), ZT_SUCCESS);
  EXPECT_EQ(d.io->reg_read(0x10007048, {}), 1u);
  d.io->fail_next_access();
  // The register holds 1 by now, so a 7 that survives shows that the failed read left the caller's
  // variable alone. Without an argument the knob reports ZT_ENDPOINT_NOT_AVAILABLE.
  uint32_t value = 7;
  EXPECT_EQ(d.io->reg_read(0x10007048, value, {}), ZT_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(value, 7u) << "nothing stored";
}

}  // namespace
