#pragma once
// The emulated hardware of a utility's twin (<tool>_emu): emulated Zel-2
// chips on the PCIe bus and on a USB bus, with decoys beside them, installed
// behind the process's device discovery before main runs. The knobs come
// from the YAML file that ZEL_UTILITY_EMU names (none: one PCIe chip):
//
//   pcie_chips: 2            # chips on the PCIe bus, 0 to 64
//   usb_chips: 1             # chips on the USB bus, 0 to 64
//   aux_boards: 1            # auxiliary boards on the USB bus, 0 to 64: a quad bridge each
//                            # (0x0403:0x6011) whose JTAG reaches a chip of its own and
//                            # whose channel A carries the board's I2C devices
//   straps: [3, 5, 7]        # strap word per chip, PCIe chips first (absent: the chip's default)
//   decoys: true             # a function of device 0x0003, one of another vendor, a link to a
//                            # parent folder, an unreadable folder, a USB device of product 3
//   firmware_knobs: k.yaml   # the emulated firmware's knobs (tensorgate_emulated's knob file)
//   access_log: a.txt        # written at exit: every bus access of every chip
//   queue_record: q.txt      # written at exit: every host-interface request the firmware took
//   boot_handshake: 0x1234   # the boot firmware's handshake word on every chip (absent: 0xFAB0)
//   host_status: 2           # the host status bits on every chip (absent: 1, host interface set up)
//   pll_never_lock: true     # the PLLs of every chip never lock again once held
//   ctl_bist_fail: true      # the DDR controller's BIST of every chip ends failed
//   ddr_word_altered: 0x1234 # what the first DDR word (0x80000000) of every chip holds after any write to it
//   flash_booted: true       # every chip's flash controller as boot firmware leaves it: set up and
//                            # out of reset (absent: held in reset, as at power-on)
//   xspi_fail: [1]           # chips (by position, PCIe chips first) whose flash controller
//                            # stays busy: every flash command of the host times out
//   sbp_answer:              # how every SBP_ENTER_POWER_STATE is answered instead of the default
//     type: 0x210            #   the answer's type (absent: the request's)
//     status: 0xFAB0FAB0     #   the status word at byte 16 (absent: the default's)
//     qid: 3                 #   the queue id in the answer's header (absent: 1)
//   firmware_version: 0x10000 # the firmware version register of every chip (absent: the chip's default)
//   flash_file: flash.txt    # the first chip's flash, kept across runs: read at start when the file
//                            # exists, written at exit; one line per word that does not read erased,
//                            # "<offset> <word>" in hexadecimal
//   flash_stuck_bits:        # words of every chip's flash whose masked bits keep their value
//     - {offset: 0x10010, mask: 0x1, value: 0}
//   flash_failing_opcodes: [0x20]  # flash commands of every chip that end with the error bit
//   flash_read_fail: [0x0]   # flash offsets no read over USB gets: a read of a USB chip whose
//                            # range covers one fails with an I/O error (a bad link)
//   usb_read_fail: [0x10006044] # chip addresses (registers or memory) no read of a USB chip gets, as
//                            # flash_read_fail: a link that goes bad during the run
//   usb_fail_after: 80       # data transfers every USB chip moves; each one after them fails
//                            # with an I/O error (a chip or daemon gone at a known point)
//   slp_window_stalled: true # the slow-peripheral window of every chip never reports an access done
//   xspi_busy: true          # the xSPI controller of every chip reports itself busy forever
//
// The access log's books: "pcie dma_starts=<n>" (channels started on every PCIe chip) before the
// accesses, and the virtual clock's "clock sleeps=<n> slept_ms=<ms>" after them.
//
// A file that cannot be used ends the program with status 2 and a line
// naming the file and the key.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvx::wox::emulator {

struct UtilityEmuKnobs {
  size_t pcie_chips = 1;
  size_t usb_chips = 0;
  size_t aux_boards = 0;
  std::vector<uint32_t> straps;
  bool decoys = false;
  std::filesystem::path firmware_knobs;
  std::filesystem::path access_log;
  std::filesystem::path queue_record;
  std::optional<uint32_t> boot_handshake;
  std::optional<uint32_t> host_status;
  bool pll_never_lock = false;
  bool ctl_bist_fail = false;
  std::vector<uint32_t> flash_read_fail;
  std::vector<uint64_t> usb_read_fail;
  std::optional<uint32_t> usb_fail_after;
  std::optional<uint32_t> ddr_word_altered;
  std::vector<uint32_t> xspi_fail;
  bool flash_booted = false;
  struct SbpAnswer {
    std::optional<uint16_t> type;
    std::optional<uint32_t> status;
    std::optional<uint8_t> qid;
  };
  std::optional<SbpAnswer> sbp_answer;
  std::optional<uint32_t> firmware_version;
  std::filesystem::path flash_file;
  struct StuckBits {
    uint32_t offset = 0;
    uint32_t mask = 0;
    uint32_t value = 0;
  };
  std::vector<StuckBits> flash_stuck_bits;
  std::vector<uint8_t> flash_failing_opcodes;
  bool slp_window_stalled = false;
  bool xspi_busy = false;
};

// Throws std::runtime_error naming the file and the key.
UtilityEmuKnobs read_utility_emu_knobs(const std::filesystem::path& path);

// The register the host reads for the boot firmware's handshake word, and the
// word a booted chip shows there.
inline constexpr uint64_t kBootHandshakeRegister = 0x10006084;
inline constexpr uint32_t kBootHandshakeWord = 0xFAB0;

}  // namespace tvx::wox::emulator
