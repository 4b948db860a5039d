#pragma once
// The emulated hardware of a utility's twin (<tool>_emu): emulated Zel-2
// chips on the PCIe bus and on a USB bus, with decoys beside them, installed
// behind the process's device discovery before main runs. The knobs come
// from the YAML file that ZEL_UTILITY_EMU names (none: one PCIe chip):
//
//   pcie_chips: 2            # chips on the PCIe bus, 0 to 64
//   usb_chips: 1             # chips on the USB bus, 0 to 64
//   aux_boards: 1            # auxiliary boards on the USB bus, 0 to 64: a quad bridge each
//                            # (0x0403:0x6011) whose JTAG reaches a chip of its own
//   straps: [3, 5, 7]        # strap word per chip, PCIe chips first (absent: the chip's default)
//   decoys: true             # a function of device 0x0003, one of another vendor, a link to a
//                            # parent folder, an unreadable folder, a USB device of product 3
//   firmware_knobs: k.yaml   # the emulated firmware's knobs (tensorgate_emulated's knob file)
//   access_log: a.txt        # written at exit: every bus access of every chip
//   queue_record: q.txt      # written at exit: every host-interface request the firmware took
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
};

// Throws std::runtime_error naming the file and the key.
UtilityEmuKnobs read_utility_emu_knobs(const std::filesystem::path& path);

// The register the host reads for the boot firmware's handshake word, and the
// word a booted chip shows there.
inline constexpr uint64_t kBootHandshakeRegister = 0x10006084;
inline constexpr uint32_t kBootHandshakeWord = 0xFAB0;

}  // namespace tvx::wox::emulator
