/*
 * Operates the flash behind the xSPI controller: it packs instructions into 128-bit command words,
 * sends them through the slow-peripheral window and waits for the controller's done bit.
 * Instructions are sent in command mode, while direct mode serves the mapped flash window, so the
 * erase and identification sequences enter the first and finish in the second. Small returned data
 * is taken from the command status; larger data is announced by a transfer request and copied from
 * the flash window. The mode and the flash's write enable are state held in the hardware, so two
 * sequences must not overlap on one device.
 */
#include "chip/SlpXspi.hpp"

#include <cstring>

#include "sysapi/Car.hpp"

namespace {

// Controller registers: bit 31 set where the controller is addressed that way.
constexpr uint32_t CMD_START = 0x80000000;
constexpr uint32_t CMD_WORDS[4] = {0x80000004, 0x80000008, 0x8000000C, 0x80000010};
constexpr uint32_t CMD_STATUS = 0x44;
constexpr uint32_t CMD_STATUS_HIGH = 0x80000044;
constexpr uint32_t CTRL_STATUS = 0x100;
constexpr uint32_t CTRL_STATUS_HIGH = 0x80000100;
constexpr uint32_t IRQ_STATUS = 0x110;
constexpr uint32_t IRQ_STATUS_HIGH = 0x80000110;
constexpr uint32_t WORK_MODE = 0x80000230;
constexpr uint32_t XFER_SIZE = 0x240;
constexpr uint32_t XFER_INFO = 0x244;
constexpr uint32_t XFER_ADDR = 0x24C;
constexpr uint32_t XFER_HIGH = 0x250;
constexpr uint32_t AUTOCONFIG = 0x260;
constexpr uint32_t DIRECT_SETTING = 0x80000398;
constexpr uint32_t DIRECT_BASE = 0x8000039C;
constexpr uint32_t FLASH_STATUS_PREP = 0x450;

constexpr uint32_t CMD_DONE = 1u << 15;
constexpr uint32_t CMD_ERROR = 1u << 14;
constexpr uint32_t FLASH_BUSY = 1u << 16;  // bit 0 of the flash status byte
constexpr uint32_t CTRL_DIRECT_DONE = 1u << 3;
constexpr uint32_t CTRL_BUSY = 1u << 7;
constexpr uint32_t CTRL_INITIALISED = 1u << 16;
constexpr uint32_t IRQ_TRANSFER_REQUEST = 1u << 21;
// Bit numbers, not masks; slp_xspi_clear_irq_status shifts them and clears in this order.
constexpr uint32_t IRQ_DIRECT_BITS[5] = {26, 25, 24, 27, 28};
constexpr uint32_t AUTOCONFIG_DONE = 1u << 2;
constexpr uint32_t AUTOCONFIG_FAILED = 1u << 3;

// Command word fields (bit positions).
enum Field : uint32_t {
  // Positions count through all four 32-bit words, so OPCODE at 80 is bit 16 of word 2.
  TYPE = 0,
  DATA0 = 8,
  DATA1 = 16,
  ADDR0 = 24,  // data phase: 1 returns the data in the command status
  ADDR1 = 32,
  ADDR2 = 40,
  DATA_COUNT = 48,
  OPCODE = 80,
  CMD_DATA_COUNT = 88,
  ADDR_COUNT = 92,
  CHECK_CMD = 96,
  DIRECTION = 100,
  CHECK_DATA = 104,
  CHIP_SELECT = 108,
  CHECK_READ = 124,
};
constexpr uint32_t TYPE_PLAIN = 0;
constexpr uint32_t TYPE_WITH_DATA = 1;
// Reads take two commands: the instruction with TYPE_WITH_DATA, then one of this type that moves
// the bytes.
constexpr uint32_t TYPE_DATA_PHASE = 0x7F;

constexpr uint32_t OP_WRITE_ENABLE = 0x06;
constexpr uint32_t OP_READ_STATUS = 0x05;
constexpr uint32_t OP_READ_ID = 0x9F;
constexpr uint32_t OP_ERASE_4K = 0x20;
constexpr uint32_t OP_ERASE_32K = 0x52;
constexpr uint32_t OP_ERASE_64K = 0xD8;
constexpr uint32_t OP_ERASE_CHIP = 0xC7;
constexpr uint32_t OP_WRITE_STATUS = 0x01;
constexpr uint32_t OP_WRITE_STATUS2 = 0x31;
constexpr uint32_t OP_SET_FEATURE = 0x1F;
constexpr uint32_t OP_B1 = 0xB1;
constexpr uint32_t OP_PROGRAM = 0x02;
constexpr uint32_t OP_READ = 0x03;

// The set-up the controller's wrapper holds while the controller is in reset.
constexpr uint32_t WRAP_REGS[7] = {0x1000401C, 0x10004020, 0x10004024, 0x10004028,
                                   0x1000402C, 0x10004030, 0x10004034};

// The size the caller's buffer must have; the data phase itself asks for JEDEC_PHASE_BYTES.
constexpr uint32_t JEDEC_BYTES = 12;
constexpr uint32_t JEDEC_PHASE_BYTES = 10;
constexpr int32_t JEDEC_WAIT_MS = 100;
// Three address bytes reach the lower 16 MiB of the window only.
constexpr uint32_t ERASE_REACH = 0x1000000;

// Starts zeroed because fields are ORed in. Setting the same field twice mixes both values, so
// each field is to be given its value once. The setters return the object for chaining.
struct Cmd {
  xspi_command_word w{};
  Cmd& set(uint32_t value, uint32_t position) {
    slp_xspi_cmd_set_field(&w, value, position);
    return *this;
  }
};

Cmd instruction(uint32_t opcode, uint32_t chip_select, uint32_t type = TYPE_PLAIN) {
  Cmd c;
  return c.set(opcode, OPCODE).set(chip_select, CHIP_SELECT).set(type, TYPE);
}

// The zero for DIRECTION changes no bit and only spells out a read. With into_status the bytes
// arrive in the command status register; without it they are collected through
// slp_xspi_read_transfer_info.
Cmd data_phase(uint32_t chip_select, uint32_t bytes, bool into_status) {
  Cmd c;
  return c.set(chip_select, CHIP_SELECT).set(0, DIRECTION).set(bytes, DATA_COUNT).set(into_status ? 1 : 0, ADDR0)
      .set(TYPE_DATA_PHASE, TYPE);
}

// Send, wait for done, test the error bit: the send's or the wait's code, -1 or 0.
int32_t issue(zelio_handle dev, Cmd cmd) {
  // The command came in by value, so the wipe done by a successful send does not reach the
  // caller's copy.
  int32_t rc = slp_xspi_send_cmd(dev, &cmd.w);
  if (rc != SYSAPI_OK) return rc;
  rc = slp_xspi_wait_cmd_done(dev);
  if (rc != SYSAPI_OK) return rc;
  // Done and error are separate bits: a command can finish and still have failed, so the status is
  // read once more after the wait.
  uint32_t status = 0;
  rc = slp_xspi_reg_read(dev, CMD_STATUS_HIGH, &status);
  if (rc != SYSAPI_OK) return rc;
  return slp_xspi_cmd_error(status);
}

// Like issue, but the error bit is only noted.
int32_t issue_noting(zelio_handle dev, Cmd cmd, int32_t& failed_steps) {
  const int32_t rc = issue(dev, cmd);
  // Only the error code is turned into a count. A time-out or a bad argument still stops the
  // caller's sequence.
  if (rc == SYSAPI_FAIL) {
    ++failed_steps;
    return SYSAPI_OK;
  }
  return rc;
}

// Leaves the error bit unread, so a 0 means that the command ended, not that it was accepted.
int32_t send_and_wait(zelio_handle dev, Cmd cmd) {
  int32_t rc = slp_xspi_send_cmd(dev, &cmd.w);
  if (rc != SYSAPI_OK) return rc;
  return slp_xspi_wait_cmd_done(dev);
}

// The subtraction is unsigned, so an address below the base wraps to a huge number and one
// comparison covers both ends: base + 0xFFFFFF passes, base + 0x1000000 does not. The erase
// commands take their bytes from the low 24 bits of the full address, which equals the flash
// offset as long as the base is a multiple of 16 MiB.
bool erase_reaches(uint32_t address) { return address - SLP_XSPI_FLASH_BASE < ERASE_REACH; }

// The two parameters land in the fourth and fifth wrapper register, the only ones in which the
// variants differ. These registers are written directly and not through the window, which works
// while the controller is in reset.
int32_t ctrl_init_with(zelio_handle dev, uint32_t wrap3, uint32_t wrap4) {
  const uint32_t values[7] = {0x02000000, 0, 0x80000101, wrap3, wrap4, 0x13, 0xF3F};
  car_set_reset(dev, SLP_XSPI_RESET_LINE, 1);
  for (size_t i = 0; i < 7; ++i) zelio_reg_write(dev, WRAP_REGS[i], values[i]);
  car_set_reset(dev, SLP_XSPI_RESET_LINE, 0);
  // The controller reports itself initialised some time after the reset is released; commands have
  // to wait for that.
  return slp_reg_poll(dev, CTRL_STATUS, SLP_BLOCK_XSPI, CTRL_INITIALISED, CTRL_INITIALISED, SLP_POLL_COUNT);
}

// The erase sequence: command mode, write enable, the erase, the ready wait, direct mode.
int32_t erase_with(zelio_handle dev, Cmd erase) {
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  // The flash ignores an erase without a preceding write enable, and it drops the enable again
  // when the erase ends. It is therefore sent anew for each one.
  int32_t rc = issue(dev, instruction(OP_WRITE_ENABLE, 0));
  if (rc != SYSAPI_OK) return rc;
  rc = issue(dev, erase);
  if (rc != SYSAPI_OK) return rc;
  // The done bit of the erase command only ends the transfer of the instruction. The flash goes on
  // erasing by itself, and its array cannot be read meanwhile, so direct mode has to wait.
  rc = slp_xspi_wait_flash_ready(dev);
  if (rc != SYSAPI_OK) return rc;
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT);
  return SYSAPI_OK;
}

// Steps shared by the two set-up sequences up to the third noted step.
int32_t setup_common(zelio_handle dev, uint32_t chip_select, int32_t& failed_steps) {
  int32_t rc = slp_xspi_unprotect(dev, chip_select, 0);
  if (rc != SYSAPI_OK) return rc;
  rc = slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  if (rc != SYSAPI_OK) return rc;
  rc = issue_noting(dev, instruction(OP_WRITE_ENABLE, chip_select), failed_steps);
  if (rc != SYSAPI_OK) return rc;
  // One data byte, 0x80, travels with the instruction.
  rc = issue_noting(dev, instruction(OP_B1, chip_select).set(1, CMD_DATA_COUNT).set(0x80, DATA0), failed_steps);
  if (rc != SYSAPI_OK) return rc;
  slp_xspi_start_autoconfig(dev, 4, chip_select, 0, 0, 1, 0, 0, 1);
  rc = slp_xspi_wait_autoconfig(dev);
  if (rc != SYSAPI_OK) return rc;
  // A failed read of the result counts as a failed step too, as any code other than 0 does. With
  // the two noted commands above the count can reach 3.
  if (slp_xspi_autoconfig_failed(dev) != SYSAPI_OK) ++failed_steps;
  return SYSAPI_OK;
}

}  // namespace

// Commands.

int32_t slp_xspi_cmd_set_field(xspi_command_word* cmd, uint32_t value, uint32_t position) {
  // For OPCODE, position 80 gives word 2 and shift 16, so 0x9F becomes 0x009F0000 there. From 96
  // on, the last word is used, which keeps the index inside the array.
  const uint32_t index = position < 96 ? position / 32 : 3;
  // The value is not cut to the field's width: surplus bits run into the next fields of the word,
  // and those past bit 31 are lost.
  cmd->word[index] |= value << (position & 31);
  return SYSAPI_OK;
}

// Sends the words lowest first. On success the command is wiped, so the same object can be filled
// for the next one without remains of this one; on failure it keeps its contents. Returning 0
// means that the controller was started, not that the command is done.
int32_t slp_xspi_send_cmd(zelio_handle dev, xspi_command_word* cmd) {
  int32_t rc = SYSAPI_OK;
  for (size_t i = 0; i < 4; ++i) {
    rc |= slp_xspi_reg_write(dev, CMD_WORDS[i], cmd->word[i]);
    if (rc != SYSAPI_OK) return rc;
  }
  // Must come last, since this write makes the controller take the four words.
  rc |= slp_xspi_reg_write(dev, CMD_START, 0);
  if (rc != SYSAPI_OK) return rc;
  std::memset(cmd, 0, sizeof *cmd);
  return SYSAPI_OK;
}

// Sends a command from plain numbers, each parameter named after its bit position, highest first.
// Values are cut to eight bits, but some positions lie closer together: a 2 for f116 sets the bit
// that belongs to f117.
int32_t slp_xspi_send_cmd_fields(zelio_handle dev, uint32_t f124, uint32_t f118, uint32_t f117, uint32_t f116,
                                 uint32_t f108, uint32_t f107, uint32_t f104, uint32_t f100, uint32_t f99,
                                 uint32_t f96, uint32_t f92, uint32_t f88, uint32_t f80, uint32_t f72, uint32_t f64,
                                 uint32_t f56, uint32_t f48, uint32_t f40, uint32_t f32, uint32_t f24, uint32_t f16,
                                 uint32_t f8, uint32_t f0) {
  const uint32_t values[23] = {f124, f118, f117, f116, f108, f107, f104, f100, f99, f96, f92, f88,
                               f80,  f72,  f64,  f56,  f48,  f40,  f32,  f24,  f16, f8,  f0};
  constexpr uint32_t positions[23] = {124, 118, 117, 116, 108, 107, 104, 100, 99, 96, 92, 88,
                                      80,  72,  64,  56,  48,  40,  32,  24,  16, 8,  0};
  xspi_command_word cmd{};
  for (size_t i = 0; i < 23; ++i) slp_xspi_cmd_set_field(&cmd, values[i] & 0xFF, positions[i]);
  return slp_xspi_send_cmd(dev, &cmd);
}

// Watches the done bit alone. Whether the command failed has to be asked with slp_xspi_cmd_error.
int32_t slp_xspi_wait_cmd_done(zelio_handle dev) {
  return slp_reg_poll(dev, CMD_STATUS, SLP_BLOCK_XSPI, CMD_DONE, CMD_DONE, SLP_POLL_COUNT);
}

int32_t slp_xspi_cmd_status(zelio_handle dev) {
  uint32_t status = 0;
  const int32_t rc = slp_xspi_reg_read(dev, CMD_STATUS_HIGH, &status);
  return rc != SYSAPI_OK ? rc : static_cast<int32_t>(status);
}

int32_t slp_xspi_cmd_error(uint32_t status) { return (status & CMD_ERROR) != 0 ? SYSAPI_FAIL : SYSAPI_OK; }

// Work mode and controller.

int32_t slp_xspi_wait_idle(zelio_handle dev) {
  return slp_reg_poll(dev, CTRL_STATUS_HIGH, SLP_BLOCK_XSPI, 0, CTRL_BUSY, SLP_POLL_COUNT);
}

// The mode is changed only once the busy bit is clear, so that a running transfer is not cut off;
// if it stays busy the old mode remains.
int32_t slp_xspi_set_ctrl_work_mode(zelio_handle dev, uint32_t mode) {
  const int32_t rc = slp_xspi_wait_idle(dev);
  if (rc != SYSAPI_OK) return rc;
  // Writes the whole register: mode 1 becomes 0x20 and all bits outside the field become 0.
  return slp_xspi_reg_write(dev, WORK_MODE, (mode & 0xFF) << 5);
}

int32_t slp_xspi_get_boot_status(zelio_handle dev) {
  uint32_t held = 0;
  // The reset line is looked at first, since a controller in reset needs the full set-up whatever
  // its status would say. One that is already initialised is left as it is, so repeated calls do
  // not reset it.
  car_get_reset(dev, &held, SLP_XSPI_RESET_LINE);
  if (held != 0) return slp_xspi_ctrl_init(dev);
  uint32_t status = 0;
  slp_xspi_reg_read(dev, CTRL_STATUS_HIGH, &status);
  if ((status & CTRL_INITIALISED) != 0) return SYSAPI_OK;
  return slp_xspi_ctrl_init(dev);
}

// The first three variants share the second word and differ in the first; v4 has the first word of
// this one and another second word.
int32_t slp_xspi_ctrl_init(zelio_handle dev) { return ctrl_init_with(dev, 0x00300404, 0x00180030); }
int32_t slp_xspi_ctrl_init_v2(zelio_handle dev) { return ctrl_init_with(dev, 0x00700404, 0x00180030); }
int32_t slp_xspi_ctrl_init_v3(zelio_handle dev) { return ctrl_init_with(dev, 0x00000404, 0x00180030); }
int32_t slp_xspi_ctrl_init_v4(zelio_handle dev) { return ctrl_init_with(dev, 0x00300404, 0x00080330); }

// Leaves the work mode alone and drops the codes of both writes, unlike the checked form below.
int32_t slp_xspi_remap(zelio_handle dev) {
  slp_xspi_reg_write(dev, DIRECT_SETTING, 0x1000);
  slp_xspi_reg_write(dev, DIRECT_BASE, SLP_XSPI_FLASH_BASE);
  return SYSAPI_OK;
}

int32_t slp_xspi_remap_checked(zelio_handle dev) {
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT);
  const int32_t first = slp_xspi_reg_write(dev, DIRECT_SETTING, 0x1000);
  if (first != SYSAPI_OK) return first;
  // Here first is 0, so the result is just the code of the second write.
  return first | slp_xspi_reg_write(dev, DIRECT_BASE, SLP_XSPI_FLASH_BASE);
}

// Flash status.

int32_t slp_xspi_wait_flash_ready(zelio_handle dev) {
  slp_xspi_reg_write(dev, FLASH_STATUS_PREP, 0);
  // The mode stays at command on return; the callers switch to direct mode themselves. Only the
  // flash at chip select 0 is asked.
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  for (uint32_t pass = 0; pass < SLP_XSPI_READY_PASSES; ++pass) {
    // Both commands are built anew in each pass because sending wipes them.
    Cmd read_status = instruction(OP_READ_STATUS, 0, TYPE_WITH_DATA);
    slp_xspi_send_cmd(dev, &read_status.w);
    Cmd phase = data_phase(0, 1, true);
    slp_xspi_send_cmd(dev, &phase.w);
    uint32_t status = 0;
    const int32_t rc = slp_xspi_reg_read(dev, CMD_STATUS, &status);
    if (rc != SYSAPI_OK) return rc;
    // The flash status byte sits in bits 16 to 23 of the command status. Byte 0x03, busy with
    // write enable set, shows as 0x00030000 and the loop goes on; byte 0x00 ends it.
    if ((status & FLASH_BUSY) == 0) return SYSAPI_OK;
  }
  // Still busy: an erase or program that never ends is no success.
  return SYSAPI_TIMEOUT;
}

// Erase.

int32_t slp_xspi_sector_erase(zelio_handle dev, uint32_t address) {
  if (!erase_reaches(address)) return SYSAPI_BAD_ARG;
  // Rounds down to the 4 KiB sector by keeping address bits 12 and up. Offset 0x123456 gives the
  // bytes 0x12, 0x30 and 0x00, so the sector at 0x123000 is erased.
  Cmd erase = instruction(OP_ERASE_4K, 0)
                  .set(3, ADDR_COUNT)
                  .set((address >> 16) & 0xFF, ADDR2)
                  .set(((address >> 12) & 0xF) << 4, ADDR1)
                  .set(0, ADDR0);
  return erase_with(dev, erase);
}

// size is a selector and not a byte count: 0 erases 32 KiB, 1 erases 64 KiB, and anything else is
// refused before the device is touched.
int32_t slp_xspi_winbond_block_erase(zelio_handle dev, uint32_t address, uint32_t size) {
  if (size > 1 || !erase_reaches(address)) return SYSAPI_BAD_ARG;
  // A 32 KiB block still needs address bit 15, a 64 KiB block does not. Offset 0x12C000 gives 0x80
  // here and erases from 0x128000; with size 1 it erases from 0x120000.
  const uint32_t byte1 = size == 1 ? 0 : ((address >> 15) & 1u) << 7;
  Cmd erase = instruction(size == 1 ? OP_ERASE_64K : OP_ERASE_32K, 0)
                  .set(3, ADDR_COUNT)
                  .set((address >> 16) & 0xFF, ADDR2)
                  .set(byte1, ADDR1)
                  .set(0, ADDR0);
  return erase_with(dev, erase);
}

// Same order as erase_with, but without an address, and a failure to enter command mode is
// returned before anything is sent.
int32_t slp_xspi_chip_erase(zelio_handle dev) {
  int32_t rc = slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  if (rc != SYSAPI_OK) return rc;
  rc = issue(dev, instruction(OP_WRITE_ENABLE, 0));
  if (rc != SYSAPI_OK) return rc;
  rc = issue(dev, instruction(OP_ERASE_CHIP, 0));
  if (rc != SYSAPI_OK) return rc;
  // Has the same limit on passes as the small erases, though a whole chip takes far longer;
  // reaching it gives the time-out code while the flash may still be erasing.
  rc = slp_xspi_wait_flash_ready(dev);
  if (rc != SYSAPI_OK) return rc;
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT);
  return SYSAPI_OK;
}

// Identification.

int32_t slp_xspi_read_jedec_id(zelio_handle dev, uint8_t* out12) {
  int32_t rc = slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  if (rc != SYSAPI_OK) return rc;
  Cmd read_id = instruction(OP_READ_ID, 0, TYPE_WITH_DATA);
  rc = slp_xspi_send_cmd(dev, &read_id.w);
  if (rc != SYSAPI_OK) return rc;
  // The bytes are not returned in the command status here, as ten do not fit into it. The
  // controller raises a transfer request instead, and the sleep below gives it time for that.
  Cmd phase = data_phase(0, JEDEC_PHASE_BYTES, false);
  rc = slp_xspi_send_cmd(dev, &phase.w);
  if (rc != SYSAPI_OK) return rc;
  zelio_sleep_ms(JEDEC_WAIT_MS);
  uint32_t info = 0, size = 0, address = 0, high = 0;
  rc = slp_xspi_read_transfer_info(dev, &info, &size, &address, &high);
  if (rc != SYSAPI_OK) return rc;
  // Collected locally first, so the caller's buffer stays untouched if the read fails.
  uint8_t bytes[JEDEC_BYTES] = {};
  // The reported address is an offset into the flash window, hence the added base.
  rc = slp_xspi_direct_read(dev, SLP_XSPI_FLASH_BASE + address, JEDEC_BYTES, bytes);
  // A positive result is the number of interrupt bits cleared and not an error, so only negative
  // values stop here.
  if (rc < 0) return rc;
  std::memcpy(out12, bytes, JEDEC_BYTES);
  return slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT);
}

int32_t slp_xspi_read_transfer_info(zelio_handle dev, uint32_t* info, uint32_t* size, uint32_t* address,
                                    uint32_t* high_address) {
  uint32_t irq = 0;
  int32_t rc = slp_xspi_reg_read(dev, IRQ_STATUS_HIGH, &irq);
  if (rc != SYSAPI_OK) return rc;
  // Without a pending request the result is 0 as well and the four outputs are not written, so
  // callers should preset them.
  if ((irq & IRQ_TRANSFER_REQUEST) == 0) return SYSAPI_OK;
  const std::pair<uint32_t, uint32_t*> reads[4] = {
      {XFER_SIZE, size}, {XFER_INFO, info}, {XFER_ADDR, address}, {XFER_HIGH, high_address}};
  for (const auto& [offset, out] : reads) {
    rc = slp_xspi_reg_read(dev, offset, out);
    if (rc != SYSAPI_OK) return rc;
  }
  // The request is acknowledged last, after all four values describing it have been read.
  return slp_xspi_reg_write(dev, IRQ_STATUS_HIGH, IRQ_TRANSFER_REQUEST);
}

// Direct transfers and interrupt status.

int32_t slp_xspi_direct_read(zelio_handle dev, uint32_t address, uint32_t length, void* out) {
  zelio_buf_read(dev, out, address, static_cast<int32_t>(length));
  // Success can be above 0: the result is the count of cleared bits. Callers test for a negative
  // value.
  return slp_xspi_clear_irq_status(dev);
}

int32_t slp_xspi_direct_write(zelio_handle dev, uint32_t address, uint32_t length, const void* data) {
  zelio_buf_write(dev, data, address, static_cast<int32_t>(length));
  // The copy returning does not mean that the controller has finished, so its direct-done bit is
  // awaited before the interrupt bits are cleared.
  const int32_t rc = slp_reg_poll(dev, CTRL_STATUS, SLP_BLOCK_XSPI, CTRL_DIRECT_DONE, CTRL_DIRECT_DONE, SLP_POLL_COUNT);
  if (rc != SYSAPI_OK) return rc;
  return slp_xspi_clear_irq_status(dev);
}

// Clears the direct-transfer bits one by one by writing each back, and leaves other bits alone,
// among them the transfer request. With bits 24 and 26 set it returns 2.
int32_t slp_xspi_clear_irq_status(zelio_handle dev) {
  uint32_t irq = 0;
  const int32_t rc = slp_xspi_reg_read(dev, IRQ_STATUS, &irq);
  if (rc != SYSAPI_OK) return rc;
  int32_t cleared = 0;
  int32_t failed = SYSAPI_OK;
  for (uint32_t bit : IRQ_DIRECT_BITS) {
    if ((irq & (1u << bit)) == 0) continue;
    const int32_t w = slp_xspi_reg_write(dev, IRQ_STATUS, 1u << bit);
    failed |= w;
    if (w == SYSAPI_OK) ++cleared;
  }
  // ORed codes can form another code: -2 | -3 is -1. Only the sign is dependable once several
  // writes fail.
  return failed != SYSAPI_OK ? failed : cleared;
}

// Flash preparation.

int32_t slp_xspi_write_enable(zelio_handle dev) { return issue(dev, instruction(OP_WRITE_ENABLE, 0)); }

// Expects command mode to be set already. It writes the whole second status register, so 0x02 sets
// bit 1 and clears the other writable bits.
int32_t slp_xspi_quad_enable(zelio_handle dev) {
  slp_xspi_write_enable(dev);
  return issue(dev, instruction(OP_WRITE_STATUS2, 0).set(1, CMD_DATA_COUNT).set(0x02, DATA0));
}

// Ends in command mode with write enable sent, ready for the next command. The result is 0
// whatever the steps returned.
int32_t slp_xspi_prepare_write(zelio_handle dev) {
  slp_xspi_unprotect(dev, 0, 0);
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  slp_xspi_write_enable(dev);
  return SYSAPI_OK;
}

int32_t slp_xspi_unprotect(zelio_handle dev, uint32_t chip_select, uint32_t kind) {
  slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_COMMAND);
  // Kind 0 writes 0 to the status register, which holds the block-protect bits of a NOR flash and
  // needs a write enable first. Any other kind sets feature 0xA0 to 0, the block-lock register of
  // SPI NAND.
  if (kind == 0) {
    slp_xspi_send_cmd_fields(dev, 0, 0, 0, 0, chip_select, 0, 0, 0, 0, 0, 0, 0, OP_WRITE_ENABLE, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, TYPE_PLAIN);
    const int32_t rc = slp_xspi_wait_cmd_done(dev);
    if (rc == SYSAPI_TIMEOUT) return rc;
    slp_xspi_send_cmd_fields(dev, 0, 0, 0, 0, chip_select, 0, 0, 0, 0, 0, 0, 1, OP_WRITE_STATUS, 0, 0, 0, 0, 0, 0, 0,
                             0, 0x00, TYPE_PLAIN);
    return slp_xspi_wait_cmd_done(dev);
  }
  slp_xspi_send_cmd_fields(dev, 0, 0, 0, 0, chip_select, 0, 0, 0, 0, 0, 1, 1, OP_SET_FEATURE, 0, 0, 0, 0, 0, 0, 0xA0,
                           0, 0x00, TYPE_PLAIN);
  return slp_xspi_wait_cmd_done(dev);
}

// Automatic configuration and set-up.

int32_t slp_xspi_start_autoconfig(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                  uint32_t f, uint32_t g, uint32_t h) {
  const auto byte = [](uint32_t v) { return v & 0xFF; };
  // Bit 0 is always set. The call in setup_common gives 0x4043 for chip select 0, and
  // slp_xspi_autoconfig gives 0x4843, as its seventh argument adds bit 11. Chip select 1 adds
  // 0x10000 to either.
  const uint32_t value = 1u | byte(h) << 1 | byte(e) << 6 | byte(d) << 7 | byte(c) << 8 | byte(f) << 10 |
                         byte(g) << 11 | byte(a) << 12 | byte(b) << 16;
  return slp_xspi_reg_write(dev, AUTOCONFIG, value);
}

// Done only means finished. The outcome is a separate bit, read by slp_xspi_autoconfig_failed.
int32_t slp_xspi_wait_autoconfig(zelio_handle dev) {
  return slp_reg_poll(dev, AUTOCONFIG, SLP_BLOCK_XSPI, AUTOCONFIG_DONE, AUTOCONFIG_DONE, SLP_POLL_COUNT);
}

int32_t slp_xspi_autoconfig_failed(zelio_handle dev) {
  uint32_t value = 0;
  const int32_t rc = slp_xspi_reg_read(dev, AUTOCONFIG, &value);
  if (rc != SYSAPI_OK) return rc;
  return (value & AUTOCONFIG_FAILED) != 0 ? SYSAPI_FAIL : SYSAPI_OK;
}

// Returns the code of the wait alone, so ask slp_xspi_autoconfig_failed afterwards for the
// outcome.
int32_t slp_xspi_autoconfig(zelio_handle dev, uint32_t chip_select) {
  slp_xspi_start_autoconfig(dev, 4, chip_select, 0, 0, 1, 0, 1, 1);
  return slp_xspi_wait_autoconfig(dev);
}

// A negative result is a code that stopped the sequence, 0 is full success, and 1 to 3 counts
// steps that failed while the set-up still ran to its end.
int32_t slp_xspi_setup_flash(zelio_handle dev, uint32_t chip_select) {
  int32_t failed_steps = 0;
  int32_t rc = setup_common(dev, chip_select, failed_steps);
  if (rc != SYSAPI_OK) return rc;
  rc = slp_xspi_set_ctrl_work_mode(dev, SLP_XSPI_MODE_DIRECT);
  if (rc != SYSAPI_OK) return rc;
  // Chip select 1 gives 0x1001. The mapping is written after the switch to direct mode, so mapped
  // reads should wait until this function returns.
  rc = slp_xspi_reg_write(dev, DIRECT_SETTING, chip_select | 0x1000);
  if (rc != SYSAPI_OK) return rc;
  rc = slp_xspi_reg_write(dev, DIRECT_BASE, SLP_XSPI_FLASH_BASE);
  if (rc != SYSAPI_OK) return rc;
  return failed_steps;
}

// Shares the first steps with slp_xspi_setup_flash but stays in command mode and does not map the
// flash window.
int32_t slp_xspi_setup_flash_check(zelio_handle dev, uint32_t chip_select) {
  int32_t failed_steps = 0;
  int32_t rc = setup_common(dev, chip_select, failed_steps);
  if (rc != SYSAPI_OK) return rc;
  rc = send_and_wait(dev, instruction(OP_WRITE_ENABLE, chip_select).set(2, CHECK_CMD).set(2, CHECK_DATA));
  if (rc != SYSAPI_OK) return rc;
  // No address field is set, so the three address bytes are 0 and 0xAA, 0xBB are programmed at the
  // very start of the flash. Do not call this on a flash whose first bytes matter.
  rc = send_and_wait(dev, instruction(OP_PROGRAM, chip_select)
                              .set(3, ADDR_COUNT)
                              .set(2, CMD_DATA_COUNT)
                              .set(0xAA, DATA0)
                              .set(0xBB, DATA1)
                              .set(2, CHECK_CMD)
                              .set(2, CHECK_DATA));
  if (rc != SYSAPI_OK) return rc;
  Cmd read = instruction(OP_READ, chip_select, TYPE_WITH_DATA)
                 .set(3, ADDR_COUNT)
                 .set(1, CHECK_READ)
                 .set(2, CHECK_CMD)
                 .set(2, CHECK_DATA);
  rc = slp_xspi_send_cmd(dev, &read.w);
  if (rc != SYSAPI_OK) return rc;
  // The read instruction above is only sent; this phase completes it, and the wait follows here.
  // Two bytes are few enough to come back in the command status.
  Cmd phase = data_phase(chip_select, 2, true).set(2, CHECK_DATA);
  rc = send_and_wait(dev, phase);
  if (rc != SYSAPI_OK) return rc;
  uint32_t readback = 0;
  rc = slp_xspi_reg_read(dev, CMD_STATUS, &readback);
  if (rc != SYSAPI_OK) return rc;
  return failed_steps;
}
