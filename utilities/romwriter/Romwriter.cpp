/*
 * Programs a firmware image into one of two flash slots and then points the header at T0 to it.
 * The run first refuses an unreadable or too old image, then reads the T0 header to learn which
 * slot is in use and picks the other one. The image is written before the header, so until the
 * last step the header still names the previous image. Flash reads and writes are requests passed
 * to the runner and waited for one by one, while erases and mode changes are direct driver calls.
 * Many failures leave through exit_process with a code of their own; others return false or pass a
 * driver code up to run.
 */
#include "Romwriter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "RomwriterFiles.hpp"
#include "app/WoxUtility.hpp"
#include "chip/SlpXspi.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "exit/ProcessExit.hpp"
#include "io/IZelIO.hpp"
#include "io/WatchedZelIO.hpp"
#include "io/Zel2PcieIO.hpp"
#include "io/ZelioBridge.hpp"
#include "io/ZelioTiming.hpp"
#include "requests/SpiZelRequests.hpp"

namespace tvx::wox::utils::romwriter {

namespace {

using runner::SpiZelReadRequest;
using runner::SpiZelWritePartialRequest;

// The runner queue that takes every request. Submitting and waiting must name the same queue, or
// the wait would not cover the request.
constexpr uint32_t PROCESSOR = 1;
constexpr uint32_t PROCESSORS = 5;
constexpr int32_t PCIE_INTERFACE = 1;
// Used when the delay option is 0, so 0 means this default and not "no pause".
constexpr int32_t DEFAULT_PAUSE_SECONDS = 2;
constexpr uint32_t ERASE_BLOCK = 0x10000;
// The division drops a remainder, so SLOT_SIZE has to be a multiple of the block for the whole
// slot to be erased. A slot of 0x100000 bytes, for example, would take 16 blocks.
constexpr uint32_t ERASE_BLOCKS = SLOT_SIZE / ERASE_BLOCK;
// The selector handed to the block erase. It has to agree with ERASE_BLOCK, 0x10000 or 65536
// bytes, because write_image steps through the slot by that amount.
constexpr uint32_t BLOCK_64K = 1;

// A relative path, so the dumps land under the directory the tool is started from.
constexpr const char* DUMP_DIR = ".dbg";
constexpr const char* T0_DUMP = "t0_header.hex";
constexpr const char* T1_DUMP = "t1_header.hex";
constexpr const char* IMAGE_DUMP = "write_image.hex";
constexpr const char* HEADER_WRITE_DUMP = "t0_header_write.hex";

// Process codes; the exit status is 256 minus the absolute value.
enum Code : int32_t {
  // By that rule -1 leaves as status 255 and -11 as 245. Scripts may tell failures apart by these
  // numbers, so a new code should take an unused value.
  NO_IMAGE = -1,
  NOT_NEWER = -2,
  BOOT_FAILED = -3,
  HEADER_READ_FAILED = -4,
  DUMP_FAILED = -5,
  IMAGE_MISMATCH = -6,
  IMAGE_WRITE_FAILED = -7,
  HEADER_WRITE_FAILED = -8,
  HEADER_MISMATCH = -11,
};

// The register handles of the access layer are plain heap objects; each driver call takes a fresh one.
using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;
// The result is usually a temporary: it lives to the end of the full expression, long enough for
// the driver call that borrows its pointer. A pointer kept beyond that call would dangle.
Handle fresh_handle(const std::shared_ptr<Zel2Device>& device) { return Handle(device->new_sysapi_handle()); }

// Checks that the whole range lies in the flash without computing its end, which could overflow 32
// bits. The first test keeps the subtraction from wrapping, and bytes must not exceed the flash
// size for the second one to hold. With a flash of 0x100000 bytes and 0x100 to read, the last
// accepted offset is 0xFFF00.
bool in_flash(uint32_t address, uint32_t bytes) {
  return address >= SLP_XSPI_FLASH_BASE && address - SLP_XSPI_FLASH_BASE <= SLP_XSPI_FLASH_SIZE - bytes;
}

std::string dump_path(const char* name) { return std::string(DUMP_DIR) + "/" + name; }

const char* kDocumentation = R"(# Flash image Info

## Overview

# Notes

physical_id : These are multiple ways of identifying Zel-2 device in a system.

- A hardwired id set by GPIO straps on the board. Details follow in later releases.
- The bus id of the device as the host sees it, read with lspci for PCIe and lsusb for USB:

      $ lspci -d 1e50:
      6d:00.0 Processing accelerators: Device 1e50:0002
      $ lsusb -d 1e50:
      Bus 002 Device 003: ID 1e50:0002

  Here the PCIe device id is 6d:00.0 and the USB id is 002.003.

## Terminology

- Physical ID: the id by which a tool selects one Zel-2 device of a system; romwriter takes the strap id
  its backend reads, as decimal text.
- Dieprobe: the tool that reports the parameters and the status of a Zel-2 chip present in a system.
- Chip ID: the unique id read back from the fuses programmed inside the chip.
)";

}  // namespace

const std::map<std::string, int32_t> flash_mode_map = {{"OVERWRITE", 0}, {"INSERT", 1}};

// The match is exact and case-sensitive: "INSERT" gives 1, while "insert" throws.
int32_t flash_mode(const std::string& text) {
  const auto it = flash_mode_map.find(text);
  if (it == flash_mode_map.end()) throw std::runtime_error("Invalid Flash Cmd string: " + text);
  return it->second;
}

std::string RomwriterConfiguration::print() const {
  const std::string text = fmt::format(" loop_count={:#x}, subsystem={}", loop_count, subsystem);
  std::cout << text << "--" << std::endl;
  return text;
}

// Keys that are absent keep their defaults, but a section that is present and not a mapping
// throws, an empty one included. The exceptions are yaml-cpp's own, so the single handler in init
// catches them together with a failed conversion of a value.
RomwriterConfiguration RomwriterConfiguration::decode(const YAML::Node& node) {
  if (!node.IsDefined()) throw YAML::InvalidNode("");
  if (!node.IsMap()) throw YAML::TypedBadConversion<RomwriterConfiguration>(node.Mark());
  RomwriterConfiguration decoded;
  if (const YAML::Node id = node["zel_physical_id"]) decoded.zel_physical_id = id.as<std::string>();
  if (const YAML::Node out = node["output_file"]) decoded.output_file = out.as<std::string>();
  return decoded;
}

Romwriter::Romwriter(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in,
                     char** argv_in)
    : BaseApp("info", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("ROMWRITER")),
      runner(std::make_shared<runner::DeviceRunner>("runner", PROCESSORS)) {}

// The long names registered here are the keys that init looks up, so a renamed option must change
// in both places.
void Romwriter::add_arguments() {
  args->add_argument<std::string>("e", "zel-physical-id",
                                  "Zel device physical id\nIf specified, corresponding Zel-2 device information is "
                                  "reported. \nElse all the connected devices' information is reported.\n(default: 0)",
                                  true);
  args->add_argument<std::string>("f", "file-path", "path to flash file", true);
  args->add_argument<std::string>("m", "mode", "Different modes to be used in flash tool", false);
  args->add_argument<int32_t>("", "version_check", "Check version: 1(default), Skip Version: 0", false);
  args->add_argument<int32_t>("", "debug_option", "Outputs Debug files,headers, image hex files for :1 ", false);
  args->add_argument<int32_t>("", "read_back_erase", "Erase Data to be read after erase for :1", false);
  args->add_argument<int32_t>("", "delay", "default delay :0", false);
  // Each flag is 0 or 1, as its help says: another value would be taken as something the help does not say.
  for (const char* name : {"version_check", "debug_option", "read_back_erase"})
    args->get_option(name)->check(CLI::IsMember({0, 1}));
}

// Collects settings from two sources, the configuration file first and the command line second, so
// that the latter wins for the physical id. A configuration with no section for this tool is fine
// and leaves the defaults.
bool Romwriter::init() {
  logger->info("In init phase of Flash image");
  BaseApp::init();
  BaseApp::setup();
  RomwriterConfiguration decoded;
  const auto configuration = conf_mgmnt::ConfigManager::get_instance()->get_configuration();
  if (configuration && configuration->util && configuration->util->node) {
    // A section that is not a mapping is the file's fault: say where, not how yaml-cpp saw it.
    try {
      decoded = RomwriterConfiguration::decode(*configuration->util->node);
    } catch (const YAML::Exception& e) {
      logger->error(fmt::format("{}: section \"{}\" is not a mapping of settings ({})",
                                conf_mgmnt::ConfigManager::get_instance()->get_configuration_path(), name,
                                e.what()));
      return false;
    }
  }
  const auto physical_id = args->get_text("zel-physical-id");
  // Starting values for options not given: no dumps, read-back after erase on, and a delay of 0,
  // which pause_after_erase turns into its default pause.
  debug_option = 0;
  read_back_erase = 1;
  delay = 0;
  if (const auto f = args->get_text("file-path")) file_path = *f;
  if (const auto m = args->get_text("mode")) mode = *m;
  if (const auto v = args->get_int("version_check")) version_check = *v;
  if (const auto d = args->get_int("debug_option")) debug_option = *d;
  if (const auto r = args->get_int("read_back_erase")) read_back_erase = *r;
  if (const auto d = args->get_int("delay")) delay = *d;
  config = std::make_shared<RomwriterConfiguration>(decoded);
  // Done after the decoded section is copied in; in the other order the file would override the
  // command line.
  if (physical_id) config->zel_physical_id = *physical_id;
  runner->init();
  return true;
}

// Makes a queued request synchronous: on return the queue has drained, so callers may read the
// response and data at once. Without the wait they could look at a request still in progress.
template <typename Request>
void Romwriter::run_request(const std::shared_ptr<Request>& request) {
  runner->submit(PROCESSOR, request);
  runner->wait_for_queue_completion(PROCESSOR);
}

void Romwriter::pause_after_erase() const {
  // On the access layer's clock, which resumes after signals.
  // A negative delay pauses not at all; a long one is slept in pieces the millisecond count can hold.
  int64_t ms = int64_t{delay != 0 ? delay : DEFAULT_PAUSE_SECONDS} * 1000;
  // The seconds were widened to 64 bits before the multiplication, so a large delay cannot
  // overflow. A delay of 3000000 seconds is 3000000000 ms, slept as 2147483647 and then 852516353.
  while (ms > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
    zelio_sleep_ms(piece);
    ms -= piece;
  }
}

// Everything that can refuse the job cheaply, such as the device, dump directory, file and
// version, is tested before the first erase. From there the order is fixed: boot check, header
// read, slot choice, image, header.
bool Romwriter::run() {
  logger->info("In run phase of Flash image");
  runner->run();
  logger->info("Device Found Done zel-physical-id=", config->zel_physical_id);
  const auto device = get_device_from_phys_id(config->zel_physical_id);
  if (!device) {
    logger->error("device handle error");
    return false;
  }
  const auto info = device->get_io()->get_device_info();
  // Missing device info counts as not PCIe, so the DMA handling is skipped instead of
  // dereferencing a null pointer.
  const bool pcie = info && info->interface_type == PCIE_INTERFACE;
  std::shared_ptr<zeldevice::Zel2PcieIO> pcie_io;
  if (pcie) {
    // Stays null for other interfaces, which is how the end of this method knows whether there is
    // DMA to switch back on.
    pcie_io = std::dynamic_pointer_cast<zeldevice::Zel2PcieIO>(device->get_io());
    if (!pcie_io) {
      logger->error("couldn't fetch zel2_pcie_device");
      return false;
    }
    // Every transfer of the flash work goes through the register window.
    pcie_io->set_dma_enabled(false);
  }
  // Created before the flash is touched, so a directory that cannot be made stops the run while
  // the old contents are intact.
  if (debug_option != 0) {
    if (!make_dump_dir(DUMP_DIR)) {
      logger->error(fmt::format("[error] cannot create directory {}: {}", DUMP_DIR, std::strerror(errno)));
      return false;
    }
    logger->trace(".dbg Dir Created ");
  }
  const auto start = zeldevice::io::zelio_clock().now();
  logger->trace("[FLASH_TOOL]: T0 Addr :  Size : ", std::hex, T0_ADDR, T0_SIZE);
  logger->trace("[FLASH_TOOL]: T1 Addr :  Size : ", std::hex, T1_ADDR, SLOT_SIZE);
  logger->trace("[FLASH_TOOL]: T2 Addr :  Size : ", std::hex, T2_ADDR, SLOT_SIZE);

  // An early probe: a wrong path is reported before the device is asked for its version. The
  // contents are read and judged further down.
  if (!std::ifstream(file_path)) {
    logger->error(fmt::format("[error] cannot open file {}", file_path));
    exit_process(NO_IMAGE);
  }
  // Watched: a failed read gives 0, older than any image, and the version check would let anything through.
  const auto watched = std::make_shared<zeldevice::WatchedZelIO>(device->get_io());
  // The handle owns only the small shared_ptr on the heap; watched itself stays alive in this
  // method so that it can be asked afterwards whether the read failed.
  const uint32_t device_version =
      zelio_reg_read(Handle(new std::shared_ptr<zeldevice::IZelIO>(watched)).get(), DEVICE_VERSION_REGISTER);
  if (watched->failed(*logger, "reading the device firmware version")) return false;
  // Read once and refused whole before any erase: this copy is what gets flashed.
  const ImageFile image = read_image(file_path);
  if (!image.error.empty()) {
    logger->error("[error]", image.error);
    exit_process(NO_IMAGE);
  }
  const uint32_t hdr_version = word_at(image.words, IMAGE_HDR_VERSION);
  const uint32_t opt_version = word_at(image.words, IMAGE_OPT_VERSION);
  logger->trace("HDROffset  = ", 4, "OPToffset = ", 6);
  logger->trace("HDRRow =", IMAGE_HDR_VERSION, "OPTRow = ", IMAGE_OPT_VERSION);
  logger->trace("HDR = ", hdr_version, "OPT = ", opt_version);
  // The header version wins unless it is 0: header 5 and optional 7 give 5, header 0 and optional
  // 7 give 7.
  const uint32_t incoming = hdr_version != 0 ? hdr_version : opt_version;
  logger->info("Incoming Flash Firmware Version ", incoming);
  logger->info("Device Firmware Verion ", device_version);

  if (version_check != 0) {
    // An equal version is refused too, so flashing version 12 onto a device at 12 needs
    // version_check 0. The comparison is unsigned.
    if (incoming <= device_version) {
      logger->info("Incoming Flash Firmware Version (", incoming, ") <= Device Firmware version(", device_version, ")");
      exit_process(NOT_NEWER);
    }
    logger->info("Incoming Flash Firmware version(", incoming, ") is  higher than flashed version(", device_version,
                 ") Continue flashing");
  } else {
    logger->warn("VERSION_CHECK DISABLED Incoming Flash Firmware version(", incoming,
                 ") is  higher than flashed version(", device_version, ") Continue flashing");
  }

  logger->info("Device Initialisation Started ");
  // Any non-zero status ends the run here, before the flash controller is remapped or anything is
  // erased.
  if (const int32_t rc = slp_xspi_get_boot_status(fresh_handle(device).get()); rc != 0) {
    logger->error("slp_xspi_get_boot_status", "FAILED :", rc);
    logger->error("Device Boot Failed");
    exit_process(BOOT_FAILED);
  }
  logger->info("Device Boot Done");
  if (const int32_t rc = slp_xspi_remap(fresh_handle(device).get()); rc != 0) {
    logger->error("slp_xspi_remap", "FAILED :", rc);
  }
  // A failure is only logged at this point, since read_header sets the same mode again and returns
  // the code if that fails.
  if (const int32_t rc = slp_xspi_set_ctrl_work_mode(fresh_handle(device).get(), SLP_XSPI_MODE_DIRECT); rc != 0) {
    logger->error("slp_xspi_set_ctrl_work_mode", "FAILED :", rc);
  }
  logger->info("Device Initialisation Done ");

  std::vector<uint32_t> header(HEADER_WORDS, 0);
  // The slot choice depends on this header, so a failed read must end the run: guessing could put
  // the erase on the slot in use.
  if (read_header(device, T0_ADDR, HEADER_BYTES, header, debug_option, T0_DUMP) != 0) {
    logger->error("Reading Header Failed");
    exit_process(HEADER_READ_FAILED);
  }
  logger->info("Reading Header Done");

  // The slot for the cases where the header gives no usable answer: its length check fails, it has
  // no next address, or that address is neither slot.
  uint32_t new_slot = T1_ADDR;
  const uint32_t len = header[HDR_LEN];
  const uint32_t nlen = header[HDR_NLEN];
  // The length is stored with its bitwise complement, so random contents are unlikely to pass.
  // Erased flash reads 0xFFFFFFFF in both words; the complement of that is 0, the words do not
  // match, and the image goes to T1.
  if (len == static_cast<uint32_t>(~nlen)) {
    logger->trace("Reading T0 Header Has Valid Len : NLen : ", std::hex, len, nlen);
    if (header[HDR_USE_IMG] != 0) {
      logger->trace("Reading T0 Header Has Valid Img :: USE_IMG : ", std::hex, header[HDR_USE_IMG]);
    }
    const uint32_t next = header[HDR_NEXT_ADDR];
    if (next != 0) {
      // The header stores addresses shifted by DEVICE_ALIAS, and the new header adds it back. A
      // stored value below the alias wraps around in unsigned arithmetic, so the result has to
      // pass in_flash before it is read.
      const uint32_t current = next - DEVICE_ALIAS;
      // Filled only for the trace and the debug dump. The slot is chosen from the address alone,
      // so a failed read of this second header does not change it.
      std::vector<uint32_t> current_header(HEADER_WORDS, 0);
      // A header is flash contents, not a trusted pointer: outside the flash there is nothing of ours to read.
      if (!in_flash(current, HEADER_BYTES)) {
        logger->warn("T0 Header Next_Addr outside the flash, not read:", std::hex, next);
      } else if (read_header(device, current, HEADER_BYTES, current_header, debug_option, T1_DUMP) == 0) {
        logger->trace("Reading T0 Header Has Valid Next :: Next_Addr :", std::hex, current);
      }
      // The two slots alternate: a header naming T1 sends the image to T2, and one naming T2 sends
      // it to T1. The slot the header points to is thus left alone by the erase.
      if (current == T1_ADDR) {
        logger->trace("Reading T0 Header Has Next_Addr :  ", std::hex, current);
        logger->trace("T0 Header Will Have New_Addr  :    ", std::hex, T2_ADDR);
        new_slot = T2_ADDR;
      } else if (current == T2_ADDR) {
        logger->trace("Reading T0 Header Has Next_Addr : ", std::hex, current);
        logger->trace("T0 Header Will Have New_Addr  :  ", std::hex, T1_ADDR);
        new_slot = T1_ADDR;
      }
    }
  }
  logger->trace("Final T0 Header Will Have  New_Addr   ", std::hex, new_slot);
  logger->trace("Writing T1 Image At New_Addr          ", std::hex, new_slot);

  // Must come before the header write. If the image fails, the run ends with T0 unchanged and
  // still pointing at the previous slot.
  if (write_image(device, new_slot, SLOT_SIZE, debug_option, image.words) != 0) {
    logger->error("Writing T1 Image At New_Addr Failed");
    exit_process(IMAGE_WRITE_FAILED);
  }
  logger->info("Writing Image File : Done");

  // Words not set below stay 0. The length 0x100 and 0xFFFFFEFF are complements, so the next run
  // accepts this header and finds new_slot in it, which makes the slots alternate.
  std::vector<uint32_t> new_header(HEADER_WORDS, 0);
  new_header[HDR_LEN] = 0x100;
  new_header[HDR_NLEN] = 0xFFFFFEFF;
  new_header[HDR_NEXT_ADDR] = new_slot + DEVICE_ALIAS;
  if (write_header(device, T0_ADDR, HEADER_BYTES, debug_option, new_header) != 0) {
    logger->error("FAILURE: Program Flash Failed ");
    exit_process(HEADER_WRITE_FAILED);
  }
  logger->trace("Updating To Header At T0_Addr :  Done");
  // Restores what was switched off before the flash work; there is nothing to restore when the
  // device is not on PCIe.
  if (pcie_io) pcie_io->set_dma_enabled(true);

  logger->info("PROGRAM FLASH SUCCESS");
  const auto elapsed = zeldevice::io::zelio_clock().now() - start;
  // The clock counts nanoseconds, hence the division by 1e9: a count of 2500000000 prints as
  // 2.500000.
  logger->info(fmt::format("PROGRAM FLASH COMPLETED in {:.6f} seconds ", static_cast<double>(elapsed.count()) / 1e9));
  return true;
}

// Reads byte_count bytes at an absolute flash address into out, replacing its contents and size.
// Returns 0, the driver's code if the mode cannot be set, or -1 if the read fails, in which case
// out is untouched. Callers index out by header field, so byte_count has to cover the fields they
// use.
int32_t Romwriter::read_header(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t byte_count,
                               std::vector<uint32_t>& out, int32_t debug, const std::string& dump_name) {
  // The read and write requests count from the start of the flash, whereas the erase calls take
  // the absolute address. Mixing the two up would hit the wrong place.
  const uint32_t offset = address - SLP_XSPI_FLASH_BASE;
  if (const int32_t rc = slp_xspi_set_ctrl_work_mode(fresh_handle(device).get(), SLP_XSPI_MODE_DIRECT); rc != 0) {
    logger->error("slp_xspi_set_ctrl_work_mode", "FAILED :", rc);
    return rc;
  }
  const std::string path = dump_path(dump_name.c_str());
  logger->info("Reading Header in ", path);
  const auto request = SpiZelReadRequest::create(common::base_zel_util::next_instance_id(), device, offset, byte_count);
  run_request(request);
  // A header not read is no header: taken as blank, it would send the image
  // over the one the flash boots from.
  if (request->get_response().status != 0) return -1;
  const auto& words = request->get_data();
  out.assign(words.begin(), words.end());
  if (debug != 0) {
    // Someone who asked for dumps gets an exit if one cannot be written. Both calls of this method
    // in run come before the first erase, so the flash is still unchanged then.
    if (!write_dump(DUMP_DIR, dump_name, words)) {
      logger->error(fmt::format("[error] cannot open file {}", path));
      exit_process(DUMP_FAILED);
    }
    logger->trace("Device Read done,size", "file= ", std::hex, words.size(), path);
  }
  return 0;
}

// Erases the sector at address, then writes the first byte_count / 4 words of header. The vector
// must hold at least that many, as the copy below does not check. A driver code is returned for
// run to turn into its exit code.
int32_t Romwriter::write_header(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t byte_count,
                                int32_t debug, const std::vector<uint32_t>& header) {
  const uint32_t offset = address - SLP_XSPI_FLASH_BASE;
  // The result is kept and judged only after the pause, so the device gets its settling time
  // whether or not the erase succeeded.
  const int32_t erased = slp_xspi_sector_erase(fresh_handle(device).get(), address);
  pause_after_erase();
  logger->info("WRITE HEADER ERASE DONE");
  if (erased != 0) {
    logger->error("slp_xspi_sector_erase", "FAILED :", erased);
    return erased;
  }
  const std::vector<uint32_t> words(header.begin(), header.begin() + byte_count / 4);
  if (const int32_t rc = slp_xspi_set_ctrl_work_mode(fresh_handle(device).get(), SLP_XSPI_MODE_DIRECT); rc != 0) {
    logger->error("slp_xspi_set_ctrl_work_mode", "FAILED :", rc);
    return rc;
  }
  const auto write = SpiZelWritePartialRequest::create(common::base_zel_util::next_instance_id(), device, offset,
                                                       words, static_cast<uint32_t>(read_back_erase));
  run_request(write);
  // Status 1 leaves at once with HEADER_MISMATCH, so this failure can be told from an erase or
  // mode failure, which run reports as HEADER_WRITE_FAILED.
  if (write->get_response().status == 1) {
    logger->error("WRITING HEADER FAILED \n");
    exit_process(HEADER_MISMATCH);
  }
  logger->info("Reading Back and Comparing HEADER");
  const auto read = SpiZelReadRequest::create(common::base_zel_util::next_instance_id(), device, offset, byte_count);
  run_request(read);
  if (debug != 0) {
    const std::string path = dump_path(HEADER_WRITE_DUMP);
    write_dump(DUMP_DIR, HEADER_WRITE_DUMP, read->get_data());
    logger->trace("Verifying Header Write went Fine with ", "\"" + path + "\"");
  }
  return 0;
}

// Erases the slot block by block and writes the image only if every erase returned 0. The whole
// slot is cleared whatever the image's length, so nothing of a longer earlier image remains behind
// a shorter one.
int32_t Romwriter::write_image(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t,
                               int32_t debug, const std::vector<uint32_t>& image) {
  const uint32_t offset = address - SLP_XSPI_FLASH_BASE;
  int32_t combined = 0;
  for (uint32_t k = 0; k < ERASE_BLOCKS; ++k) {
    // The absolute address of block k: the third one, k = 2, starts 0x20000 bytes into the slot.
    const uint32_t block = address + k * ERASE_BLOCK;
    const int32_t rc = slp_xspi_winbond_block_erase(fresh_handle(device).get(), block, BLOCK_64K);
    // Collects the codes so that a later success cannot hide an earlier failure. Bits of several
    // codes may mix, so the sum is good only for a test against 0; the log line carries the code
    // of the single call.
    combined |= rc;
    if (combined != 0) {
      logger->error("slp_xspi_winbond_block_erase", "FAILED :", rc);
    } else {
      logger->info("WRITE IMAGE ERASE block", k + 1, "of", ERASE_BLOCKS, "at", std::hex, block, "done");
    }
    // Runs once per block, so the delay option is multiplied: 16 blocks at the default 2 seconds
    // would add 32 seconds.
    pause_after_erase();
  }
  logger->info("WRITE IMAGE ERASE DONE");
  if (combined != 0) return combined;
  if (const int32_t rc = slp_xspi_set_ctrl_work_mode(fresh_handle(device).get(), SLP_XSPI_MODE_DIRECT); rc != 0) {
    logger->error("slp_xspi_set_ctrl_work_mode", "FAILED :", rc);
    return rc;
  }
  const auto write = SpiZelWritePartialRequest::create(common::base_zel_util::next_instance_id(), device, offset,
                                                       image, static_cast<uint32_t>(read_back_erase));
  run_request(write);
  // Exits with its own code, status 250. Another non-zero status is returned at the end instead,
  // and run then exits with IMAGE_WRITE_FAILED, status 249.
  if (write->get_response().status == 1) exit_process(IMAGE_MISMATCH);
  if (debug != 0) {
    logger->trace("Write image hex file", std::hex, write->get_read_back().size());
    // Dumps what the request read back from the device and not the image passed in, so the file
    // can be compared with the source.
    write_dump(DUMP_DIR, IMAGE_DUMP, write->get_read_back());
  }
  logger->info("Reading Back and Comparing Image ");
  return write->get_response().status;
}

std::optional<std::string> Romwriter::get_documentation() { return std::string(kDocumentation); }

namespace {

// A namespace-scope object, so the tool registers itself during static initialization. The lambda
// creates the Romwriter only when called and passes on its share of the arguments by move.
const common::app1::ToolRegistration registration(
    "romwriter", "Utility to program flash image linked list via USB/PCIe",
    [](std::shared_ptr<common::args::Args> args, int argc, char** argv) -> std::shared_ptr<common::app1::BaseWoxApp> {
      return std::make_shared<Romwriter>("info", std::move(args), argc, argv);
    });

}  // namespace

}  // namespace tvx::wox::utils::romwriter
