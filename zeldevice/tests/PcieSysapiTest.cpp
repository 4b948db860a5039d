// The chip system interface's PCIe operations: DMA channel forms through the
// bridge and through the backend's controller BAR, controller registers,
// window and region tables, the system block, the controller bit writers,
// the state wait, the timer and the command-word block.
#include "PcieTestSupport.hpp"

#include "EmulatedDevice.hpp"
#include "VirtualClock.hpp"
#include "sysapi/Pcie.hpp"
#include "sysapi/PcieCtl.hpp"

namespace {

using namespace pcie_test;

// Each test gets a fresh device that has been through init. The log is cleared afterwards, so
// checks on writes and access counts see just what the test itself does.
class PcieSysapi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a backend
    // that did not come up.
    ASSERT_EQ(d.io->init(), 0);
    d.chip->clear_log();
  }
  EmulatedPcieDevice d;
};

TEST_F(PcieSysapi, ChannelConfigurationWords) {
  // The arguments are source, destination, length, channel, selector and one more word. The
  // selector goes to offset 0 and the extra word to 4; then each 64-bit address is written low
  // half first, and the length comes last at 0x18.
  ASSERT_EQ(pcie_axi_dma_cfg(d.dev(), 0x1122334455667788, 0x99AABBCCDDEEFF00, 0x400, 2, 4, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{channel_reg(2, 0x00), 4},
                                    {channel_reg(2, 0x04), 0},
                                    {channel_reg(2, 0x08), 0x55667788},
                                    {channel_reg(2, 0x0C), 0x11223344},
                                    {channel_reg(2, 0x10), 0xDDEEFF00},
                                    {channel_reg(2, 0x14), 0x99AABBCC},
                                    {channel_reg(2, 0x18), 0x400}}));
  d.chip->clear_log();
  // The record has its own field order: the channel is last (3), after source 0x10, destination
  // 0x20 and length 0x30. Finding 0x30 at offset 0x18 of channel 3 shows that the fields were not
  // mixed up.
  const pcie_dma_cfg_t record{0, 4, 0x10, 0x20, 0x30, 3};
  ASSERT_EQ(sys_pcie_cfg_dma(d.dev(), &record), 0);
  EXPECT_EQ(register_writes(*d.chip).size(), 7u);
  EXPECT_EQ(d.chip->peek(channel_reg(3, 0x18)), 0x30u);
  d.chip->clear_log();
  // Bad channel or selector: nothing written.
  EXPECT_EQ(pcie_axi_dma_cfg(d.dev(), 0, 0, 1, 4, 0, 0), -3);
  // Here the channel is valid and the selector 2 is not. The record below fails in the same way
  // with selector 1, while 0 and 4 are accepted elsewhere in these tests.
  EXPECT_EQ(pcie_perf_dma_cfg(d.dev(), 0, 0, 1, 0, 2, 0), -3);
  const pcie_dma_cfg_t bad{0, 1, 0, 0, 0, 0};
  EXPECT_EQ(sys_pcie_cfg_dma(d.dev(), &bad), -3);
  // The last argument goes to bits 24 and 25 of the command word, below the field at bit 26. A 4
  // would spill into that neighbour, so it is refused.
  EXPECT_EQ(pcie_sgt_dma_start(d.dev(), 0, 4, 4, 4), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST_F(PcieSysapi, SgtCommandWord) {
  ASSERT_EQ(pcie_sgt_dma_start(d.dev(), 1, 4, 4, 2), 0);
  // 0x29 | 2 << 24 | 4 << 26 | 4 << 29
  EXPECT_TRUE(writes_are(*d.chip, {{channel_reg(1, 0x1C), 0x92000029}}));
  d.chip->clear_log();
  // The first call passes 4 twice and can't tell the two upper fields apart. With 0 and then 4,
  // only bit 31 is set besides 0x29, so the third value is the one shifted by 29.
  ASSERT_EQ(pcie_sgt_dma_start(d.dev(), 0, 0, 4, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{channel_reg(0, 0x1C), 0x80000029}}));
}

TEST_F(PcieSysapi, SingleChannelWaitCounts) {
  // Count 0 still reads once; a done channel passes.
  d.chip->poke(channel_reg(0, 0x20), 1);
  EXPECT_EQ(pcie_axi_dma_wait(d.dev(), 0, 0), 0);
  EXPECT_EQ(pcie_perf_dma_wait(d.dev(), 0, 0), 0);
  d.chip->poke(channel_reg(0, 0x20), 0);
  // Drops the reads made by the two waits that passed, so that the count below covers just the two
  // that time out.
  d.chip->clear_log();
  EXPECT_EQ(sys_pcie_wait_dma_done(d.dev(), 0, 0), -2);
  EXPECT_EQ(pcie_perf_dma_wait(d.dev(), 0, 3), -2);
  // 1 read for count 0, 4 for count 3.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, channel_reg(0, 0x20)), 5u);
  // There are four channels, 0 to 3. Channel 4 gives -3 for a bad argument, which callers can tell
  // from the -2 of a timeout.
  EXPECT_EQ(pcie_axi_dma_wait(d.dev(), 4, 0), -3);
}

// The flag array is both input and output: a 1 marks a channel still to wait for, and the wait
// clears it when that channel is done. With nothing marked the call succeeds even with a count of
// 0.
TEST_F(PcieSysapi, WaitAllAndRun) {
  uint32_t none[4] = {};
  EXPECT_EQ(pcie_perf_dma_wait_all(d.dev(), none, 0), 0);
  uint32_t one[4] = {0, 1, 0, 0};
  d.chip->poke(channel_reg(1, 0x20), 1);
  // Channel 1 is already done, yet a count of 0 gives -2 and leaves the flag set. The
  // single-channel wait differs, as it reads the status once even for count 0.
  EXPECT_EQ(pcie_perf_dma_wait_all(d.dev(), one, 0), -2);  // no sweep allowed
  EXPECT_EQ(one[1], 1u);
  EXPECT_EQ(pcie_perf_dma_wait_all(d.dev(), one, 1), 0);
  EXPECT_EQ(one[1], 0u);

  d.chip->clear_log();
  EXPECT_EQ(pcie_perf_dma_run(d.dev(), 0, 10), 0);
  EXPECT_TRUE(no_access(*d.chip));
  EXPECT_EQ(pcie_perf_dma_run(d.dev(), 5, 10), -3);
  EXPECT_TRUE(no_access(*d.chip));

  // Two channels: a chip-to-chip copy on channel 0, chip to host on channel 1.
  const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  d.chip->poke_memory(0x80000000, data, 8);
  ASSERT_EQ(pcie_perf_dma_cfg(d.dev(), 0x80000000, 0x80001000, 8, 0, 0, 0), 0);
  ASSERT_EQ(pcie_perf_dma_cfg(d.dev(), 0x80000000, d.pcie.dma_bus_address(), 8, 1, 4, 0), 0);
  // The model reports completion only after some status reads, so the run has to keep polling. The
  // limit of 10 leaves room for the delay.
  d.pcie.set_dma_delay_reads(3);
  d.chip->clear_log();
  EXPECT_EQ(pcie_perf_dma_run(d.dev(), 2, 10), 0);
  uint8_t copied[8] = {};
  d.chip->peek_memory(0x80001000, copied, 8);
  // Both destinations are compared with the source, as a return value of 0 tells that the channels
  // finished but not that the bytes arrived.
  EXPECT_EQ(std::vector<uint8_t>(copied, copied + 8), std::vector<uint8_t>(data, data + 8));
  EXPECT_EQ(std::vector<uint8_t>(d.pcie.dma_memory(), d.pcie.dma_memory() + 8), std::vector<uint8_t>(data, data + 8));
  // The timer is read at each direction's first start and at each completion.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1002E02C), 4u);
  // With completion withheld the run must give up after its limit and return -2 instead of polling
  // on.
  d.pcie.set_dma_never_done(true);
  EXPECT_EQ(pcie_perf_dma_run(d.dev(), 1, 5), -2);
}

TEST_F(PcieSysapi, StatusWordAndBit23) {
  d.chip->poke(channel_reg(3, 0x20), 0x9);
  uint32_t status = 0;
  ASSERT_EQ(pcie_dma_status_read(d.dev(), &status, 3), 0);
  EXPECT_EQ(status, 0x9u);
  // The other bits must survive the update: 0x9 with bit 23 (0x800000) added is 0x800009.
  ASSERT_EQ(pcie_dma_status_set_bit23(d.dev(), 3), 0);
  EXPECT_EQ(d.chip->peek(channel_reg(3, 0x20)), 0x800009u);
}

// The forms that reach the controller through the PCIe backend's BAR must refuse a device with
// another backend, and do so before any register access.
TEST(PcieSysapiOtherBackend, BarFormsNeedThePcieBackend) {
  EmulatedDevice d;
  uint32_t out = 0;
  uint32_t flags[4] = {1, 0, 0, 0};
  // The channel and selector would be accepted on a PCIe backend, so the -3 comes from the kind of
  // backend and not from the arguments.
  EXPECT_EQ(pcie_perf_dma_cfg(d.dev(), 0, 0, 4, 0, 0, 0), -3);
  EXPECT_EQ(pcie_perf_dma_start(d.dev(), 0), -3);
  EXPECT_EQ(pcie_sgt_dma_start(d.dev(), 0, 0, 0, 0), -3);
  EXPECT_EQ(pcie_perf_dma_wait(d.dev(), 0, 1), -3);
  EXPECT_EQ(pcie_perf_dma_wait_all(d.dev(), flags, 1), -3);
  EXPECT_EQ(pcie_perf_dma_run(d.dev(), 1, 1), -3);
  EXPECT_EQ(pcie_dma_status_read(d.dev(), &out, 0), -3);
  EXPECT_EQ(pcie_dma_status_set_bit23(d.dev(), 0), -3);
  EXPECT_EQ(pcie_bar_write_1088_field(d.dev(), 1), -3);
  EXPECT_TRUE(no_access(*d.chip));
  // The bridge forms work on any backend.
  EXPECT_EQ(pcie_axi_dma_start(d.dev(), 2), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{channel_reg(2, 0x1C), 0x21}}));
}

TEST_F(PcieSysapi, TlClock) {
  // Init took PLL 2 leg 3 out of bypass; a second programming changes nothing.
  d.chip->clear_log();
  EXPECT_EQ(pcie_tl_clk_program(d.dev()), 0);
  // An empty expected list means no write at all, so repeating the programming leaves a running
  // clock untouched.
  EXPECT_TRUE(writes_are(*d.chip, {}));
  ASSERT_EQ(pcie_tl_clk_set_default(d.dev()), 0);
  // The divider field is the low 22 bits. The default puts 600 there, and the largest value,
  // 0x3FFFFF, fills the field without touching the power-on bits above it.
  EXPECT_EQ(d.chip->peek(0x10021284), SysServicesModel::TL_CLOCK_POWER_ON | 600u);
  ASSERT_EQ(pcie_tl_clk_set(d.dev(), 0x3FFFFF), 0);
  EXPECT_EQ(d.chip->peek(0x10021284), SysServicesModel::TL_CLOCK_POWER_ON | 0x3FFFFFu);
}

TEST_F(PcieSysapi, ControllerBits) {
  const struct {
    const char* what;
    // A plain function pointer lets one loop run every row. The window writers take an extra
    // window number, so lambdas without captures fix it and still convert to this type.
    int32_t (*op)(zelio_handle, uint32_t);
    uint32_t arg;
    uint64_t reg;
    uint32_t before, after;
  } cases[] = {{"enable on", pcie_ctl_enable_set, 1, 0x10021630, 0xF0, 0xF1},
               {"enable off", pcie_ctl_enable_set, 0, 0x10021630, 0xF1, 0xF0},
               {"928 bit 0", pcie_ctl928_set_bit0, 1, 0x10021928, 0x2, 0x3},
               {"928 bit 1 off", pcie_ctl928_set_bit1, 0, 0x10021928, 0x3, 0x1},
               {"window 2 bit 1 off", [](zelio_handle h, uint32_t b) { return pcie_win_set_bit1(h, 2, b); }, 0,
                0x100216A8 + 40 + 16, 0x7, 0xD},
               {"window 31 bit 0 on", [](zelio_handle h, uint32_t b) { return pcie_win_set_bit0(h, 31, b); }, 1,
                0x100216A8 + 620 + 16, 0x0, 0x9},
               {"window 0 enable off", [](zelio_handle h, uint32_t b) { return pcie_win_set_enable(h, 0, b); }, 0,
                0x100216A8 + 16, 0xF, 0x7}};
  // The register is set to a known value before each call, so a row doesn't depend on the one
  // before it and a lost neighbouring bit shows in the result.
  for (const auto& c : cases) {
    d.chip->poke(c.reg, c.before);
    ASSERT_EQ(c.op(d.dev(), c.arg), 0) << c.what;
    // Window n has its control word at 0x100216A8 + 20 * n + 16. The bit 0 and bit 1 writers also
    // set bit 3, the enable bit: clearing bit 1 of 0x7 leaves 0x5, and bit 3 makes it 0xD. The
    // enable writer changes bit 3 alone, so 0xF becomes 0x7.
    EXPECT_EQ(d.chip->peek(c.reg), c.after) << c.what;
  }
  d.chip->clear_log();
  // A bit argument must be 0 or 1; a 2 is refused instead of being cut down. The calls after it
  // each go past the end of a range, such as window 32 where 31 is the last.
  EXPECT_EQ(pcie_ctl_enable_set(d.dev(), 2), -3);
  EXPECT_EQ(pcie_win_set_bit2(d.dev(), 32, 1), -3);
  EXPECT_EQ(pcie_win_set_addr(d.dev(), 32, 0, 0), -3);
  EXPECT_EQ(pcie_region_a_set(d.dev(), 0, 0, 0, 17), -3);
  EXPECT_EQ(pcie_region_b_set(d.dev(), 0, 0, 0, 9), -3);
  EXPECT_EQ(sys_cmd_port_enable(d.dev(), 2), -3);
  EXPECT_TRUE(no_access(*d.chip));

  d.chip->poke(0x10021640, 0x1);
  // The two calls differ in what they keep: set_bit14 adds the bit to the old value and gives
  // 0x4001, while write_bit14 replaces the whole word and drops bit 0.
  ASSERT_EQ(pcie_ctl_set_bit14(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x10021640), 0x4001u);
  ASSERT_EQ(pcie_ctl_write_bit14(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x10021640), 0x4000u);
}

TEST_F(PcieSysapi, TablesAndStatus) {
  // Window 1 starts 20 bytes after 0x100216A8, at 0x100216BC. Both 64-bit values go out low half
  // first.
  ASSERT_EQ(pcie_win_set_addr(d.dev(), 1, 0x0000000A00000001, 0x0000000B00000002), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100216BC, 1}, {0x100216C0, 0xA}, {0x100216C4, 2}, {0x100216C8, 0xB}}));
  d.chip->clear_log();
  // Index 2 first sets bit 2 in the word at 0x100213E4, then fills the entry 2 * 24 = 48 bytes
  // into the table. The third value is written first, followed by the first and the second;
  // distinct numbers in the arguments make a swapped pair visible.
  ASSERT_EQ(pcie_region_b_set(d.dev(), 0x100000001, 0x200000002, 0x300000003, 2), 0);
  const uint64_t e = 0x10021568 + 48;
  EXPECT_TRUE(writes_are(*d.chip, {{0x100213E4, 1u << 2}, {e, 3}, {e + 4, 3}, {e + 8, 1}, {e + 12, 1}, {e + 16, 2},
                                    {e + 20, 2}}));
  d.chip->clear_log();
  ASSERT_EQ(pcie_region_a_set(d.dev(), 1, 2, 3, 16), 0);
  EXPECT_EQ(d.chip->peek(0x100213E0), 1u << 16);
  EXPECT_EQ(d.chip->peek(0x100213E8 + 24 * 16), 3u);

  // Each scripted value answers one read. The status call reads this address twice and joins the
  // results, the first as the low half and the second as the high half, so swapped reads would
  // give 0x1111111122222222.
  d.chip->script_reads(0x100216A0, {0x11111111, 0x22222222});
  d.chip->script_reads(0x100216A4, {0x33333333, 0x44444444});
  d.chip->poke(0x10021694, 0x77);
  uint32_t w[5] = {};
  uint64_t v0 = 0, v1 = 0;
  ASSERT_EQ(pcie_ctl_status_read(d.dev(), &w[0], &w[1], &w[2], &w[3], &w[4], &v0, &v1), 0);
  EXPECT_EQ(w[2], 0x77u);
  EXPECT_EQ(v0, 0x2222222211111111u);
  EXPECT_EQ(v1, 0x4444444433333333u);

  // The index wraps at 256: 257 lands in element 1, four bytes into the array, and the read with
  // index 1 finds the value there.
  ASSERT_EQ(pcie_ctl_array_write(d.dev(), 257, 0xAB), 0);
  EXPECT_EQ(d.chip->peek(0x10021A24 + 4), 0xABu);
  uint32_t out = 0;
  ASSERT_EQ(pcie_ctl_array_read(d.dev(), 1, &out), 0);
  EXPECT_EQ(out, 0xABu);
}

TEST_F(PcieSysapi, CommandPort) {
  uint32_t out = 0;
  ASSERT_EQ(sys_read_chip_id(d.dev(), &out), 0);
  EXPECT_EQ(out, 0x01000001u);
  // Enabling passes 1 but writes 3, so the register value is not simply the argument.
  ASSERT_EQ(sys_cmd_port_enable(d.dev(), 1), 0);
  EXPECT_EQ(d.chip->peek(0x1000A05C), 3u);

  d.sys.set_cmd_port_busy_reads(~0u);
  d.chip->clear_log();
  EXPECT_EQ(sys_cmd_port_send(d.dev(), 0x1111, 0x2222), -2);
  // A port that stays busy is read ten times and then given up with -2. Neither data word may be
  // written in that case, as a lone first word would leave the pair incomplete.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1000A060), 10u);
  EXPECT_TRUE(writes_are(*d.chip, {}));

  d.sys.set_cmd_port_busy_reads(9);  // free on the tenth read
  d.chip->clear_log();
  EXPECT_EQ(sys_cmd_port_send(d.dev(), 0x1111, 0x2222), 0);
  // Both words go to the same register, so their order is all that tells them apart.
  EXPECT_TRUE(writes_are(*d.chip, {{0x1000A058, 0x1111}, {0x1000A058, 0x2222}}));
  ASSERT_EQ(sys_cmd_port_busy(d.dev(), &out), 0);
  EXPECT_EQ(out, 0u);
  // 0x8 is bit 3 alone, so flag3 must read 1 and flag1 must read 0; each getter picks its own bit
  // and returns it as 0 or 1.
  d.chip->poke(0x1000A060, 0x8);
  ASSERT_EQ(sys_cmd_port_flag3(d.dev(), &out), 0);
  EXPECT_EQ(out, 1u);
  ASSERT_EQ(sys_cmd_port_flag1(d.dev(), &out), 0);
  EXPECT_EQ(out, 0u);
}

TEST_F(PcieSysapi, RegionExample) {
  // Index 3 of set 2 is entry 48 + 16 + 3 = 67, and 67 * 32 gives offset 0x860. The address
  // 0x12345678ABC splits into 0x123 and 0x45678ABC; its low 12 bits give way to 0x29, which makes
  // the first word 0x45678029.
  ASSERT_EQ(pcie_app_set_region(d.dev(), 0x12345678ABC, 0x80000000, 20, 3, 2), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1001C860, 0x45678029},
                                    {0x1001C864, 0x123},
                                    {0x1001C868, 0x80000000},
                                    {0x1001C86C, 0},
                                    {0x1001C870, 0}}));
  d.chip->clear_log();
  // Each of these calls has one bad argument: set 1, then size exponent 9, then index 8. The other
  // values are the ones accepted above, or zero.
  EXPECT_EQ(pcie_app_set_region(d.dev(), 0, 0, 20, 3, 1), -3);
  EXPECT_EQ(pcie_app_set_region(d.dev(), 0, 0, 9, 3, 0), -3);
  EXPECT_EQ(pcie_app_set_region(d.dev(), 0, 0, 20, 8, 0), -3);
  EXPECT_TRUE(no_access(*d.chip));
  ASSERT_EQ(pcie_app_set_region(d.dev(), 0x1000, 0, 12, 0, 0), 0);
  // For set 0 the word at offset 0x10 of the entry is 4, whereas set 2 above wrote 0 there.
  EXPECT_EQ(d.chip->peek(0x1001C610), 4u);
}

TEST_F(PcieSysapi, FieldWriters) {
  d.chip->poke(0x1001C198, 0x21);
  // The arguments after the offset are shift, width and value. Setting bit 8 in 0x21 must give
  // 0x121 with the old bits kept.
  ASSERT_EQ(pcie_app_write_field(d.dev(), 0x198, 8, 1, 1), 0);
  EXPECT_EQ(d.chip->peek(0x1001C198), 0x121u);
  // A width of 32 needs care in the mask, because shifting a 32-bit value by 32 is undefined in
  // C++. The whole register must take the value.
  ASSERT_EQ(pcie_ctl_write_field(d.dev(), 0x10, 0, 32, 0xDEADBEEF), 0);
  EXPECT_EQ(d.chip->peek(0x10021010), 0xDEADBEEFu);
  d.chip->poke(0x1001D0FC, 0xF0);
  ASSERT_EQ(pcie_lcfg_set_fc_bits(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1001D0FC), 0xF3u);
  ASSERT_EQ(pcie_lcfg_clear_fc_bits(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1001D0FC), 0xF0u);
  d.chip->poke(0x1001D090, 0xF);
  ASSERT_EQ(pcie_lcfg_write_90(d.dev(), 0x1), 0);
  // 0xF becomes 0xD: writing 1 clears bit 1, while bits 2 and 3 stay as they were.
  EXPECT_EQ(d.chip->peek(0x1001D090), 0xDu);
  d.chip->poke(0x1001C0E4, 0xF);
  ASSERT_EQ(pcie_app_set_address(d.dev(), 0x123456789ABCDEF0, 0), 0);
  // The address goes in around the old low four bits: 0x9ABCDEF0 with the 0xF already there gives
  // 0x9ABCDEFF. Clearing bit 3 afterwards turns the last digit into 7 and leaves the address
  // alone.
  EXPECT_EQ(d.chip->peek(0x1001C0E4), 0x9ABCDEFFu);
  EXPECT_EQ(d.chip->peek(0x1001C0E8), 0x12345678u);
  ASSERT_EQ(pcie_app_clear_e4_bit3(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1001C0E4), 0x9ABCDEF7u);
  d.chip->poke(0x1001C198, 0);
  d.chip->clear_log();
  ASSERT_EQ(pcie_app_set_198_bits(d.dev()), 0);
  const auto writes = register_writes(*d.chip);
  // Two separate writes are expected. The mask 0x120 covers bits 5 and 8, so a first value of
  // 0x100 under it shows that bit 5 was still clear when bit 8 went out.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value & 0x120u, 0x100u);  // bit 8 first
  // The first argument, 32, lands at bit 16 and bit 31 is set as well, giving 0x80200000. The
  // others are joined in pairs: 0x10 | 4 is 0x14 and 0x20 | 3 is 0x23. A first argument of 33 is
  // refused below.
  ASSERT_EQ(pcie_app_write_a8_ac_b0(d.dev(), 32, 4, 0x10, 3, 0x20), 0);
  EXPECT_EQ(d.chip->peek(0x1001C0A8), 0x80200000u);
  EXPECT_EQ(d.chip->peek(0x1001C0AC), 0x14u);
  EXPECT_EQ(d.chip->peek(0x1001C0B0), 0x23u);
  EXPECT_EQ(pcie_app_write_a8_ac_b0(d.dev(), 33, 0, 0, 0, 0), -3);
  EXPECT_EQ(pcie_app_write_80_low(d.dev(), 3), -3);
  EXPECT_EQ(pcie_app_write_c0_field(d.dev(), 6), -3);
  EXPECT_EQ(pcie_app_set_address(d.dev(), 0, 3), -3);
  EXPECT_EQ(sysapi_op_unsupported(d.dev(), 0, 0, 0, 0, 0, 0), -3);
}

// A field at bit 32 or beyond lies outside the register: refused before any access.
TEST_F(PcieSysapi, FieldWritersRefuseShiftsOf32OrMore) {
  using Writer = int32_t (*)(zelio_handle, uint32_t, uint32_t, uint32_t, uint32_t);
  const std::pair<const char*, Writer> writers[] = {
      {"app", pcie_app_write_field}, {"lcfg", pcie_lcfg_write_field}, {"ctl", pcie_ctl_write_field}};
  for (const auto& [name, write] : writers) {
    // 0xFFFFFFFF is in the list because adding the width of 1 wraps to 0 in 32 bits, so a check of
    // the sum alone would let it pass.
    for (const uint32_t shift : {32u, 33u, 63u, 0xFFFFFFFFu}) {
      d.chip->clear_log();
      EXPECT_EQ(write(d.dev(), 0x10, shift, 1, 1), -3) << name << " " << shift;
      EXPECT_TRUE(d.chip->log().empty()) << name << " " << shift;
    }
    // Shift 31 with width 1 is the highest field that still fits, which fixes the limit from the
    // other side.
    EXPECT_EQ(write(d.dev(), 0x10, 31, 1, 1), 0) << name;
  }
  EXPECT_EQ(d.chip->peek(0x10021010) >> 31, 1u);
}

TEST_F(PcieSysapi, BarWord1088) {
  d.chip->poke(0x1001D088, 0xFFFFFFFF);
  ASSERT_EQ(pcie_bar_write_1088_field(d.dev(), 2), 0);
  // The field is bits 5 to 7. Writing 2 (010) over all ones turns the low byte into 0101 1111, or
  // 0x5F, and keeps the other 29 bits.
  EXPECT_EQ(d.chip->peek(0x1001D088), 0xFFFFFF5Fu);
  EXPECT_EQ(pcie_bar_write_1088_field(d.dev(), 6), -3);
}

TEST_F(PcieSysapi, StateWaitIsBounded) {
  // The waits that time out run on a virtual clock, so the test doesn't have to sit through them.
  ScopedVirtualClock clock(std::chrono::milliseconds(100));
  // The state is read from bit 8 upwards, so 5 is stored as 0x500. The state asked for is a number
  // up to 7; 8 is refused with -3 before it could end as a timeout.
  d.chip->poke(0x1001C19C, 5u << 8);
  EXPECT_EQ(pcie_app_wait_state(d.dev(), 5, 0), -2);  // wait 0: one read, always -2
  EXPECT_EQ(pcie_app_wait_state(d.dev(), 5, 1), 0);
  EXPECT_EQ(pcie_app_wait_state(d.dev(), 3, 1), -2);
  EXPECT_EQ(pcie_app_wait_state(d.dev(), 8, 1), -3);
}

TEST_F(PcieSysapi, CommandWordAndTimer) {
  ASSERT_EQ(sys_cmdword_send(d.dev(), 1, 2, 3, 0xAAAA, 0xBBBB), 0);
  // The two payload words go first and the command word last. It packs the three small arguments
  // six bits apart: 1 | 2 << 6 | 3 << 12 = 0x3081. That is why 64, which needs a seventh bit, is
  // refused next.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10034000, 0xAAAA}, {0x10034004, 0xBBBB}, {0x10034008, 0x3081}}));
  EXPECT_EQ(sys_cmdword_send(d.dev(), 64, 0, 0, 0, 0), -3);
  // Only the low byte is taken: 0x1FF is stored as 0xFF, and the getter returns the same.
  ASSERT_EQ(sys_cmdword_set_ctl(d.dev(), 0x1FF), 0);
  uint8_t ctl = 0;
  ASSERT_EQ(sys_cmdword_get_ctl(d.dev(), &ctl), 0);
  EXPECT_EQ(ctl, 0xFF);
  EXPECT_EQ(d.chip->peek(0x1003400C), 0xFFu);

  ScopedVirtualClock clock(std::chrono::milliseconds(100), std::chrono::nanoseconds(0));
  timespec ts{5, 0};
  clock.clock().nanosleep(&ts, nullptr);  // 5 s: the reading needs both words
  uint64_t t = 0;
  ASSERT_EQ(sys_timer_read64(d.dev(), &t), 0);
  // 5 s is 5000000000 ns, more than the 4294967295 a single word can hold. The high word is 1 and
  // the low word 705032704, so losing either half would show.
  EXPECT_EQ(t, 5000000000u);
}

TEST_F(PcieSysapi, PollValueSleeps200MsAfterEachRead) {
  ScopedVirtualClock clock;
  d.chip->poke(0x10000100, 1);
  EXPECT_EQ(sysapi_poll_value_200ms(d.dev(), 0x10000100, 2, 3), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10000100), 3u);
  // Three reads with 200 ms after each, the last included, make 600 ms. The call with a count of 0
  // below returns -2 without sleeping at all.
  EXPECT_EQ(clock.clock().slept(), std::chrono::milliseconds(600));
  EXPECT_EQ(sysapi_poll_value_200ms(d.dev(), 0x10000100, 2, 0), -2);
  d.chip->script_reads(0x10000100, {0, 2});
  EXPECT_EQ(sysapi_poll_value_200ms(d.dev(), 0x10000100, 2, 5), 0);
  // The successful poll reads 0 and then 2 and sleeps after both, the match included. That adds
  // 400 ms to the 600 ms from before.
  EXPECT_EQ(clock.clock().slept(), std::chrono::milliseconds(1000));
}

TEST_F(PcieSysapi, RegisterTestAids) {
  uint32_t mismatches = 1;
  ASSERT_EQ(sysapi_reg_rw_test(d.dev(), &mismatches, 0x1000A010, 4), 0);
  EXPECT_EQ(mismatches, 1u);  // storage reads back; the counter is not reset
  // Makes one word read back inverted. The range starts at 0x1000A010 and counts four words, so
  // 0x1000A018 lies inside it and adds exactly one mismatch.
  d.chip->on_read(0x1000A018, [](uint64_t, uint32_t v) { return ~v; });
  ASSERT_EQ(sysapi_reg_rw_test(d.dev(), &mismatches, 0x1000A010, 4), 0);
  EXPECT_EQ(mismatches, 2u);
  const uint32_t a[3] = {1, 2, 3}, b[3] = {1, 0, 0};
  // The second and third elements differ, and the count is added to the 2 already there, giving 4.
  ASSERT_EQ(sysapi_count_mismatches(&mismatches, a, b, 3), 0);
  EXPECT_EQ(mismatches, 4u);
  uint32_t value = 0;
  ASSERT_EQ(sys_scratch_write(d.dev(), 3, 0x55), 0);
  ASSERT_EQ(sys_scratch_read(d.dev(), 3, &value), 0);
  EXPECT_EQ(value, 0x55u);
  // Scratch word 3 lies at 0x1000A010 + 3 * 4 = 0x1000A01C, next to the word with the inverted
  // read, so that hook doesn't affect it.
  EXPECT_EQ(d.chip->peek(0x1000A01C), 0x55u);
}

}  // namespace
