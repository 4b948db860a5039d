// The PVT sensors, memory ports, boot mailbox and the small helpers of the
// chip-side library against the emulated chip through the real PCIe backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "TempDir.hpp"
#include "VirtualClock.hpp"
#include "chip/BootMailbox.hpp"
#include "chip/MemPort.hpp"
#include "chip/Pvt.hpp"
#include "utils/pvt.hpp"

namespace {

using namespace tvx::wox::emulator;

// Both ends of the address range are included, and the log's order is kept, so back() is the
// latest matching access.
std::vector<Access> accesses(const EmulatedChip& chip, uint64_t first, uint64_t last) {
  std::vector<Access> out;
  for (const auto& a : chip.log()) {
    if (a.addr >= first && a.addr <= last) out.push_back(a);
  }
  return out;
}

// Gives each test its own initialised chip. The clock is declared before the device, so it is in
// place when the device is built and outlives it.
class ChipLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    d.io->set_dma_enabled(false);
    // Drops what init() logged, so a test that expects an empty log judges only its own accesses.
    d.chip->clear_log();
  }
  zelio_handle dev() { return d.dev(); }

  ScopedVirtualClock clock_;
  EmulatedPcieDevice d;
};

// Conversions.

TEST(PvtConversions, CodesConvertUnroundedAndOnlyTheLowTenBitsCount) {
  // The three voltages lie on one line of 0.000596 V per code: 0.51106 + 500 * 0.000596 = 0.80906,
  // and code 1023 gives 1.120768.
  struct Case {
    uint32_t code;
    double volts;
    double celsius;
  };
  // Hand-evaluated from the calibration polynomial: 69.409625 and 155.2627957.
  const Case cases[] = {{0, 0.51106, -62.861}, {500, 0.80906, 69.409625}, {0x3FF, 1.120768, 155.26279573}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_FLOAT_EQ(pvt_voltage_from_code(c.code), static_cast<float>(c.volts));
    // Neighbouring floats near 155 are about 1.5e-5 apart, so the tolerance is little more than
    // one step there.
    EXPECT_NEAR(pvt_temperature_from_code(c.code), c.celsius, 2e-5);
    // 0xFC00 sets bits 10 to 15 and 0x400 sets bit 10 alone; neither may change the result.
    EXPECT_EQ(pvt_voltage_from_code(c.code | 0xFC00), pvt_voltage_from_code(c.code));
    EXPECT_EQ(pvt_temperature_from_code(c.code | 0x400), pvt_temperature_from_code(c.code));
  }
  // Compared exactly, because a result kept to three decimals could not equal 69.409625.
  EXPECT_EQ(pvt_temperature_from_code(500), static_cast<float>(69.409625));
  // The daemon's decoder keeps three decimals; this one does not.
  EXPECT_NE(pvt_temperature_from_code(500), tvx::wox::utils::pvt::pvt_decode(500));
}

// PVT operations.

TEST_F(ChipLibrary, ConfigurationWordsAndRefusedArguments) {
  // Every argument is at its largest accepted value, which fills the word: 2047 in bits 0 to 10,
  // voltage mode in bit 11, channel 3 in bits 12 and 13, and the run bit 14 make 0x7FFF.
  ASSERT_EQ(pvt_configure(dev(), 2, 2047, 3, 1, 1), 0);
  EXPECT_EQ(d.chip->peek(0x10005008), 0x7FFFu);
  d.chip->clear_log();
  struct Bad {
    uint32_t sensor, value, channel, voltage_mode;
  };
  // Each entry breaks one limit by one and leaves the rest at 0, so the -3 can only come from that
  // argument.
  for (const Bad& b : {Bad{3, 0, 0, 0}, Bad{0, 2048, 0, 0}, Bad{0, 0, 4, 0}, Bad{0, 0, 0, 2}}) {
    EXPECT_EQ(pvt_configure(dev(), b.sensor, b.value, b.channel, b.voltage_mode, 1), -3);
  }
  uint32_t word = 7;
  EXPECT_EQ(pvt_read_data(dev(), &word, 3), -3);
  // A refused read leaves the caller's word as it was.
  EXPECT_EQ(word, 7u);
  uint32_t code = 0;
  EXPECT_EQ(pvt_measure_temperature(dev(), 3, &code, 10), -3);
  EXPECT_EQ(pvt_measure_process(dev(), 0, 3, &code, 10), -3);
  EXPECT_EQ(pvt_set_mode_all(dev(), 4, 0), -3);
  EXPECT_EQ(pvt_set_mode_all(dev(), 0, 4), -3);
  // Nothing was logged since the clear above, so arguments are checked before the chip is touched.
  EXPECT_TRUE(d.chip->log().empty());
}

// The count is the number of reads allowed per sensor. With data ready at the fifth read, a count
// of 5 succeeds and a count of 4 gives -2.
TEST_F(ChipLibrary, ReadAllTakesAWordReadyAtTheCountthReadAndTimesOutOtherwise) {
  d.chip->pvt().set_ready_after(5);
  uint32_t codes[3] = {};
  ASSERT_EQ(pvt_read_all(dev(), 5, codes), 0);
  EXPECT_EQ(codes[0], 500u);
  EXPECT_EQ(codes[2], 500u);
  // Three sensors at five reads each make 15 reads of the data registers.
  EXPECT_EQ(accesses(*d.chip, 0x1000500C, 0x10005014).size(), 15u);
  // Reading all sensors relies on them already running and writes no configuration.
  EXPECT_TRUE(d.chip->pvt().config_writes().empty());

  // Sensors come up running: a fresh chip whose sensor 0 is ready only at the fifth read.
  EmulatedPcieDevice fresh;
  ASSERT_EQ(fresh.io->init(), 0);
  fresh.chip->pvt().set_ready_after(5);
  EXPECT_EQ(pvt_read_all(fresh.dev(), 4, codes), -2);
  fresh.chip->pvt().set_ready_after(PvtModel::NEVER);
  EXPECT_EQ(pvt_read_all(fresh.dev(), 50, codes), -2);
}

// Results are stored by sensor number, not packed: mask 0b101 fills entries 0 and 2 and leaves
// entry 1 at its old 7.
TEST_F(ChipLibrary, MaskedMeasurementsTouchOnlyTheirSensorsAndLeaveThemStopped) {
  d.chip->pvt().set_code(PvtModel::TEMPERATURE, 0x1A1);
  d.chip->pvt().set_code(PvtModel::VOLTAGE, 0x2B2);
  d.chip->pvt().set_code(PvtModel::PROCESS0 + 2, 0x0C2);
  d.chip->pvt().set_ready_after(3);
  uint32_t codes[3] = {7, 7, 7};
  ASSERT_EQ(pvt_measure_temperatures(dev(), 0b101, codes, 3), 0);
  EXPECT_EQ(codes[0], 0x1A1u);
  EXPECT_EQ(codes[1], 7u);
  EXPECT_EQ(codes[2], 0x1A1u);
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& w : d.chip->pvt().config_writes()) writes.emplace_back(w.sensor, w.word);
  // Each selected sensor is stopped, started with bit 14 and stopped again before the next one is
  // touched.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {0, 0x4000}, {0, 0}, {2, 0}, {2, 0x4000}, {2, 0}};
  EXPECT_EQ(writes, expected);
  EXPECT_FALSE(d.chip->pvt().running(0));
  EXPECT_TRUE(d.chip->pvt().running(1));  // untouched since power-on
  EXPECT_FALSE(d.chip->pvt().running(2));

  ASSERT_EQ(pvt_measure_voltages(dev(), 0b010, codes, 3), 0);
  EXPECT_EQ(codes[1], 0x2B2u);
  // The 2 selects the process channel, so the code comes from PROCESS0 + 2, set above.
  ASSERT_EQ(pvt_measure_processes(dev(), 0b001, 2, codes, 3), 0);
  EXPECT_EQ(codes[0], 0x0C2u);
  // One read short of ready: the masked form gives -2 and the sensor is stopped.
  EXPECT_EQ(pvt_measure_temperatures(dev(), 0b100, codes, 2), -2);
  // The stop is written on the timeout path too, so a failed measurement does not leave the sensor
  // running.
  EXPECT_FALSE(d.chip->pvt().running(2));
  uint32_t code = 9;
  // A count of 0 allows no successful read: the call times out and the caller's code stays 9.
  EXPECT_EQ(pvt_measure_voltage(dev(), 0, &code, 0), -2);
  EXPECT_EQ(code, 9u);
}

TEST_F(ChipLibrary, ModeAllLeavesEverySensorRunningAndTheSmallOperationsWriteTheirWords) {
  ASSERT_EQ(pvt_set_mode_all(dev(), 1, 3), 0);
  const auto writes = d.chip->pvt().config_writes();
  // Two writes per sensor; the second of each pair, at index 2 * s + 1, is the one that leaves it
  // running.
  ASSERT_EQ(writes.size(), 6u);
  for (uint32_t s = 0; s < 3; ++s) {
    // The channel argument 3 is dropped in voltage mode: 0x4800 is the run bit 14 plus the voltage
    // bit 11, with the channel bits clear.
    EXPECT_EQ(writes[2 * s + 1].word, 0x4800u) << s;  // voltage mode, channel 0
    EXPECT_TRUE(d.chip->pvt().running(s));
  }
  ASSERT_EQ(pvt_set_mode_all(dev(), 2, 3), 0);
  // In mode 2 the channel counts: 3 << 12 is 0x3000, and the run bit 0x4000 brings it to 0x7000.
  EXPECT_EQ(d.chip->pvt().config_writes().back().word, 0x7000u);
  ASSERT_EQ(pvt_set_ctrl_bit1(dev()), 0);
  ASSERT_EQ(pvt_set_ctrl_bit0(dev()), 0);
  ASSERT_EQ(pvt_clear_ctrl_bit1(dev()), 0);
  // Bit 0 was set while bit 1 was on and is still there after bit 1 is cleared, so each operation
  // changes its own bit and keeps the other.
  EXPECT_EQ(d.chip->peek(PVT_CONTROL), 1u);
  ASSERT_EQ(pvt_set_data0_pattern2(dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1000500C), 0xFF7FFFC3u);
}

// Memory ports.

TEST_F(ChipLibrary, MemoryPortChecksComeBeforeAnyAccess) {
  const uint32_t word = 0xCAFE0001;
  ASSERT_EQ(memport_write(dev(), 0, 0, 5, 2, &word, 4), 0);  // 72 bits: columns 0 to 2
  EXPECT_EQ(d.chip->memports().word(0, 0, 5, 2), word);
  uint32_t back = 0;
  ASSERT_EQ(memport_read(dev(), &back, 0, 0, 5, 2, 4), 0);
  EXPECT_EQ(back, word);
  // The accepted write and read above did reach the chip; they must be gone from the log before
  // the refusals are judged.
  d.chip->clear_log();

  struct Refused {
    uint32_t port, bank, row, column;
  };
  // Covers each kind of limit: column, bank and row on port 0, the row on port 9, the column on
  // port 10 and the bank on port 8. Port 1 is refused even with all zeros, and ports 11 and 200
  // lie past the last port number.
  const Refused refused[] = {{0, 0, 0, 3},    {0, 3, 0, 0},  {0, 2, 512, 0}, {9, 0, 512, 0}, {10, 0, 0, 1},
                             {1, 0, 0, 0},    {8, 10, 0, 0}, {11, 0, 0, 0},  {200, 0, 0, 0}};
  for (const auto& r : refused) {
    SCOPED_TRACE(::testing::Message() << r.port << " " << r.bank << " " << r.row << " " << r.column);
    EXPECT_EQ(memport_write(dev(), r.port, r.bank, r.row, r.column, &word, 4), -3);
    EXPECT_EQ(memport_read(dev(), &back, r.port, r.bank, r.row, r.column, 4), -3);
  }
  // Port numbers end at 10 for enabling as well.
  EXPECT_EQ(memport_enable(dev(), 11), -3);
  EXPECT_TRUE(d.chip->log().empty());

  ASSERT_EQ(memport_enable(dev(), 5), 0);
  EXPECT_EQ(d.chip->peek(0x10021000), 1u << 24);
}

TEST_F(ChipLibrary, MemoryPortCommandWordsAndTheDoneWait) {
  uint32_t back = 0;
  ASSERT_EQ(memport_read(dev(), &back, 9, 0, 511, 0, 1), 0);
  ASSERT_FALSE(d.chip->memports().commands().empty());
  // The row starts at bit 5: 511 << 5 is 0x3FE0. A read leaves bit 30 clear.
  EXPECT_EQ(d.chip->memports().commands().back().word, 0x00003FE0u);
  const uint32_t word = 1;
  ASSERT_EQ(memport_write(dev(), 10, 7, 2047, 0, &word, 1), 0);
  // The bank starts at bit 18, and bit 30 marks the command as a write.
  EXPECT_EQ(d.chip->memports().commands().back().word, (2047u << 5) | (7u << 18) | (1u << 30));

  // With the done bit never set, the wait has to run out, and the call must return before it
  // fetches any data.
  d.chip->memports().set_done_after(MemPortModel::NEVER);
  d.chip->clear_log();
  EXPECT_EQ(memport_read(dev(), &back, 9, 0, 0, 0, 6), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10039018), 7u);  // count tested, one more
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1003901C), 0u);  // no data read
}

// Boot mailbox.

TEST_F(ChipLibrary, FifoIndexesAndAPacketOfTwelveBytes) {
  // Indexes just past the end never reach the chip: reads answer 0xDEADDEAD and writes are
  // dropped, which the empty log confirms. Index 7 is the last one the FIFO takes.
  EXPECT_EQ(bootmb_read_fifo(dev(), 8), 0xDEADDEADu);
  EXPECT_EQ(bootmb_read_600(dev(), 8), 0xDEADDEADu);
  bootmb_write_fifo(dev(), 8, 5);
  bootmb_write_530(dev(), 2, 5);
  bootmb_write_544(dev(), 24, 5);
  EXPECT_TRUE(d.chip->log().empty());
  bootmb_write_fifo(dev(), 7, 0x77);
  EXPECT_EQ(bootmb_read_fifo(dev(), 7), 0x77u);

  d.chip->clear_log();
  // The words fill the FIFO from 0x1002C630 and the byte length goes to 0x1002C650 last, because
  // the device looks for a packet once the length is there. Eight FIFO words of 4 bytes end
  // exactly at that register.
  const uint32_t words[3] = {0x18021000, 0x40000100, 64};
  ASSERT_EQ(bootmb_send_packet(dev(), words, 12), 0);
  const auto log = d.chip->log();
  ASSERT_EQ(log.size(), 4u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].addr, 0x1002C630u + 4 * i);
    EXPECT_EQ(log[i].value, words[i]);
  }
  EXPECT_EQ(log[3].addr, 0x1002C650u);
  EXPECT_EQ(log[3].value, 12u);
}

TEST_F(ChipLibrary, MailboxReadsWaitsAndChecks) {
  d.chip->boot_mailbox().set_life_cycle(0x10D01);
  EXPECT_EQ(bootmb_read_life_cycle(dev()), 0x10D01u);
  EXPECT_EQ(bootmb_check_life_cycle(dev(), 0x10D01), 0);
  // The life cycle must match exactly; a neighbouring value gives -3.
  EXPECT_EQ(bootmb_check_life_cycle(dev(), 0x10D02), -3);
  EXPECT_EQ(bootmb_wait_ready(dev(), 3), 0);
  d.chip->boot_mailbox().set_ready(false);
  EXPECT_EQ(bootmb_wait_ready(dev(), 3), -2);
  d.chip->poke(0x1002C510, 1);
  EXPECT_EQ(bootmb_check_words(dev()), 0);
  d.chip->poke(0x1002C508, 2);
  EXPECT_EQ(bootmb_check_words(dev()), -1);
  // The old value 4 is tolerated while waiting, and the new value 9 arrives on the third and last
  // allowed read.
  d.chip->script_reads(0x1002C420, {4, 4, 9});
  EXPECT_EQ(bootmb_wait_change(dev(), 0x1002C420, 4, 9, 3), 0);
  d.chip->script_reads(0x1002C420, {4, 4, 4, 9});
  EXPECT_EQ(bootmb_wait_change(dev(), 0x1002C420, 4, 9, 3), -3);  // the fourth read is not tested
  // A value that is neither the old nor the expected one also gives -3, so this code does not tell
  // a wrong value from a wait that ran out.
  d.chip->script_reads(0x1002C420, {8});
  EXPECT_EQ(bootmb_wait_change(dev(), 0x1002C420, 4, 9, 3), -3);
}

// Follows the device's handshake: it takes a packet only in mode 3, and the one after it only once
// the first has been acknowledged.
TEST_F(ChipLibrary, TheDeviceRefusesPacketsOutsideLoadModeAndBeforeTheAcknowledgement) {
  const uint32_t header[3] = {0x18021000, 0, 4};
  ASSERT_EQ(bootmb_send_packet(dev(), header, 12), 0);
  // The wait watches for the length to return to 0, which a refused packet never causes.
  EXPECT_EQ(bootmb_wait_consumed(dev(), 5), -2);  // mode is not 3: the length stays
  ASSERT_EQ(d.chip->boot_mailbox().packets().size(), 1u);
  EXPECT_TRUE(d.chip->boot_mailbox().packets()[0].refused);

  bootmb_write_mode(dev(), 3);
  ASSERT_EQ(bootmb_send_packet(dev(), header, 12), 0);
  // Taken, but without the 1 at 0x1002C500 the next one is not.
  EXPECT_EQ(sysapi_poll_reg(dev(), 0x1002C650, 0, 0xFFFFFFFF, 5), 0);
  ASSERT_EQ(bootmb_send_packet(dev(), header, 12), 0);
  const auto packets = d.chip->boot_mailbox().packets();
  // Refused packets are recorded too, so all three sends appear here and only the middle one was
  // taken.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_FALSE(packets[1].refused);
  EXPECT_TRUE(packets[2].refused);
  EXPECT_EQ(d.chip->boot_mailbox().acknowledgements(), 0u);
}

TEST_F(ChipLibrary, APortCommandOutsideItsArraysNeverFinishes) {
  // Past the library's checks, straight to the port: bank 3 of port 0.
  zelio_reg_write(dev(), 0x10027074, 3u << 18);
  // The library would answer -3 before any access; written directly, the command is recorded as
  // refused and its done bit stays 0, so the poll gives -2.
  EXPECT_EQ(sysapi_poll_reg(dev(), 0x1002707C, 1, 1, 10), -2);
  ASSERT_EQ(d.chip->memports().commands().size(), 1u);
  EXPECT_TRUE(d.chip->memports().commands()[0].refused);
}

class MailboxLoader : public ChipLibrary {
 protected:
  std::string word_file(const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }
  // Appends an "a" to each number, so the text reads as intended only in base 16: the 14th entry,
  // "14a", is 0x14A. Blanks and line ends are mixed to exercise both separators.
  static std::string numbers(uint32_t n) {
    std::string text;
    for (uint32_t i = 1; i <= n; ++i) text += (i % 4 == 0 ? "\n" : " ") + std::to_string(i) + "a";
    return text;
  }
  zel::testing::TempDir dir;
};

// A full packet is 32 bytes: one header word and seven data words. So 14 words need two data
// packets, and the 15th goes into a third of 8 bytes, its header and itself.
TEST_F(MailboxLoader, FourteenWordsAreTwoFullPacketsAndFifteenAddAShortOne) {
  for (uint32_t n : {14u, 15u}) {
    SCOPED_TRACE(n);
    EmulatedPcieDevice fresh;
    ASSERT_EQ(fresh.io->init(), 0);
    // The device takes a packet after 3 polls, within the 5 passes the load is given.
    fresh.chip->boot_mailbox().set_consume_after(3);
    uint32_t size = 0;
    const std::string path = word_file("w" + std::to_string(n), numbers(n));
    ASSERT_EQ(bootmb_count_file_bytes(&size, path.c_str()), 0);
    EXPECT_EQ(size, n * 4);
    ASSERT_EQ(bootmb_load_file(fresh.dev(), path.c_str(), 5), 0);
    const auto packets = fresh.chip->boot_mailbox().packets();
    // One more than the data packets, as the announcement with the total byte count goes first.
    ASSERT_EQ(packets.size(), n == 14 ? 3u : 4u);
    EXPECT_EQ(packets[0].words, (std::vector<uint32_t>{0x18021000, 0, n * 4}));
    EXPECT_EQ(packets[1].words, (std::vector<uint32_t>{0x18023000, 0x1a, 0x2a, 0x3a, 0x4a, 0x5a, 0x6a, 0x7a}));
    EXPECT_EQ(packets[2].length, 32u);
    EXPECT_EQ(packets[2].words.back(), 0x14Au);
    if (n == 15) {
      EXPECT_EQ(packets[3].length, 8u);
      EXPECT_EQ(packets[3].words, (std::vector<uint32_t>{0x18023000, 0x15A}));
    }
    for (const auto& p : packets) EXPECT_FALSE(p.refused);
    // The announcement is acknowledged like the data packets; without that the device would refuse
    // the packet that follows.
    EXPECT_EQ(fresh.chip->boot_mailbox().acknowledgements(), packets.size());
    // The load put the device into mode 3 itself, as nothing in this test does.
    EXPECT_EQ(fresh.chip->peek(0x1002C504), 3u);
  }
}

TEST_F(MailboxLoader, TheAnnouncementCarriesTheDestinationAndFailuresEndTheLoad) {
  const std::string path = word_file("w3", "1 2 3\n");
  ASSERT_EQ(bootmb_announce_load(dev(), path.c_str(), 0x100, 5), 0);
  const auto packets = d.chip->boot_mailbox().packets();
  ASSERT_EQ(packets.size(), 1u);
  // Offset 0x100 is sent with bit 30 set, as 0x40000100, and three words make 12 bytes.
  EXPECT_EQ(packets[0].words, (std::vector<uint32_t>{0x18021000, 0x40000100, 12}));

  // A device that never takes the packet: the consumed wait times out.
  EmulatedPcieDevice stuck;
  ASSERT_EQ(stuck.io->init(), 0);
  stuck.chip->boot_mailbox().set_consume_after(BootMailboxModel::NEVER);
  EXPECT_EQ(bootmb_load_file(stuck.dev(), path.c_str(), 5), -2);
  // Only the announcement went out: the load stops at the first packet that is not taken.
  EXPECT_EQ(stuck.chip->boot_mailbox().packets().size(), 1u);
  // Not ready: nothing is sent.
  EmulatedPcieDevice busy;
  ASSERT_EQ(busy.io->init(), 0);
  busy.chip->boot_mailbox().set_ready(false);
  EXPECT_EQ(bootmb_load_file(busy.dev(), path.c_str(), 5), -2);
  EXPECT_TRUE(busy.chip->boot_mailbox().packets().empty());
}

// The whole file is parsed before anything is sent, so a bad word in the middle cannot leave the
// device with half a load.
TEST_F(MailboxLoader, AFileThatIsNotAllHexNumbersIsRefusedAtOnce) {
  uint32_t size = 99;
  EXPECT_EQ(bootmb_count_file_bytes(&size, (dir.path() / "none").c_str()), -3);
  const std::string bad = word_file("bad", "1 2 zz 3\n");
  EXPECT_EQ(bootmb_count_file_bytes(&size, bad.c_str()), -3);
  // The size is written only on success, even though two valid words came before the bad one.
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(bootmb_load_file(dev(), bad.c_str(), 5), -3);
  EXPECT_TRUE(d.chip->boot_mailbox().packets().empty());
  const std::string empty = word_file("empty", "");
  // An empty file is valid and counts as 0 bytes.
  ASSERT_EQ(bootmb_count_file_bytes(&size, empty.c_str()), 0);
  EXPECT_EQ(size, 0u);
}

// Helpers.

TEST_F(ChipLibrary, SramSearchCountsAndStops) {
  // Matches sit at words 3, 100 and 129, the last one just beyond the default search length.
  std::vector<uint32_t> words(130, 0);
  words[3] = words[100] = words[129] = 0x5A5A;
  d.chip->poke_memory(0x12000000, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
  d.chip->clear_log();
  // A length of -1 searches the default 128 words, 0 to 127, and so finds two of the three
  // matches.
  EXPECT_EQ(sram_search_word(dev(), 0x5A5A, 0, -1), 2);
  const auto read = accesses(*d.chip, 0x12000000, 0x127FFFFF);
  EXPECT_EQ(read.size(), 128u);
  EXPECT_EQ(read.back().addr, 0x12000000u + 4 * 127);
  d.chip->clear_log();
  // With the third argument 1 the search ends at the first match, after reading words 0 to 3; with
  // 0 it counts them all.
  EXPECT_EQ(sram_search_word(dev(), 0x5A5A, 1, 130), 1);
  EXPECT_EQ(accesses(*d.chip, 0x12000000, 0x127FFFFF).size(), 4u);
  EXPECT_EQ(sram_search_word(dev(), 0x5A5A, 0, 130), 3);
  d.chip->clear_log();
  // A length of 0 finds nothing and is no error, while -2 is refused; neither reads the memory.
  EXPECT_EQ(sram_search_word(dev(), 0x5A5A, 0, 0), 0);
  EXPECT_EQ(sram_search_word(dev(), 0x5A5A, 0, -2), -3);
  EXPECT_TRUE(d.chip->log().empty());
  uint32_t first = 0;
  words[0] = 0x1234;
  d.chip->poke_memory(0x12000000, reinterpret_cast<const uint8_t*>(words.data()), 4);
  ASSERT_EQ(sram_read_word0(dev(), &first), 0);
  EXPECT_EQ(first, 0x1234u);
}

TEST(CharToNumber, DigitsOfEachBase) {
  struct Case {
    char c;
    int32_t base;
    int32_t value;
  };
  // Hex digits count in either letter case, and '8' is already too large for base 8. Base 3 does
  // not limit the digit: '9' still gives 9.
  const Case cases[] = {{'f', 16, 15}, {'F', 16, 15}, {'8', 8, -1}, {'7', 8, 7}, {'7', 10, 7},
                        {'a', 10, -1}, {'9', 3, 9},   {'g', 16, -1}, {' ', 16, -1}};
  for (const auto& c : cases) EXPECT_EQ(char_to_number(c.c, c.base), c.value) << c.c << " " << c.base;
}

}  // namespace
