// The chip-information request on the real runner, against the emulated chip
// through the real PCIe backend (and one USB chip): what each register
// setting becomes in the report's texts, and the decode tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "Zel2Device.hpp"
#include "chip/SlpXspi.hpp"
#include "requests/DieprobeRequest.hpp"
#include "runner/DeviceRunner.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::runner::DeviceRunner;
using tvx::wox::runner::DieprobeRequest;
using tvx::wox::zeldevice::zel2device::Zel2Device;

// The search resumes one character after each hit, so overlapping occurrences count separately.
// The result is 0 when the fragment does not occur.
size_t count_of(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Fixture holding one emulated PCIe chip, its device and a running runner. A test sets registers
// through chip(), calls probe() and reads the finished request's text fields. Several probes in
// one test see the same chip, so settings carry over until they are overwritten.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal assertions end the setup at the first failure, before a device is made from a
    // backend that did not come up.
    ASSERT_EQ(d.io->init(), 0);
    // The boot firmware leaves the flash controller up.
    ASSERT_EQ(slp_xspi_get_boot_status(d.dev()), 0);
    device = std::make_shared<Zel2Device>(d.backend);
    runner->init();
    runner->run();
  }
  void TearDown() override { runner->stop(); }

  // Blocks until queue 0 has drained, so the caller can read the request's fields without further
  // synchronisation. The id is incremented before use, which makes a test's first request number
  // 1. An empty target is passed on as it is.
  std::shared_ptr<DieprobeRequest> probe(std::shared_ptr<Zel2Device> target) {
    auto request = std::make_shared<DieprobeRequest>(++id, std::move(target));
    runner->submit(0, request);
    runner->wait_for_queue_completion(0);
    return request;
  }
  std::shared_ptr<DieprobeRequest> probe() { return probe(device); }
  Zel2Chip& chip() { return *d.chip; }

  // Members are built in this order and destroyed in reverse, so the clock and the log capture
  // exist before the emulated device and outlast both it and the runner.
  ScopedVirtualClock clock_;
  zel::testing::LogCapture log_;
  EmulatedPcieDevice d;  // at 0000:03:00.0
  std::shared_ptr<Zel2Device> device;
  std::shared_ptr<DeviceRunner> runner = std::make_shared<DeviceRunner>("runner", 3);
  uint64_t id = 0;
};

TEST_F(Probe, APowerOnChipReadsAsItsRegistersSay) {
  chip().set_chip_id(0x01000000);
  chip().set_strap(0x23);
  const auto r = probe();
  EXPECT_EQ(r->status, 0u);
  EXPECT_EQ(r->get_instance_name(), "1");
  EXPECT_EQ(r->chip_id, "Zel2 A01 ");
  // The address 0000:03:00.0 is shown as numbers without leading zeros.
  EXPECT_EQ(r->bus_id, "0:3:0");
  EXPECT_EQ(r->if_type, "PCIE");
  // Strap 0x23 gives 3, not 35: the 0x20 bit is not part of the physical id.
  EXPECT_EQ(r->chip_physical_id, "3");
  EXPECT_EQ(r->pcie_present, "0");
  EXPECT_EQ(r->usb_present, "1");
  EXPECT_EQ(r->ddr_present, "1");
  EXPECT_EQ(r->jtag_present, "1");
  // The chip's power-on clock tree: entries 0, 6, 11 and 2.
  EXPECT_EQ(r->sys_frequency, "500 MHz");
  EXPECT_EQ(r->neural_processor_frequency, "1000 MHz");
  EXPECT_EQ(r->ddr_frequency, "200 MHz");
  EXPECT_EQ(r->control_processor_frequency, "800 MHz");
  EXPECT_EQ(r->flash_mfr, "Winbond(Nexcom)");
  // Two kinds of missing value are kept apart: these fields read "NA", while the next group stays
  // an empty text.
  for (const std::string* na : {&r->ddr_size, &r->flash_size, &r->num_flash_images}) EXPECT_EQ(*na, "NA");
  for (const std::string* empty : {&r->ddr_mfr, &r->dev_temp2, &r->dev_temp3, &r->voltage2, &r->voltage3}) {
    EXPECT_EQ(*empty, "");
  }
  EXPECT_EQ(r->internal_mem_size, "8 MB");
  EXPECT_EQ(r->boot_status, "1");
  EXPECT_EQ(r->life_cycle, "MISSION");
  EXPECT_EQ(r->response.get_name(), "DieprobeResponse");
  EXPECT_TRUE(log_.contains("BOOT SUCCESS"));
  EXPECT_TRUE(log_.contains("HIF IS ENABLED"));
}

TEST_F(Probe, OlderFirmwareShowsNoPowerStatesAndTheOtherVoltageRegister) {
  // Temperature code 500, power-state bits 12-15 = 3 and 8-11 = 4; voltage codes 0 (new) and 0x3FF (old).
  chip().poke(0x1000608C, (500u << 16) | (3u << 12) | (4u << 8));
  chip().poke(0x1000A028, 0);
  // All ten low bits are set, and the 0xFC00 above them must be masked off. Code 0 reads 0.51106 V
  // and 0x3FF reads 1.120768 V, which is 1023 steps of 0.000596 V; unmasked, 0xFFFF would give
  // about 39.6 V.
  chip().poke(0x1002E29C, 0xFC00 | 0x3FF);
  // The last version that takes the old path; 0x2214 below is the first on the new one. The
  // power-state bits are already set here, so "NA" comes from the version and not from the
  // register.
  chip().set_firmware_version(0x2213);
  auto r = probe();
  EXPECT_EQ(r->last_power_state, "NA");
  EXPECT_EQ(r->current_power_state, "NA");
  EXPECT_EQ(r->voltage1, "1.120768 V");
  EXPECT_EQ(r->dev_temp1, "69.41 C");
  // The choice is made before reading: the register that does not apply is not touched at all.
  EXPECT_EQ(chip().count(AccessKind::reg_read, 0x1000A028), 0u);

  // The probe above read the old voltage register, so without clearing the log the zero count
  // below would fail.
  chip().clear_log();
  chip().set_firmware_version(0x2214);
  r = probe();
  EXPECT_EQ(r->last_power_state, "A2");
  EXPECT_EQ(r->current_power_state, "A3");
  EXPECT_EQ(r->voltage1, "0.51106 V");
  EXPECT_EQ(chip().count(AccessKind::reg_read, 0x1002E29C), 0u);
  EXPECT_EQ(r->firmware_version_raw, "8724");

  // The firmware is still 0x2214, so the "NA" here comes from the state table: 9 lies past its
  // end, while 7 is T2. The temperature code is now 0, the low end of the scale.
  chip().poke(0x1000608C, (9u << 12) | (7u << 8));
  r = probe();
  EXPECT_EQ(r->last_power_state, "NA");
  EXPECT_EQ(r->current_power_state, "T2");
  EXPECT_EQ(r->dev_temp1, "-62.86 C");
}

TEST_F(Probe, BootHostStatusLifeCycleAndVersionWords) {
  chip().poke(0x10006084, 0xFAB1);
  chip().set_boot_status(0x40);  // industrial, host interface not enabled
  chip().boot_mailbox().set_life_cycle(0x10D01);
  chip().set_firmware_version(0x00022214);
  auto r = probe();
  // The status tells whether the request ran, not whether the chip booted: it stays 0 although the
  // boot text is "0".
  EXPECT_EQ(r->status, 0u);
  EXPECT_EQ(r->boot_status, "0");
  EXPECT_EQ(r->chip_part, "INDUSTRIAL");
  EXPECT_EQ(r->life_cycle, "PROVISIONED");
  EXPECT_EQ(r->firmware_version_raw, "139796");
  // The top 16 bits, then one byte each: 0x0002, 0x22 and 0x14 give 2.34.20. The raw text is the
  // whole word in decimal.
  EXPECT_EQ(r->firmware_version, "2.34.20");
  EXPECT_TRUE(log_.contains("BOOT FAILED"));
  EXPECT_TRUE(log_.contains("HIF ISN'T ENABLED"));

  chip().poke(0x10006084, 0xFAB0);
  chip().set_boot_status(0x41);
  chip().boot_mailbox().set_life_cycle(0x10D02);
  // The top bit is set to show the two readings of one word: the raw text is signed, -65278, while
  // the dotted text takes its fields unsigned, 65535.1.2.
  chip().set_firmware_version(0xFFFF0102);
  r = probe();
  EXPECT_EQ(r->boot_status, "1");
  EXPECT_EQ(r->chip_part, "INDUSTRIAL");
  EXPECT_EQ(r->life_cycle, "INVALID");
  EXPECT_EQ(r->firmware_version_raw, "-65278");
  EXPECT_EQ(r->firmware_version, "65535.1.2");
  // Together with 0x40 and 0x41 above, this shows that bit 0x40 alone decides the part: without it
  // the chip is commercial.
  chip().set_boot_status(0x01);
  EXPECT_EQ(probe()->chip_part, "COMMERCIAL");
}

TEST_F(Probe, FlashMakersByBankFromTheIdentificationBytes) {
  // The identification's data phase carries ten bytes; the rest of the 32 stay 0.
  const std::vector<uint8_t> cypress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC2, 0x25, 0x3A, 0x11};
  chip().slow().set_jedec(cypress);
  auto r = probe();
  EXPECT_EQ(r->flash_mfr, "Cypress(Ramtron)");
  ASSERT_EQ(r->jedec_id.size(), 32u);
  for (size_t i = 0; i < r->jedec_id.size(); ++i) EXPECT_EQ(r->jedec_id[i], i < cypress.size() ? cypress[i] : 0) << i;

  // The same maker byte without leading 0xFF falls in bank 0, where 0xC2 is not listed.
  chip().slow().set_jedec({0xC2, 0x20, 0x18});
  EXPECT_EQ(probe()->flash_mfr, "NA");
  chip().slow().set_jedec({0xEF, 0x40, 0x18});
  EXPECT_EQ(probe()->flash_mfr, "Winbond(Nexcom)");
}

TEST_F(Probe, AFailedIdentificationFailsTheRequestAndStillFillsTheTexts) {
  // Set after the fixture's own flash check has passed, so only the request meets the busy
  // controller.
  chip().slow().set_controller_busy_reads(SlowPeripheralModel::FOREVER);
  const auto r = probe();
  EXPECT_NE(r->status, 0u);
  EXPECT_EQ(r->flash_mfr, "NA");
  // This test sets neither id nor version, so these are the emulated chip's defaults. They show
  // that the failed flash step does not keep the other registers from being decoded.
  EXPECT_EQ(r->chip_id, "Zel2 A02 ");
  EXPECT_EQ(r->firmware_version, "0.34.16");
}

TEST_F(Probe, ARequestWithoutADeviceDoesNothingAndSaysSo) {
  const auto r = probe(nullptr);
  // No device is not an error in the status; only the empty texts and the log lines show it.
  EXPECT_EQ(r->status, 0u);
  EXPECT_EQ(r->chip_id, "");
  EXPECT_EQ(count_of(log_.text(), "no device in the request"), 2u);  // execute and finalize
}

TEST(ProbeUsb, TheBusTextIsBusAddressAndPort) {
  ScopedVirtualClock clock;
  UsbIdentity identity;
  // Three different numbers, so that a swapped order in the bus text would show.
  identity.bus = 4;
  identity.address = 9;
  identity.port = 2;
  EmulatedUsbSetup usb(identity);
  auto backend = usb.make_backend();
  ASSERT_EQ(backend->init(), 0);
  auto device = std::make_shared<Zel2Device>(backend);
  auto request = std::make_shared<DieprobeRequest>(5, device);
  // No runner here: the test makes the three calls itself, in this order, and needs no queue or
  // waiting.
  request->prepare();
  request->execute();
  request->finalize();
  EXPECT_EQ(request->bus_id, "4:9:2");
  EXPECT_EQ(request->if_type, "USB");
}

TEST(ProbeTables, InterfacePowerStateAndLifeCycleTexts) {
  using namespace tvx::wox::runner;
  // 0 and 4 sit just outside the known values 1 to 3, and both must give the fallback text.
  const std::pair<int32_t, const char*> interfaces[] = {{1, "PCIE"}, {2, "USB"}, {3, "JTAG"}, {0, "UNKNOWN"}, {4, "UNKNOWN"}};
  for (const auto& [value, text] : interfaces) EXPECT_EQ(interface_type_text(value), text) << value;
  // The index is the state code. Codes 8 and 9 lie past the last named state and must give "NA",
  // as 0 does.
  const char* states[] = {"NA", "L1", "A1", "A2", "A3", "L2", "T1", "T2", "NA", "NA"};
  for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(power_state_text(s), states[s]) << s;
  // 0x10D01 and 0x10D02 differ only in the lowest digit, yet the second is invalid: a near match
  // does not count.
  const std::pair<uint32_t, const char*> cycles[] = {{0, "BLANK"},          {0x500, "TESTED"}, {0x10D01, "PROVISIONED"},
                                                     {0x20010D03, "MISSION"}, {0x70010DA3, "FRA"},
                                                     {0x7C034DA3, "DECOMISSIONED"}, {0x10D02, "INVALID"}};
  for (const auto& [word, text] : cycles) EXPECT_EQ(life_cycle_text(word), text) << word;
}

TEST(ProbeTables, FlashVendorBanks) {
  using tvx::wox::runner::flash_vendor_text;
  std::vector<uint8_t> eleven(12, 0xFF);
  eleven[11] = 0xEF;  // bank 11: not in the table
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{0xEF, 0x40, 0x19}, "Winbond(Nexcom)"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC2}, "Cypress(Ramtron)"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF}, "NA"},
      {{0xFF, 0xEF}, "NA"},
      {{0xC2, 0x20}, "NA"},
      {std::vector<uint8_t>(12, 0), "NA"},
      {std::vector<uint8_t>(12, 0xFF), "NA"},
      {eleven, "NA"}};
  for (const auto& [bytes, name] : cases) {
    std::vector<uint8_t> twelve = bytes;
    // Each lookup gets twelve bytes. The zeros added to short cases are not 0xFF, so they do not
    // change the bank; the case of twelve 0xFF has no maker byte at all and must still end in
    // "NA".
    twelve.resize(12, 0);
    EXPECT_EQ(flash_vendor_text(twelve), name);
  }
}

}  // namespace
