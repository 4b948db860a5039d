// Bring-up of a Device over the emulated chip booting its firmware for real:
// the images, MCP0's handshake, the control commands, the soft reset, exit
// and the model reload, and each way the chip can make them fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedAnswerWait.hpp"
#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "EmulatedZelIO.hpp"
#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "LogCapture.hpp"
#include "TempDir.hpp"
#include "sysfs/FakeSysfs.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/DdrConfigEntry.hpp"
#include "device_manager/Device.hpp"
#include "firmware/FirmwareImages.hpp"
#include "hif_handle/HifHandle.hpp"
#include "utils/pvt.hpp"

namespace {

using namespace tvx::wox;
using emulator::FirmwareBoot;
using emulator::FirmwareFrame;
using emulator::FirmwareRegion;
using emulator::FrameKnob;
using proxy::device_manager::Device;
using tvx::wox::utils::pvt::pvt_encode;

// In decimal this is 4205902512, the status the SBP_ENTER_POWER_STATE case of NegativeAnswers
// looks for in the log. For that command this word counts as a failure.
constexpr uint32_t kPositive = 0xFAB0FAB0;
// Four different words, 16 bytes in all, so a swapped or missing word shows up when the image is
// read back from the chip.
const std::vector<uint32_t> kVpuWords = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// One emulated chip whose firmware is booted by the Device, with a firmware
// folder holding "vpu0.hex".
struct BootRig {
  // The members already exist when this body runs, so the folder is there to write to. The stream
  // closes when the constructor returns, which puts the whole file on disk before any init reads
  // it. Tests may still change config until make hands it to the device.
  BootRig() {
    std::ofstream vpu(folder / "vpu0.hex");
    for (const uint32_t word : kVpuWords) vpu << std::hex << word << "\n";
    config.device_manager.dm_firmware_path = folder.path();
    config.inference.hif_push_timeout_us = 20000;
  }
  // The device is exited while the chip, frame and boot emulation are still alive. The DDR entry
  // is set for the whole process, so it is cleared here; otherwise a lambda from one test would
  // still be in place in the next. A test that never called make has no device to exit.
  ~BootRig() {
    if (device) device->exit();
    proxy::device_manager::set_ddr_config_entry({});
  }

  // The attempt number serves as name suffix, device id and attempt count at once, so make(1)
  // gives "Device_1" at attempt 1. The configuration and the limit on answer polling are set
  // before the caller can run init.
  std::shared_ptr<Device> make(uint64_t attempt = 0) {
    device = std::make_shared<Device>("Device_" + std::to_string(attempt), attempt, io, false, false, attempt);
    device->set_configuration(config);
    device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    return device;
  }
  zt_status_code init(uint64_t attempt = 0) { return make(attempt)->init(); }

  // The order of these members matters. The backend, frame and boot are built from the chip, so it
  // has to come before them, and since destruction runs backwards the device goes first.
  zel::testing::TempDir folder;
  std::shared_ptr<emulator::Zel2Chip> chip = std::make_shared<emulator::Zel2Chip>();
  std::shared_ptr<emulator::EmulatedZelIO> io = emulator::EmulatedZelIO::create(chip, "emulated_chip_0");
  FirmwareFrame frame{chip};
  FirmwareBoot boot{chip, frame};
  conf_mgmnt::proxy::Proxy config;
  std::shared_ptr<Device> device;
};

// Each message comes after the one before it in the log.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  // The search resumes behind the last match, so a text listed twice must occur twice. A failed
  // ASSERT_NE leaves only this helper; the calling test is marked as failed but runs on.
  size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + line.size();
  }
}

// Follows a whole bring-up from outside: the bytes that reached each region, the copies, the words
// in chip memory, the run state of each processor and the order of the log.
TEST(DeviceBoot, BootsEveryProcessorAndEndsActive) {
  zel::testing::LogCapture log;
  BootRig rig;
  // Makes sure that the boot seen further down is the work of init and not the emulator's starting
  // state.
  ASSERT_FALSE(rig.boot.mcp_booted());
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
  EXPECT_TRUE(rig.boot.mcp_booted());
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::sys_api), 862960u);
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::mcp), 39752u);
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::vpu), kVpuWords.size() * 4);
  // The sum is the IRAM image plus the DRAM image, 265888 bytes, which shows that both went
  // through the staging area.
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::nnp_staging), 3744u + 262144u);
  // The NNP copy never asks the engine for a run above 64 KiB.
  EXPECT_EQ(rig.chip->tse().transfers_oversized(), 0u);
  // Every copy had ended before the NNPs were let run, and the last bytes of
  // both images are in every NNP's local memory.
  EXPECT_EQ(rig.chip->nnp_early_starts(), 0u);
  EXPECT_EQ(rig.chip->tse().copies_in_flight(), 0u);
  // The last byte is compared because a copy cut short would miss it. The staged image ends at
  // 0x12200000 + 0x40000 - 1 = 0x1223FFFF.
  uint8_t staged_dram_end = 0;
  rig.chip->peek_memory(0x12200000 + 262144 - 1, &staged_dram_end, 1);
  for (uint32_t nnp = 0; nnp < 8; ++nnp) {
    uint8_t dram_end = 0;
    // Each NNP's memory lies 1 MiB after the one before, with the DRAM image at offset 0x60000.
    // For NNP1 the byte read is at 0x11000000 + 0x100000 + 0x60000 + 0x3FFFF = 0x1119FFFF.
    rig.chip->peek_memory(0x11000000 + 0x100000ull * nnp + 0x60000 + 262144 - 1, &dram_end, 1);
    EXPECT_EQ(dram_end, staged_dram_end) << "nnp" << nnp;
  }
  std::vector<uint32_t> vpu(kVpuWords.size());
  rig.chip->peek_memory(0x83A00000, reinterpret_cast<uint8_t*>(vpu.data()), vpu.size() * 4);
  EXPECT_EQ(vpu, kVpuWords);
  // Each processor runs the firmware it was started at: released, let run,
  // from its image's address with the image in place.
  const struct {
    // Processor numbers are not the NNP numbers: NNP n is processor n + 2, so NNP7 is 9 and VPU0
    // follows as 10.
    const char* name;
    uint32_t proc;
  } processors[] = {{"MCP0", 0}, {"NNP0", 2}, {"NNP1", 3}, {"NNP2", 4}, {"NNP3", 5}, {"NNP4", 6},
                    {"NNP5", 7}, {"NNP6", 8}, {"NNP7", 9}, {"VPU0", 10}};
  for (const auto& p : processors) EXPECT_TRUE(rig.chip->proc().runs_firmware(p.proc)) << p.name;
  // Fixes the order of the bring-up as well as its messages: the VPU image is loaded before the
  // MCP answers, the NNPs boot after that, and the device is reported ready only once all of them
  // are up.
  expect_in_order(log.text(), {"CNN infer timeout value set to 2000  ms", "Device_0 active enable done",
                               "skipping dram training, not enabled via config", "Device_0 vpu firmware load success",
                               "MCP FW version Major: 3 , Minor: 2 , Patch: 1", "mcp boot succesful",
                               " sys api hex file sha1sum  urn:hash:text/plain:sha1:", "Device_0 nnp boot successful",
                               "Device_0 device initialization done, device ready to run inferences",
                               "polling based response processing is active"});
  // The request path works over the booted chip.
  EXPECT_EQ(rig.device->ping_mcp(rig.io, true), ZT_SUCCESS);
}

// The byte counts are the ones the boot tests expect to see written, so a changed image has to be
// updated in both places.
TEST(DeviceBoot, PackagedImagesCarryTheirSizesAndContentIdentity) {
  const struct {
    proxy::firmware::PackagedImage image;
    size_t bytes;
  } cases[] = {{proxy::firmware::sys_api_image(), 862960},  {proxy::firmware::mcp_image(), 39752},
               {proxy::firmware::nnp_iram_image(), 3744},   {proxy::firmware::nnp_dram_image(), 262144},
               {proxy::firmware::rwcp_iram_image(), 32768}, {proxy::firmware::rwcp_dram_image(), 16384}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.image.bytes(), c.bytes);
    const std::string id = c.image.identity;
    // The prefix has 25 characters and a SHA-1 digest takes 40 hex digits, so an identity is 65
    // characters long.
    ASSERT_EQ(id.size(), std::string("urn:hash:text/plain:sha1:").size() + 40) << id;
    EXPECT_EQ(id.rfind("urn:hash:text/plain:sha1:", 0), 0u);
  }
  // Two images sharing one identity would pass the format checks above, so the first two are also
  // compared with each other.
  EXPECT_NE(std::string(cases[0].image.identity), cases[1].image.identity);
}

TEST(DeviceBoot, TextImagesStopAtTheFirstTokenThatIsNotHex) {
  // Blanks and line breaks both separate words, and a 0x prefix is optional. "zz" ends the parse,
  // so the valid 5 behind it is not returned.
  EXPECT_EQ(proxy::firmware::parse_hex_words("1 a\n0xFF  deadbeef zz 5"),
            (std::vector<uint32_t>{1, 0xa, 0xff, 0xdeadbeef}));
  // 100000000 needs 33 bits and doesn't fit a word. It ends the parse like a bad token, so the 1
  // after it is lost too.
  EXPECT_EQ(proxy::firmware::parse_hex_words("100000000 1"), std::vector<uint32_t>{});
  EXPECT_TRUE(proxy::firmware::parse_hex_words("").empty());
}

// Every knob that stops the bring-up, with its status and the state it leaves.
TEST(DeviceBoot, FailuresByKnob) {
  // A case changes one thing on a fresh rig, then names the status init returns, the state the
  // device is left in and a log text that tells this failure from others with the same status.
  struct Case {
    const char* what;
    std::function<void(BootRig&)> knob;
    zt_status_code status;
    ENDPOINT_STATE state;
    const char* message;
  };
  // Only the failing initialize_hw leaves the device inactive. The other failures come later in
  // the bring-up and leave it pending configuration, so the state tells how far init got.
  const Case cases[] = {
      {"boot check bit clear", [](BootRig& r) { r.chip->set_boot_status(0x40); }, ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE,
       ENDPOINT_STATE_PENDING_CONFIGURATION, "received incorrect tboot status: 0x40"},
      {"unsupported version", [](BootRig& r) { r.chip->set_firmware_version(0x2211); },
       ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "Unsupported firmware version on device: 0 , status: ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE"},
      {"empty supported list", [](BootRig& r) { r.config.device_manager.dm_supported_firmware_versions.clear(); },
       ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "Unsupported firmware version on device: 0"},
      {"MCP silent", [](BootRig& r) { r.chip->mcp_boot().set_silent(true); }, ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE,
       ENDPOINT_STATE_PENDING_CONFIGURATION, "couldn't load up mcp0 for device: emulated_chip_0"},
      {"MCP error byte 3", [](BootRig& r) { r.chip->mcp_boot().set_error(3); }, ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE,
       ENDPOINT_STATE_PENDING_CONFIGURATION, "MCP send IPCU msg with ERROR: 3"},
      {"VPU reads back differently", [](BootRig& r) { r.boot.corrupt_next_image(FirmwareRegion::vpu); },
       ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION, "error in vpu load_dat_file"},
      {"NNP reads back differently", [](BootRig& r) { r.boot.corrupt_next_image(FirmwareRegion::nnp_staging); },
       ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "dat file readback comparison failed"},
      // The IRAM copy ends, the DRAM copy never does: its own packet id never shows.
      {"NNP DRAM copy never ends", [](BootRig& r) { r.chip->tse().set_stall_after(1); },
       ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "couldn't boot nnp for: emulated_chip_0"},
      {"no vpu0.hex", [](BootRig& r) { std::filesystem::remove(r.folder / "vpu0.hex"); },
       ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "failed to boot vpu, status: ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE"},
      {"initialize_hw failing", [](BootRig& r) { r.io->fail_initialize_hw(ZT_ENDPOINT_NOT_REACHABLE); },
       ZT_ENDPOINT_NOT_AVAILABLE, ENDPOINT_STATE_INACTIVE, "Marking device as inactive"},
      {"DDR check word",
       [](BootRig& r) {
         // The entry and the check word only come into play with training enabled. The entry
         // returns 0 here, so the failure must come from the check word, which differs from the
         // expected 0xFABFAB in its lowest bit.
         r.config.dram.training_enable = true;
         proxy::device_manager::set_ddr_config_entry(
             [](zelio_handle, const proxy::device_manager::DdrConfigOptions&) { return 0; });
         r.boot.set_ddr_check_word(0x00FABFAA);
       },
       ZT_ENDPOINT_NOT_AVAILABLE, ENDPOINT_STATE_PENDING_CONFIGURATION,
       "data_written != data_read, act: 0xfabfaa , exp: 0xfabfab"},
      {"DDR entry failing",
       [](BootRig& r) {
         r.config.dram.training_enable = true;
         // A result other than 0 stops the bring-up at the entry itself, and the check word is
         // left as it was.
         proxy::device_manager::set_ddr_config_entry(
             [](zelio_handle, const proxy::device_manager::DdrConfigOptions&) { return 7; });
       },
       ZT_ENDPOINT_NOT_AVAILABLE, ENDPOINT_STATE_PENDING_CONFIGURATION, "ddr_config_bin_unified failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the rig, so the capture is still there while the rig's destructor exits the
    // device.
    zel::testing::LogCapture log;
    BootRig rig;
    // The knob has to be turned before init, which creates the device and passes it the
    // configuration.
    c.knob(rig);
    EXPECT_EQ(rig.init(), c.status);
    EXPECT_EQ(rig.device->get_device_state(), c.state);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // A bring-up that stopped made no task: exit has nothing to end.
    EXPECT_FALSE(log.contains("intializing all task threads"));
  }
}

// The test's own entry records the options it is called with and returns 0, so the bring-up
// carries on and init can be required to succeed.
TEST(DeviceBoot, DdrEntryGetsTheFixedAndConfiguredOptions) {
  BootRig rig;
  rig.config.dram.training_enable = true;
  rig.config.dram.rank = 1;
  rig.config.dram.lpddr4x = 1;
  rig.config.dram.memory_part = 1;
  rig.config.dram.cfg_bin = "board.bin";
  proxy::device_manager::DdrConfigOptions seen;
  proxy::device_manager::set_ddr_config_entry(
      [&](zelio_handle, const proxy::device_manager::DdrConfigOptions& options) {
        seen = options;
        return 0;
      });
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  // This value and the next four are never set by the test, so they are constants of the device
  // code. The last four are the ones put into config.dram above.
  EXPECT_EQ(seen.board_name, "quennet");
  EXPECT_EQ(seen.config_file, 35);
  EXPECT_EQ(seen.use_pllidx, 3);
  EXPECT_EQ(seen.workfreq, 2);
  EXPECT_EQ(seen.tech_16ffc_en, 1);
  EXPECT_EQ(seen.rank, 1);
  EXPECT_EQ(seen.lpddr4x, 1);
  EXPECT_EQ(seen.memory_part, 1);
  EXPECT_EQ(seen.cfg_bin, "board.bin");
}

// Three devices separate the two conditions: flag set at attempt 0, flag set at attempt 1, and no
// flag at attempt 0. Only the first may fail.
TEST(DeviceBoot, FeatureFlagsInjectOnlyOnTheirAttemptCount) {
  {
    // 0x401: the NNP copy of the device made at attempt 0 waits for a packet
    // that never comes.
    ScopedEnv env("PROXY_FEATURE_FLAGS", "0x401");
    zel::testing::LogCapture log;
    BootRig first;
    EXPECT_EQ(first.init(0), ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE);
    EXPECT_TRUE(log.contains("FAULT_INJECT::NNP_BOOT_FAIL_TSE_TIMEOUT"));
    // The flag is still set here, so the success is due to the attempt number alone.
    BootRig second;
    EXPECT_EQ(second.init(1), ZT_SUCCESS);
  }
  // The variable is gone by now. Attempt 0 succeeding again shows that the flags are not kept from
  // an earlier device in the same process.
  BootRig plain;
  EXPECT_EQ(plain.init(0), ZT_SUCCESS);
}

// 0x201 clears bus mastering and special cycles in the configuration space
// of the PCIe device made at attempt 0 only; both still come up.
TEST(DeviceBoot, DeviceInitFailFlagClearsTheCommandBitsOfItsDeviceOnly) {
  ScopedEnv env("PROXY_FEATURE_FLAGS", "0x201");
  zel::testing::TempDir folder;
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // device reads it.
  std::ofstream(folder / "vpu0.hex") << "1 2 3 4\n";
  conf_mgmnt::proxy::Proxy config;
  config.device_manager.dm_firmware_path = folder.path();
  std::vector<uint8_t> commands;
  for (uint64_t attempt = 0; attempt < 2; ++attempt) {
    // A new chip and configuration space for each attempt, so bits cleared at attempt 0 can't be
    // carried into attempt 1.
    emulator::EmulatedPcieDevice pcie;
    FirmwareFrame frame(pcie.chip);
    FirmwareBoot boot(pcie.chip, frame);
    auto device = std::make_shared<Device>("Device_" + std::to_string(attempt), attempt, pcie.io, false, false,
                                           attempt);
    device->set_configuration(config);
    device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    EXPECT_EQ(device->init(), ZT_SUCCESS) << attempt;
    // Byte 4 is the low byte of the PCI command register. Bit 2 (0x04) is bus mastering and bit 3
    // (0x08) special cycles, hence the mask 0x0C below. It is read before exit, while the device
    // is still in service.
    commands.push_back(testing_support::FakeSysfs::read_file(pcie.folder + "config").at(4));
    device->exit();
  }
  EXPECT_EQ(commands[0] & 0x0C, 0);
  EXPECT_EQ(commands[1] & 0x0C, 0x04);  // bus mastering as the backend set it
}

// Part type and configured throttle temperatures: what the MCP is sent.
TEST(DeviceBoot, ThrottleTemperaturesOrTheirPartDefaults) {
  struct Case {
    // Both values have bit 0 set, without which the bring-up stops, as 0x40 shows in
    // FailuresByKnob. They differ in bit 6, which is set for the industrial part.
    uint32_t boot_status;
    float temps[4];
    float sent[4];
  };
  // The same 90 and 80 are sent unchanged to an industrial part but become 83 and 78 on a
  // commercial one. A low temperature of 0 makes even the industrial part fall back to its
  // defaults, 103, 98, 5 and 10.
  const Case cases[] = {
      {0x41, {90, 80, 5, 10}, {90, 80, 5, 10}},   // industrial: within its limit
      {0x01, {90, 80, 5, 10}, {83, 78, 5, 10}},   // commercial: above its limit
      {0x41, {100, 90, 0, 10}, {103, 98, 5, 10}}, // low_temp must be above 0
      {0x01, {100, 90, 0, 10}, {83, 78, 5, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boot_status);
    BootRig rig;
    rig.chip->set_boot_status(c.boot_status);
    rig.config.mcp_throttling.dm_mcp_throt_temp = c.temps[0];
    rig.config.mcp_throttling.dm_mcp_throt_ret_temp = c.temps[1];
    rig.config.mcp_throttling.dm_mcp_throt_low_temp = c.temps[2];
    rig.config.mcp_throttling.dm_mcp_throt_low_ret_temp = c.temps[3];
    ASSERT_EQ(rig.init(), ZT_SUCCESS);
    // The first two words are the same in every case. The four temperatures follow from word 2 on
    // in encoded form, so they are compared with pvt_encode of the expected degrees and not with
    // the degrees themselves.
    const auto words = rig.boot.throttle_words();
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1000000u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[2 + i], pvt_encode(c.sent[i])) << i;
  }
}

TEST(DeviceBoot, IdleTimeFeatureByVersion) {
  struct Case {
    uint32_t version;
    uint32_t idle;
    std::vector<uint32_t> stored;  // feature, idle time; empty: never sent
    const char* message;
  };
  // 0x10100 takes the feature and 0x10000 does not. On the older version an idle time of 10 sends
  // nothing, yet an idle time of 0 still sends the request that turns the feature off, stored as
  // {0, 0}.
  const Case cases[] = {
      {0x10100, 10, {1, 10}, "dynamic power state transition feature  1  with idle time to  10  done"},
      {0x10000, 10, {}, "dynamic power state transition not supported for this hardware(10000)"},
      {0x10000, 0, {0, 0}, "disabling dynamic power state transition feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    zel::testing::LogCapture log;
    BootRig rig;
    rig.chip->set_firmware_version(c.version);
    // The version must be on the supported list, or init would stop before it gets to the idle
    // time.
    rig.config.device_manager.dm_supported_firmware_versions = {static_cast<int32_t>(c.version)};
    rig.config.device_manager.device_idle_wait_time = c.idle;
    ASSERT_EQ(rig.init(), ZT_SUCCESS);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // Counting requests tells "never sent" apart from "sent with zeros", which the stored words
    // alone might not.
    EXPECT_EQ(rig.frame.requests_of_type(zeldevice::MCP_DYN_PWR_STATE).size(), c.stored.empty() ? 0u : 1u);
    if (!c.stored.empty()) {
      EXPECT_EQ(rig.boot.idle_time_words(), c.stored);
    }
  }
}

// ---- control commands ----

// A negative answer by type, and what the command then returns.
TEST(DeviceControl, NegativeAnswers) {
  // The type picks the request to be refused and the value is the word its refusal carries. The
  // call issues the command directly on a device that is already up.
  struct Case {
    uint16_t type;
    uint32_t value;
    std::function<zt_status_code(Device&, BootRig&)> call;
    zt_status_code status;
    const char* message;
  };
  // The commands do not share one failure status: setting the throttle gives ZT_HIF_POP_FAILED,
  // the idle time gives 506 and the other four give 1. The casts keep the plain numbers visible
  // where no name is used.
  const Case cases[] = {
      {zeldevice::MCP_INFER_SET_THROT, 0, [](Device& d, BootRig& r) { return d.set_mcp_throttle(r.io); },
       ZT_HIF_POP_FAILED, "received negative response for MCP_INFER_SET_THROT: 0"},
      {zeldevice::MCP_INFER_GET_THROT, 1,
       [](Device& d, BootRig& r) {
         proxy::device_manager::mcp_throttle_record record;
         return d.get_mcp_throttle(r.io, record);
       },
       static_cast<zt_status_code>(1), "MCP ERROR response for MCP_INFER_GET_THROT"},
      {zeldevice::SBP_ENTER_POWER_STATE, kPositive, [](Device& d, BootRig& r) { return d.enter_power_state(r.io); },
       static_cast<zt_status_code>(1), "could not set chip to full PRD, status: 4205902512"},
      {zeldevice::MCP_DYN_PWR_STATE, 0, [](Device& d, BootRig& r) { return d.set_chip_idle_time(r.io, 10, true); },
       static_cast<zt_status_code>(506), "could not set chip idle time, status: 0"},
      {zeldevice::PING_MCP_REQ, 3, [](Device& d, BootRig& r) { return d.ping_mcp(r.io, true); },
       static_cast<zt_status_code>(1), "[HIF_RSP] Received negative response for PING_MCP_REQ: 3"},
      {zeldevice::SBP_GET_THERM_THRES, 0, [](Device& d, BootRig&) { return d.set_thermal_thresholds(); },
       static_cast<zt_status_code>(1), "cannot get SBP Thermal Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    BootRig rig;
    // The knob is added only after init, because the bring-up sends some of these requests itself
    // and would be hit by it. The log capture also starts here, so the message must come from the
    // command under test.
    ASSERT_EQ(rig.init(), ZT_SUCCESS);
    zel::testing::LogCapture log;
    FrameKnob knob;
    knob.action = FrameKnob::Action::negative_status;
    knob.value = c.value;
    rig.frame.add_knob(c.type, 0, knob);
    EXPECT_EQ(c.call(*rig.device, rig), c.status);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

// A refusal does not end the loop over the processors. All 14 requests go out, and the failure is
// reported only in the final status.
TEST(DeviceControl, LogContextsGoOnAfterANegativeAnswerAndReportIt) {
  BootRig rig;
  rig.config.fw_live_logging.ddr_log_level = "ERROR";
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  FrameKnob knob;
  knob.action = FrameKnob::Action::negative_status;
  knob.value = 0;
  // The fourth SBP_SET_LOG_CFG (proc 3) is refused.
  rig.frame.add_knob(zeldevice::SBP_SET_LOG_CFG, 4, knob);
  EXPECT_EQ(rig.device->set_log_contexts(), ZT_INVALID_VALUE);
  const auto sent = rig.frame.requests_of_type(zeldevice::SBP_SET_LOG_CFG);
  // If the loop had stopped at the refusal, only 4 requests would be here. The size is asserted
  // because the loop below indexes all 14.
  ASSERT_EQ(sent.size(), 14u);
  for (uint32_t proc = 0; proc < 14; ++proc) {
    const auto& req = sent[proc].req;
    EXPECT_EQ(req.cmd_id, 0xABCA0000u + proc);
    // The queue number inside the request stays 0, although the request travelled through queue 1,
    // which the next line checks.
    EXPECT_EQ(req.qid, 0);
    EXPECT_EQ(sent[proc].qid, 1u);
    uint64_t base = 0;
    uint32_t units = 0, level = 0, id = 0;
    // The payload starts at byte 16 of the request, so its fields at 8, 28, 36 and 40 lie at bytes
    // 24, 44, 52 and 56. They are copied out with memcpy, which needs no alignment.
    std::memcpy(&base, reinterpret_cast<const uint8_t*>(&req) + 16 + 8, 8);
    std::memcpy(&units, reinterpret_cast<const uint8_t*>(&req) + 16 + 28, 4);
    std::memcpy(&level, reinterpret_cast<const uint8_t*>(&req) + 16 + 36, 4);
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(&req) + 16 + 40, 4);
    // Each processor has a 4 MiB log area behind the one before: processor 3 starts at 0x80000000
    // + 3 * 0x400000 = 0x80C00000. The size is given in units of 64 bytes, so 4 MiB is 65536
    // units.
    EXPECT_EQ(base, 0x80000000ull + proc * 0x400000ull);
    EXPECT_EQ(units, 0x400000u / 64);
    // This is how the "ERROR" level set in the configuration reaches the chip.
    EXPECT_EQ(level, 3u);
    EXPECT_EQ(id, proc);
  }
  // The same device succeeds once nothing is refused, so the earlier failure left nothing behind
  // that blocks a retry.
  rig.frame.clear_knobs();
  EXPECT_EQ(rig.device->set_log_contexts(), ZT_SUCCESS);
}

// The counterpart of the refusal test above: an answer that is missing, not negative, ends the
// loop.
TEST(DeviceControl, ALogContextAnswerThatNeverComesStopsTheRest) {
  zel::testing::LogCapture log;
  BootRig rig;
  // The bring-up runs with the longer wait set by make; the limit is lowered only afterwards, so
  // that a slow boot is not taken for a missing answer.
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  // About 50 ms of waiting for an answer instead of about five minutes.
  rig.device->set_blocking_read_passes(1000);
  FrameKnob drop;
  drop.action = FrameKnob::Action::drop;
  // The fourth (proc 3) goes unanswered.
  rig.frame.add_knob(zeldevice::SBP_SET_LOG_CFG, 4, drop);
  EXPECT_EQ(rig.device->set_log_contexts(), ZT_INVALID_VALUE);
  const auto sent = rig.frame.requests_of_type(zeldevice::SBP_SET_LOG_CFG);
  // Processors 0 to 3 were sent their request and processor 4 was not, so the last command id ends
  // in 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back().req.cmd_id, 0xABCA0003u);
  EXPECT_TRUE(log.contains("HIF Pop not successful, no resp for SBP_SET_LOG_CFG, status: ZT_HIF_POP_FAILED"))
      << log.text();
  EXPECT_TRUE(log.contains(" Setting log_ctx failed"));
  EXPECT_TRUE(log.contains("In set log context phase for proc: 3"));
  EXPECT_FALSE(log.contains("In set log context phase for proc: 4"));
}

TEST(DeviceControl, ThermalThresholdCodesKeepTheOtherWords) {
  // The eight codes are temperatures in degrees and fill words 4 to 11 of the 18-word record.
  struct Case {
    conf_mgmnt::proxy::ThermalThreshold option;
    float codes[8];
  };
  const Case cases[] = {
      {conf_mgmnt::proxy::THERMAL_THRESHOLD_INDUSTRIAL, {105, 120, 95, 105, 0, -40, 5, -20}},
      {conf_mgmnt::proxy::THERMAL_THRESHOLD_COMMERCIAL, {85, 90, 73, 85, 0, -40, 5, -20}},
  };
  for (const auto& c : cases) {
    BootRig rig;
    std::vector<uint32_t> reported(18);
    // The words run from 100 to 117, all different, so a word that is overwritten or moved can't
    // pass unnoticed.
    for (uint32_t i = 0; i < 18; ++i) reported[i] = 100 + i;
    rig.boot.set_thermal_record(reported);
    // Set before init, because the bring-up applies the thresholds itself; the test never calls
    // set_thermal_thresholds.
    rig.config.thermal_threshold = c.option;
    ASSERT_EQ(rig.init(), ZT_SUCCESS);
    const auto stored = rig.boot.thermal_record();
    for (uint32_t i = 0; i < 18; ++i) {
      // Word 4 is checked against codes[0] and word 11 against codes[7]. Words 0 to 3 and 12 to 17
      // must come back as reported, so the device has to change the record it has read and not
      // write a new one.
      if (i >= 4 && i < 12) {
        EXPECT_EQ(stored[i], pvt_encode(c.codes[i - 4])) << i;
      } else {
        EXPECT_EQ(stored[i], reported[i]) << i;
      }
    }
  }
  // Unchanged: the record is read but never written back.
  BootRig unchanged;
  ASSERT_EQ(unchanged.init(), ZT_SUCCESS);
  EXPECT_TRUE(unchanged.frame.requests_of_type(zeldevice::SBP_SET_THERM_THRES).empty());
  EXPECT_EQ(unchanged.frame.requests_of_type(zeldevice::SBP_GET_THERM_THRES).size(), 1u);
}

TEST(DeviceControl, PingWithoutWaitReadsNothing) {
  BootRig rig;
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  // The count is taken first and compared as a difference, so pings sent during the bring-up do
  // not matter.
  const auto before = rig.frame.requests_of_type(zeldevice::PING_MCP_REQ).size();
  EXPECT_EQ(rig.device->ping_mcp(rig.io, false), ZT_SUCCESS);
  EXPECT_EQ(rig.frame.requests_of_type(zeldevice::PING_MCP_REQ).size(), before + 1);
  // Its answer is still waiting for whoever reads queue 6.
  zeldevice::hif_rsp_t rsp;
  ASSERT_EQ(rig.device->read_hif_rsp(rig.io, zeldevice::MCP0_INF_QID, false, rsp), ZT_SUCCESS);
  EXPECT_EQ(rsp.cmd_id, zeldevice::CMD_ID_PING);
  EXPECT_EQ(rsp.type, zeldevice::PING_MCP_REQ);
}

TEST(DeviceControl, DynamicFeatureRegisters) {
  BootRig rig;
  // Set before init so that the bring-up's change shows: 0xF turns into 0x3, which clears bits 2
  // and 3.
  rig.chip->poke(0x1000A014, 0xF);
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  EXPECT_EQ(rig.chip->peek(0x1000A010), 0x25u);
  EXPECT_EQ(rig.chip->peek(0x1000A014), 0x3u);
  // Starting from 0xE, the reset leaves 0x2. Bits 2 and 3 are cleared again and bit 0 stays 0, so
  // the lower bits are kept as found and not set.
  rig.chip->poke(0x1000A014, 0xE);
  EXPECT_EQ(rig.device->reset_mcp_dynamic_features(rig.io), ZT_SUCCESS);
  EXPECT_EQ(rig.chip->peek(0x1000A014), 0x2u);
}

// ---- soft reset ----

TEST(DeviceSoftReset, AnswersAndCounts) {
  // A reset that succeeds raises the device's count to 1, while a refused one leaves it at 0.
  struct Case {
    const char* what;
    std::optional<FrameKnob> knob;
    zt_status_code status;
    uint32_t count_after;
    const char* message;
  };
  FrameKnob word_zero;
  word_zero.action = FrameKnob::Action::negative_status;
  word_zero.value = 0;
  const Case cases[] = {
      {"positive", std::nullopt, ZT_SUCCESS, 1, "Device_0 Chip soft reset success"},
      {"byte 10 with word 0", word_zero, ZT_SOFT_RESET_FAILURE, 0, "could not perform soft reset, status: 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::testing::LogCapture log;
    BootRig rig;
    // The device is only made, not brought up, so soft_reset has to work before init. It also
    // means that no reset or backend init from a bring-up can disturb the counts.
    auto device = rig.make();
    if (c.knob) rig.frame.add_knob(zeldevice::SBP_SOFT_RESET, 0, *c.knob);
    const auto inits = rig.io->init_calls();
    EXPECT_EQ(device->soft_reset(rig.io), c.status);
    EXPECT_EQ(device->get_soft_reset_count(), c.count_after);
    // A successful reset initialises the backend exactly once more, and a refused one leaves it
    // alone.
    EXPECT_EQ(rig.io->init_calls(), inits + (c.status == ZT_SUCCESS ? 1 : 0));
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_TRUE(log.contains("Entered soft_reset"));
  }
}

TEST(DeviceSoftReset, AUsbDeviceIsResetAtStartOnlyAbove0x800A) {
  // The two versions lie on either side of the limit: 0x800A is the last one without a reset and
  // 0x800B the first with one.
  const struct {
    uint32_t version;
    bool reset;
  } cases[] = {{0x800A, false}, {0x800B, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    zel::testing::LogCapture log;
    emulator::Zel2Identity identity;
    // The version is part of the chip's identity, so it is set before the USB setup is built from
    // it.
    identity.firmware_version = c.version;
    // On bus 2, port 4.
    emulator::EmulatedUsbSetup usb({}, identity);
    FirmwareFrame frame{usb.chip};
    FirmwareBoot boot{usb.chip, frame};
    zel::testing::TempDir folder;
    std::ofstream(folder / "vpu0.hex") << "11111111\n";
    conf_mgmnt::proxy::Proxy config;
    config.device_manager.dm_firmware_path = folder.path();
    // Both versions are listed as supported, or init would refuse the chip whatever the reset did.
    config.device_manager.dm_supported_firmware_versions = {0x800A, 0x800B};
    config.inference.hif_push_timeout_us = 20000;
    auto device = std::make_shared<Device>("Device_0", 0, usb.make_backend(), false, false, 0);
    device->set_configuration(config);
    device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    // Init succeeds in both cases: a version that can't be reset skips the step and is not treated
    // as a failure.
    EXPECT_EQ(device->init(), ZT_SUCCESS) << log.text();
    EXPECT_EQ(frame.requests_of_type(zeldevice::SBP_SOFT_RESET).size(), c.reset ? 1u : 0u);
    EXPECT_EQ(device->get_soft_reset_count(), c.reset ? 1u : 0u);
    EXPECT_EQ(log.contains("Device_0 Soft reset not supported for this hardware - Bus: 2 , Port:  4"), !c.reset)
        << log.text();
    EXPECT_EQ(log.contains("Device_0 Chip soft reset success"), c.reset);
    // There is no BootRig here to exit the device on the way out, so the test does it while the
    // emulated chip is still alive.
    device->exit();
  }
}

TEST(DeviceSoftReset, FiveFailedWritesGiveTheWriteStatus) {
  zel::testing::LogCapture log;
  BootRig rig;
  auto device = rig.make();
  // With the FIFO full no request can be pushed, so the reset fails on the write and never gets to
  // wait for an answer.
  rig.frame.set_fifo_full(true);
  EXPECT_EQ(device->soft_reset(rig.io), ZT_HIF_TIMEOUT);
  const auto text = log.text();
  size_t failures = 0;
  // Each search starts one character behind the last hit, so every failure message is counted
  // once.
  for (size_t at = text.find("SBP_SOFT_RESET req push unsuccessful"); at != std::string::npos;
       at = text.find("SBP_SOFT_RESET req push unsuccessful", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 5u);
  EXPECT_TRUE(log.contains("HIF Push not successful for SBP_SOFT_RESET req, status: ZT_HIF_TIMEOUT"));
  // None of the five attempts reached the firmware, so the failure can't have left the chip half
  // reset.
  EXPECT_TRUE(rig.frame.requests_of_type(zeldevice::SBP_SOFT_RESET).empty());
}

// ---- exit and reload ----

TEST(DeviceExit, CompletesEveryOutstandingRequest) {
  BootRig rig;
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  ASSERT_EQ(rig.device->run(), ZT_SUCCESS);
  // Dropping the answer keeps the INFER request outstanding, so there is still something for exit
  // to complete.
  FrameKnob drop;
  drop.action = FrameKnob::Action::drop;
  rig.frame.add_knob(zeldevice::INFER, 0, drop);
  auto req = std::make_shared<zeldevice::hif_req_t>();
  req->type = zeldevice::INFER;
  req->cmd_id = 0xABCD0001;
  auto handle = std::make_shared<proxy::hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, req);
  ASSERT_EQ(rig.device->push_hif_req_async(handle), ZT_SUCCESS);
  EXPECT_EQ(rig.device->outstanding_requests(), 1u);
  // Exit must finish the waiting request itself, since no answer will come. BootRig's destructor
  // calls exit again on the same device, so a second call has to be harmless.
  EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
  // The handle was completed by exit, so this returns the status left in it; a request that had
  // been forgotten would use up the whole timeout.
  EXPECT_EQ(rig.device->wait_for_hif_resp(handle, 30'000'000), ZT_HIF_DEVICE_IN_CONFIG);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

TEST(DeviceReload, AnEmptyBindMapTouchesNothing) {
  zel::testing::LogCapture log;
  BootRig rig;
  auto device = rig.make();
  // Clears what making the device may have logged on the chip, so the empty log at the end speaks
  // for reload_models alone.
  rig.chip->clear_log();
  EXPECT_EQ(device->reload_models(rig.io), ZT_SUCCESS);
  EXPECT_TRUE(log.contains("No models to reload"));
  EXPECT_TRUE(rig.chip->log().empty());
}

TEST(DeviceFirmware, RwcpFromThePackageOrFromFilesDroppingAPartialWord) {
  BootRig rig;
  auto device = rig.make();
  // The rig's folder holds only vpu0.hex at this point, so both images come from the package, as
  // their full sizes show.
  ASSERT_EQ(device->boot_rwcp(), ZT_SUCCESS);
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::rwcp_iram), 32768u);
  EXPECT_EQ(rig.boot.bytes_written(FirmwareRegion::rwcp_dram), 16384u);
  EXPECT_EQ(rig.chip->peek(0x10050000), proxy::firmware::rwcp_iram_image().words[0]);
  // The mask covers bits 16 and 1, so the check also requires bit 1 to be clear.
  EXPECT_EQ(rig.chip->peek(0x10032788) & 0x10002u, 0x10000u);  // bit 16 set, running

  // Six bytes make one whole word and two left over. The length is passed explicitly, so the
  // string takes exactly that many bytes.
  std::ofstream(rig.folder / "rwcp.iram.bin", std::ios::binary) << std::string("\x01\x02\x03\x04\x05\x06", 6);
  std::ofstream(rig.folder / "rwcp.dram.bin", std::ios::binary) << std::string("\x0a\x0b\x0c\x0d", 4);
  // A second chip reads the first rig's folder, so nothing from the packaged boot can be mistaken
  // for the files' contents.
  BootRig files;
  files.config.device_manager.dm_firmware_path = rig.folder.path();
  auto second = files.make();
  ASSERT_EQ(second->boot_rwcp(), ZT_SUCCESS);
  EXPECT_EQ(files.boot.bytes_written(FirmwareRegion::rwcp_iram), 4u);
  // The bytes 01 02 03 04 form the word 0x04030201, lowest byte first. Bytes 05 and 06 are never
  // written, hence the 4 bytes counted above.
  EXPECT_EQ(files.chip->peek(0x10050000), 0x04030201u);
  EXPECT_EQ(files.chip->peek(0x10058000), 0x0d0c0b0au);
}

TEST(DeviceFirmware, StopMcp0HoldsAndStallsIt) {
  BootRig rig;
  ASSERT_EQ(rig.init(), ZT_SUCCESS);
  // The processor has to be running beforehand, or the last check would pass without stop_mcp0
  // doing anything.
  ASSERT_EQ(rig.chip->proc().state(0), emulator::RunState::running);
  EXPECT_EQ(rig.device->stop_mcp0(), 0);
  EXPECT_NE(rig.chip->proc().state(0), emulator::RunState::running);
}

}  // namespace
