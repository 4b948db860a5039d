// The PCIe backend's set-up on a fake sysfs tree over the emulated chip:
// the folder's location, "resource", the command register, the strap id,
// the uio DMA nodes and the translation windows it programs.
#include "PcieTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sysapi/Pcie.hpp"

namespace {

using namespace pcie_test;
using tvx::wox::testing_support::FakePciFunction;
using tvx::wox::testing_support::FakeSysfs;
using tvx::wox::zeldevice::Zel2PcieIO;

// Each case makes its own capture, function description and device, so a line logged for the first
// location can't satisfy the check for the second.
TEST(PcieBackend, LocationFromTheFolderNamesTheLogger) {
  const struct {
    const char* location;
    int32_t domain, bus, device;
    const char* logger;
  } cases[] = {{"0000:03:00.0", 0, 3, 0, "[pci_io_00:03.0]"}, {"0001:1a:1f.3", 1, 0x1a, 0x1f, "[pci_io_01:1a.1f]"}};
  for (const auto& c : cases) {
    LogCapture log;
    FakePciFunction f;
    f.location = c.location;
    EmulatedPcieDevice d(f);
    const auto info = d.io->get_device_info();
    EXPECT_EQ(info->interface_type, 1);
    // The info fields sit one place off the location: bus holds the domain, device holds the bus
    // and function holds the device. For 0001:1a:1f.3 that gives 1, 0x1a and 0x1f; the trailing 3
    // appears neither here nor in the logger name.
    EXPECT_EQ(info->bus, c.domain) << c.location;
    EXPECT_EQ(info->device, c.bus) << c.location;
    EXPECT_EQ(info->function, c.device) << c.location;
    EXPECT_EQ(info->path, d.folder);
    ASSERT_EQ(d.io->init_read_strap_id_from_dev(), 0);
    EXPECT_TRUE(has_line(log, std::string(c.logger) + " instance name: Zel2PcieIO, phy0=")) << log.text();
  }
}

// The three non-zero lines must become phy0, phy1 and phy2 in file order. Counting raw line
// numbers instead would give phy0 the empty first line and phy1 the address 0xe0000000. End
// addresses are inclusive, so the three ranges are 0x2000, 0x60000 and 0x80000 bytes long.
TEST(PcieBackend, UnusedResourceLinesAreSkipped) {
  LogCapture log;
  FakePciFunction f;
  f.resource_lines = {"0x0000000000000000 0x0000000000000000 0x0000000000000000",
                      "0x00000000e0000000 0x00000000e0001fff 0x0000000000040200",
                      "0x0000000000000000 0x0000000000000000 0x0000000000000000",
                      "0x00000000e0100000 0x00000000e015ffff 0x0000000000040200",
                      "0x00000000e0200000 0x00000000e027ffff 0x0000000000040200"};
  EmulatedPcieDevice d(f);
  ASSERT_EQ(d.io->init_read_strap_id_from_dev(), 0);
  EXPECT_TRUE(has_line(log, "phy0=0xe0000000 phy1=0xe0100000 phy2=0xe0200000")) << log.text();
}

// Checks both sides of the edge between two paths: 0x1005FFFC is the last word of the 0x60000
// bytes from 0x10000000, and 0x10060000 is the first word after them.
TEST(PcieBackend, RegisterWindowEndsAt0x1005FFFF) {
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  d.chip->poke(0x1005FFFC, 0x11223344);
  d.chip->poke(0x10060000, 0x55667788);
  // init and the pokes come first, so the log holds just the accesses of the read under test and
  // its size can be compared with 1.
  d.chip->clear_log();
  EXPECT_EQ(d.io->reg_read(0x1005FFFC, {}), 0x11223344u);
  // Straight through BAR 2: one register read, nothing else.
  ASSERT_EQ(d.chip->log().size(), 1u);
  EXPECT_EQ(d.chip->log()[0].kind, AccessKind::reg_read);
  // init left the memory window at 0x12000000, so the next read has to move it. 0x10060000 rounded
  // down to 512 KiB is 0x10000000, and the word lies 0x60000 into that window.
  d.chip->clear_log();
  EXPECT_EQ(d.io->reg_read(0x10060000, {}), 0x55667788u);
  // Through the memory window: moved to the 512 KiB window holding the address.
  EXPECT_EQ(d.chip->peek(APP + 0x688), 0x10000000u);
  EXPECT_EQ(d.chip->count(AccessKind::buf_read, 0x10060000), 1u);
}

// Bit 1 of the command register enables memory access and bit 2 bus mastering, so 0x06 needs no
// change, 0x00 lacks both and 0x02 lacks bus mastering alone. In each case the register must end
// at 0x06.
TEST(PcieBackend, CommandRegisterIsEnabledOnlyWhenNeeded) {
  const struct {
    uint8_t command;
    bool warned;
  } cases[] = {{0x06, false}, {0x00, true}, {0x02, true}};
  for (const auto& c : cases) {
    LogCapture log;
    FakePciFunction f;
    f.command = c.command;
    EmulatedPcieDevice d(f);
    // Taken after the fake tree exists and before the backend touches it. An unchanged time later
    // shows that an already correct register isn't written again, which comparing the content
    // could not show.
    const auto before = std::filesystem::last_write_time(d.folder + "config");
    ASSERT_EQ(d.io->init_read_strap_id_from_dev(), 0);
    // The command register starts at offset 4 of PCI configuration space, low byte first, so index
    // 4 holds both enable bits.
    EXPECT_EQ(FakeSysfs::read_file(d.folder + "config")[4], 0x06) << int(c.command);
    EXPECT_EQ(has_line(log, "PCIE bus master is not enabled. Enabling it"), c.warned) << int(c.command);
    EXPECT_EQ(has_line(log, "PCIE mem access is not enabled. Enabling it"), (c.command & 2) == 0);
    if (!c.warned) {
      EXPECT_EQ(std::filesystem::last_write_time(d.folder + "config"), before);
    }
    // The enabling write must change the file in place; one that truncated or extended it would
    // alter the 256-byte length.
    EXPECT_EQ(FakeSysfs::read_file(d.folder + "config").size(), 256u);
  }
}

TEST(PcieBackend, StrapIdIsTheLowFiveBits) {
  EmulatedPcieDevice d;
  // All the upper bits are set so that a missing mask shows: 0xE5 is 1110 0101 in binary, and its
  // low five bits, 00101, are 5.
  d.chip->set_strap(0xFFFFFFE5);
  ASSERT_EQ(d.io->init_read_strap_id_from_dev(), 0);
  EXPECT_EQ(d.io->get_device_info()->strap_id, 5);
  // The register window was not yet set: it is programmed before the read.
  EXPECT_EQ(d.chip->peek(APP + 0x648), 0x10000000u);
}

TEST(PcieBackend, StrapReadKeepsARegisterWindowAlreadySet) {
  EmulatedPcieDevice d;
  // Puts a value into the first word of the register window's entry before the backend looks at
  // it. The strap read must then go through the window as it stands, without writing that word.
  d.chip->poke(APP + 0x640, 0x10000000);
  ASSERT_EQ(d.io->init_read_strap_id_from_dev(), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, APP + 0x640), 0u);
}

// The windows of the backend's table: register window (index 2, set 0),
// DMA buffer (index 0, set 2) and memory window (index 4, set 0).
TEST(PcieBackend, InitProgramsTheWindowsAndReadsTheChip) {
  LogCapture log;
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  // Only writes to the translation entries are kept, so the other registers that init writes don't
  // disturb the comparison. The order is kept too, and the golden list therefore fixes the
  // sequence of the windows as well as their values.
  std::vector<RegWrite> atu;
  for (const auto& w : register_writes(*d.chip)) {
    if (w.addr >= APP + 0x600 && w.addr < APP + 0x900) atu.push_back(w);
  }
  const std::vector<RegWrite> golden = {
      {APP + 0x640, 0x00000027}, {APP + 0x644, 0}, {APP + 0x648, 0x10000000}, {APP + 0x64C, 0},
      {APP + 0x800, 0x4000002B}, {APP + 0x804, 0}, {APP + 0x808, 0x23400000}, {APP + 0x80C, 0x1},
      {APP + 0x680, 0x00000027}, {APP + 0x684, 0}, {APP + 0x688, 0x12000000}, {APP + 0x68C, 0},
  };
  // An entry starts at APP + 32 * (48 + index), with 16 more entries for set 2: index 2 gives
  // 0x640, index 4 gives 0x680 and index 0 of set 2 gives 0x800. The third and fourth words are
  // the low and high halves of the target, so the DMA address 0x123400000 appears as 0x23400000
  // and 0x1.
  EXPECT_EQ(atu, golden) << describe(atu);
  EXPECT_EQ(d.io->window_base(), 0x12000000u);
  EXPECT_EQ(d.io->dma_address(), std::optional<uint64_t>(0x123400000));
  EXPECT_TRUE(d.io->dma_enabled());
  const auto info = d.io->get_device_info();
  EXPECT_EQ(info->vendor_id, 0xfadeu);
  EXPECT_EQ(info->chip_id, 0x01000001u);
  EXPECT_NE(info->ep_core_clk, 0u);
  EXPECT_TRUE(has_line(log, "vendor=0xfade product=0x2")) << log.text();
  EXPECT_TRUE(has_line(log, "successfully enabled pcie_ste_dma for pcie device"));
  // Reset bit 45 released; the TL clock taken out of bypass with its upper bits kept.
  EXPECT_EQ(d.chip->peek(0x10006020) & (1u << 13), 0u);
  EXPECT_EQ(d.chip->peek(0x10006040) & (1u << 17), 0u);
  // The two masks split the word: the upper ten bits must keep their power-on value, while the low
  // 22 bits must have become non-zero.
  EXPECT_EQ(d.chip->peek(0x10021284) & 0xFFC00000u, SysServicesModel::TL_CLOCK_POWER_ON);
  EXPECT_NE(d.chip->peek(0x10021284) & 0x3FFFFFu, 0u);
}

// A problem with the DMA buffer is no reason for init to fail: it returns 0, logs that DMA could
// not be enabled and leaves the backend on the BAR path.
TEST(PcieBackend, DmaNodeProblemsTurnDmaOff) {
  const struct {
    const char* what;
    std::string dmaaddr;
    bool refuse_map;
  } cases[] = {{"no address node", "", false}, {"unparsable address", "zz-not-hex", false},
               {"buffer not mappable", "0x123400000", true}};
  for (const auto& c : cases) {
    LogCapture log;
    FakePciFunction f;
    f.dmaaddr = c.dmaaddr;
    EmulatedPcieDevice d(f);
    // Must come before init, which is where the backend maps the DMA buffer.
    d.pcie.set_refuse_map(c.refuse_map);
    ASSERT_EQ(d.io->init(), 0) << c.what;
    EXPECT_FALSE(d.io->dma_enabled()) << c.what;
    EXPECT_TRUE(has_line(log, "could not enable pcie_ste_dma for pcie device")) << c.what;
    // Transfers still work, all through the BAR.
    std::vector<uint8_t> data(0x400, 0x5A), back(0x400);
    ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
    ASSERT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), {}), 0);
    EXPECT_EQ(back, data);
    // Matching data alone would not tell which path was used. Zero starts on both channels show
    // that the 0x400 bytes did not go by DMA.
    EXPECT_EQ(d.pcie.dma_starts(0) + d.pcie.dma_starts(1), 0u) << c.what;
  }
}

// Without the node the option decides the outcome: init either goes on with DMA off and no open
// descriptor (-1), or stops with 551. The first log line appears in both cases.
TEST(PcieBackend, MissingUiodmaNode) {
  // The failures here log error lines, and the logger throws once its error maximum is reached, so
  // the limit is lifted for the whole test.
  NoErrorLimit no_limit;
  for (const bool go_on : {false, true}) {
    LogCapture log;
    FakePciFunction f;
    f.uiodma = false;
    PcieBackendOptions options;
    options.continue_without_uiodma = go_on;
    EmulatedPcieDevice d(f, options);
    const auto rc = d.io->init();
    EXPECT_TRUE(has_line(log, "uiodma file path doesnt exist"));
    if (go_on) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(has_line(log, "uiodma is not loaded and continuing without dma"));
      EXPECT_FALSE(d.io->dma_enabled());
      EXPECT_EQ(d.io->dma_node_descriptor(), -1);
    } else {
      EXPECT_EQ(rc, 551);
      EXPECT_TRUE(has_line(log, "uiodma is not loaded and can not continue without uiodma"));
    }
  }
}

// Each size is too small for something init needs. With 0x800 bytes, BAR 0 ends just where the DMA
// buffer's entry starts at offset 0x800; with 0x40000 bytes, BAR 2 ends at 0x1003FFFF, short of
// 0x1005FFFF.
TEST(PcieBackend, BarsThatCannotServeTheWindowsFailInit) {
  NoErrorLimit no_limit;
  const struct {
    const char* what;
    uint64_t bar0, bar2, bar4;
  } cases[] = {{"no BAR 0", 0, 0x60000, 0x80000},
               {"BAR 0 below the windows", 0x800, 0x60000, 0x80000},
               {"BAR 2 below the register window", 0x2000, 0x40000, 0x80000},
               {"no BAR 4", 0x2000, 0x60000, 0}};
  for (const auto& c : cases) {
    LogCapture log;
    FakePciFunction f;
    f.bar0_size = c.bar0;
    f.bar2_size = c.bar2;
    f.bar4_size = c.bar4;
    EmulatedPcieDevice d(f);
    EXPECT_EQ(d.io->init(), 233) << c.what;
    EXPECT_TRUE(has_line(log, "could not map")) << c.what << log.text();
  }
  LogCapture log;
  EmulatedPcieDevice d;
  // The file goes after the device is built but before the backend first reads it. The strap read
  // alone must then report the same 233 as a failed init.
  std::filesystem::remove(d.folder + "resource");
  EXPECT_EQ(d.io->init_read_strap_id_from_dev(), 233);
  EXPECT_TRUE(has_line(log, "could not get resource0"));
}

TEST(PcieBackend, HostWindowsFromTheAddressNodes) {
  FakePciFunction f;
  // Eight consecutive 4 MiB buffers: the first lies at 0x200000000 and the last at 0x201C00000, so
  // the high half is 2 for all of them.
  for (int k = 0; k < 8; ++k) f.host_window_addresses.push_back(fmt::format("{:#x}", 0x200000000ull + k * 0x400000));
  PcieBackendOptions options;
  options.host_windows = true;
  options.dma = false;  // the DMA buffer's window shares index 0 of set 2 with host window 1
  EmulatedPcieDevice d(f, options);
  ASSERT_EQ(d.io->init(), 0);
  for (uint32_t k = 1; k <= 8; ++k) {
    // Window k uses entry k - 1 of set 2, so k = 1 lies at APP + 0x800 and k = 8 at APP + 0x8E0.
    const uint64_t r = APP + (k - 1 + 16 + 48) * 32;
    // The first word joins the chip-side address with the low bits 0x2B. For k = 2 that is
    // 0x40400000 | 0x2B = 0x4040002B, with the host address 0x200400000 split over the words at 8
    // and 12.
    EXPECT_EQ(d.chip->peek(r), static_cast<uint32_t>(0x40000000 + (k - 1) * 0x400000) | 0x2B) << k;
    EXPECT_EQ(d.chip->peek(r + 8), static_cast<uint32_t>(0x400000 * (k - 1))) << k;
    EXPECT_EQ(d.chip->peek(r + 12), 0x2u) << k;
  }
}

TEST(PcieBackend, ConfigurationAndControllerAccessors) {
  EmulatedPcieDevice d;
  // Before anything is open or mapped.
  EXPECT_EQ(d.io->config_read32(0), 0xFFFFFFFFu);
  // Before init a read has no error code to return and gives all ones instead, while the write
  // reports its refusal through its result.
  EXPECT_EQ(d.io->ctrl_read32(0x400), 0xFFFFFFFFu);
  EXPECT_FALSE(d.io->ctrl_write(0x400, 1, 4));
  ASSERT_EQ(d.io->init(), 0);
  // The vendor id is in the low half and the device id in the high half, so 0xfade and 0x2 read as
  // 0x0002fade.
  EXPECT_EQ(d.io->config_read32(0), 0x0002fadeu);
  EXPECT_TRUE(d.io->config_write32(0x40, 0xCAFEF00D));
  const auto config = FakeSysfs::read_file(d.folder + "config");
  // Configuration space is little-endian: of 0xCAFEF00D the byte 0x0D lands at 0x40 and 0xCA at
  // 0x43.
  EXPECT_EQ(config[0x40], 0x0D);
  EXPECT_EQ(config[0x43], 0xCA);
  d.io->ctrl_write32(0x4A0, 0x1234);
  EXPECT_EQ(d.chip->peek(APP + 0x4A0), 0x1234u);
  EXPECT_EQ(d.io->ctrl_read32(0x4A0), 0x1234u);
  // Outside the BAR: refused rather than reaching past the mapping.
  EXPECT_EQ(d.io->ctrl_read32(0x2000), 0xFFFFFFFFu);
}

TEST(PcieBackend, CacheCommandsReachTheNodeOnlyWithCacheManagement) {
  for (const int32_t cm : {0, 1}) {
    LogCapture log;
    PcieModelConfig config;
    config.cache_management = cm;
    EmulatedPcieDevice d({}, {}, config);
    ASSERT_EQ(d.io->init(), 0);
    EXPECT_EQ(d.io->cache_management(), cm);
    d.io->cache_command(1);
    // Command 7 is refused with or without cache management, so the node's list never holds it;
    // command 1 arrives only when management is on.
    d.io->cache_command(7);
    EXPECT_EQ(d.pcie.node_commands(), cm ? std::vector<int32_t>{1} : std::vector<int32_t>{});
    EXPECT_EQ(has_line(log, "Does not support invalidate"), cm == 0);
    EXPECT_TRUE(has_line(log, "Invalid command"));
  }
}

}  // namespace

namespace {

using namespace pcie_test;

// A second init (after a soft reset, say) keeps the mappings and puts the
// moved memory window back where init starts it.
TEST(PcieBackendAgain, InitRunsAgain) {
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  const uint8_t byte = 0x42;
  // A single byte goes through the memory window, which moves from 0x12000000 to 0x90000000. That
  // gives the second init something to put back.
  ASSERT_EQ(d.io->buf_write(0x90000000, &byte, 1, {}), 0);
  EXPECT_EQ(d.io->window_base(), 0x90000000u);
  ASSERT_EQ(d.io->init(), 0);
  EXPECT_EQ(d.io->window_base(), 0x12000000u);
  EXPECT_EQ(d.chip->peek(APP + 0x688), 0x12000000u);
  uint8_t back = 0;
  ASSERT_EQ(d.io->buf_read(0x90000000, &back, 1, {}), 0);
  EXPECT_EQ(back, 0x42);
  std::vector<uint8_t> data(0x1000, 0x11), out(0x1000);
  ASSERT_EQ(d.io->buf_write(0x90001000, data.data(), data.size(), {}), 0);
  ASSERT_EQ(d.io->buf_read(0x90001000, out.data(), out.size(), {}), 0);
  EXPECT_EQ(out, data);
  // The 0x1000-byte read after the second init is the one start on channel 1. The single-byte read
  // before it went through the window and started nothing.
  EXPECT_EQ(d.pcie.dma_starts(1), 1u);
}

// The host resume re-initialises the backend while other threads use it:
// register reads through BAR 2, small transfers through the movable window
// of BAR 4 and DMA transfers all keep working, with the right data, across
// two hundred re-inits.
TEST(PcieBackendAgain, ReinitUnderConcurrentAccessKeepsEveryPath) {
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  // The reader loops without pause, so recording each access would make the log grow for as long
  // as the test runs.
  d.chip->set_logging(false);
  constexpr uint64_t kScratch = 0x10005114;
  d.chip->poke(kScratch, 0x5CA7C4ED);
  const uint32_t word = 0xA1B2C3D4;
  // The word and the block share one 512 KiB window at 0x90000000. Each init moves that window
  // back to 0x12000000, so the small read has to set it again and must not be caught between the
  // move and the access.
  ASSERT_EQ(d.io->buf_write(0x90000000, reinterpret_cast<const uint8_t*>(&word), 4, {}), 0);
  std::vector<uint8_t> block(0x400);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(d.io->buf_write(0x90010000, block.data(), block.size(), {}), 0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  // The reader counts bad results instead of asserting, and the main thread judges the total after
  // the join.
  std::atomic<uint64_t> wrong{0};
  std::thread reader([&] {
    std::vector<uint8_t> back(block.size());
    while (!stop.load()) {
      uint32_t value = 0;
      if (d.io->reg_read(kScratch, value, {}) != 0 || value != 0x5CA7C4ED) ++wrong;
      uint32_t small = 0;
      if (d.io->buf_read(0x90000000, reinterpret_cast<uint8_t*>(&small), 4, {}) != 0 || small != word) ++wrong;
      if (d.io->buf_read(0x90010000, back.data(), back.size(), {}) != 0 || back != block) ++wrong;
      ++rounds;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(d.io->init(), 0) << i;
  // The reader made progress alongside (a hang guard only bounds the wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Progress is measured from after the last init. One of the three further rounds may already
  // have been under way, but the other two start after it.
  const uint64_t seen = rounds.load();
  while (rounds.load() < seen + 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GE(rounds.load(), seen + 3);
  EXPECT_TRUE(d.io->dma_enabled());
}

// Register accesses are aligned words: anything else is refused with 201
// before it reaches a BAR or the bus, in the register window and outside it.
TEST(PcieBackend, UnalignedRegisterAddressesAreRefused) {
  NoErrorLimit errors;
  EmulatedPcieDevice d;
  ASSERT_EQ(d.io->init(), 0);
  // The list covers each misalignment from 1 to 3, the last word of the register window
  // (0x1005FFFD), the first word behind it and addresses further off that would use the memory
  // window.
  for (const uint64_t addr : {0x10000001ull, 0x10000002ull, 0x10000003ull, 0x1005FFFDull, 0x10060002ull,
                              0x12000001ull, 0x80000003ull}) {
    d.chip->clear_log();
    uint32_t value = 0x77;
    EXPECT_EQ(d.io->reg_read(addr, value, {}), 201) << std::hex << addr;
    EXPECT_EQ(d.io->reg_write(addr, 0x1234, {}), 201) << std::hex << addr;
    // One check covers the read and the write: neither may leave any access in the log cleared at
    // the top of the loop.
    EXPECT_TRUE(d.chip->log().empty()) << std::hex << addr;
  }
  // The aligned neighbours still work.
  EXPECT_EQ(d.io->reg_write(0x10000004, 0x1234, {}), 0);
  EXPECT_EQ(d.chip->peek(0x10000004), 0x1234u);
}

}  // namespace
