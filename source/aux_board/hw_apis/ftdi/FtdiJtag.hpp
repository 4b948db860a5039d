#pragma once
// The JTAG half of the auxiliary board's bridge layer: the description of the
// TAP chain, the one JTAG connection on channel B, instruction-then-data
// scans addressed to one TAP, and the JTAG-to-AXI bridge commands that read
// and write 32-bit chip words. The free functions use one process-wide chain
// over the process-wide driver; tests may make their own chain over a driver
// of their own. One thread at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "MpsseJtag.h"

namespace tvx::wox::aux {

class MpsseJtagDriver;

inline constexpr uint32_t JTAG_MAX_TAPS = 16;
inline constexpr uint32_t JTAG_STREAM_BYTES = 65536;
// Polls of the response-valid bit before a bridge command gives up.
inline constexpr int J2A_POLLS = 1001;

// Bridge registers (instructions of the chip's TAP).
inline constexpr uint32_t J2A_IDCODE = 2;
inline constexpr uint32_t J2A_CAPTURE_SELECT = 17;
inline constexpr uint32_t J2A_COMMAND = 21;
inline constexpr uint32_t J2A_ADDRESS = 25;
inline constexpr uint32_t J2A_ADDRESS_HIGH = 26;
inline constexpr uint32_t J2A_BURST_STATUS = 28;
inline constexpr uint32_t J2A_WRITE_DATA = 29;  // lanes 0..3: 29..32
inline constexpr uint32_t J2A_READ_DATA = 33;   // lanes 0..3: 33..36
inline constexpr uint32_t J2A_RESPONSE_STATUS = 37;
inline constexpr uint32_t J2A_TMC_STATUS = 41;
inline constexpr uint32_t J2A_FRAMING = 0x19;
// The alternative register set.
inline constexpr uint32_t J2A_ALT_COMMAND = 60;
inline constexpr uint32_t J2A_ALT_ADDRESS = 61;
inline constexpr uint32_t J2A_ALT_WRITE_DATA = 62;
inline constexpr uint32_t J2A_ALT_CAPTURE_SELECT = 12;
inline constexpr uint32_t J2A_ALT_READ_DATA = 114;
inline constexpr uint32_t J2A_ALT_RESPONSE_STATUS = 115;
inline constexpr uint32_t J2A_ALT_SELECT_STATUS = 0x800000;
inline constexpr uint32_t J2A_ALT_SELECT_DATA = 0x400000;

// Results of the bridge commands besides 0.
inline constexpr int32_t J2A_SCAN_FAILED = -1;
inline constexpr int32_t J2A_NO_RESPONSE = -2;

class JtagChain {
 public:
  explicit JtagChain(MpsseJtagDriver& driver);
  ~JtagChain();
  JtagChain(const JtagChain&) = delete;
  JtagChain& operator=(const JtagChain&) = delete;

  int32_t set_num_taps(uint32_t count);
  int32_t set_tap_info(uint32_t index, uint32_t ir_length, uint32_t dr_length);
  int32_t enable_tap(uint32_t index);

  int32_t init(uint32_t position);
  int32_t setup(uint32_t position);
  int32_t open(uint32_t position);
  int32_t reinit(uint32_t position);
  MpsseJtagHandle handle() const { return handle_; }
  // Back to the state after construction, the connection forgotten (not
  // closed): a test's fresh process.
  void forget();

  int32_t ir_dr_scan(uint32_t position, uint32_t ir_length, const uint32_t* ir_bits, uint32_t dr_length,
                     const uint32_t* dr_in, uint32_t* dr_out);
  int32_t scan_register(uint32_t position, bool data, uint32_t bits, const uint32_t* in, uint32_t* out);

  int32_t do_j2a_cmd(uint32_t position, bool write, uint32_t address, uint32_t data);
  uint32_t j2a_read_data(uint32_t position, uint32_t address);
  int32_t do_j2a_burst(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count);
  int32_t do_j2a_burst16(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count);
  int32_t do_j2a_cmd_alt(uint32_t position, bool write, uint32_t address, uint32_t data);
  uint32_t j2a_alt_read_data(uint32_t position);
  int32_t j2a_clear_regs(uint32_t position);
  int32_t j2a_set_reg_bit(uint32_t position, uint32_t bit);
  int32_t j2a_select(uint32_t position, uint32_t value);

 private:
  int32_t open_connection(uint32_t position, uint32_t divisor);
  int32_t set_low_lines(const MpsseJtagLowPins& low);
  bool chain_ready(uint32_t ir_length, uint32_t dr_length);
  int32_t shift(bool instruction, uint32_t bits);
  void copy_out(uint32_t* out, uint32_t asked_bits, uint32_t tap_bits) const;
  // One bridge register access: 7-bit instruction, 32-bit data.
  int32_t access(uint32_t position, uint32_t reg, uint32_t in, uint32_t* out = nullptr);
  int32_t poll_valid(uint32_t position, uint32_t reg, uint32_t in, bool* valid);

  MpsseJtagDriver& driver_;
  uint32_t taps_ = 1;
  std::vector<uint32_t> ir_lengths_;
  std::vector<uint32_t> dr_lengths_;
  std::vector<bool> lengths_set_;
  uint32_t selected_ = 0;
  MpsseJtagHandle handle_ = nullptr;
  std::unique_ptr<uint32_t[]> stream_out_;
  std::unique_ptr<uint32_t[]> stream_in_;
  std::unique_ptr<uint32_t[]> field_;
};

// The process-wide chain.
JtagChain& jtag_chain();

}  // namespace tvx::wox::aux

void ftdi_jtag_reset_for_tests();
int32_t jtag_set_num_taps(uint32_t count);
int32_t jtag_set_tap_info(uint32_t index, uint32_t ir_length, uint32_t dr_length);
int32_t jtag_enable_tap(uint32_t index);
int32_t ftdi_jtag_init(uint32_t position);
int32_t ftdi_jtag_setup(uint32_t position);
int32_t ftdi_jtag_open(uint32_t position);
int32_t ftdi_jtag_reinit(uint32_t position);
int32_t jtag_ir_dr_scan(uint32_t position, uint32_t ir_length, const uint32_t* ir_bits, uint32_t dr_length,
                        const uint32_t* dr_in, uint32_t* dr_out);
int32_t jtag_scan_register(uint32_t position, int32_t data, uint32_t bits, const uint32_t* in, uint32_t* out);
int32_t do_j2a_cmd(uint32_t position, int32_t write, uint32_t address, uint32_t data);
uint32_t j2a_read_data(uint32_t position, uint32_t address);
int32_t do_j2a_burst(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count);
int32_t do_j2a_burst16(uint32_t position, uint32_t address, const uint32_t* words, uint32_t count);
int32_t do_j2a_cmd_alt(uint32_t position, int32_t write, uint32_t address, uint32_t data);
uint32_t j2a_alt_read_data(uint32_t position);
int32_t j2a_clear_regs(uint32_t position);
int32_t j2a_set_reg_bit(uint32_t position, uint32_t bit);
int32_t j2a_select(uint32_t position, uint32_t value);
