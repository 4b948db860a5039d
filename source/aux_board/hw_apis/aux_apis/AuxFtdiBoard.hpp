#pragma once
// The auxiliary board as the utilities see it: the JTAG chain to the chip and
// its JTAG-to-AXI word access, the general-purpose lines, the UART, the SPI
// memory, and the I2C devices: EEPROM, regulators, temperature sensor and
// the power monitors. Channels are found through the bridge layer and
// stay open in its process-wide cache; destroying a board closes nothing.
// One thread at a time.
#include <cstdint>

#include "FtdiDevice.hpp"

namespace tvx::wox::aux {

inline constexpr uint32_t AUX_RAILS = 24;
inline constexpr uint32_t AUX_SUMS = 13;

// Indices of the power sums.
enum AuxPowerSum : uint32_t {
  POWER_TOTAL,
  POWER_PCIE,
  POWER_USB,
  POWER_LPDDR,
  POWER_MEM,
  POWER_PLL,
  POWER_PVT,
  POWER_SPIPAD,
  POWER_FUSE,
  POWER_VCORE,
  POWER_VFIXED,
  POWER_VDDIO,
  POWER_SUP5V,
};

class AuxFtdiBoard {
 public:
  AuxFtdiBoard();

  // JTAG chain and connection.
  int32_t set_max_taps(uint32_t count);
  int32_t set_tap_config(uint32_t index, uint32_t ir_length, uint32_t dr_length);
  int32_t set_active_tap(uint32_t index);
  // Ends the process with 255 when the JTAG channel cannot be set up.
  int32_t jtag_init();
  int32_t jtag_open();
  int32_t jtag_reinit();
  int32_t jtag_reset();
  int32_t jtag_clear_regs();

  // Chip access over JTAG-to-AXI.
  int32_t jtag_reg_read(uint32_t address, uint32_t* value);
  int32_t jtag_zel2_reg_write(uint32_t address, uint32_t value);
  // The OR of the bursts' results.
  int32_t jtag_buf_write(uint32_t address, const uint32_t* words, uint32_t bytes);
  int32_t jtag_block_write(uint32_t address, const uint32_t* words, uint32_t count);
  int32_t jtag_reg_read_alt(uint32_t address, uint32_t* value);
  int32_t jtag_reg_write_alt(uint32_t address, uint32_t value);
  int32_t jtag_read_idcode();
  int32_t jtag_read_tmc_status();
  int32_t jtag_scan(const uint32_t* ir_bits, uint32_t dr_length, const uint32_t* dr_in, uint32_t* dr_out);

  // General-purpose lines of channel D.
  int32_t set_gpio(uint32_t line);
  int32_t clear_gpio(uint32_t line);
  int32_t set_gpio0() { return set_gpio(0); }
  int32_t set_gpio1() { return set_gpio(1); }
  int32_t set_gpio2() { return set_gpio(2); }
  int32_t set_gpio3() { return set_gpio(3); }
  int32_t set_gpio4() { return set_gpio(4); }
  int32_t set_gpio5() { return set_gpio(5); }
  int32_t set_gpio6() { return set_gpio(6); }
  int32_t set_gpio7() { return set_gpio(7); }
  int32_t clear_gpio0() { return clear_gpio(0); }
  int32_t clear_gpio1() { return clear_gpio(1); }
  int32_t clear_gpio2() { return clear_gpio(2); }
  int32_t clear_gpio3() { return clear_gpio(3); }
  int32_t clear_gpio4() { return clear_gpio(4); }
  int32_t clear_gpio5() { return clear_gpio(5); }
  int32_t clear_gpio6() { return clear_gpio(6); }
  int32_t clear_gpio7() { return clear_gpio(7); }
  int32_t read_gpio(uint8_t* levels);
  int32_t test_gpio_bit(uint32_t bit, uint32_t* flag);
  int32_t walk_gpio_pins();
  int32_t pulse_gpio4_low() { return pulse_low(4); }
  int32_t pulse_gpio3_low() { return pulse_low(3); }

  // UART of channel C.
  int32_t set_send_uart_data(uint32_t baud, const uint8_t* data, uint32_t count);
  int32_t get_uart_num_bytes_in_buffer(uint32_t baud, uint32_t expected, uint32_t* count, uint32_t limit);
  int32_t set_recieve_uart_data(uint32_t baud, uint8_t* buffer, uint32_t count);

  // SPI memory of channel B; a failed transfer ends the process with 1.
  int32_t spi_read(uint32_t address, uint8_t* buffer, uint32_t count);
  int32_t spi_write(uint32_t address, const uint8_t* data, uint32_t count);
  int32_t spi_erase(uint32_t address);
  int32_t write_spi_mem_from_file(uint32_t address, const char* path);
  int32_t read_spi_mem_to_file(uint32_t address, uint32_t count, const char* path);

  // I2C devices of channel A. The EEPROM takes the low 8 bits of the address
  // and at most 256 - address bytes (beyond: -1).
  int32_t i2c_open();
  int32_t write_eeprom(uint32_t address, const uint8_t* data, uint32_t count);
  int32_t read_eeprom(uint32_t address, uint8_t* buffer, uint32_t count);
  // Regulator 0 is at 0x2F, 1 at 0x2C, any other at 0x2E. These and the
  // sensor end the process with 1 on any I2C failure.
  int32_t zel2_buck_init(uint32_t index);
  int32_t zel2_buck_volt_set(uint32_t index, uint16_t code);
  int32_t zel2_rd_wr_tmp_sensor();

  // Power monitors: eight at 0x40-0x43 in two groups behind the mux at 0x70.
  // Any I2C failure ends the process with 1.
  int32_t prog_aux_korva_i2c_mux(uint32_t value);
  int32_t init_auxkorva_pm(uint32_t group, uint8_t device);
  int32_t read_aux_korva_pm(uint32_t group, uint8_t device);
  // group 1 or 2, monitor 0-3 (else -1): its three rails' readings stored.
  int32_t read_aux_korva_pm_dev(uint32_t group, uint32_t monitor);
  int32_t read_board_pm_devs();
  int32_t read_mem_pm_dev();
  int32_t refresh_board_pm();
  int32_t measure_power();

  // Power-monitor arithmetic over the stored readings.
  void clear_power_sums();
  int32_t add_rail_power(uint32_t rail, uint32_t sum);
  void report_core_power();
  void report_io_power();
  void report_pcie_power();
  void report_usb_power();
  void report_lpddr_power();
  void report_mem_power();
  int32_t report_power();
  // The configuration word the monitors are given.
  uint16_t pm_config_word() const;

  uint16_t shunt_readings[AUX_RAILS] = {};
  uint16_t bus_readings[AUX_RAILS] = {};
  long double power_sums[AUX_SUMS] = {};
  uint32_t shunt_resistances[AUX_RAILS] = {};
  const char* rail_names[AUX_RAILS] = {};
  uint32_t i2c_mux_selection = 0;
  FtdiHandle i2c_handle = nullptr;
  FtdiHandle spi_handle = nullptr;
  FtdiHandle uart_handle = nullptr;
  FtdiHandle spare_handle = nullptr;
  uint32_t product_id = FTDI_QUAD_PRODUCT;
  uint32_t vendor_id = FTDI_VENDOR;
  uint32_t board_number = 0;
  uint8_t pm_averaging = 7;
  uint8_t pm_conversion_time = 1;

 private:
  uint32_t jtag_position(uint32_t start, int32_t* status = nullptr) const;
  uint32_t gpio_position(int32_t* status = nullptr) const;
  int32_t pulse_low(uint32_t line);
  void uart_setup(uint32_t baud);
  void print_sum(uint32_t sum) const;
  void i2c_handle_or_exit(const char* function, int line);
  void pm_write(const char* function, int line, uint8_t device, uint8_t reg, uint16_t word);
  void pm_read(const char* function, int line, uint8_t device, uint8_t reg, uint8_t* out);
};

// Rail name, shunt resistor in milliohms.
struct AuxRail {
  const char* name;
  uint32_t shunt_milliohm;
};
extern const AuxRail AUX_RAIL_TABLE[AUX_RAILS];

// A monitor's voltage result: bits 15-3 of the register, as an unsigned value.
inline uint16_t pm_reg_value(uint8_t msb, uint8_t lsb) { return static_cast<uint16_t>((msb << 8 | lsb) >> 3); }

}  // namespace tvx::wox::aux
