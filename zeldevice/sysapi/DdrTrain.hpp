#pragma once
// DDR bring-up steps after the registers are programmed: PHY calibration,
// the PI's training requests, mode-register access, the waits for DFI and
// controller initialisation, the software frequency change, the controller
// and PI self-tests, the data check, the bring-up from a register table in
// device memory and the DDR command dispatcher. Waits sleep through the
// bridge; every wait is bounded. Operations without a result return 0.
#include <cstdint>
#include <functional>

#include "sysapi/SysapiCommon.hpp"

inline constexpr int32_t DDR_FREQ_CHANGE_TIMEOUT = 10;  // dfi_init_complete did not come
inline constexpr int32_t DDR_INIT_TIMEOUT = 11;         // controller init-done did not come
inline constexpr int32_t DDR_CTL_BIST_FAIL = 256;
inline constexpr int32_t DDR_PI_BIST_FAIL = 512;

// Bounds of the waits that sleep between looks.
inline constexpr uint32_t DDR_TRAIN_ROUNDS = 50;               // 100 ms apart; the last round does not look
inline constexpr uint32_t DDR_MODE_REGISTER_WAIT_LOOKS = 12;   // 5 s apart
inline constexpr uint32_t DDR_BIST_WAIT_LOOKS = 120;           // 1 s apart
inline constexpr uint32_t DDR_DFI_INIT_WAIT_LOOKS = 60;        // 500 ms apart
inline constexpr uint32_t DDR_CTL_INIT_WAIT_LOOKS = 200;       // 50 ms apart

// PHY calibration: 0, or 1 when the PHY does not report it within the rounds.
int32_t ddr_phy_calibrate(zelio_handle dev);
int32_t ddr_phy_calibrate_keep(zelio_handle dev);  // keeps PHY 2624 bits 0-12

// The five training requests: chip-select mask, then the request; 0, or 1 when not done in time.
int32_t ddr_pi_train_step1(zelio_handle dev, uint32_t cs_mask);
int32_t ddr_pi_train_step2(zelio_handle dev, uint32_t cs_mask);
int32_t ddr_pi_train_step3(zelio_handle dev, uint32_t cs_mask);
int32_t ddr_pi_train_step4(zelio_handle dev, uint32_t cs_mask);
int32_t ddr_pi_train_step5(zelio_handle dev, uint32_t cs_mask);
int32_t ddr_pi_set_training_modes(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
// The training sequence; step time-outs do not stop it (the self-tests that follow show them).
int32_t ddr_train(zelio_handle dev, uint32_t full_cs, uint32_t adjust_address_slice);
int32_t ddr_train_keep(zelio_handle dev, uint32_t full_cs, uint32_t adjust_address_slice);

int32_t ddr_training_preset(zelio_handle dev);
int32_t ddr_phy_preset_training(zelio_handle dev);
int32_t ddr_phy_set_slice_field(zelio_handle dev, uint32_t value);
int32_t ddr_phy_set_slice_field80(zelio_handle dev);
int32_t ddr_apply_training_defaults(zelio_handle dev);

// Mode registers. The write gives -2 when the controller does not complete it
// in time; the value-returning reads log an error and give 0 then.
int32_t ddr_mode_register_write(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t value);
uint32_t ddr_mode_register_read(zelio_handle dev, uint32_t cs, uint32_t mr);
uint32_t ddr_mode_register_read2(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t* first);
uint32_t ddr_mode_register_quick_read(zelio_handle dev, uint32_t mr);
int32_t ddr_pi_mode_register_write(zelio_handle dev, uint32_t cs, uint32_t mr, uint32_t value);
struct DdrDeviceInfo {
  uint32_t manufacturer;  // MR5
  uint32_t revision1;     // MR6
  uint32_t revision2;     // MR7
  uint32_t density;       // MR8 bits 2-5
  uint32_t io_width;      // MR8 bits 6-7
};
int32_t ddr_read_device_info(zelio_handle dev, DdrDeviceInfo* out);

// Count-bounded waits without sleeps: 0, or 10 / 11 after `count` rounds.
int32_t ddr_wait_dfi_init_bounded(zelio_handle dev, uint32_t freq_index, uint32_t count);
int32_t ddr_wait_ctl_init(zelio_handle dev, uint32_t count);
// Up to DDR_DFI_INIT_WAIT_LOOKS looks, 500 ms apart: `serve` answers a pending
// frequency-change request, then dfi_init_complete is looked at. 0, 10 after the
// looks, or serve's non-zero result when `stop_on_serve_error`. `print` shows the
// status on standard output and reads the wrapper status after each sleep.
struct DdrDfiWait {
  bool stop_on_serve_error = false;
  bool print = false;
  bool read_status_after_sleep = false;
};
int32_t ddr_wait_dfi_init_serving(zelio_handle dev, const std::function<int32_t()>& serve, DdrDfiWait how);
// Up to DDR_CTL_INIT_WAIT_LOOKS looks at the controller's init-done bit, 50 ms apart; 0 or 11.
int32_t ddr_wait_ctl_init_sleeping(zelio_handle dev);
// Software frequency change; -2 when a handshake bit is not seen in `count` reads.
int32_t ddr_freq_change(zelio_handle dev, uint32_t target_set, uint32_t freq_code, uint32_t count);

// Self-tests. A run gives 0, or -2 when its engine never reports done (then it
// counts as failed: pass 0). Patterns have 8 words, masks 4.
int32_t ddr_ctl_bist_run(zelio_handle dev, uint32_t start, uint32_t space, uint32_t check, uint32_t mode,
                         const uint32_t* pattern, uint32_t stop, const uint32_t* mask, uint32_t* pass,
                         uint32_t* errors);
int32_t ddr_pi_bist_run(zelio_handle dev, uint32_t start, uint32_t space, uint32_t check, uint32_t mode, uint32_t e,
                        uint32_t f, uint32_t g, const uint32_t* pattern, uint32_t h, uint32_t l, const uint32_t* mask,
                        uint32_t* pass_a, uint32_t* pass_b, uint32_t* errors);
int32_t ddr_ctl_bist_once(zelio_handle dev);  // 0 or -1
int32_t ddr_pi_bist_once(zelio_handle dev);   // 0 or -1
int32_t ddr_ctl_bist_loop(zelio_handle dev, uint32_t count, uint32_t half_dp);  // 0 or 256
int32_t ddr_pi_bist_loop(zelio_handle dev, uint32_t count, uint32_t half_dp);   // 0 or 512
// The data mask of the self-tests: words 1 and 3 all ones on a half data path.
void ddr_bist_mask(uint32_t half_dp, uint32_t* mask);
// 1024 pseudo-random words written to 0x80000000.. and read back: the count of words that differ.
uint32_t ddr_data_check_mismatches(zelio_handle dev);
int32_t ddr_freq_change_and_check(zelio_handle dev, uint32_t change, uint32_t target_set, uint32_t freq_code,
                                  uint32_t bist);  // 0 or -1

int32_t ddr_init_from_device_table(zelio_handle dev, uint64_t table_address, uint32_t board_type, uint32_t half_dp,
                                   uint32_t bist_count, uint32_t single_rank, uint32_t train, uint32_t freq_index,
                                   uint32_t autolp, uint32_t lpddr4x, uint32_t lpddrpad4x, uint32_t wait_count);

// The preset chain before ddr_full_start, and its parts. The mode-register
// values go to their three frequency-set copies (eight copies each); the 0x10
// fields are the CA and DQ VREF start and stop levels.
int32_t ddr_full_preset(zelio_handle dev);
int32_t ddr_phy_preset_io(zelio_handle dev);
int32_t ddr_phy_preset_drive_odt(zelio_handle dev);
int32_t ddr_preset_mr_vref_block(zelio_handle dev);
int32_t ddr_phy_preset_1958(zelio_handle dev);

// Starts PI and controller, serves frequency-change requests until
// dfi_init_complete, waits for controller initialisation, then makes the
// observation reads; -2 when either wait runs out of its looks.
int32_t ddr_full_start(zelio_handle dev);

// Dispatches one DDR command code (0xFAB0000 + step); -1 for an unknown code or kind.
int32_t ddr_command(zelio_handle dev, uint32_t code, uint32_t kind);

int32_t ddr_reset_pulse(zelio_handle dev);
int32_t ddr_dfi_init_stop(zelio_handle dev);
int32_t ddr_pi_rank_setup(zelio_handle dev);
int32_t ddr_ctl_set_rank_params(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                uint32_t f);

// Address-slice delays of PHY 2089..2094 and 2345..2350: 12 words each.
int32_t ddr_phy_read_addr_delays(zelio_handle dev, uint32_t* words);
int32_t ddr_phy_unpack_addr_delays(uint32_t* words);
int32_t ddr_phy_write_addr_delays(zelio_handle dev, const uint32_t* values);
