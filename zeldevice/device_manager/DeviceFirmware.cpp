// Firmware images and processor boot: the sys api, MCP0, VPU0, the eight
// NNPs and the RWCP.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/printers.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/DeviceFeatureFlags.hpp"
#include "firmware/FirmwareImages.hpp"
#include "io/IZelIO.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Ipcu.hpp"
#include "sysapi/Proc.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseDesc.hpp"
#include "utils/data_comparison.hpp"
#include "utils/fs.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

const zeldevice::ContextPtr no_context;
using utils::data_comparison::compare_buffers;
using utils::fs::fs_read_bytes_into;

constexpr uint64_t kSysApiAddress = 0x83900000;
constexpr uint64_t kMcpAddress = 0x83800000;
constexpr uint64_t kVpuAddress = 0x83A00000;
// Both NNP images pass through this one staging address in turn, so the IRAM copies have to end
// before the DRAM image is written over them.
constexpr uint64_t kNnpStaging = 0x12200000;
constexpr uint64_t kNnpIramLocal = 0x40000;
constexpr uint64_t kNnpDramLocal = 0x60000;
constexpr uint64_t kRwcpIramAddress = 0x10050000;
constexpr uint64_t kRwcpDramAddress = 0x10058000;
constexpr uint64_t kRwcpControlReg = 0x10032788;
constexpr uint32_t kMcpProc = 0;
constexpr uint32_t kVpuProc = 10;
constexpr uint32_t kMcpRequestMailbox = 16;
constexpr uint32_t kMcpReplyMailbox = 0;
constexpr uint32_t kMcpReplyPolls = 65536;
constexpr uint32_t kNnpPacketId = 0x12341234;
// No descriptor carries this id: IRAM copies count up from 0x12341234 and DRAM copies from
// 0x12351234.
constexpr uint32_t kNnpInjectedPacketId = 0xABCDABCD;
// The DRAM image's copies count on from here, apart from the IRAM image's.
constexpr uint32_t kNnpDramPacketStep = 0x10000;
constexpr uint32_t kNnpAllMask = 255;
constexpr int32_t kNnpWaitReads = 4096;
// The descriptor's run field holds at most this many bytes.
constexpr uint32_t kMaxTseRun = 65536;
constexpr uint32_t kTseDescBytes = 96;

// True means the file opened; an empty file gives empty text. Binary mode and stream-buffer
// iterators keep the bytes as they are, whitespace included.
bool read_whole(const std::filesystem::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The folder joined with the file name; an empty folder leaves the bare name.
std::filesystem::path firmware_file(const std::filesystem::path& folder, const char* file) {
  return folder.empty() ? std::filesystem::path(file) : folder / file;
}

}  // namespace

zt_status_code Device::load_sys_api() {
  const auto image = firmware::sys_api_image();
  logger->info("loading sys api hex embedded in proxy ");
  logger->info(" sys api hex file sha1sum ", image.identity);
  const auto bytes = image.to_bytes();
  // A write that failed leaves the chip without its system services.
  const auto status = io->buf_write(kSysApiAddress, bytes.data(), bytes.size(), no_context);
  if (status != ZT_SUCCESS) logger->error(name, "sys api image write failed, status:", to_cstring(status));
  return status;
}

// False sends load_mcp_firmware to the embedded image. The outputs are written only after the file
// has been read, so a failure leaves the caller's values alone.
bool Device::read_mcp_firmware_file(std::vector<uint32_t>& words, uint64_t& load_address) {
  const auto& folder = configuration().device_manager.dm_firmware_path;
  if (folder.empty()) {
    logger->warn("loading mcp firmware from file failed, file path not provided");
    return false;
  }
  const auto path = folder / "hex";
  if (!std::filesystem::exists(path)) {
    logger->info("Attempting to get packaged mcp firmware");
    return false;
  }
  std::string text;
  if (!read_whole(path, text)) {
    logger->error("error in opening file:", path.string());
    return false;
  }
  words = firmware::parse_hex_words(text);
  load_address = kMcpAddress;
  return true;
}

zt_status_code Device::load_mcp_firmware(ZelIOPtr target) {
  std::vector<uint32_t> words;
  uint64_t address = kMcpAddress;
  if (read_mcp_firmware_file(words, address)) {
    logger->info("got mcp firmware from file");
  } else {
    logger->info("Mcp firmware with mcp kernel from ztm flow");
    words = firmware::mcp_image().to_words();
    address = kMcpAddress;
  }
  if (boot_mcp_firmware(target, address, words)) {
    logger->info("mcp boot succesful");
    return ZT_SUCCESS;
  }
  logger->error(name, "couldn't load up mcp0 for device:", target->get_instance_name());
  return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
}

// Writes the image, queues a hello, starts MCP0 at the load address and waits for its two-word
// reply. True means that the firmware itself answered without an error, not merely that the
// processor was released.
bool Device::boot_mcp_firmware(ZelIOPtr target, uint64_t load_address, const std::vector<uint32_t>& words) {
  logger->info(name, "booting mcp firmware");
  logger->debug("booting mcp  start:", fmt::format("0x{:x}", load_address), " size:", words.size() * 4);
  target->buf_write(load_address, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4, no_context);
  // The handle is the address of the pointer variable, so it is good only while `target` is in
  // scope.
  zelio_handle handle = &target;
  // Queued before the processor is released, so the message is already in the mailbox when the
  // firmware starts.
  const uint32_t hello[2] = {1, 0};
  ipcu_send(handle, kMcpRequestMailbox, 2, hello);
  // The start address is set while the processor is both held in reset (0) and stalled; releasing
  // the reset (1) still leaves it stalled until proc_run. The first step that fails skips the
  // rest.
  if (proc_reset(handle, kMcpProc, 0) != 0 || proc_stall(handle, kMcpProc) != 0 ||
      proc_set_start_address(handle, kMcpProc, static_cast<uint32_t>(load_address)) != 0 ||
      proc_reset(handle, kMcpProc, 1) != 0) {
    logger->error("error in mcp init");
    return false;
  }
  if (proc_run(handle, kMcpProc) != 0) {
    logger->error("error in runstall disable");
    return false;
  }
  // Without a reply, two words are read back from the request mailbox, where the unanswered hello
  // was put.
  if (const int32_t waited = ipcu_wait_fifo_count(handle, kMcpReplyMailbox, 2, kMcpReplyPolls); waited != 0) {
    uint32_t unread[2] = {};
    ipcu_receive(handle, kMcpRequestMailbox, 2, unread);
    logger->error("MCP did not send IPCU, msg:", waited);
    return false;
  }
  uint32_t message[2] = {};
  ipcu_receive(handle, kMcpReplyMailbox, 2, message);
  // Bits 8 to 15 of the first word carry the error: 0x0300 gives 3. The second word is the
  // version: 0x00010203 is logged as major 1, minor 2, patch 3.
  const uint32_t error = (message[0] >> 8) & 0xFF;
  if (error != 0) {
    logger->error("MCP send IPCU msg with ERROR:", error);
    return false;
  }
  logger->info("MCP Message Status:", 0);
  logger->info("MCP FW version Major:", message[1] >> 16, ", Minor:", (message[1] >> 8) & 0xFF, ", Patch:",
               message[1] & 0xFF);
  return true;
}

// Hands back the raw text of the hex file, with `size` counting its characters; load_vpu_firmware
// turns it into words. There is no embedded image to fall back on, so false fails the VPU load.
bool Device::read_vpu_firmware_file(std::vector<uint8_t>& bytes, uint64_t& load_address, uint64_t& size) {
  const auto& folder = configuration().device_manager.dm_firmware_path;
  if (folder.empty()) {
    logger->warn("loading vpu fw from file failed, file path not provided");
    return false;
  }
  const auto path = folder / "vpu0.hex";
  if (!std::filesystem::exists(path)) {
    logger->warn("loading vpu fw from file failed, file doesnot exist:", path.string());
    return false;
  }
  logger->debug(name, "vpu fw file path", path.string());
  std::string text;
  if (!read_whole(path, text)) {
    logger->error(name, "error in opening  vpu firmware file:", path.string());
    return false;
  }
  bytes.assign(text.begin(), text.end());
  load_address = kVpuAddress;
  size = bytes.size();
  return true;
}

// Parses the file, writes the image, reads it back and compares it, and only then starts the VPU,
// so that it does not run a damaged image.
zt_status_code Device::load_vpu_firmware() {
  logger->info(name, "booting vpu firmware...");
  std::vector<uint8_t> file;
  uint64_t address = 0;
  uint64_t size = 0;
  if (!read_vpu_firmware_file(file, address, size)) {
    logger->warn("vpu firmware read from file failed");
    return ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  logger->debug("Got vpu firmware from file");
  zelio_handle handle = &io;
  // MCP0 is held in reset before VPU memory is touched, though the result is judged only after the
  // image is verified. Nothing here releases MCP0 again; boot_mcp_firmware does that.
  const int32_t mcp_hold = proc_reset(handle, kMcpProc, 0);
  logger->debug("vpu start address:", fmt::format("0x{:x}", address));
  logger->debug("vpu_start:", fmt::format("0x{:x}", kVpuAddress));
  const auto words = firmware::parse_hex_words(std::string(file.begin(), file.end()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
  const uint64_t length = words.size() * 4;
  if (io->buf_write(kVpuAddress, bytes, length, no_context) != ZT_SUCCESS) {
    logger->error("error in vpu load_dat_file");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  logger->trace("load dat file and confirm back");
  std::vector<uint8_t> back(length, 0);
  if (io->buf_read(kVpuAddress, back.data(), length, no_context) != ZT_SUCCESS) {
    logger->error("error in vpu load_dat_file");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  if (!compare_buffers(back.data(), bytes, length)) {
    logger->debug("dat file readback comparison failed");
    logger->error("error in vpu load_dat_file");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  if (mcp_hold != 0 || proc_reset(handle, kVpuProc, 0) != 0 || proc_stall(handle, kVpuProc) != 0 ||
      proc_set_start_address(handle, kVpuProc, static_cast<uint32_t>(kVpuAddress)) != 0 ||
      proc_reset(handle, kVpuProc, 1) != 0) {
    logger->error("Error in vpu init");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  if (proc_run(handle, kVpuProc) != 0) {
    logger->error("error in runstall disable");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  logger->info(name, "vpu firmware load success");
  return ZT_SUCCESS;
}

// Cycles the NNPs through reset while they are stalled, loads IRAM and then DRAM through the
// staging area, and lets the processors run. Failures are gathered in `failed` and `images` and
// judged once at the end.
zt_status_code Device::load_nnp_firmware(ZelIOPtr target) {
  zelio_handle handle = &target;
  // The bitwise `|` makes both calls run even when the first one fails.
  int32_t failed = car_enable_unit35(handle, 1) | car_enable_unit36(handle, 1);
  // Stalled first, so that the NNPs leave the reset below without running; proc_run lets them go
  // after the images are loaded.
  for (uint32_t nnp = 0; nnp < 8; ++nnp) nnp_stall(handle, nnp);
  car_set_pll_leg_bypass(handle, 1, 0, 0);
  car_set_pll_leg_bypass(handle, 1, 2, 0);
  car_assert_nnp_resets(handle);
  car_deassert_nnp_resets(handle);
  car_set_pll_leg_bypass(handle, 0, 0, 0);
  car_set_pll_leg_bypass(handle, 0, 2, 0);

  const auto& folder = configuration().device_manager.dm_firmware_path;
  const auto iram_file = firmware_file(folder, "nnp.iram.bin");
  const auto dram_file = firmware_file(folder, "nnp.dram.bin");
  std::vector<uint8_t> iram;
  std::vector<uint8_t> dram;
  // Both files must exist or neither is used, so IRAM and DRAM come from the same source. With no
  // folder set, the bare names are looked up in the working directory.
  if (std::filesystem::exists(iram_file) && std::filesystem::exists(dram_file)) {
    fs_read_bytes_into(iram_file, iram);
    fs_read_bytes_into(dram_file, dram);
  } else {
    logger->info("getting packaged nnp fw from proxy");
    iram = firmware::nnp_iram_image().to_bytes();
    dram = firmware::nnp_dram_image().to_bytes();
  }
  // load_nnp_image waits for its copies before it reports success, which is what lets the second
  // call reuse the staging address.
  zt_status_code images = load_nnp_image(target, iram, kNnpStaging, true, iram.size());
  if (images == ZT_SUCCESS) images = load_nnp_image(target, dram, kNnpStaging, false, dram.size());
  // Processors 2 to 9 are NNPs 0 to 7, so NNP 3 is processor 5; 0 is MCP0 and 10 the VPU.
  for (uint32_t proc = 2; proc <= 9; ++proc) failed |= proc_run(handle, proc);
  logger->debug(name, "[BOOT_NNP]: Runstalls disabled");
  if (failed != 0 || images != ZT_SUCCESS) {
    logger->error(name, "couldn't boot nnp for:", target->get_instance_name());
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  logger->info(name, "nnp boot successful");
  return ZT_SUCCESS;
}

// An image that reads back differently fails the boot: the NNPs would run
// whatever the staging area holds.
zt_status_code Device::load_nnp_image(ZelIOPtr target, const std::vector<uint8_t>& image, uint64_t staging_address,
                                      bool iram, uint64_t size) {
  size = std::min<uint64_t>(size, image.size());
  target->buf_write(staging_address, image.data(), size, no_context);
  logger->info("load dat file and confirm back");
  std::vector<uint8_t> back(size, 0);
  if (target->buf_read(staging_address, back.data(), size, no_context) != ZT_SUCCESS) return ZT_INVALID_VALUE;
  if (!compare_buffers(back.data(), image.data(), size)) {
    logger->info("dat file readback comparison failed");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }

  zelio_handle handle = &target;
  const uint64_t local = iram ? kNnpIramLocal : kNnpDramLocal;
  // The injected fault changes only the id that is waited for; the descriptors are pushed as
  // usual. With PROXY_FEATURE_FLAGS=0x405, bits 0 and 2 of the low byte pick attempts 0 and 2.
  bool injected = false;
  if (const auto flags = proxy_feature_flags(); feature_fault_for(flags, kFeatureNnpBootTseTimeout, attempt_count)) {
    logger->warn("FAULT_INJECT::NNP_BOOT_FAIL_TSE_TIMEOUT - will be injected on on epids=",
                 fmt::format("0x{:x}", flags & 0xFF));
    injected = true;
  }
  // Runs of at most 64 KiB: one descriptor of run × count, then one for the
  // remainder.
  const uint64_t run = std::min<uint64_t>(size, kMaxTseRun);
  // For 150000 bytes, run is 65536, whole 2 and rest 18928, giving pieces {0, 65536, 2} and
  // {131072, 18928, 1}. For 1000 bytes, run is 1000 and one piece covers it. An empty image has
  // run 0, which must not be divided by; it yields no pieces and succeeds.
  const uint64_t whole = run ? size / run : 0;
  const uint64_t rest = size - whole * run;
  struct Piece {
    uint64_t offset, run, count;
  };
  std::vector<Piece> pieces;
  if (whole) pieces.push_back({0, run, whole});
  if (rest) pieces.push_back({whole * run, rest, 1});
  int32_t failed = 0;
  // Each copy gets a packet id of its own: the stream keeps showing the last
  // id it reported, so a copy with the previous one's id would seem done
  // before it ends.
  uint32_t packet_id = kNnpPacketId + (iram ? 0 : kNnpDramPacketStep);
  for (const auto& piece : pieces) {
    uint8_t desc[kTseDescBytes] = {};
    failed |= tse_desc_init(desc, 2, 0, packet_id, staging_address + piece.offset, local + piece.offset, kNnpAllMask);
    failed |= tse_desc_set_address(desc, 0, packet_id, staging_address + piece.offset, local + piece.offset, 0,
                                   kNnpAllMask);
    failed |= tse_desc_set_dims(desc, static_cast<uint32_t>(piece.run), static_cast<int32_t>(piece.run),
                                static_cast<uint32_t>(piece.count), static_cast<uint32_t>(piece.run),
                                static_cast<int32_t>(piece.run), static_cast<uint32_t>(piece.count));
    failed |= tse_push_desc(handle, 4, desc, 0);
    // Waiting here, piece by piece, keeps the staging area unchanged until the copy out of it has
    // been reported.
    failed |= rob_queue_wait_pkt_id(handle, 0, injected ? kNnpInjectedPacketId : packet_id, 4, kNnpWaitReads);
    // An image has at most two pieces, so ids stay far below the DRAM step of 0x10000 and the two
    // images' ranges cannot meet.
    ++packet_id;
    if (failed != 0) break;
  }
  return failed != 0 ? ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE : ZT_SUCCESS;
}

// Stalls the RWCP, cycles its two resets, writes both images word by word through registers, sets
// the control bit and runs it. A load that failed is reported after the run call.
zt_status_code Device::boot_rwcp() {
  zelio_handle handle = &io;
  if (rwcp_stall(handle) != 0 || car_assert_reset(handle, 65) != 0 || car_assert_reset(handle, 64) != 0 ||
      car_deassert_reset(handle, 65) != 0 || car_deassert_reset(handle, 64) != 0) {
    logger->error("rwcp reset cycle failed");
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  const auto& folder = configuration().device_manager.dm_firmware_path;
  const auto iram_file = firmware_file(folder, "rwcp.iram.bin");
  const auto dram_file = firmware_file(folder, "rwcp.dram.bin");
  zt_status_code loaded = ZT_SUCCESS;
  if (std::filesystem::exists(iram_file) && std::filesystem::exists(dram_file)) {
    logger->info("loading rwcp firmware from file");
    loaded = load_file_to_device(handle, iram_file, kRwcpIramAddress);
    // The DRAM file is loaded even if the IRAM file failed, but the first failure is the one kept.
    if (const auto dram = load_file_to_device(handle, dram_file, kRwcpDramAddress); loaded == ZT_SUCCESS) {
      loaded = dram;
    }
  } else {
    logger->info("loading packaged rwcp firmware from proxy");
    write_image(handle, firmware::rwcp_iram_image().to_words(), kRwcpIramAddress);
    write_image(handle, firmware::rwcp_dram_image().to_words(), kRwcpDramAddress);
  }
  // Sets bit 16 and writes the register's other bits back as they were read.
  zelio_reg_write(handle, kRwcpControlReg, zelio_reg_read(handle, kRwcpControlReg) | 0x10000);
  rwcp_run(handle);
  if (loaded != ZT_SUCCESS) return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  logger->info(name, "RWCP Booted for Error Injection");
  return ZT_SUCCESS;
}

// Each four bytes become one little-endian register write: 78 56 34 12 is written as 0x12345678.
// Only whole words go out, so the file length has to be a multiple of four for all of it to
// arrive.
zt_status_code Device::load_file_to_device(zelio_handle handle, const std::filesystem::path& path, uint64_t addr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger->error("Error, Could not open file:", path.string());
    return ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  uint8_t bytes[4];
  while (in.read(reinterpret_cast<char*>(bytes), 4)) {
    const uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    zelio_reg_write(handle, addr, word);
    addr += 4;
  }
  // A read that runs out of data sets eof together with the failure that ended the loop; a failure
  // without eof is a real read error.
  if (!in.eof()) {
    logger->error("Error, Failed to read the file:", path.string());
    return ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  return ZT_SUCCESS;
}

// Word i goes to addr + 4 * i. The register writes give no status here, so the result is constant.
zt_status_code Device::write_image(zelio_handle handle, const std::vector<uint32_t>& words, uint64_t addr) {
  for (size_t i = 0; i < words.size(); ++i) zelio_reg_write(handle, addr + 4 * i, words[i]);
  return ZT_SUCCESS;
}

// Both steps are tried even if the first fails, and 0 needs both to succeed. MCP0 stays down until
// boot_mcp_firmware starts it again.
int32_t Device::stop_mcp0() {
  zelio_handle handle = &io;
  const bool held = proc_reset(handle, kMcpProc, 0) == 0;
  const bool stalled = proc_stall(handle, kMcpProc) == 0;
  return held && stalled ? 0 : 1;
}

}  // namespace tvx::wox::proxy::device_manager
