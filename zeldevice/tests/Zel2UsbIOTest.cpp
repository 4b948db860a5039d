// The USB backend's real code over the emulated USB function of the chip:
// command records, chunking, first and repeated initialisation, re-attach,
// the reset flow, failures of every step, and the books of the USB seam.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <thread>

#include "TraceAssert.hpp"
#include "UsbTestSupport.hpp"
#include "io/Zel2UsbIds.hpp"
#include "io/ZelioBridge.hpp"
#include "hif/HifRecords.hpp"
#include "sysapi/CarRegisters.hpp"
#include "sysapi/HifRegisters.hpp"
#include "sysapi/IntrRegisters.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;
using tvx::wox::zeldevice::ContextPtr;
using tvx::wox::zeldevice::Zel2UsbIO;
namespace usb = tvx::wox::zeldevice::usb;
namespace usbio = tvx::wox::zeldevice::io;

// Drives the USB backend against an emulated bus and chip, and looks at both ends: the status
// returned to the caller, and the transfers, registers, log lines and reference counts left
// behind. An access is a command on endpoint 0x01 followed by its data on 0x02 or 0x82, and large
// buffers become several such pairs. A backend has to be initialised before it can exchange
// anything; a further init attaches again instead. Waits run on the fixture's virtual clock. The
// last tests send whole request and response records and follow the interrupt that announces a
// response. One test uses the machine's real libusb.
const ContextPtr none;

// Leaves the rest of the identity at its defaults; nullopt stands for a serial that cannot be
// read.
UsbIdentity with_serial(std::optional<std::string> serial) {
  UsbIdentity id;
  id.serial = std::move(serial);
  return id;
}

// The low 16 bits of the size go to the top half of the word, the next 8 bits to bits 8 to 15, and
// bit 0 marks a read. So 0x3FFF00 splits into 0xFF00 and 0x3F, which with the read bit gives
// 0xFF003F01.
TEST(UsbCommandRecord, ControlWords) {
  const struct {
    bool read;
    uint32_t size;
    uint32_t control;
  } cases[] = {
      {true, 0x3FFF00, 0xFF003F01},
      {false, 4, 0x00040000},
      {true, 4, 0x00040001},
      {false, 0x10001, 0x00010100},
      {true, 0x8000, 0x80000001},
  };
  for (const auto& c : cases) EXPECT_EQ(usb::control_word(c.read, c.size), c.control) << std::hex << c.size;
}

TEST_F(UsbBackendTest, RecordsOnTheWireForRegisterAndLargeBuffer) {
  EmulatedUsbSetup s;  // serial 11112223: the large chunk
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  ASSERT_EQ(io->max_chunk(), usb::LARGE_CHUNK);
  // Initialisation makes exchanges of its own; they are dropped so that the counts below belong to
  // the two accesses.
  s.usb.clear_transfers();

  EXPECT_EQ(io->reg_write(0x10005114, 0xFAB3, none), ZT_SUCCESS);
  // This size still fits one large chunk, so a single command has to be enough.
  std::vector<uint8_t> big(0x3FFF00);
  EXPECT_EQ(io->buf_read(0x1'8000'0000ull, big.data(), big.size(), none), ZT_SUCCESS);
  const auto seen = commands(s.usb);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(0x00040000u, uint64_t{0x10005114}));
  // The upper address word travels in bytes 8..11.
  EXPECT_EQ(seen[1], std::make_pair(0xFF003F01u, uint64_t{0x1'8000'0000ull}));
  EXPECT_EQ(s.chip->peek(0x10005114), 0xFAB3u);
  const auto transfers = s.usb.transfers();
  // Two accesses of one command and one data phase each, so the data phases are entries 1 and 3.
  // Bit 0x80 in an endpoint number marks the direction towards the host.
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(transfers[1].endpoint, 0x02);
  EXPECT_EQ(transfers[1].length, 4);
  EXPECT_EQ(transfers[3].endpoint, 0x82);
  EXPECT_EQ(transfers[3].length, 0x3FFF00);
}

TEST_F(UsbBackendTest, BufferTransfersSplitIntoChunks) {
  EmulatedUsbSetup s(with_serial("11112222"));
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  ASSERT_EQ(io->max_chunk(), usb::SMALL_CHUNK);

  // Exactly sized, so a read past the last byte shows under the sanitizers.
  std::vector<uint8_t> pattern(0x10001);
  std::iota(pattern.begin(), pattern.end(), uint8_t{1});
  s.chip->poke_memory(0x80000000, pattern.data(), pattern.size());
  io->logger()->set_log_level(spdlog::level::debug);
  s.usb.clear_transfers();
  std::vector<uint8_t> got(0x10001);
  ASSERT_EQ(io->buf_read(0x80000000, got.data(), got.size(), none), ZT_SUCCESS);
  EXPECT_EQ(got, pattern);
  // The address moves on by 0x8000 for each chunk, and the last control word carries size 1: 1 <<
  // 16 with the read bit.
  const std::vector<std::pair<uint32_t, uint64_t>> reads = {
      {0x80000001, 0x80000000}, {0x80000001, 0x80008000}, {0x00010001, 0x80010000}};
  EXPECT_EQ(commands(s.usb), reads);

  s.usb.clear_transfers();
  std::vector<uint8_t> out(0x10001, 0x5A);
  ASSERT_EQ(io->buf_write(0x80100000, out.data(), out.size(), none), ZT_SUCCESS);
  const std::vector<std::pair<uint32_t, uint64_t>> writes = {
      {0x80000000, 0x80100000}, {0x80000000, 0x80108000}, {0x00010000, 0x80110000}};
  EXPECT_EQ(commands(s.usb), writes);
  std::vector<uint8_t> landed(0x10001);
  s.chip->peek_memory(0x80100000, landed.data(), landed.size());
  EXPECT_EQ(landed, out);

  // Nothing to move: no exchange.
  s.usb.clear_transfers();
  EXPECT_EQ(io->buf_read(0x80000000, got.data(), 0, none), ZT_SUCCESS);
  EXPECT_TRUE(s.usb.transfers().empty());
}

// The serial is read as a hexadecimal number, and the step lies between 11112222 and 11112223. An
// unreadable serial does not fall in with 0 but gets the large chunk.
TEST_F(UsbBackendTest, SerialVersionChoosesTheChunk) {
  const struct {
    std::optional<std::string> serial;
    uint32_t chunk;
  } cases[] = {
      {"11112223", usb::LARGE_CHUNK},
      {"11112222", usb::SMALL_CHUNK},
      {"zel2-usb", usb::SMALL_CHUNK},  // not hexadecimal: 0
      {std::nullopt, usb::LARGE_CHUNK},  // unreadable: -1
  };
  for (const auto& c : cases) {
    EmulatedUsbSetup s(with_serial(c.serial));
    auto io = s.make_backend();
    ASSERT_EQ(io->init(), ZT_SUCCESS);
    EXPECT_EQ(io->max_chunk(), c.chunk) << c.serial.value_or("(unreadable)");
  }
}

TEST_F(UsbBackendTest, FirstInitFillsTheDeviceInformation) {
  EmulatedUsbSetup s;
  auto io = s.make_backend("Zel2UsbIO3");
  // Taken before init and read again after it: the backend fills in this same object, so holders
  // of the pointer see the new values.
  const auto info = io->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interface_type, 2);
  // Bus and port are -1 until a first init has succeeded, and a later init is told from a first
  // one by that.
  EXPECT_EQ(io->bus(), -1);
  EXPECT_EQ(io->port(), -1);
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  EXPECT_EQ(io->get_instance_name(), "Zel2UsbIO3");
  EXPECT_EQ(info->bus, 2);
  EXPECT_EQ(info->device, 7);
  EXPECT_EQ(info->function, 4);
  EXPECT_EQ(info->vendor_id, usbio::zelio_usb_vendor_id());
  EXPECT_EQ(info->chip_id, 0x01000001u);
  EXPECT_EQ(info->ep_core_clk, 500u);
  EXPECT_EQ(info->ep_sbp_clk, 375u);
  EXPECT_EQ(info->ep_nnp_clk, 1000u);
  EXPECT_EQ(info->ep_ddr_clk, 200u);
  EXPECT_EQ(io->bus(), 2);
  EXPECT_EQ(io->port(), 4);
  // Reset bit 45 (word 1, bit 13) released.
  EXPECT_EQ(s.chip->peek(tvx::wox::zeldevice::sysapi::car::RESET[1]) & (1u << 13), 0u);
  EXPECT_EQ(io->initialize_hw(), ZT_SUCCESS);
  EXPECT_EQ(io->run(), ZT_SUCCESS);
}

// The second init closes and opens the device again but leaves the chip alone, so the log is
// emptied between the two calls.
TEST_F(UsbBackendTest, SecondInitReattachesAndReadsNoChipId) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  // The first init does not wait, so the one sleep counted further down belongs to the second.
  EXPECT_EQ(clock_.clock().sleeps(), 0u);
  s.chip->clear_log();
  LogCapture log;
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  EXPECT_EQ(count_lines(log, "init done for usb, bus= 2 , port= 4"), 1u) << log.text();
  EXPECT_EQ(count_lines(log, "found usb device bus:"), 1u) << log.text();
  EXPECT_EQ(s.chip->count(AccessKind::reg_read, 0x1000A000), 0u);
  EXPECT_TRUE(no_access(*s.chip));
  // The 2 s re-attach wait, on the virtual clock.
  EXPECT_EQ(clock_.clock().sleeps(), 1u);
  EXPECT_EQ(clock_.clock().slept(), 2s);
  EXPECT_EQ(io->reg_write(0x10005114, 1, none), ZT_SUCCESS);
  // Still one handle after two inits, so the first was closed when the second was opened.
  EXPECT_EQ(s.bus->open_handles(), 1);
  // Destroying the backend has to give back the context, the device reference and the handle.
  io.reset();
  EXPECT_EQ(s.bus->open_contexts(), 0);
  EXPECT_EQ(s.bus->device_references(), 0);
  EXPECT_EQ(s.bus->open_handles(), 0);
}

TEST_F(UsbBackendTest, ReattachFindsAReenumeratedDevice) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  ASSERT_EQ(io->on_system_resume(), ZT_SUCCESS);
  // The device returns under address 11 in place of 7, as after a real reset, and has to be found
  // again on the bus.
  s.usb.reenumerate(11);
  // The old entry is gone: its handle no longer reaches the chip.
  EXPECT_EQ(io->reg_read(0x10006070, none), 0u);
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  EXPECT_EQ(io->get_device_info()->device, 11);
  EXPECT_EQ(io->reg_read(0x10006070, none), 0x12u);
  // Counts uses of a device entry after its last reference was dropped; attaching again must take
  // a new reference before letting the old one go.
  EXPECT_EQ(s.bus->unreferenced_uses(), 0u);
  // Held: the re-found device (and the context it came from).
  EXPECT_EQ(s.bus->device_references(), 1);
  EXPECT_EQ(s.bus->open_contexts(), 1);
  io.reset();
  EXPECT_EQ(s.bus->device_references(), 0);
  EXPECT_EQ(s.bus->open_contexts(), 0);
  EXPECT_EQ(s.bus->unreferenced_uses(), 0u);
}

// Fails the two steps in turn. The list error is cleared before the second is set, so the second
// init fails at creating its context and not at the listing.
TEST_F(UsbBackendTest, ReattachThatCannotListFails) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  LogCapture log;
  s.bus->set_list_error(usbio::USB_ERROR_NO_MEM);
  EXPECT_EQ(io->init(), ZT_PROXY_DEVICE_INIT_FAILURE);
  EXPECT_EQ(count_lines(log, "fetch device list failed"), 1u);
  EXPECT_EQ(count_lines(log, "libusb reattach failed"), 1u);
  s.bus->set_list_error(0);
  s.bus->set_init_error(usbio::USB_ERROR_OTHER);
  EXPECT_EQ(io->init(), ZT_PROXY_DEVICE_INIT_FAILURE);
  EXPECT_EQ(count_lines(log, "libusb init failed"), 1u);
  // The attempt that failed at the listing had already made a context, which must have been
  // released.
  EXPECT_EQ(s.bus->open_contexts(), 0);
}

TEST_F(UsbBackendTest, ResetFlowResetsTheKeptDevice) {
  EmulatedUsbSetup s;
  // A second chip on another port: listed, never reset.
  auto other_chip = std::make_shared<Zel2Chip>();
  UsbIdentity other;
  other.port = 5;
  // Both chips are on the bus, so the flow has to choose by port; the reference is kept to count
  // resets of the wrong one.
  auto& second = s.bus->attach(other_chip, other);
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  LogCapture log;
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(count_lines(log, "received system resume state"), 1u);
  EXPECT_EQ(count_lines(log, "resetting telvix usb device , bus= 2 , port= 4 , address= 7"), 1u) << log.text();
  EXPECT_EQ(s.usb.resets(), 1u);
  EXPECT_EQ(second.resets(), 0u);
  // One attempt; the 100 ms settle after the reset.
  EXPECT_EQ(s.bus->listings(), 1u);
  EXPECT_EQ(clock_.clock().slept(), 100ms);
  // The flow works with a context and handle of its own and must close both, leaving the backend's
  // handle as it was.
  EXPECT_EQ(s.bus->open_contexts(), 0);
  EXPECT_EQ(s.bus->open_handles(), 1);  // the backend's own
}

TEST_F(UsbBackendTest, ResetFlowWithTheDeviceAbsentTriesFiveTimes) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  // Taken as a difference, so listings made before the flow do not matter.
  const uint64_t before = s.bus->listings();
  // Far more listings than the flow makes, so the device never turns up during this test.
  s.usb.set_absent_for_listings(1000);
  // Not finding the device is no error for the caller: the flow gives up after five tries and five
  // waits of 100 ms, and still reports success.
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(s.bus->listings() - before, 5u);
  EXPECT_EQ(clock_.clock().sleeps(), 5u);
  EXPECT_EQ(clock_.clock().slept(), 500ms);
  EXPECT_EQ(s.usb.resets(), 0u);
  EXPECT_EQ(s.bus->open_contexts(), 0);
  EXPECT_EQ(s.bus->device_references(), 1);  // the backend's own
}

// Covers the middle way between found at once and never found: listings 1 and 2 miss, the third
// succeeds and the retries stop.
TEST_F(UsbBackendTest, ResetFlowFindsTheDeviceOnItsThirdListing) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  s.usb.set_absent_for_listings(2);
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(s.usb.resets(), 1u);
  EXPECT_EQ(clock_.clock().sleeps(), 3u);  // two misses, one settle
}

// The steps fail from the last to the first: reset, open, listing, context. Errors on the device
// itself still return success, while failing to list or to start libusb gives a status of its own.
// Each error is cleared before the next, so only one is in force at a time.
TEST_F(UsbBackendTest, ResetFlowFailures) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  LogCapture log;

  // A failing reset still ends the flow: the device was found.
  s.usb.set_reset_error(usbio::USB_ERROR_IO);
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(count_lines(log, "failed to reset device, error: LIBUSB_ERROR_IO"), 1u) << log.text();
  // Only one listing, so a failed reset is not tried again.
  EXPECT_EQ(s.bus->listings(), 1u);
  s.usb.set_reset_error(0);

  s.usb.set_open_error(usbio::USB_ERROR_ACCESS);
  EXPECT_EQ(io->on_system_resume(), ZT_SUCCESS);
  EXPECT_EQ(count_lines(log, "failed to open usb device handle, error: LIBUSB_ERROR_ACCESS"), 1u);
  s.usb.set_open_error(0);

  s.bus->set_list_error(usbio::USB_ERROR_NO_MEM);
  EXPECT_EQ(io->on_system_resume(), ZT_ENDPOINT_GET_LIST_FAILED);
  EXPECT_EQ(count_lines(log, "error getting usb device list for reset"), 1u);
  s.bus->set_list_error(0);

  s.bus->set_init_error(usbio::USB_ERROR_OTHER);
  EXPECT_EQ(io->on_system_resume(), ZT_ENDPOINT_NOT_FOUND);
  // The number in the line is libusb's code for an unspecified error, -99.
  EXPECT_EQ(count_lines(log, "failed to init libusb: -99"), 1u);

  // The reset that failed is not counted, and the later rounds never got as far as a reset.
  EXPECT_EQ(s.usb.resets(), 0u);
  EXPECT_EQ(s.bus->open_contexts(), 0);
  EXPECT_EQ(s.bus->open_handles(), 1);  // the backend's own
}

// A failed claim comes after a successful open, so that path also has to close the handle it
// holds; a failed open has nothing to close.
TEST_F(UsbBackendTest, OpenAndClaimFailures) {
  const struct {
    bool open_fails;
    const char* message;
  } cases[] = {{true, "libusb_open failed"}, {false, "libusb_claim_interface failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EmulatedUsbSetup s;
    auto io = s.make_backend();
    if (c.open_fails) {
      s.usb.set_open_error(usbio::USB_ERROR_ACCESS);
    } else {
      s.usb.set_claim_error(usbio::USB_ERROR_BUSY);
    }
    LogCapture log;
    EXPECT_EQ(io->init(), ZT_ENDPOINT_NOT_AVAILABLE);
    EXPECT_EQ(io->init_read_strap_id_from_dev(), ZT_ENDPOINT_NOT_AVAILABLE);
    // One line from init and one from the strap read, which meet the same failing step.
    EXPECT_EQ(count_lines(log, c.message), 2u) << log.text();
    // No handle is left open, and a failed init keeps bus and port unknown.
    EXPECT_EQ(s.bus->open_handles(), 0);
    EXPECT_EQ(io->bus(), -1);
    EXPECT_TRUE(no_access(*s.chip));
    // Without a handle an access fails without reaching the bus.
    EXPECT_EQ(io->reg_write(0x10005114, 1, none), ZT_TENSOR_WRITE_FAILURE);
    EXPECT_TRUE(s.usb.transfers().empty());
  }
}

TEST_F(UsbBackendTest, StrapReadOpensReadsAndCloses) {
  Zel2Identity chip;
  // The high bits are set on purpose: the identifier expected below is 5, so the rest of the word
  // has to be masked off.
  chip.strap = 0xFFFFFFE5;
  EmulatedUsbSetup s({}, chip);
  auto io = s.make_backend();
  ASSERT_EQ(io->init_read_strap_id_from_dev(), ZT_SUCCESS);
  EXPECT_EQ(io->get_device_info()->strap_id, 5);
  EXPECT_EQ(io->get_device_info()->bus, 2);
  // Unlike init, the strap read keeps no handle when it succeeds.
  EXPECT_EQ(s.bus->open_handles(), 0);
  // The strap read is no first init: bus and port stay unknown, so init is a first one.
  EXPECT_EQ(io->bus(), -1);
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  EXPECT_EQ(io->get_device_info()->chip_id, 0x01000001u);
}

// Breaks the command or the data phase of each kind of access and checks the status, the single
// error line and that nothing follows the failed exchange.
TEST_F(UsbBackendTest, PhaseFailures) {
  enum class Op { reg_read, value_read, reg_write, buf_read, buf_write };
  const struct {
    bool command_phase;
    Op op;
    // Counted from the moment the failure is set, after init. The buffer rows let one chunk
    // through, so the failure falls in the middle of a transfer.
    int successes;  // exchanges that still pass
    int expected;
    const char* line;
  } cases[] = {
      {true, Op::reg_read, 0, ZT_TENSOR_READ_FAILURE, "ZEL2_CMD_EP_ID: h="},
      {false, Op::reg_read, 0, ZT_TENSOR_READ_FAILURE, "ZEL2_DATA_EP_ID: h="},
      {true, Op::value_read, 0, 0, "ZEL2_CMD_EP_ID: h="},
      {false, Op::value_read, 0, 0, "ZEL2_DATA_EP_ID: h="},
      {true, Op::reg_write, 0, ZT_TENSOR_WRITE_FAILURE, "ZEL2_CMD_EP_ID: h="},
      {false, Op::reg_write, 0, ZT_TENSOR_WRITE_FAILURE, "ZEL2_DATA_EP_ID: h="},
      {true, Op::buf_read, 1, ZT_TENSOR_READ_FAILURE, "ZEL2_CMD_EP_ID: h="},
      {false, Op::buf_write, 1, ZT_TENSOR_WRITE_FAILURE, "ZEL2_DATA_EP_ID: h="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " case " + std::to_string(static_cast<int>(c.op)));
    // Serial 1 selects the small chunk, so the buffer below takes three exchanges.
    EmulatedUsbSetup s(with_serial("1"));
    auto io = s.make_backend();
    ASSERT_EQ(io->init(), ZT_SUCCESS);
    // Written straight into the chip, without the bus, so that a failed register write can be seen
    // to have left it alone.
    s.chip->poke(0x10005114, 0xCAFE);
    s.usb.clear_transfers();
    if (c.command_phase) {
      s.usb.fail_command_after(c.successes, usbio::USB_ERROR_TIMEOUT);
    } else {
      s.usb.fail_data_after(c.successes, usbio::USB_ERROR_PIPE);
    }
    LogCapture log;
    std::vector<uint8_t> buf(3 * usb::SMALL_CHUNK);
    // A value the device does not hold, so a failed read that stored something would show.
    uint32_t value = 0x1234;
    // Starts at -1, which differs from the 0 expected of a failed read that returns its value.
    int result = -1;
    switch (c.op) {
      case Op::reg_read: result = io->reg_read(0x10005114, value, none); break;
      case Op::value_read: result = static_cast<int>(io->reg_read(0x10005114, none)); break;
      case Op::reg_write: result = io->reg_write(0x10005114, 1, none); break;
      case Op::buf_read: result = io->buf_read(0x80000000, buf.data(), buf.size(), none); break;
      case Op::buf_write: result = io->buf_write(0x80000000, buf.data(), buf.size(), none); break;
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(count_lines(log, c.line), 1u) << log.text();
    EXPECT_EQ(count_lines(log, "[E:"), 1u) << log.text();
    if (c.op == Op::reg_read) {
      EXPECT_EQ(value, 0x1234u);  // nothing stored
    }
    // The exchanges stop at the failed one.
    EXPECT_EQ(commands(s.usb).size(), static_cast<size_t>(c.successes + 1));
    if (c.op == Op::reg_write) {
      EXPECT_EQ(s.chip->peek(0x10005114), 0xCAFEu);
    }
  }
}

// The number of bytes moved has to be tested as well as libusb's return code; a data phase that
// ends early must not pass for a complete one in either direction.
TEST_F(UsbBackendTest, AShortDataPhaseIsAFailure) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  s.usb.set_short_data(1);
  LogCapture log;
  uint32_t value = 0;
  EXPECT_EQ(io->reg_read(0x10006070, value, none), ZT_TENSOR_READ_FAILURE);
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(io->buf_write(0x80000000, buf.data(), buf.size(), none), ZT_TENSOR_WRITE_FAILURE);
  EXPECT_EQ(count_lines(log, "ZEL2_DATA_EP_ID: h="), 2u) << log.text();
}

TEST_F(UsbBackendTest, TheBridgeReachesTheChipThroughTheBackend) {
  EmulatedUsbSetup s;
  // Declared with the interface type because the bridge is handed the address of this shared
  // pointer; the variable has to outlive the calls made through it.
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  zelio_reg_write(&io, 0x10005114, 0xFAB1);
  EXPECT_EQ(zelio_reg_read(&io, 0x10005114), 0xFAB1u);
  zelio_mem_write32(&io, 0x80000010, 0xA5A5A5A5);
  EXPECT_EQ(zelio_mem_read32(&io, 0x80000010), 0xA5A5A5A5u);
}

// A command and its data phase have to go out as one unit. Four threads make 200 rounds of two
// accesses, 1600 in all, and one pair torn apart by another thread would make an access fail.
TEST_F(UsbBackendTest, ExchangesFromSeveralThreadsNeverInterleave) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // The thread's number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(24, static_cast<uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        // A data phase that does not match its command stalls in the device.
        if (io->reg_write(0x10005100 + 4 * t, static_cast<uint32_t>(i), none) != ZT_SUCCESS) ++failures;
        // The buffers lie 0x100 apart and hold 24 bytes, so the threads share the bus but no
        // memory.
        if (io->buf_write(0x80000000 + 0x100 * t, buf.data(), buf.size(), none) != ZT_SUCCESS) ++failures;
      }
    });
  }
  // All threads must have ended before the counter and the registers are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread has a register of its own, so its last value, 199, must still stand.
  for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(s.chip->peek(0x10005100 + 4 * t), 199u);
}

TEST_F(UsbBackendTest, InterruptMessagesFromEndpoint0x81) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  LogCapture log;
  uint8_t buf[4] = {};
  // A time-out is no failure: the response task reads again, without an error line.
  EXPECT_FALSE(io->wait_for_interrupt_message(buf, sizeof buf, 10));
  EXPECT_EQ(count_lines(log, "wait for interrupt message has failed with error:"), 0u) << log.text();

  // Waiting without limit, while another thread keeps exchanging.
  std::thread poster([&] {
    EXPECT_EQ(io->reg_write(0x10005114, 7, none), ZT_SUCCESS);
    s.usb.post_interrupt(usb::INTERRUPT_MESSAGE);
  });
  uint32_t word = 0;
  // A limit of 0 means to wait until a message arrives.
  EXPECT_TRUE(io->wait_for_interrupt_message(reinterpret_cast<uint8_t*>(&word), sizeof word, 0));
  poster.join();
  EXPECT_EQ(word, 0xA2015C5Cu);
}

TEST_F(UsbBackendTest, TheDeviceIsHeldAfterDiscoveryFreesItsList) {
  EmulatedUsbSetup s;
  std::shared_ptr<Zel2UsbIO> io;
  {
    // As discovery does it: list, make the backend, free the list.
    int rc = 0;
    // The list is declared after the context and is therefore freed before it, as libusb requires.
    auto ctx = usbio::UsbContextOwner::init(s.bus, false, rc);
    usbio::UsbDeviceList list(*s.bus, ctx.get());
    ASSERT_EQ(list.count(), 1);
    io = std::make_shared<Zel2UsbIO>("Zel2UsbIO0", list[0], std::filesystem::path{}, s.bus);
  }
  // The list's references went with it; the one left belongs to the backend, which has to take it
  // while it is constructed.
  EXPECT_EQ(s.bus->device_references(), 1);
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  ASSERT_EQ(io->init_read_strap_id_from_dev(), ZT_SUCCESS);
  // Had the backend kept only the bare pointer from the list, the two calls above would have been
  // counted here.
  EXPECT_EQ(s.bus->unreferenced_uses(), 0u);
  io.reset();
  EXPECT_EQ(s.bus->device_references(), 0);
  EXPECT_EQ(s.bus->open_handles(), 0);
  EXPECT_EQ(s.bus->open_contexts(), 0);
}

TEST_F(UsbBackendTest, ExitReleasesTheHandleOnce) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  // The lines searched for below are at a low level, so both loggers are opened up to trace before
  // the capture starts.
  io->logger()->set_log_level(spdlog::level::trace);
  spdlog::default_logger()->set_level(spdlog::level::trace);
  LogCapture log;
  EXPECT_EQ(io->exit(), ZT_SUCCESS);
  EXPECT_EQ(io->exit(), ZT_SUCCESS);
  // The default logger belongs to the whole process, so its level is put back for the tests that
  // follow.
  spdlog::default_logger()->set_level(spdlog::level::info);
  // Both calls try, but only the first has a handle to close. The second reports that there is
  // none and still succeeds.
  EXPECT_EQ(count_lines(log, "trying to releasing handle "), 2u) << log.text();
  EXPECT_EQ(count_lines(log, "handle close called for "), 1u);
  EXPECT_EQ(count_lines(log, "unable to release usb device"), 1u);
  EXPECT_EQ(s.bus->open_handles(), 0);
}

TEST_F(UsbBackendTest, AnExpiredSelfReferenceThrowsAtFirstInit) {
  EmulatedUsbSetup s;
  // Not owned by a shared pointer: no bridge handle can be made to it.
  Zel2UsbIO io("Zel2UsbIO0", s.bus->entry(s.usb), {}, s.bus);
  // Without an owning shared pointer, shared_from_this throws std::bad_weak_ptr, and init lets the
  // exception through to its caller.
  EXPECT_THROW(io.init(), std::bad_weak_ptr);
}

// Runs against the real library to show that the default bus wrapper works. It is skipped where
// libusb cannot start, and it expects a machine with no such chip plugged in.
TEST(LibusbDefault, ListsThisMachineWithoutFindingAChip) {
  const auto usb = usbio::libusb_api();
  int rc = 0;
  auto ctx = usbio::UsbContextOwner::init(usb, true, rc);
  if (!ctx.live()) GTEST_SKIP() << "libusb cannot start here: " << usb->error_name(rc);
  usbio::UsbDeviceList list(*usb, ctx.get());
  // When listing fails, the count holds libusb's negative error code instead of a number of
  // devices, which is why it can be turned into a name.
  ASSERT_TRUE(list.ok()) << usb->error_name(static_cast<int>(list.count()));
  int chips = 0;
  for (ssize_t i = 0; i < list.count(); ++i) {
    usbio::UsbDeviceDescriptor desc;
    ASSERT_EQ(usb->get_device_descriptor(list[i], &desc), usbio::USB_SUCCESS);
    if (desc.id_vendor == usbio::zelio_usb_vendor_id() && desc.id_product == usbio::ZEL2_USB_PRODUCT_ID) ++chips;
  }
  EXPECT_EQ(chips, 0);
  EXPECT_STREQ(usb->error_name(usbio::USB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
}

}  // namespace

namespace {

namespace hif = tvx::wox::zeldevice::sysapi::hif;
namespace intr = tvx::wox::zeldevice::sysapi::intr;
using tvx::wox::zeldevice::hif_req_t;
using tvx::wox::zeldevice::hif_rsp_t;
using tvx::wox::zeldevice::MCP0_INF_QID;
using tvx::wox::zeldevice::SBP_QID;

// Sends a request and fetches a response in the way the queues take them, in blocks of 16 bytes
// through one fixed address per direction.
TEST_F(UsbBackendTest, RecordsCrossTheBusIn16ByteBlocks) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  std::vector<hif_req_t> taken;
  s.chip->hif().set_sink(MCP0_INF_QID, [&](uint32_t, const hif_req_t& req) { taken.push_back(req); });

  hif_req_t req;
  req.cmd_id = 0xABCD0001;
  req.type = tvx::wox::zeldevice::INFER;
  req.qid = MCP0_INF_QID;
  // A different value in neighbouring bytes, so that blocks swapped or repeated on the way would
  // fail the comparison.
  for (size_t i = 0; i < sizeof req.body; ++i) req.body[i] = static_cast<uint8_t>(i * 3);
  s.usb.clear_transfers();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&req);
  // Eight 16-byte writes, all to the queue's request port.
  for (int block = 0; block < 8; ++block) {
    ASSERT_EQ(io->buf_write(hif::req_port(MCP0_INF_QID), bytes + 16 * block, 16, none), ZT_SUCCESS);
  }
  // The sink ran once for eight writes: the chip gathers the blocks and hands on the request when
  // it is complete.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(std::memcmp(&taken[0], &req, sizeof req), 0);
  const auto writes = commands(s.usb);
  ASSERT_EQ(writes.size(), 8u);
  // 16 << 16 gives 0x00100000, a write of 16 bytes. The address is the same each time because a
  // port is fed repeatedly and not stepped through.
  for (const auto& w : writes) EXPECT_EQ(w, std::make_pair(0x00100000u, uint64_t{0x10000060}));

  hif_rsp_t rsp;
  rsp.cmd_id = 0xABCD0001;
  rsp.type = tvx::wox::zeldevice::INFER;
  rsp.qid = MCP0_INF_QID;
  rsp.status = 10;
  for (size_t i = 0; i < sizeof rsp.body; ++i) rsp.body[i] = static_cast<uint8_t>(0xF0 - i);
  s.chip->hif().post_response(MCP0_INF_QID, rsp);
  s.usb.clear_transfers();
  hif_rsp_t got;
  auto* out = reinterpret_cast<uint8_t*>(&got);
  // Four 16-byte reads from the response port.
  for (int block = 0; block < 4; ++block) {
    ASSERT_EQ(io->buf_read(hif::rsp_port(MCP0_INF_QID), out + 16 * block, 16, none), ZT_SUCCESS);
  }
  EXPECT_EQ(std::memcmp(&got, &rsp, sizeof rsp), 0);
  // The same size with the read bit set, again from one unchanging address.
  for (const auto& r : commands(s.usb)) EXPECT_EQ(r, std::make_pair(0x00100001u, uint64_t{0x10000460}));
  // Reading takes the words out of the queue, so four blocks must leave nothing behind.
  EXPECT_TRUE(s.chip->hif().response_words(MCP0_INF_QID).empty());
}

// Follows the interrupt through its states: disabled, enabled, raised and not yet cleared, then
// cleared and raised once more.
TEST_F(UsbBackendTest, ResponseInterruptReachesEndpoint0x81WhileEnabled) {
  EmulatedUsbSetup s;
  auto io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  const hif_rsp_t rsp;
  uint8_t buf[4] = {};

  // Disabled: the response is posted, no message comes.
  s.chip->hif().post_response(MCP0_INF_QID, rsp);
  EXPECT_EQ(s.usb.pending_interrupts(), 0u);
  {
    LogCapture log;
    // With nothing pending, the read has to run into its 10 ms limit and return false.
    EXPECT_FALSE(io->wait_for_interrupt_message(buf, sizeof buf, 10));
  }

  // Cleared (write one to clear) and enabled through the backend; a response
  // on another queue raises nothing.
  const uint32_t bit = 1u << intr::HOST_HIF_RESPONSE_BIT;
  // Clearing comes before enabling, so the response posted while the interrupt was disabled cannot
  // influence what follows.
  ASSERT_EQ(io->reg_write(intr::group_status(intr::HOST_GROUP), bit, none), ZT_SUCCESS);
  ASSERT_EQ(io->reg_write(intr::group_enable(intr::HOST_GROUP), bit, none), ZT_SUCCESS);
  // Another queue's response must not announce itself here, even though the interrupt is now
  // enabled.
  s.chip->hif().post_response(SBP_QID, rsp);
  EXPECT_EQ(s.usb.pending_interrupts(), 0u);
  s.chip->hif().post_response(MCP0_INF_QID, rsp);
  uint32_t word = 0;
  ASSERT_TRUE(io->wait_for_interrupt_message(reinterpret_cast<uint8_t*>(&word), sizeof word, 0));
  EXPECT_EQ(word, 0xA2015C5Cu);
  // One response gives one message, and the read above has taken it.
  EXPECT_EQ(s.usb.pending_interrupts(), 0u);
  // Until the host clears it, the next response announces nothing.
  s.chip->hif().post_response(MCP0_INF_QID, rsp);
  EXPECT_EQ(s.usb.pending_interrupts(), 0u);
  // Clearing the status arms the interrupt again; without this, the response posted by the thread
  // below would send no message and the unlimited wait would not end.
  ASSERT_EQ(io->reg_write(intr::group_status(intr::HOST_GROUP), bit, none), ZT_SUCCESS);

  // Posted from another thread while the interrupt read waits without limit
  // and the backend keeps exchanging.
  std::thread firmware([&] {
    EXPECT_EQ(io->reg_read(0x10006070, none), 0x12u);
    s.chip->hif().post_response(MCP0_INF_QID, rsp);
  });
  word = 0;
  EXPECT_TRUE(io->wait_for_interrupt_message(reinterpret_cast<uint8_t*>(&word), sizeof word, 0));
  firmware.join();
  EXPECT_EQ(word, 0xA2015C5Cu);
}

}  // namespace
