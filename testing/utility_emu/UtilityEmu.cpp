/*
 * Puts emulated PCIe and USB chips in place of real hardware before main runs, shaped by a YAML
 * knob file named in an environment variable. A static initialiser calls install(), which parses
 * the knobs, builds the Hardware object and hands its device tree, counted file openers and USB
 * bus to the device manager. A normal exit writes the requested records and then deletes the
 * hardware; a quick exit writes the records alone. Knobs that act on chips are applied in the
 * Hardware constructor, where the order of the steps decides which chips they reach.
 */
#include "UtilityEmu.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "AuxBoardI2c.hpp"
#include "EmulatedFtdi.hpp"
#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbChips.hpp"
#include "J2aBridgeTap.hpp"
#include "KnobFile.hpp"
#include "VirtualClock.hpp"
#include "device/IODeviceManager.hpp"
#include "io/PcieWalk.hpp"

namespace tvx::wox::emulator {

namespace {

// Limits the PCIe, USB and auxiliary board counts separately, not their sum.
constexpr size_t kMaxChips = 64;
constexpr uint32_t kBootedHostStatus = 0x1;  // bit 0: the boot firmware is up
constexpr const char* kEnvironment = "ZEL_UTILITY_EMU";
constexpr uint64_t kFirstDdrWord = 0x80000000;

// What the boot firmware leaves of the flash controller on a booted chip:
// its wrapper set up and its reset line released, written over the bus so
// that the controller comes up as it does on the chip.
void bring_up_flash_controller(Zel2Chip& chip) {
  constexpr std::pair<uint64_t, uint32_t> kWrapper[] = {
      {0x1000401C, 0x02000000}, {0x10004024, 0x80000101}, {0x10004028, 0x00000404},
      {0x10004030, 0x00000013}, {0x10004034, 0x00000F3F}};
  constexpr uint64_t kResetWord1 = 0x10006020;
  // Bit 60 counted over a pair of 32-bit words is bit 28 of the second one, the mask 0x10000000.
  constexpr uint32_t kFlashControllerReset = 1u << (60 - 32);
  for (const auto& [address, value] : kWrapper) chip.write32(address, value);
  // Reads the word first so that the other reset bits keep their values.
  chip.write32(kResetWord1, chip.peek(kResetWord1) & ~kFlashControllerReset);
  // Drops the set-up writes, which would otherwise show up in the access log as accesses of the
  // program.
  chip.clear_log();
}

// Being noreturn, it can end a catch block in a function that returns a value without a dummy
// return after it.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error(path.string() + ": " + what);
}

size_t chip_count(const YAML::Node& root, const char* key, size_t fallback, const std::filesystem::path& path) {
  const YAML::Node node = root[key];
  if (!node) return fallback;
  // A signed type lets -1 be read as a number, so it gets the range message rather than "is not a
  // number".
  long long value = -1;
  try {
    value = node.as<long long>();
  } catch (const YAML::Exception&) {
    fail(path, std::string(key) + " is not a number");
  }
  if (value < 0 || value > static_cast<long long>(kMaxChips)) {
    fail(path, std::string(key) + " must be 0 to " + std::to_string(kMaxChips));
  }
  return static_cast<size_t>(value);
}

template <typename T>
std::optional<T> word_of(const YAML::Node& root, const char* key, const std::filesystem::path& path) {
  const YAML::Node node = root[key];
  // An empty optional keeps a missing key apart from an explicit 0, which callers rely on with
  // value_or.
  if (!node) return std::nullopt;
  // Through a wider type: yaml-cpp reads an 8-bit number as a character.
  uint64_t value = 0;
  try {
    value = node.as<uint64_t>();
  } catch (const YAML::Exception&) {
    fail(path, std::string(key) + " is not a number");
  }
  // The check comes before the narrowing cast: for uint8_t 255 passes and 256 is refused instead
  // of wrapping to 0.
  if (value > std::numeric_limits<T>::max()) fail(path, std::string(key) + " is out of range");
  return static_cast<T>(value);
}

// A list of numbers under `key`, each named `what` when it is not one.
template <typename T>
std::vector<T> list_of(const YAML::Node& root, const char* key, const char* what, const std::filesystem::path& path) {
  std::vector<T> values;
  const YAML::Node node = root[key];
  if (!node) return values;
  if (!node.IsSequence()) fail(path, std::string(key) + " must be a list of " + what + "s");
  for (const auto& item : node) {
    try {
      values.push_back(item.as<T>());
    } catch (const YAML::Exception&) {
      // The fallback text is for items that have no string form, such as a nested map.
      fail(path, std::string(key) + " holds " + item.as<std::string>("a value") + ", not a " + what);
    }
  }
  return values;
}

bool flag_of(const YAML::Node& root, const char* key, const std::filesystem::path& path) {
  const YAML::Node node = root[key];
  if (!node) return false;
  try {
    return node.as<bool>();
  } catch (const YAML::Exception&) {
    fail(path, std::string(key) + " must be true or false");
  }
}

std::filesystem::path path_of(const YAML::Node& root, const char* key, const std::filesystem::path& path) {
  const YAML::Node node = root[key];
  // An empty path means the knob is not set; the Hardware code tests for that before it opens a
  // file.
  if (!node) return {};
  if (!node.IsScalar() || node.Scalar().empty()) fail(path, std::string(key) + " must name a file");
  std::filesystem::path value = node.Scalar();
  // Relative names are the knob file's neighbours.
  return value.is_absolute() ? value : path.parent_path() / value;
}

const char* kind_name(AccessKind kind) {
  switch (kind) {
    case AccessKind::reg_read:
      return "reg_read";
    case AccessKind::reg_write:
      return "reg_write";
    case AccessKind::buf_read:
      return "buf_read";
    case AccessKind::buf_write:
      return "buf_write";
  }
  // Reached when the value is none of the enumerators above.
  return "?";
}

// Everything the twin's program reaches instead of hardware. Made once before
// main and torn down at exit, after the program's device list is gone.
struct Hardware {
  // The access layer's waits and polls run on virtual time, as the chips answer at once.
  ScopedVirtualClock clock;
  // Kept for the object's whole life, because write_records() needs the output paths at exit.
  UtilityEmuKnobs knobs;
  std::unique_ptr<EmulatedPcieChips> pcie;
  std::unique_ptr<EmulatedUsbChips> usb;
  // A position here is the chip number in the access log and for straps and xspi_fail. PCIe chips
  // come first, then USB chips, then those of the auxiliary boards.
  std::vector<std::shared_ptr<Zel2Chip>> chips;  // PCIe chips first
  // Not owned: the pointers lead into entries held by pcie and usb. Positions match the start of
  // chips, but auxiliary board chips have no frame.
  std::vector<FirmwareFrame*> frames;
  // The auxiliary boards' bridges, each with a chip behind channel B.
  ScopedEmulatedFtdi ftdi;
  // Their I2C buses on channel A.
  std::vector<std::unique_ptr<AuxBoardI2c>> board_i2c;
  // Files of the tree the PCIe backends opened.
  std::shared_ptr<std::atomic<uint64_t>> pcie_opens = std::make_shared<std::atomic<uint64_t>>(0);

  // Builds the PCIe and USB chips, applies the knobs to them, and adds auxiliary boards and decoys
  // last, so the loops over chips do not touch those later ones.
  explicit Hardware(UtilityEmuKnobs k) : knobs(std::move(k)) {
    FirmwareKnobs firmware;
    // Without a knob file the default firmware knobs are applied below.
    if (!knobs.firmware_knobs.empty()) firmware = read_knob_file(knobs.firmware_knobs);
    pcie = std::make_unique<EmulatedPcieChips>(knobs.pcie_chips, zeldevice::io::zel2_pci_vendor_id());
    usb = std::make_unique<EmulatedUsbChips>(knobs.usb_chips);
    for (size_t i = 0; i < pcie->size(); ++i) {
      chips.push_back(pcie->at(i).chip);
      frames.push_back(&pcie->at(i).firmware);
      firmware.apply(pcie->at(i).firmware, static_cast<uint32_t>(i), &pcie->at(i).model_firmware.models);
    }
    for (size_t i = 0; i < usb->size(); ++i) {
      chips.push_back(usb->at(i).chip);
      frames.push_back(&usb->at(i).firmware);
      // Firmware knobs number the chips in one sequence across both buses: with two PCIe chips the
      // first USB chip is number 2.
      firmware.apply(usb->at(i).firmware, static_cast<uint32_t>(pcie->size() + i), &usb->at(i).model_firmware.models);
    }
    for (size_t i = 0; i < chips.size(); ++i) {
      // Chips beyond the end of the list keep their own strap value, and surplus entries are
      // ignored.
      if (i < knobs.straps.size()) chips[i]->set_strap(knobs.straps[i]);
      // The constants stand in for absent knobs; a knob set to 0 is used as 0, so a chip that has
      // not booted can be described.
      chips[i]->poke(kBootHandshakeRegister, knobs.boot_handshake.value_or(kBootHandshakeWord));
      chips[i]->set_boot_status(knobs.host_status.value_or(kBootedHostStatus));
      chips[i]->car().set_pll_never_lock(knobs.pll_never_lock);
      if (knobs.flash_booted) bring_up_flash_controller(*chips[i]);
      if (knobs.ctl_bist_fail) chips[i]->ddr().set_ctl_bist(true, false, 1);
      if (knobs.ddr_word_altered) {
        // Hooks run under the chip's lock, which the chip takes again for the poke.
        Zel2Chip* chip = chips[i].get();
        // The range is inclusive, so + 3 covers the four bytes of one 32-bit word. When a write
        // touches them the hook pokes the knob's value over the word. The value is captured by
        // copy.
        chip->on_memory_write(kFirstDdrWord, kFirstDdrWord + 3, [chip, value = *knobs.ddr_word_altered](uint64_t, uint64_t) {
          chip->poke_memory(kFirstDdrWord, reinterpret_cast<const uint8_t*>(&value), sizeof(value));
        });
      }
    }
    for (const auto& chip : chips) {
      if (knobs.firmware_version) chip->set_firmware_version(*knobs.firmware_version);
      for (const auto& s : knobs.flash_stuck_bits) chip->slow().stick_bits(s.offset, s.mask, s.value);
      for (uint8_t opcode : knobs.flash_failing_opcodes) chip->slow().fail_opcode(opcode);
      if (knobs.slp_window_stalled) chip->slow().set_window_delay(SlowPeripheralModel::FOREVER);
      if (knobs.xspi_busy) chip->slow().set_controller_busy_reads(SlowPeripheralModel::FOREVER);
    }
    if (!knobs.flash_file.empty() && !chips.empty()) load_flash();
    if (knobs.sbp_answer) {
      // Copied into the handlers, so they do not refer back to the knobs.
      const auto answer = *knobs.sbp_answer;
      for (FirmwareFrame* frame : frames) {
        frame->set_handler(fw::SBP_ENTER_POWER_STATE,
                           [answer](Zel2Chip&, uint32_t, const FwRequest&, FwResponse& rsp) {
                             // Overrides just the fields the knob file gave; the others keep what
                             // the response already held. The status is a 32-bit word at byte 16.
                             if (answer.type) rsp.type = *answer.type;
                             if (answer.status) rsp.put<uint32_t>(16, *answer.status);
                             if (answer.qid) rsp.qid = *answer.qid;
                             return true;
                           });
      }
    }
    // Positions are checked against the PCIe and USB chips, as the boards are not added yet. With
    // two chips 0 and 1 are accepted, and 2 throws, which makes install() end the process.
    for (const uint32_t index : knobs.xspi_fail) {
      if (index >= chips.size()) {
        throw std::runtime_error("xspi_fail names chip " + std::to_string(index) + " of " +
                                 std::to_string(chips.size()));
      }
      chips[index]->slow().set_controller_busy_reads(SlowPeripheralModel::FOREVER);
    }
    for (size_t i = 0; i < usb->size(); ++i) {
      // The knob holds offsets into the flash, while the USB device is told chip addresses, hence
      // the added base.
      for (const uint32_t offset : knobs.flash_read_fail)
        usb->at(i).device->fail_reads_covering(SlowPeripheralModel::FLASH_BASE + offset);
      for (const uint64_t address : knobs.usb_read_fail) usb->at(i).device->fail_reads_covering(address);
      // The parser has refused values above the int maximum, so the cast keeps the number.
      if (knobs.usb_fail_after) usb->at(i).device->fail_data_after(static_cast<int>(*knobs.usb_fail_after));
    }
    for (size_t b = 0; b < knobs.aux_boards; ++b) add_board(b);
    if (knobs.decoys) add_decoys();
  }

  // The first chip's flash as the last run left it; no file: a blank flash.
  void load_flash() {
    std::ifstream in(knobs.flash_file);
    if (!in) return;
    size_t line_number = 0;
    for (std::string line; std::getline(in, line);) {
      ++line_number;
      std::istringstream fields(line);
      uint64_t offset = 0, word = 0;
      std::string rest;
      // A line must hold exactly two hexadecimal numbers, the offset a multiple of 4 inside the
      // flash and the word within 32 bits. "0x10 0xdeadbeef" passes; "0x12 0x1" fails because 18
      // is not a multiple of 4. A successful read into rest means a third field, and an empty line
      // is refused too.
      if (!(fields >> std::hex >> offset >> word) || (fields >> rest) || offset % 4 != 0 ||
          offset >= SlowPeripheralModel::FLASH_SIZE || word > 0xFFFFFFFFull) {
        fail(knobs.flash_file, "line " + std::to_string(line_number) + " is not \"<offset> <word>\" in hexadecimal");
      }
      const uint32_t value = static_cast<uint32_t>(word);
      chips[0]->slow().poke_flash(static_cast<uint32_t>(offset), reinterpret_cast<const uint8_t*>(&value), 4);
    }
  }

  // Writes the line format load_flash() parses, so one run can continue from the flash of the run
  // before. The old content is truncated first.
  void save_flash() const {
    std::ofstream out(knobs.flash_file, std::ios::trunc);
    out << std::hex;
    for (const auto& [offset, word] : chips[0]->slow().written_words()) out << "0x" << offset << " 0x" << word << '\n';
  }

  // A quad bridge on the USB bus whose channel A carries the board's I2C
  // devices and channel B the JTAG-to-AXI bridge of a chip of its own (after
  // the PCIe and USB chips in the logs).
  void add_board(size_t index) {
    auto chip = std::make_shared<Zel2Chip>();
    const size_t quad = ftdi.ftdi().add_bridge(BridgeKind::ft4232h, "Quad RS232-HS");
    board_i2c.push_back(std::make_unique<AuxBoardI2c>(ftdi.ftdi(), quad));
    // Channel A sits at the index add_bridge() returned and channel B at the next one.
    ftdi.ftdi().add_tap(quad + 1, std::make_unique<J2aBridgeTap>(*chip));
    UsbIdentity identity;
    identity.vendor = 0x0403;
    identity.product = 0x6011;
    identity.bus = 3;
    // Board index 2 gets port 3 and address 22. The count limit of 64 keeps both numbers within
    // eight bits.
    identity.port = static_cast<uint8_t>(1 + index);
    identity.address = static_cast<uint8_t>(20 + index);
    usb->bus()->attach(chip, identity);
    // Moved last, since the tap and the bus attachment above still use the local pointer. The
    // entry in chips keeps the chip alive for the tap.
    chips.push_back(std::move(chip));
  }

  // Adds near misses for device discovery: the right vendor with another device number, another
  // vendor with the default device number, a link loop, a closed folder and a USB device with a
  // different product number.
  void add_decoys() {
    auto& tree = pcie->sysfs();
    const std::string vendor = zeldevice::io::zel2_pci_vendor_id();
    testing_support::FakePciFunction other_device;
    other_device.location = "0000:41:00.0";
    other_device.vendor = vendor;
    other_device.device = "0x0003";
    tree.add(other_device);
    testing_support::FakePciFunction other_vendor;
    other_vendor.location = "0000:42:00.0";
    other_vendor.vendor = "0x8086";
    tree.add(other_vendor);
    const auto devices = pcie->devices_root();
    // The link leads back to the folder that contains it, so a walk that follows links without a
    // check would go round in circles.
    std::filesystem::create_directory_symlink(devices / "pci0000:00", devices / "pci0000:00" / "loop_to_parent");
    const auto closed = devices / "unreadable";
    // The inner folder is made first, because the chmod to 0 then shuts the outer one to ordinary
    // users.
    std::filesystem::create_directories(closed / "inner");
    ::chmod(closed.c_str(), 0);
    UsbIdentity decoy;
    decoy.product = 3;
    decoy.port = 9;
    decoy.address = 9;
    usb->bus()->attach(std::make_shared<Zel2Chip>(), decoy);
  }

  // Wraps the two openers of the PCIe backend with a counter. The closures share ownership of the
  // counter, so it stays valid in the device manager after the Hardware object is gone.
  zeldevice::io::PcieSeams counted_seams() {
    auto inner = pcie->seams();
    zeldevice::io::PcieSeams seams;
    seams.map_region = [inner, opens = pcie_opens](const std::filesystem::path& path) {
      // Counted before the call, so an attempt that throws is included.
      ++*opens;
      return inner.map_region(path);
    };
    seams.open_dma_node = [inner, opens = pcie_opens](const std::filesystem::path& path) {
      ++*opens;
      return inner.open_dma_node(path);
    };
    return seams;
  }

  // Called from both exit paths. Each record is written if its path was given, and the streams
  // replace what an earlier run left.
  void write_records() {
    if (!knobs.access_log.empty()) {
      std::ofstream out(knobs.access_log);
      // The books of both buses first: what discovery touched at all.
      const auto& bus = *usb->bus();
      out << "usb listings=" << bus.listings() << " contexts=" << bus.open_contexts()
          << " registrations=" << bus.hotplug_registrations().size() << '\n';
      out << "pcie opens=" << pcie_opens->load() << '\n';
      uint64_t dma_starts = 0;
      for (size_t i = 0; i < pcie->size(); ++i) {
        // Sums channels 0 to 3 of the PCIe chips into one figure.
        for (uint32_t channel = 0; channel < 4; ++channel) dma_starts += pcie->at(i).pcie.dma_starts(channel);
      }
      out << "pcie dma_starts=" << dma_starts << '\n';
      for (size_t i = 0; i < chips.size(); ++i) {
        for (const Access& a : chips[i]->log()) {
          // Address and value are printed in hexadecimal; the switch back to decimal applies to
          // the size and to the chip number of the next line. A line reads like "chip 0 reg_read
          // 0x10006020 0x0 4".
          out << "chip " << i << ' ' << kind_name(a.kind) << " 0x" << std::hex << a.addr << " 0x" << a.value << std::dec
              << ' ' << a.size << '\n';
        }
      }
      // The program's pauses, which the virtual clock took at once.
      out << "clock sleeps=" << clock.clock().sleeps() << " slept_ms="
          << std::chrono::duration_cast<std::chrono::milliseconds>(clock.clock().slept()).count() << '\n';
    }
    if (!knobs.flash_file.empty() && !chips.empty()) save_flash();
    if (!knobs.queue_record.empty()) {
      std::ofstream out(knobs.queue_record);
      // Frames follow the order of chips, so these numbers agree with those in the access log.
      for (size_t i = 0; i < frames.size(); ++i) {
        for (const FrameRequest& r : frames[i]->requests()) {
          out << "chip " << i << " qid " << r.qid << " type " << r.req.type << " cmd_id " << r.req.cmd_id << '\n';
        }
      }
    }
  }

  // Runs before the members are destroyed, while the tree still exists. The folder is there only
  // with decoys, so the error for a missing one is ignored.
  ~Hardware() {
    // The tree's closed folder must open again to go with the tree.
    std::error_code ignored;
    std::filesystem::permissions(pcie->devices_root() / "unreadable", std::filesystem::perms::owner_all, ignored);
  }
};

// Null until install() has succeeded and again after tear_down(); both exit functions check it.
Hardware* hardware = nullptr;

// A quick exit does not run atexit functions or static destructors, so the records need this
// separate hook. The hardware itself is not deleted here.
void write_at_quick_exit() {
  if (hardware != nullptr) hardware->write_records();
}

void tear_down() {
  if (hardware == nullptr) return;
  // The records read the chips, frames and clock, so they have to be written before the delete.
  hardware->write_records();
  delete hardware;
  hardware = nullptr;
}

bool install() {
  UtilityEmuKnobs knobs;
  const char* file = std::getenv(kEnvironment);
  try {
    // An unset or empty variable leaves the default knobs in force.
    if (file != nullptr && *file != '\0') knobs = read_utility_emu_knobs(file);
    // Before the atexit registration: the manager outlives the hardware's tear-down.
    auto& manager = zeldevice::IODeviceManager::get_instance();
    // The exception path below covers this constructor too, so a bad firmware knob file or flash
    // file is reported the same way as a bad main knob file.
    hardware = new Hardware(std::move(knobs));
    manager.set_seams({hardware->pcie->devices_root(), hardware->counted_seams(), hardware->usb->bus()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emulated hardware: %s\n", e.what());
    std::fflush(stderr);
    // An exception leaving a static initialiser would end in std::terminate. _Exit gives a plain
    // status 2 instead and runs no exit functions, hence the explicit flush before it.
    std::_Exit(2);
  }
  std::atexit(tear_down);
  std::at_quick_exit(write_at_quick_exit);
  return true;
}

// The variable exists for the side effect of its initialiser; nothing reads it.
[[maybe_unused]] const bool installed = install();

}  // namespace

// Checks the file's form and key names first, then converts key by key. Problems are reported
// through fail() with the file's path, and absent keys leave the defaults.
UtilityEmuKnobs read_utility_emu_knobs(const std::filesystem::path& path) {
  YAML::Node root;
  // BadFile derives from YAML::Exception, so its handler must come first or an unreadable file
  // would be reported as bad YAML.
  try {
    root = YAML::LoadFile(path.string());
  } catch (const YAML::BadFile&) {
    fail(path, "cannot be read");
  } catch (const YAML::Exception& e) {
    fail(path, std::string("is not YAML: ") + e.what());
  }
  UtilityEmuKnobs knobs;
  // An empty file is valid and means the defaults.
  if (!root || root.IsNull()) return knobs;
  if (!root.IsMap()) fail(path, "must be a map of knobs");
  // A new knob needs its name here as well as a read below; without it the loop refuses the key.
  // This also catches misspelled keys, which would otherwise be silently ignored.
  static const char* const known[] = {"pcie_chips",     "usb_chips",      "straps",        "decoys",
                                      "firmware_knobs", "access_log",     "queue_record",  "aux_boards",
                                      "boot_handshake", "host_status",    "sbp_answer",    "pll_never_lock",
                                      "ctl_bist_fail",  "ddr_word_altered", "firmware_version",
                                      "flash_file",     "flash_stuck_bits", "flash_failing_opcodes",
                                      "slp_window_stalled", "xspi_busy", "xspi_fail",
                                      "flash_booted",   "flash_read_fail", "usb_read_fail",  "usb_fail_after"};
  for (const auto& entry : root) {
    const std::string key = entry.first.as<std::string>();
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) fail(path, "unknown key " + key);
  }
  // The struct's own defaults are passed as the fallbacks.
  knobs.pcie_chips = chip_count(root, "pcie_chips", knobs.pcie_chips, path);
  knobs.usb_chips = chip_count(root, "usb_chips", knobs.usb_chips, path);
  knobs.aux_boards = chip_count(root, "aux_boards", knobs.aux_boards, path);
  knobs.straps = list_of<uint32_t>(root, "straps", "number", path);
  knobs.xspi_fail = list_of<uint32_t>(root, "xspi_fail", "chip position", path);
  // Unlike flag_of(), a missing key keeps the struct's default here instead of becoming false.
  if (const YAML::Node decoys = root["decoys"]) {
    try {
      knobs.decoys = decoys.as<bool>();
    } catch (const YAML::Exception&) {
      fail(path, "decoys must be true or false");
    }
  }
  knobs.firmware_knobs = path_of(root, "firmware_knobs", path);
  knobs.access_log = path_of(root, "access_log", path);
  knobs.queue_record = path_of(root, "queue_record", path);
  knobs.boot_handshake = word_of<uint32_t>(root, "boot_handshake", path);
  knobs.host_status = word_of<uint32_t>(root, "host_status", path);
  knobs.pll_never_lock = flag_of(root, "pll_never_lock", path);
  knobs.flash_read_fail = list_of<uint32_t>(root, "flash_read_fail", "flash offset", path);
  for (const uint32_t offset : knobs.flash_read_fail)
    if (offset >= SlowPeripheralModel::FLASH_SIZE) fail(path, "flash_read_fail offset is beyond the flash");
  knobs.usb_read_fail = list_of<uint64_t>(root, "usb_read_fail", "chip address", path);
  knobs.usb_fail_after = word_of<uint32_t>(root, "usb_fail_after", path);
  // Hardware passes this number on as an int, so 2147483647 is the largest value accepted.
  if (knobs.usb_fail_after && *knobs.usb_fail_after > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    fail(path, "usb_fail_after is too large");
  knobs.ctl_bist_fail = flag_of(root, "ctl_bist_fail", path);
  knobs.ddr_word_altered = word_of<uint32_t>(root, "ddr_word_altered", path);
  // The three fields are optional on their own, and their types set the limits: 65535 for type,
  // 255 for qid. An empty map still sets the knob, so the handlers are installed but change no
  // field.
  if (const YAML::Node answer = root["sbp_answer"]) {
    if (!answer.IsMap()) fail(path, "sbp_answer must be a map of type, status and qid");
    UtilityEmuKnobs::SbpAnswer sbp;
    sbp.type = word_of<uint16_t>(answer, "type", path);
    sbp.status = word_of<uint32_t>(answer, "status", path);
    sbp.qid = word_of<uint8_t>(answer, "qid", path);
    knobs.sbp_answer = sbp;
  }
  knobs.firmware_version = word_of<uint32_t>(root, "firmware_version", path);
  knobs.flash_file = path_of(root, "flash_file", path);
  knobs.slp_window_stalled = flag_of(root, "slp_window_stalled", path);
  knobs.xspi_busy = flag_of(root, "xspi_busy", path);
  knobs.flash_booted = flag_of(root, "flash_booted", path);
  if (const YAML::Node stuck = root["flash_stuck_bits"]) {
    if (!stuck.IsSequence()) fail(path, "flash_stuck_bits must be a list of {offset, mask, value}");
    for (const auto& entry : stuck) {
      if (!entry.IsMap()) fail(path, "flash_stuck_bits holds an entry that is not {offset, mask, value}");
      UtilityEmuKnobs::StuckBits bits;
      // A field left out reads as 0: an entry with just an offset and a mask gets the value 0.
      bits.offset = word_of<uint32_t>(entry, "offset", path).value_or(0);
      bits.mask = word_of<uint32_t>(entry, "mask", path).value_or(0);
      bits.value = word_of<uint32_t>(entry, "value", path).value_or(0);
      if (bits.offset >= SlowPeripheralModel::FLASH_SIZE) fail(path, "flash_stuck_bits offset is beyond the flash");
      knobs.flash_stuck_bits.push_back(bits);
    }
  }
  if (const YAML::Node opcodes = root["flash_failing_opcodes"]) {
    if (!opcodes.IsSequence()) fail(path, "flash_failing_opcodes must be a list of opcodes");
    for (const auto& entry : opcodes) {
      // Read through a wide type, as in word_of(), because yaml-cpp would take an 8-bit number as
      // a character. 255 is accepted and 256 refused.
      uint64_t value = 0;
      try {
        value = entry.as<uint64_t>();
      } catch (const YAML::Exception&) {
        fail(path, "flash_failing_opcodes holds a value that is not a number");
      }
      if (value > 0xFF) fail(path, "flash_failing_opcodes holds an opcode beyond 0xFF");
      knobs.flash_failing_opcodes.push_back(static_cast<uint8_t>(value));
    }
  }
  return knobs;
}

}  // namespace tvx::wox::emulator
