/*
 * Drives one auxiliary board by turning each request into calls on the bridge layer, after looking
 * up the channel by vendor, product, board number and slot. JTAG and GPIO calls work with a device
 * position looked up anew on each call, while UART, SPI and I2C calls refetch a handle kept in the
 * object. Power measurement runs in stages through shared arrays: the mux selects a monitor group,
 * raw readings are stored per rail, then the report methods scale them and accumulate them into
 * sums. Those sums must be cleared before a new report, or the old figures are counted again.
 */
#include "AuxFtdiBoard.hpp"

#include <cstdio>

#include "FtdiJtag.hpp"
#include "exit/ProcessExit.hpp"
#include "io/ZelioTiming.hpp"

namespace tvx::wox::aux {

namespace {

constexpr const char* kSource = "source/aux_board/hw_apis/aux_apis";
// JTAG lookups use the same slot as the SPI memory methods below, so both kinds of access go
// through one channel.
constexpr uint32_t kJtagSlot = SLOT_SPI;

// A macro rather than a function, so that __LINE__ and __func__ name the place that failed.
#define BOARD_FAIL(status) ftdi_status_message(kSource, __LINE__, __func__, static_cast<uint32_t>(status))

// Indexed by AuxPowerSum, so the order here must follow that enum. %Lf matches the long double
// sums; changing the type of power_sums means changing these formats too.
const char* const kSumLines[AUX_SUMS] = {
    "\t ZEL2_POWER_TOTAL = %Lf \n", "\t ZEL2_POWER_PCIE = %Lf \n",   "\t ZEL2_POWER_USB = %Lf \n",
    "\t ZEL2_POWER_LPDDR = %Lf \n", "\t ZEL2_POWER_MEM = %Lf \n",    "\t ZEL2_POWER_PLL = %Lf \n",
    "\t ZEL2_POWER_PVT = %Lf \n",   "\t ZEL2_POWER_SPIPAD = %Lf \n", "\t ZEL2_POWER_FUSE = %Lf \n",
    "\t ZEL2_POWER_VCORE = %Lf \n", "\t ZEL2_POWER_VFIXED = %Lf \n", "\t ZEL2_POWER_VDDIO = %Lf \n",
    "\t ZEL2_POWER_SUP5V = %Lf \n",
};

}  // namespace

// The position in this table is the rail number: (group - 1) * 12 + monitor * 3 + channel, with
// monitor and channel counted from 0. VDD_CORE is entry 22, which is group 2, monitor 3, channel
// 1. The report methods use these numbers as literals, so entries cannot be reordered on their
// own.
const AuxRail AUX_RAIL_TABLE[AUX_RAILS] = {
    {"PCIE_1V8", 500},         {"FUSE_VQPS_18", 5000},
    {"USBPHY_VCC18A", 500},    {"DUMMY_R", 100},
    {"USBCORE_VDD08", 100},    {"USBPHY_VCC08A", 1000},
    {"VDD1_MEM_1V8", 50},      {"VDD2_MEM_1V1", 5},
    {"VDDQ_MEM_11_06", 50},    {"USBPHY_VCC33A", 5000},
    {"PCIE_TXRX_VCC12A", 100}, {"DDR_VDD08", 5},
    {"DDR_VDDQCK11_06", 5000}, {"PCIE_VDD08", 20},
    {"VDDIO_18", 50},          {"DDR_VDDQ11_06", 500},
    {"SPI_VDD08A", 5000},      {"DDR_VDDQX11", 5000},
    {"PVT_VDD18A", 5000},      {"PLL_VDD18A", 2000},
    {"DDR_VDDPLL_MCB_TOP08", 5000}, {"VDD_5VSUP", 5},
    {"VDD_CORE", 3},           {"VDD_0P8", 5},
};

// Names and shunts are copied into the object, and the power arithmetic reads the copies. Changing
// shunt_resistances on one board therefore leaves the shared table as it is.
AuxFtdiBoard::AuxFtdiBoard() {
  for (uint32_t r = 0; r < AUX_RAILS; ++r) {
    shunt_resistances[r] = AUX_RAIL_TABLE[r].shunt_milliohm;
    rail_names[r] = AUX_RAIL_TABLE[r].name;
  }
  list_i2c_channels();
  build_device_list();
}

// `start` is what the position holds going into the lookup, and so what comes back if the lookup
// leaves it alone. The lookup's status reaches only a caller that passes `status`.
uint32_t AuxFtdiBoard::jtag_position(uint32_t start, int32_t* status) const {
  uint32_t position = start;
  const int32_t found = find_jtag_device_index(vendor_id, product_id, board_number, kJtagSlot, &position);
  if (status != nullptr) *status = found;
  return position;
}

uint32_t AuxFtdiBoard::gpio_position(int32_t* status) const {
  uint32_t position = 0;
  const int32_t found = find_gpio_device_index(vendor_id, product_id, board_number, SLOT_GPIO, &position);
  if (status != nullptr) *status = found;
  return position;
}

int32_t AuxFtdiBoard::set_max_taps(uint32_t count) { return jtag_set_num_taps(count); }
int32_t AuxFtdiBoard::set_tap_config(uint32_t index, uint32_t ir_length, uint32_t dr_length) {
  return jtag_set_tap_info(index, ir_length, dr_length);
}
int32_t AuxFtdiBoard::set_active_tap(uint32_t index) { return jtag_enable_tap(index); }

// This and the two methods below return a fixed 0, so their result says nothing about the
// channel's state.
int32_t AuxFtdiBoard::jtag_init() {
  ftdi_jtag_setup(jtag_position(1));
  return 0;
}
int32_t AuxFtdiBoard::jtag_open() {
  ftdi_jtag_open(jtag_position(1));
  return 0;
}
int32_t AuxFtdiBoard::jtag_reinit() {
  ftdi_jtag_reinit(jtag_position(1));
  return 0;
}
int32_t AuxFtdiBoard::jtag_reset() { return j2a_clear_regs(jtag_position(0)); }
int32_t AuxFtdiBoard::jtag_clear_regs() { return jtag_reset(); }

int32_t AuxFtdiBoard::jtag_reg_read(uint32_t address, uint32_t* value) {
  const uint32_t position = jtag_position(0);
  // The command with write flag 0 has to go first; the data is then fetched by a second call. The
  // status is the command's alone, and *value is assigned even when it is non-zero, so look at the
  // status before using the value.
  const int32_t status = do_j2a_cmd(position, 0, address, 0);
  *value = j2a_read_data(position, address);
  return status;
}

int32_t AuxFtdiBoard::jtag_zel2_reg_write(uint32_t address, uint32_t value) {
  const int32_t status = do_j2a_cmd(jtag_position(0), 1, address, value);
  // A failed write is both printed, with address and data in hex, and returned, so callers that
  // drop the status still leave a trace on the console.
  if (status != 0) {
    std::printf("[==%s==  %s  |%s:%d] ", "WARNING", kSource, __func__, __LINE__);
    std::printf("addr=%x wdata=%x", address, value);
    std::printf("\n");
  }
  return status;
}

// Splits the buffer into bursts of at most 8 words, 32 bytes apart. For 70 bytes the count is 18
// words, sent as 8, 8 and 2 words at offsets 0, 32 and 64. Zero bytes send nothing and give 0.
int32_t AuxFtdiBoard::jtag_buf_write(uint32_t address, const uint32_t* words, uint32_t bytes) {
  const uint32_t position = jtag_position(0);
  // Rounds up to whole words. A last word that is only partly covered by `bytes` is still read and
  // sent in full, so the source must hold it.
  const uint32_t count = (bytes + 3) / 4;
  int32_t result = 0;
  for (uint32_t j = 0; 8 * j < count; ++j) {
    const uint32_t n = count - 8 * j < 8 ? count - 8 * j : 8;
    result |= do_j2a_burst(position, address + 32 * j, words + 8 * j, n);
  }
  return result;
}

// Sends full blocks of 16 words as bursts and the rest as single writes. With 35 words, two bursts
// go to offsets 0 and 64, then words 32 to 34 go to offsets 128, 132 and 136. A failure does not
// stop the later transfers.
int32_t AuxFtdiBoard::jtag_block_write(uint32_t address, const uint32_t* words, uint32_t count) {
  int32_t lookup = 0;
  const uint32_t position = jtag_position(0, &lookup);
  // Starting from the lookup's status lets a failed lookup show in the result even when the count
  // is 0.
  int32_t result = lookup;
  const uint32_t blocks = count / 16;
  for (uint32_t b = 0; b < blocks; ++b) result |= do_j2a_burst16(position, address + 64 * b, words + 16 * b, 16);
  for (uint32_t i = blocks * 16; i < count; ++i) result |= jtag_zel2_reg_write(address + 4 * i, words[i]);
  return result;
}

// The read-back call takes no address, unlike the one in jtag_reg_read, so it must directly follow
// its own command with no other access in between.
int32_t AuxFtdiBoard::jtag_reg_read_alt(uint32_t address, uint32_t* value) {
  const uint32_t position = jtag_position(0);
  const int32_t status = do_j2a_cmd_alt(position, 0, address, 0);
  *value = j2a_alt_read_data(position);
  return status;
}

// Prints no warning on failure, unlike jtag_zel2_reg_write; the returned status is the only sign.
int32_t AuxFtdiBoard::jtag_reg_write_alt(uint32_t address, uint32_t value) {
  return do_j2a_cmd_alt(jtag_position(0), 1, address, value);
}

int32_t AuxFtdiBoard::jtag_read_idcode() {
  const uint32_t ir = J2A_IDCODE;
  // Ones are shifted in as the 32 data bits while the ID code is shifted out. The code is only
  // printed, and the caller gets just the scan status.
  const uint32_t in = 0xFFFFFFFF;
  uint32_t out = 0;
  const int32_t status = jtag_ir_dr_scan(jtag_position(0), 7, &ir, 32, &in, &out);
  std::printf("Id Code is Rd Data is 0x%lx\n", static_cast<unsigned long>(out));
  return status;
}

// Takes three scans in a fixed order: the first writes the status register's number through the
// select instruction, the second shifts out its 32 bits, and the third writes the select again.
// All three run whatever the earlier ones returned, and their statuses are ORed.
int32_t AuxFtdiBoard::jtag_read_tmc_status() {
  const uint32_t position = jtag_position(0);
  uint32_t ir = J2A_CAPTURE_SELECT;
  uint32_t in = J2A_TMC_STATUS;
  int32_t status = jtag_ir_dr_scan(position, 7, &ir, 32, &in, nullptr);
  ir = J2A_TMC_STATUS;
  in = 0;
  uint32_t out = 0;
  status |= jtag_ir_dr_scan(position, 7, &ir, 32, &in, &out);
  // `in` is still 0 from the scan before, so this one sets the selection back to zero.
  ir = J2A_CAPTURE_SELECT;
  status |= jtag_ir_dr_scan(position, 7, &ir, 32, &in, nullptr);
  std::printf("tmc status reg value is 0x%lx\n", static_cast<unsigned long>(out));
  return status;
}

// The instruction length is fixed at 7 bits, while dr_length counts bits, not words. The data
// buffers must cover that many bits, rounded up to whole words.
int32_t AuxFtdiBoard::jtag_scan(const uint32_t* ir_bits, uint32_t dr_length, const uint32_t* dr_in,
                                uint32_t* dr_out) {
  return jtag_ir_dr_scan(jtag_position(0), 7, ir_bits, dr_length, dr_in, dr_out);
}

int32_t AuxFtdiBoard::set_gpio(uint32_t line) {
  modify_gpio_val(gpio_position(), line, 1);
  return 0;
}

int32_t AuxFtdiBoard::clear_gpio(uint32_t line) {
  modify_gpio_val(gpio_position(), line, 0);
  return 0;
}

// The status covers the channel lookup only. *levels is assigned in either case.
int32_t AuxFtdiBoard::read_gpio(uint8_t* levels) {
  int32_t status = 0;
  const uint32_t position = gpio_position(&status);
  *levels = static_cast<uint8_t>(read_gpio_byte(position));
  return status;
}

int32_t AuxFtdiBoard::test_gpio_bit(uint32_t bit, uint32_t* flag) {
  // Checked before the channel is touched; a refused bit leaves *flag unchanged. For an accepted
  // one, levels of 0x28 with bit 5 give a flag of 1.
  if (bit > 7) {
    std::printf("test_gpio_bit: line %u out of range (0-7)\n", bit);
    return -1;
  }
  uint8_t levels = 0;
  const int32_t status = read_gpio(&levels);
  *flag = (levels >> bit) & 1u;
  std::printf(*flag != 0 ? "Bit is Set\n" : "Bit is not Set\n");
  return status;
}

// Drives one line high at a time, from 0x01 up to 0x80, reading the byte before and after each
// write.
int32_t AuxFtdiBoard::walk_gpio_pins() {
  int32_t status = 0;
  const uint32_t position = gpio_position(&status);
  int32_t last = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    read_gpio_byte(position);
    write_gpio_byte(position, static_cast<uint8_t>(1u << i));
    last = read_gpio_byte(position);
  }
  // `last` is the reading taken after the 0x80 pattern, and the lines are left at that.
  write_gpio_byte(position, static_cast<uint8_t>(last));
  return status;
}

// Blocks the caller for the full 10000 ms, and leaves the line high whatever its level was before.
int32_t AuxFtdiBoard::pulse_low(uint32_t line) {
  clear_gpio(line);
  zelio_sleep_ms(10000);
  set_gpio(line);
  return 0;
}

// Runs ahead of each UART transfer, so the baud rate may differ from call to call. The fetch comes
// first because the other calls work on the handle it fills in.
void AuxFtdiBoard::uart_setup(uint32_t baud) {
  int32_t status = fetch_uart_handle(vendor_id, product_id, board_number, SLOT_UART, &uart_handle);
  if (status != 0) BOARD_FAIL(status);
  // The wrappers print their own failures; the set-up goes on.
  uart_set_flow_control(&uart_handle, 0x0100, 0, 0);
  uart_set_data_chars(&uart_handle, 8, 0, 0);
  set_uart_baud_rate(&uart_handle, baud);
  uart_setrts(&uart_handle);
}

int32_t AuxFtdiBoard::set_send_uart_data(uint32_t baud, const uint8_t* data, uint32_t count) {
  uart_setup(baud);
  return write_uart_data(&uart_handle, data, count);
}

int32_t AuxFtdiBoard::get_uart_num_bytes_in_buffer(uint32_t baud, uint32_t expected, uint32_t* count,
                                                   uint32_t limit) {
  *count = 0;
  // The count is cleared before this because it is printed below whatever the status turns out to
  // be.
  uart_setup(baud);
  const int32_t status = uart_get_queue_status(&uart_handle, count, expected, limit);
  std::printf("Bytes recieved is 0x%x\n", *count);
  return status;
}

int32_t AuxFtdiBoard::set_recieve_uart_data(uint32_t baud, uint8_t* buffer, uint32_t count) {
  uart_setup(baud);
  return read_uart_data(&uart_handle, buffer, count);
}

// The fetch's status is not looked at: a channel that did not open ends the
// process inside the fetch.
int32_t AuxFtdiBoard::spi_read(uint32_t address, uint8_t* buffer, uint32_t count) {
  fetch_spi_handle(vendor_id, product_id, board_number, SLOT_SPI, &spi_handle);
  return read_spi_bytes(&spi_handle, address, buffer, count);
}

// The unchecked fetch explained above spi_read applies here and to the three SPI methods below.
int32_t AuxFtdiBoard::spi_write(uint32_t address, const uint8_t* data, uint32_t count) {
  fetch_spi_handle(vendor_id, product_id, board_number, SLOT_SPI, &spi_handle);
  return write_spi_bytes(&spi_handle, address, data, count);
}

int32_t AuxFtdiBoard::spi_erase(uint32_t address) {
  fetch_spi_handle(vendor_id, product_id, board_number, SLOT_SPI, &spi_handle);
  return erase_mem(&spi_handle, address);
}

int32_t AuxFtdiBoard::write_spi_mem_from_file(uint32_t address, const char* path) {
  fetch_spi_handle(vendor_id, product_id, board_number, SLOT_SPI, &spi_handle);
  std::printf("I am here in write_spi_mem_from_file\n");
  return load_hex_to_spi(&spi_handle, address, path);
}

int32_t AuxFtdiBoard::read_spi_mem_to_file(uint32_t address, uint32_t count, const char* path) {
  fetch_spi_handle(vendor_id, product_id, board_number, SLOT_SPI, &spi_handle);
  return dump_spi_to_file(&spi_handle, address, count, path);
}

int32_t AuxFtdiBoard::i2c_open() {
  return fetch_i2c_handle(vendor_id, product_id, board_number, SLOT_I2C, &i2c_handle);
}

int32_t AuxFtdiBoard::write_eeprom(uint32_t address, const uint8_t* data, uint32_t count) {
  i2c_open();
  // The cast drops the upper address bits: 0x105 reaches the EEPROM as 0x05.
  return write_eeprom_data(&i2c_handle, static_cast<uint8_t>(address), data, count);
}

int32_t AuxFtdiBoard::read_eeprom(uint32_t address, uint8_t* buffer, uint32_t count) {
  i2c_open();
  return read_eeprom_data(&i2c_handle, static_cast<uint8_t>(address), buffer, count);
}

// Takes the caller's function and line so that the message points to the method that needed the
// bus, not to this helper. When it returns, the fetch has succeeded.
void AuxFtdiBoard::i2c_handle_or_exit(const char* function, int line) {
  const int32_t status = i2c_open();
  if (status == 0) return;
  ftdi_status_message(kSource, line, function, static_cast<uint32_t>(status));
  utils::exit_process(1);
}

namespace {

uint8_t buck_device(uint32_t index) { return index == 0 ? 0x2F : index == 1 ? 0x2C : 0x2E; }

// Wraps a single transfer. The code after it may rely on that transfer having succeeded, which is
// why the regulator, sensor and monitor methods return a plain 0.
void i2c_or_exit(const char* function, int line, int32_t status) {
  if (status == 0) return;
  ftdi_status_message(kSource, line, function, static_cast<uint32_t>(status));
  utils::exit_process(1);
}

constexpr uint8_t kMux = 0x70;
// Address of monitor 0; monitors 1 to 3 follow it. Both groups answer at these same addresses, so
// the mux must be set to the right group before any monitor is accessed.
constexpr uint8_t kMonitor = 0x40;
constexpr uint8_t kSensor = 0x48;

}  // namespace

int32_t AuxFtdiBoard::zel2_buck_init(uint32_t index) {
  i2c_handle_or_exit(__func__, __LINE__);
  const uint8_t value = 0x02;
  i2c_or_exit(__func__, __LINE__, i2c_write_reg(&i2c_handle, buck_device(index), 0x1C, &value, 1));
  return 0;
}

int32_t AuxFtdiBoard::zel2_buck_volt_set(uint32_t index, uint16_t code) {
  i2c_handle_or_exit(__func__, __LINE__);
  // The upper bits of the code travel in the register byte, together with 0x04, and the lower 8
  // bits are the data. Code 0x0123 goes out as register 0x05 with data 0x23. Bit 10 of the code
  // has no effect, since 0x04 sets it anyway.
  const auto first = static_cast<uint8_t>((code >> 8) | 0x04);
  const auto low = static_cast<uint8_t>(code & 0xFF);
  i2c_or_exit(__func__, __LINE__, i2c_write_reg(&i2c_handle, buck_device(index), first, &low, 1));
  return 0;
}

// Prints registers 0 to 3, writes 0x5550 to register 2 and prints that register again without
// comparing it. The labels in the loop count from 1, so register 2 appears there as Reg3, but as
// Reg2 in the last line.
int32_t AuxFtdiBoard::zel2_rd_wr_tmp_sensor() {
  i2c_handle_or_exit(__func__, __LINE__);
  static const char* const kLines[4] = {"Reg 1:  Read dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n",
                                        "Reg 2:  Read dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n",
                                        " Reg3:  Read dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n",
                                        " Reg4:  Read dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n"};
  uint8_t out[2] = {};
  for (uint8_t reg = 0; reg < 4; ++reg) {
    i2c_or_exit(__func__, __LINE__, i2c_read_reg(&i2c_handle, kSensor, reg, out, 2));
    std::printf(kLines[reg], out[0], out[1]);
  }
  const uint8_t in[2] = {0x55, 0x50};
  std::printf("Config Write value: pmCfgReg: 0x%08x dataIn[0]: 0x%08x, dataIn[1]:0x%08x\n", 0x5550u, in[0], in[1]);
  i2c_or_exit(__func__, __LINE__, i2c_write_reg(&i2c_handle, kSensor, 2, in, 2));
  i2c_or_exit(__func__, __LINE__, i2c_read_reg(&i2c_handle, kSensor, 2, out, 2));
  std::printf(" Reg2:  Read dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n", out[0], out[1]);
  return 0;
}

void AuxFtdiBoard::pm_write(const char* function, int line, uint8_t device, uint8_t reg, uint16_t word) {
  i2c_handle_or_exit(function, line);
  // The high byte goes first: 0x7E4F is sent as 0x7E, 0x4F.
  const uint8_t bytes[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};
  i2c_or_exit(function, line, i2c_write_reg(&i2c_handle, device, reg, bytes, 2));
}

// `out` must have room for two bytes. They arrive high byte first, the order pm_reg_value expects.
void AuxFtdiBoard::pm_read(const char* function, int line, uint8_t device, uint8_t reg, uint8_t* out) {
  i2c_handle_or_exit(function, line);
  i2c_or_exit(function, line, i2c_read_reg(&i2c_handle, device, reg, out, 2));
}

// Writes the mux only when the wanted value differs from the remembered one. The memory belongs to
// this object and is not read back from the device, so a mux changed by other means goes
// unnoticed. It starts at 0, so asking a new board for 0 writes nothing.
int32_t AuxFtdiBoard::prog_aux_korva_i2c_mux(uint32_t value) {
  std::printf("i2c mux : auxKorvaI2cMuxSel %d i2cMuxSel %d\n", i2c_mux_selection, value);
  if (value == i2c_mux_selection) {
    std::printf("prog_aux_korva_i2c_mux : KORVA_I2C_MUX already Set MUX Value %0d and Req Value is %0d  \n",
                i2c_mux_selection, value);
    return 0;
  }
  std::printf("prog_aux_korva_i2c_mux : KORVA_I2C_MUX ReProgram  MUX Value %0d and Req Value is %0d  \n",
              i2c_mux_selection, value);
  i2c_handle_or_exit(__func__, __LINE__);
  // Recorded ahead of the write, which leaves no false record behind because a failed write ends
  // the process.
  i2c_mux_selection = value;
  std::printf("i2c mux reprog mux: auxKorvaI2cMuxSel %d i2cMuxSel %d\n", value, value);
  const auto byte = static_cast<uint8_t>(value);
  i2c_or_exit(__func__, __LINE__, i2c_write_reg(&i2c_handle, kMux, 0x00, &byte, 1));
  return 0;
}

// `device` is the full I2C address, such as 0x40, not a monitor number as in
// read_aux_korva_pm_dev. The configuration word must be the second write to register 0, so that it
// is the value that stays. The values read back are printed, not checked.
int32_t AuxFtdiBoard::init_auxkorva_pm(uint32_t group, uint8_t device) {
  std::fprintf(stderr, "%s:  \n", "init_auxkorva_pm \n");
  prog_aux_korva_i2c_mux(group);
  pm_write(__func__, __LINE__, device, 0, 0x8000);
  const uint16_t word = pm_config_word();
  std::printf("PM Config Write value: pmCfgReg: 0x%08x dataIn[0]: 0x%08x, dataIn[1]:0x%08x\n", word, word >> 8,
              word & 0xFF);
  pm_write(__func__, __LINE__, device, 0, word);
  uint8_t out[2] = {};
  pm_read(__func__, __LINE__, device, 0, out);
  std::printf("PM Config Read  value: pmCfgReg: dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n", out[0], out[1]);
  pm_read(__func__, __LINE__, device, 0xFE, out);
  std::printf("PM MID Read  value: dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n", out[0], out[1]);
  return 0;
}

// Prints the raw register pairs without storing them, so the power reports do not see these
// readings. Odd registers 1, 3 and 5 hold the shunt values, even registers 2, 4 and 6 the bus
// values.
int32_t AuxFtdiBoard::read_aux_korva_pm(uint32_t group, uint8_t device) {
  std::fprintf(stderr, "%s:  \n", "read_aux_korva_pm ");
  prog_aux_korva_i2c_mux(group);
  uint8_t out[2] = {};
  for (int i = 1; i <= 3; ++i) {
    pm_read(__func__, __LINE__, device, static_cast<uint8_t>(2 * i - 1), out);
    std::printf("PM_SHUNT_REG_PATHID_CHIPID_RAILID [%0d] : dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n", 2 * i - 1,
                out[0], out[1]);
    pm_read(__func__, __LINE__, device, static_cast<uint8_t>(2 * i), out);
    std::printf("PM_BUS_REG_PATHID_CHIPID_RAILID   [%0d] : dataOut[0]: 0x%08x, dataOut[1]:0x%08x\n", 2 * i, out[0],
                out[1]);
  }
  return 0;
}

int32_t AuxFtdiBoard::read_aux_korva_pm_dev(uint32_t group, uint32_t monitor) {
  std::printf("read_aux_korva_pm_dev GRP_SEL %0d PM_ID %0d \n", group, monitor);
  // Tested before the mux is touched. These limits also keep the rail index below within 0 to 23,
  // inside the reading arrays.
  if (group < 1 || group > 2 || monitor > 3) {
    std::printf("read_aux_korva_pm_dev: group %u or monitor %u out of range (groups 1-2, monitors 0-3)\n", group,
                monitor);
    return -1;
  }
  prog_aux_korva_i2c_mux(group);
  const auto device = static_cast<uint8_t>(kMonitor + monitor);
  uint8_t out[2] = {};
  for (uint32_t c = 0; c < 3; ++c) {
    // Twelve rails per group and three per monitor: group 2, monitor 0, channel 2 gives 12 + 0 + 2
    // = 14, the VDDIO_18 entry.
    const uint32_t r = (group - 1) * 12 + monitor * 3 + c;
    pm_read(__func__, __LINE__, device, static_cast<uint8_t>(2 * c + 1), out);
    shunt_readings[r] = pm_reg_value(out[0], out[1]);
    std::printf(
        "PM_SHUNT_REG_PATHID_CHIPID_RAILID SHUNT [%0d][%0d][%0d] : RAIL_ID %0d dataOut[0]: 0x%08x, "
        "dataOut[1]:0x%08x SHUNT[%0d]:0x%08x \n",
        group, monitor, 2 * c + 1, r, out[0], out[1], r, shunt_readings[r]);
    pm_read(__func__, __LINE__, device, static_cast<uint8_t>(2 * c + 2), out);
    bus_readings[r] = pm_reg_value(out[0], out[1]);
    std::printf(
        "PM_BUS_REG_PATHID_CHIPID_RAILID  BUS    [%0d][%0d][%0d] : dataOut[0]: 0x%08x, dataOut[1]:0x%08x "
        "BUS[%0d]:0x%08x   \n",
        group, monitor, 2 * c + 2, out[0], out[1], r, bus_readings[r]);
  }
  return 0;
}

int32_t AuxFtdiBoard::read_board_pm_devs() {
  // Every monitor but group 1's third, which carries the memory rails.
  const uint32_t devs[][2] = {{1, 0}, {1, 1}, {1, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}};
  // The list keeps each group together, so one pass switches the mux at most twice. Its entries
  // are all in range, so the -1 result cannot occur here.
  for (const auto& d : devs) read_aux_korva_pm_dev(d[0], d[1]);
  return 0;
}

// Fills rails 6, 7 and 8, the ones report_mem_power adds up.
int32_t AuxFtdiBoard::read_mem_pm_dev() { return read_aux_korva_pm_dev(1, 2); }

// The memory rails are not read here, so their stored readings stay as they were until
// read_mem_pm_dev runs.
int32_t AuxFtdiBoard::refresh_board_pm() {
  clear_power_sums();
  return read_board_pm_devs();
}

// The order matters: the sums are cleared because reporting adds to them, and both reads must
// finish before the report uses the stored values.
int32_t AuxFtdiBoard::measure_power() {
  clear_power_sums();
  read_board_pm_devs();
  read_mem_pm_dev();
  return report_power();
}

// Packs two 3-bit settings around the fixed bits 0x7007: averaging at bit 9, and the conversion
// time twice, at bits 6 and 3. The defaults 7 and 1 give 0x7007 + 0x0E00 + 0x40 + 0x08 = 0x7E4F.
// The masks keep larger settings from spilling into neighbouring fields.
uint16_t AuxFtdiBoard::pm_config_word() const {
  return static_cast<uint16_t>(0x7007 | (pm_averaging & 7u) << 9 | (pm_conversion_time & 7u) << 6 |
                               (pm_conversion_time & 7u) << 3);
}

void AuxFtdiBoard::clear_power_sums() {
  for (auto& sum : power_sums) sum = 0;
}

// Scales one rail's stored counts and adds the power to a sum; no device is accessed. A bus count
// is 8 mV and a shunt count 40 uV. With bus 100, shunt 75 and 3 milliohms, that is 800 mV, 3000
// uV, 1000 mA and 800000 uW. An index out of range changes no sum.
int32_t AuxFtdiBoard::add_rail_power(uint32_t rail, uint32_t sum) {
  if (rail >= AUX_RAILS || sum >= AUX_SUMS) {
    std::printf("add_rail_power: rail %u or sum %u out of range\n", rail, sum);
    return -1;
  }
  const uint32_t b = bus_readings[rail];
  const uint32_t s = shunt_readings[rail];
  const uint32_t r = shunt_resistances[rail];
  std::printf("\t RAIL_NAME %s: BUS_VAL[%0d] %0d  SHUNT_VAL[%0d] %0d RES[%0d] %0d \n", rail_names[rail], rail, b,
              rail, s, rail, r);
  const long double mv = static_cast<long double>(b) * 8;
  const long double uv = static_cast<long double>(s) * 40;
  // No rail has a 0-ohm shunt; one set so counts no current rather than dividing by zero.
  const long double ma = r == 0 ? 0.0L : uv / static_cast<long double>(r);
  const long double uw = mv * ma;
  std::printf("\t RAIL_NAME %s: BUS_VAL_MV = %Lf   SHUNT_VAL_UV = %Lf  CURENT_MA = %Lf  POWER_UW = %Lf \n",
              rail_names[rail], mv, uv, ma, uw);
  // Adds rather than assigns, so several rails can share one sum.
  power_sums[sum] += uw;
  return 0;
}

// The index is not checked, so callers must pass a value below AUX_SUMS.
void AuxFtdiBoard::print_sum(uint32_t sum) const { std::printf(kSumLines[sum], power_sums[sum]); }

void AuxFtdiBoard::report_core_power() {
  add_rail_power(22, POWER_VCORE);
  print_sum(POWER_VCORE);
  add_rail_power(23, POWER_VFIXED);
  print_sum(POWER_VFIXED);
  add_rail_power(21, POWER_SUP5V);
  print_sum(POWER_SUP5V);
  // The 5 V supply is printed above but stays out of the total. Each group's whole sum is added
  // here, so running a report twice without clearing counts the first run again.
  power_sums[POWER_TOTAL] += power_sums[POWER_VCORE] + power_sums[POWER_VFIXED];
}

void AuxFtdiBoard::report_io_power() {
  // Paired by position with the sums below: rail 14 goes to POWER_VDDIO, rail 19 to POWER_PLL, and
  // so on. Change both lists together, along with the loop's limit of 5.
  const uint32_t rails[] = {14, 19, 18, 1, 16};
  const uint32_t sums[] = {POWER_VDDIO, POWER_PLL, POWER_PVT, POWER_FUSE, POWER_SPIPAD};
  for (int i = 0; i < 5; ++i) {
    add_rail_power(rails[i], sums[i]);
    print_sum(sums[i]);
  }
  for (const uint32_t sum : sums) power_sums[POWER_TOTAL] += power_sums[sum];
}

void AuxFtdiBoard::report_pcie_power() {
  for (const uint32_t rail : {13u, 0u, 10u}) add_rail_power(rail, POWER_PCIE);
  print_sum(POWER_PCIE);
  // Added once, after all three rails are in; inside the loop, the earlier rails would be counted
  // repeatedly.
  power_sums[POWER_TOTAL] += power_sums[POWER_PCIE];
}

void AuxFtdiBoard::report_usb_power() {
  for (const uint32_t rail : {4u, 2u, 5u, 9u}) add_rail_power(rail, POWER_USB);
  print_sum(POWER_USB);
  power_sums[POWER_TOTAL] += power_sums[POWER_USB];
}

void AuxFtdiBoard::report_lpddr_power() {
  for (const uint32_t rail : {11u, 12u, 15u, 17u, 20u}) add_rail_power(rail, POWER_LPDDR);
  print_sum(POWER_LPDDR);
  power_sums[POWER_TOTAL] += power_sums[POWER_LPDDR];
}

// Memory power is printed as a separate figure and is not added to the total.
void AuxFtdiBoard::report_mem_power() {
  for (const uint32_t rail : {6u, 7u, 8u}) add_rail_power(rail, POWER_MEM);
  print_sum(POWER_MEM);
}

// The total is printed last because five of the six reports add to it. Across them every rail is
// used once except rail 3, DUMMY_R, which goes into no sum.
int32_t AuxFtdiBoard::report_power() {
  report_core_power();
  report_io_power();
  report_pcie_power();
  report_usb_power();
  report_lpddr_power();
  report_mem_power();
  print_sum(POWER_TOTAL);
  return 0;
}

}  // namespace tvx::wox::aux
