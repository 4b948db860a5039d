// The slow-peripheral window and the xSPI flash driver against the emulated
// chip, through the real PCIe and USB backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "VirtualClock.hpp"
#include "chip/SlpXspi.hpp"
#include "sysapi/Car.hpp"

namespace {

using namespace tvx::wox::emulator;

// Block registers are not mapped directly: a write here starts one access to one of them, for a
// read as well as for a write, and the data of a write goes through WINDOW_WRITE_DATA.
constexpr uint64_t WINDOW_COMMAND = 0x10004000;
constexpr uint64_t WINDOW_WRITE_DATA = 0x10004004;
constexpr uint32_t XSPI = 5;

// Window commands the chip saw that wrote a block register (bit 16).
std::vector<uint32_t> window_writes(const EmulatedChip& chip) {
  std::vector<uint32_t> out;
  for (const auto& a : chip.log()) {
    if (a.kind == AccessKind::reg_write && a.addr == WINDOW_COMMAND && (a.value & 0x10000) != 0) out.push_back(a.value);
  }
  return out;
}

// Gives the data words in the order they were written, without the block or register they were
// meant for; tests use it where one register alone is written.
std::vector<uint32_t> window_write_data(const EmulatedChip& chip) {
  std::vector<uint32_t> out;
  for (const auto& a : chip.log()) {
    if (a.kind == AccessKind::reg_write && a.addr == WINDOW_WRITE_DATA) out.push_back(a.value);
  }
  return out;
}

// Counts reads and writes of block registers alike, unlike window_writes, so it can tell how often
// a poll really read.
size_t window_commands(const EmulatedChip& chip) {
  // Kept in a local so that begin and end surely belong to the same container.
  const auto log = chip.log();
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const Access& a) {
    return a.kind == AccessKind::reg_write && a.addr == WINDOW_COMMAND;
  }));
}

// Each test starts on a chip whose controller has not been set up by the driver; those that need
// the flash call bring_up first, and the others work on the bare window or on the bring-up itself.
class XspiPcie : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    d.chip->clear_log();
  }
  SlowPeripheralModel& slow() { return d.chip->slow(); }
  zelio_handle dev() { return d.dev(); }
  // The controller out of reset and the flash window mapped, as the flash tool leaves it.
  void bring_up() {
    ASSERT_EQ(slp_xspi_get_boot_status(dev()), 0);
    ASSERT_EQ(slp_xspi_remap(dev()), 0);
    ASSERT_EQ(slp_xspi_set_ctrl_work_mode(dev(), SLP_XSPI_MODE_DIRECT), 0);
    // Comes last, so that the empty-log checks and the command counts in the tests see nothing of
    // the bring-up.
    d.chip->clear_log();
    slow().clear_flash_commands();
  }

  ScopedVirtualClock clock_;
  EmulatedPcieDevice d;
};

TEST_F(XspiPcie, WindowRefusesBlock20AndReachesBlock19) {
  uint32_t value = 7;
  EXPECT_EQ(slp_reg_write(dev(), 0, 1, 20), -3);
  EXPECT_EQ(slp_reg_read(dev(), 0, 20, &value), -3);
  EXPECT_EQ(slp_reg_poll(dev(), 0, 20, 0, 0, 0), -3);
  // A refused read leaves the caller's variable as it was, in contrast to a read that times out,
  // which does store.
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(d.chip->log().empty());
  ASSERT_EQ(slp_reg_write(dev(), 4, 0xABCD, 19), 0);
  EXPECT_EQ(slow().block_reg(19, 4), 0xABCDu);
  ASSERT_EQ(slp_reg_read(dev(), 4, 19, &value), 0);
  EXPECT_EQ(value, 0xABCDu);
}

TEST_F(XspiPcie, PollCounts) {
  slow().set_block_reg(4, 0, 0);
  // Count 0 reads once; -2 is refused unread; -1 ends at the wait ceiling.
  EXPECT_EQ(slp_reg_poll(dev(), 0, 4, 1, 1, 0), -2);
  // One command means one read: a count of 0 still looks at the register once before it gives up.
  EXPECT_EQ(window_commands(*d.chip), 1u);
  d.chip->clear_log();
  EXPECT_EQ(slp_reg_poll(dev(), 0, 4, 1, 1, -2), -3);
  EXPECT_TRUE(d.chip->log().empty());
  EXPECT_EQ(slp_reg_poll(dev(), 0, 4, 1, 1, -1), -2);
  // The expected value comes before the mask: register 0 masked with 1 equals 0, so this poll
  // succeeds on its first read, while the call above waits for a 1 that never comes.
  EXPECT_EQ(slp_reg_poll(dev(), 0, 4, 0, 1, -1), 0);
  // A window that never finishes: the read's time-out ends the poll.
  slow().set_window_delay(SlowPeripheralModel::FOREVER);
  d.chip->clear_log();
  EXPECT_EQ(slp_reg_poll(dev(), 0, 4, 0, 1, 10), -2);
  EXPECT_EQ(window_commands(*d.chip), 1u);
}

TEST_F(XspiPcie, WindowStatusAfterSomeReads) {
  // The window reports completion only after a few status reads, so a driver that did not wait for
  // it would fail here.
  slow().set_window_delay(3);
  ASSERT_EQ(slp_reg_write(dev(), 8, 0x55, 4), 0);
  EXPECT_EQ(slow().block_reg(4, 8), 0x55u);
  // The read data is stored also after a time-out.
  slow().set_window_delay(SlowPeripheralModel::FOREVER);
  uint32_t value = 0;
  // Callers must look at the result before the value: -2 comes together with a changed variable.
  EXPECT_EQ(slp_reg_read(dev(), 8, 4, &value), -2);
  EXPECT_EQ(value, 0x55u);
}

TEST_F(XspiPcie, SendTimingOutAtItsThirdWriteStartsNothing) {
  bring_up();
  xspi_command_word cmd{{0x11, 0x22, 0x33, 0x44}};
  slow().stall_window_access(3);
  EXPECT_EQ(slp_xspi_send_cmd(dev(), &cmd), -2);
  EXPECT_EQ(window_writes(*d.chip).size(), 3u);  // words 0 to 2 only; never register 0
  EXPECT_TRUE(slow().flash_commands().empty());
  // A failed send leaves the command intact, so the same structure can be sent again without being
  // rebuilt.
  EXPECT_EQ(cmd.word[0], 0x11u);
  EXPECT_EQ(cmd.word[3], 0x44u);
  slow().set_window_delay(0);
  ASSERT_EQ(slp_xspi_send_cmd(dev(), &cmd), 0);
  // A successful send clears all four words; a caller that wants to repeat the command has to fill
  // it in again. The OR is zero only if each word is.
  EXPECT_EQ(cmd.word[0] | cmd.word[1] | cmd.word[2] | cmd.word[3], 0u);
}

TEST_F(XspiPcie, CommandFieldsSpillUnmasked) {
  xspi_command_word cmd{};
  slp_xspi_cmd_set_field(&cmd, 0x1FF, 24);  // spills into word 1
  // The position counts bits across the four words: 80 / 32 = 2 picks the word and 80 % 32 = 16
  // the shift, so 0xD8 becomes 0x00D80000. In the same way 124 is bit 28 of word 3.
  slp_xspi_cmd_set_field(&cmd, 0xD8, 80);
  slp_xspi_cmd_set_field(&cmd, 1, 124);
  EXPECT_EQ(cmd.word[0], 0xFF000000u);
  EXPECT_EQ(cmd.word[1], 0u);  // the shifted-out bit is lost in the 32-bit word
  EXPECT_EQ(cmd.word[2], 0x00D80000u);
  EXPECT_EQ(cmd.word[3], 0x10000000u);
}

TEST_F(XspiPcie, EraseAddressBytes) {
  bring_up();
  // The flash address is the offset from 0x14000000 rounded down to the erase unit. Offset 0xC000
  // becomes 0x8000 for 32 KiB and 0 for 64 KiB, and sector offset 0x1234 becomes 0x1000.
  struct Case {
    const char* what;
    int kind;  // 0 sector, 1 64 KiB, 2 32 KiB
    uint32_t address;
    uint8_t opcode;
    uint32_t flash_address;
  } cases[] = {
      {"sector", 0, 0x14001234, 0x20, 0x001000},
      {"32 KiB", 2, 0x1400C000, 0x52, 0x008000},
      {"64 KiB", 1, 0x1400C000, 0xD8, 0x000000},
      {"64 KiB high", 1, 0x14FF0000, 0xD8, 0xFF0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    slow().clear_flash_commands();
    // The last argument of the block erase selects the size, 1 for 64 KiB and 0 for 32 KiB; other
    // values are refused, as the next test shows.
    const int32_t rc = c.kind == 0 ? slp_xspi_sector_erase(dev(), c.address)
                                   : slp_xspi_winbond_block_erase(dev(), c.address, c.kind == 1 ? 1 : 0);
    ASSERT_EQ(rc, 0);
    const auto cmds = slow().flash_commands();
    const auto erase = std::find_if(cmds.begin(), cmds.end(), [&](const FlashCommand& f) { return f.opcode == c.opcode; });
    // Stops here if the opcode was never sent, because the lines below dereference the iterator.
    ASSERT_NE(erase, cmds.end());
    EXPECT_EQ(erase->address, c.flash_address);
    EXPECT_EQ(erase->address_bytes, 3u);
    EXPECT_EQ(cmds.front().opcode, 0x06);  // write enable first
    // The erase goes out as a command, but the controller must be back in direct mode afterwards,
    // or reads through the flash window would show no flash data.
    EXPECT_TRUE(slow().direct_mode());
  }
}

TEST_F(XspiPcie, EraseOutsideItsReachIsRefusedUntouched) {
  bring_up();
  // Three address bytes reach 16 MiB, so 0x14000000 to 0x14FFFFFF is accepted. The list takes the
  // address just below, the first one above and two further up; without the check, the upper ones
  // would lose their top bits and erase a wrong place.
  for (uint32_t address : {0x13FFFFFFu, 0x15000000u, 0x15FFF000u, 0x16000000u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(slp_xspi_sector_erase(dev(), address), -3);
    EXPECT_EQ(slp_xspi_winbond_block_erase(dev(), address, 1), -3);
  }
  EXPECT_EQ(slp_xspi_winbond_block_erase(dev(), 0x14000000, 2), -3);
  EXPECT_TRUE(d.chip->log().empty());
}

TEST_F(XspiPcie, EraseSetsTheBlockToOnes) {
  bring_up();
  // Covers two 64 KiB blocks of which only the first is erased, so an erase that runs too far is
  // seen in the second half.
  const std::vector<uint8_t> zeros(0x20000, 0);
  slow().poke_flash(0x10000, zeros.data(), zeros.size());
  slow().set_flash_busy_reads(5);
  ASSERT_EQ(slp_xspi_winbond_block_erase(dev(), 0x14010000, 1), 0);
  std::vector<uint8_t> after(0x20000);
  slow().peek_flash(0x10000, after.data(), after.size());
  EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(after.begin() + 0x10000, after.end(), [](uint8_t b) { return b == 0; }));
  // Flash offset 0x20000 is the start of the second block, still zero from above. Only 4 KiB may
  // change: offset 0xFFF reads 0xFF and offset 0x1000 stays 0.
  ASSERT_EQ(slp_xspi_sector_erase(dev(), 0x14020000), 0);
  slow().peek_flash(0x20000, after.data(), 0x2000);
  EXPECT_EQ(after[0xFFF], 0xFF);
  EXPECT_EQ(after[0x1000], 0);
}

TEST_F(XspiPcie, ChipEraseWithWriteEnableErrorSendsNoErase) {
  bring_up();
  slow().fail_opcode(0x06);
  // Without write enable the erase would have no effect, so the driver must stop at the failed
  // command and report it instead of sending the erase opcode.
  EXPECT_EQ(slp_xspi_chip_erase(dev()), -1);
  for (const auto& c : slow().flash_commands()) EXPECT_NE(c.opcode, 0xC7);
  EXPECT_EQ(slow().erases(), 0u);
}

TEST_F(XspiPcie, ChipEraseErasesEverything) {
  bring_up();
  const uint8_t zero[4] = {};
  // The last four bytes of 32 MiB, beyond what the sector and block erases can address, so only an
  // erase of the whole chip reaches them.
  slow().poke_flash(0x1FFFFFC, zero, 4);
  ASSERT_EQ(slp_xspi_chip_erase(dev()), 0);
  uint8_t back[4];
  slow().peek_flash(0x1FFFFFC, back, 4);
  EXPECT_EQ(back[0], 0xFF);
}

TEST_F(XspiPcie, EraseWaitsOutABusyFlash) {
  bring_up();
  slow().set_flash_busy_reads(200);
  ASSERT_EQ(slp_xspi_sector_erase(dev(), 0x14000000), 0);
  size_t status_reads = 0;
  for (const auto& c : slow().flash_commands()) status_reads += c.opcode == 0x05 ? 1 : 0;
  // 200 reads find the flash busy and one more finds it ready; the wait ends on that first ready
  // answer and reads no further.
  EXPECT_EQ(status_reads, 201u);
}

TEST_F(XspiPcie, JedecIdentification) {
  bring_up();
  // The model supplies ten bytes while the driver returns twelve, so the last two are expected to
  // be zero.
  slow().set_jedec({0xEF, 0x40, 0x19, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  uint8_t id[12] = {};
  ASSERT_EQ(slp_xspi_read_jedec_id(dev(), id), 0);
  const uint8_t expected[12] = {0xEF, 0x40, 0x19, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0};
  EXPECT_EQ(std::memcmp(id, expected, 12), 0);
  EXPECT_TRUE(slow().direct_mode());
  // The transfer request was cleared; the 12 bytes came from the window's start.
  EXPECT_EQ(slow().block_reg(XSPI, 0x110) & (1u << 21), 0u);
  bool read_at_base = false;
  for (const auto& a : d.chip->log()) read_at_base |= a.kind == AccessKind::reg_read && a.addr == 0x14000000;
  EXPECT_TRUE(read_at_base);
}

TEST_F(XspiPcie, TransferInfoLeftAloneWithBit21Clear) {
  bring_up();
  uint32_t info = 1, size = 2, address = 3, high = 4;
  ASSERT_EQ(slp_xspi_read_transfer_info(dev(), &info, &size, &address, &high), 0);
  // The four start values add up to 1 + 2 + 3 + 4 = 10; with bit 21 clear the call succeeds but
  // stores nothing.
  EXPECT_EQ(info + size + address + high, 10u);
  EXPECT_TRUE(window_writes(*d.chip).empty());
}

TEST_F(XspiPcie, InterruptBits24And28AreClearedOneByOne) {
  bring_up();
  slow().set_block_reg(XSPI, 0x110, (1u << 24) | (1u << 28) | (1u << 21));
  EXPECT_EQ(slp_xspi_clear_irq_status(dev()), 2);
  // Each write carries a single bit, 1 << 24 and then 1 << 28. Writing the whole status back would
  // also acknowledge bit 21, which has to stay pending.
  EXPECT_EQ(window_write_data(*d.chip), (std::vector<uint32_t>{0x01000000, 0x10000000}));
  EXPECT_EQ(slow().block_reg(XSPI, 0x110), 1u << 21);
}

TEST_F(XspiPcie, BootStatusOfAReadyControllerWritesNothing) {
  bring_up();
  EXPECT_EQ(slp_xspi_get_boot_status(dev()), 0);
  EXPECT_TRUE(window_writes(*d.chip).empty());
  for (const auto& a : d.chip->log()) {
    if (a.kind == AccessKind::reg_write) {
      // Reading a block register also needs a write to the command register, so such writes are
      // allowed; a write to another register would mean that a ready controller was set up again.
      EXPECT_EQ(a.addr, WINDOW_COMMAND);
    }
  }
}

TEST_F(XspiPcie, ControllerComesUpOnlyWithItsSetUp) {
  // Released by hand without the wrapper values: not initialised; the bring-up mends it.
  ASSERT_EQ(car_set_reset(dev(), 60, 1), 0);
  ASSERT_EQ(car_set_reset(dev(), 60, 0), 0);
  EXPECT_FALSE(slow().controller_initialised());
  EXPECT_EQ(slp_xspi_get_boot_status(dev()), 0);
  EXPECT_TRUE(slow().controller_initialised());
  // Every variant holds a set-up the controller accepts.
  for (auto init : {slp_xspi_ctrl_init_v2, slp_xspi_ctrl_init_v3, slp_xspi_ctrl_init_v4}) EXPECT_EQ(init(dev()), 0);
  // Busy for a few reads: the mode switch waits it out; busy forever times it out.
  slow().set_controller_busy_reads(3);
  EXPECT_EQ(slp_xspi_set_ctrl_work_mode(dev(), SLP_XSPI_MODE_COMMAND), 0);
  EXPECT_FALSE(slow().direct_mode());
  slow().set_controller_busy_reads(SlowPeripheralModel::FOREVER);
  // A switch that times out leaves the mode as it was, so the controller is still in command mode
  // from the step before.
  EXPECT_EQ(slp_xspi_set_ctrl_work_mode(dev(), SLP_XSPI_MODE_DIRECT), -2);
  EXPECT_FALSE(slow().direct_mode());
}

TEST_F(XspiPcie, SetUpSequencesCountFailedSteps) {
  bring_up();
  EXPECT_EQ(slp_xspi_setup_flash(dev(), 0), 0);
  EXPECT_TRUE(slow().direct_mode());
  slow().fail_opcode(0xB1);
  slow().set_autoconfig_fails(true);
  // The result is the number of failed steps and not an error code: the failing opcode and the
  // failing autoconfig count one each, and the sequence carries on after the first failure.
  EXPECT_EQ(slp_xspi_setup_flash(dev(), 0), 2);
  EXPECT_EQ(slp_xspi_setup_flash_check(dev(), 0), 2);
  // Returns 0 although the autoconfig fails; the failure shows only in slp_xspi_autoconfig_failed,
  // so a caller has to ask for both.
  EXPECT_EQ(slp_xspi_autoconfig(dev(), 0), 0);
  EXPECT_EQ(slp_xspi_autoconfig_failed(dev()), -1);
  EXPECT_EQ(slp_xspi_quad_enable(dev()), 0);
  EXPECT_EQ(slp_xspi_prepare_write(dev()), 0);
  EXPECT_EQ(slp_xspi_unprotect(dev(), 0, 1), 0);
}

TEST_F(XspiPcie, DirectWindowProgramsByAnding) {
  bring_up();
  // Programming can only turn ones into zeros, so the area has to be erased to ones before the
  // first pattern can be stored unchanged.
  ASSERT_EQ(slp_xspi_winbond_block_erase(dev(), 0x14010000, 1), 0);
  const uint32_t first[4] = {0x12345678, 0xFFFFFFFF, 0x0F0F0F0F, 0xA5A5A5A5};
  EXPECT_GE(slp_xspi_direct_write(dev(), 0x14010000, sizeof first, first), 0);
  const uint32_t second[4] = {0xFFFF0000, 0x00FF00FF, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_GE(slp_xspi_direct_write(dev(), 0x14010000, sizeof second, second), 0);
  uint32_t back[4] = {};
  EXPECT_GE(slp_xspi_direct_read(dev(), 0x14010000, sizeof back, back), 0);
  // The second write does not replace the first: 0x12345678 and 0xFFFF0000 leave 0x12340000.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], first[i] & second[i]) << i;
  // In command mode the window shows no flash data and takes none.
  ASSERT_EQ(slp_xspi_set_ctrl_work_mode(dev(), SLP_XSPI_MODE_COMMAND), 0);
  const uint32_t zero = 0;
  // If the window took this zero, word 1 would lose its remaining ones, so the 0x00FF00FF read
  // back below proves that the write had no effect.
  zelio_buf_write(dev(), &zero, 0x14010004, 4);
  ASSERT_EQ(slp_xspi_set_ctrl_work_mode(dev(), SLP_XSPI_MODE_DIRECT), 0);
  EXPECT_GE(slp_xspi_direct_read(dev(), 0x14010000, sizeof back, back), 0);
  EXPECT_EQ(back[1], 0x00FF00FFu);
}

// A backend whose window always answers at once and whose flash is always
// busy: the ready wait's full million passes, without the chip's cost.
class BusyFlashIO final : public tvx::wox::zeldevice::IZelIO {
 public:
  using IZelIO::reg_read;
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const tvx::wox::zeldevice::ContextPtr&) override {
    // The status register reports completion at once, and each block register read gives the same
    // busy value, so only the pass limit can end the wait.
    value = addr == 0x10004008 ? 1 : addr == 0x1000400C ? 0x00018000 : 0;
    ++reads;
    return ZT_SUCCESS;
  }
  zt_status_code reg_write(uint64_t, uint32_t, const tvx::wox::zeldevice::ContextPtr&) override { return ZT_SUCCESS; }
  zt_status_code buf_read(uint64_t, uint8_t*, uint64_t, const tvx::wox::zeldevice::ContextPtr&) override {
    return ZT_SUCCESS;
  }
  zt_status_code buf_write(uint64_t, const uint8_t*, uint64_t, const tvx::wox::zeldevice::ContextPtr&) override {
    return ZT_SUCCESS;
  }
  std::string get_instance_name() override { return "busy"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<tvx::wox::zeldevice::dev_info> get_device_info() override { return info; }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }
  std::shared_ptr<tvx::wox::zeldevice::dev_info> info = std::make_shared<tvx::wox::zeldevice::dev_info>();
  uint64_t reads = 0;
};

TEST(XspiReadyWait, FlashBusyAfterTheLastPassIsATimeOut) {
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io = std::make_shared<BusyFlashIO>();
  // The handle is the address of the shared pointer itself, so io has to outlive each use of it.
  EXPECT_EQ(slp_xspi_wait_flash_ready(&io), -2);
  // Each pass ends with one command-status read.
  EXPECT_GE(static_cast<BusyFlashIO&>(*io).reads, uint64_t{SLP_XSPI_READY_PASSES});
}

// Over USB the same flash is reached through the bulk endpoints.
TEST(XspiUsb, EraseProgramAndReadBack) {
  ScopedVirtualClock clock;
  EmulatedUsbSetup s;
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  zelio_handle dev = &io;
  ASSERT_EQ(slp_xspi_get_boot_status(dev), 0);
  slp_xspi_remap(dev);
  ASSERT_EQ(slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT), 0);
  ASSERT_EQ(slp_xspi_winbond_block_erase(dev, 0x14110000, 1), 0);
  std::vector<uint32_t> words(1024);
  // The product is cut to 32 bits, and because the factor is odd no two of the 1024 words are
  // equal, so a misplaced or repeated packet cannot go unseen.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(i * 0x01010101u);
  zelio_buf_write(dev, words.data(), 0x14110000, static_cast<int32_t>(words.size() * 4));
  std::vector<uint32_t> back(words.size());
  zelio_buf_read(dev, back.data(), 0x14110000, static_cast<int32_t>(back.size() * 4));
  EXPECT_EQ(back, words);
  uint8_t id[12] = {};
  ASSERT_EQ(slp_xspi_read_jedec_id(dev, id), 0);
  EXPECT_EQ(id[0], 0xEF);
}

}  // namespace
