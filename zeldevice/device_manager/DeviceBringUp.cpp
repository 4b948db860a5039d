// Bring-up of one endpoint: boot-state and version checks, the soft reset at
// start, DDR configuration, the processor firmware, thermal and power
// settings and the device's tasks; the soft reset itself and the model
// reload after a re-initialisation.
#include <ctime>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/printers.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/DdrConfigEntry.hpp"
#include "sysapi/DdrConfig.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/DeviceFeatureFlags.hpp"
#include "fw_log/FwLiveLogger.hpp"
#include "io/EventFDWrapper.hpp"
#include "io/IZelIO.hpp"
#include "io/Zel2PcieIO.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseDump.hpp"
#include "tensor_manager/ITensor.hpp"
#include "zel2device/Zel2Device.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

using namespace std::chrono_literals;

// Passed to the register and buffer calls below, none of which belongs to an inference context.
const zeldevice::ContextPtr no_context;

constexpr uint32_t kCnnInferTimeoutMs = 2000;
// configure_ddr writes the word below to this address after training and reads it back. Whatever
// those four bytes held before is lost.
constexpr uint64_t kDdrCheckAddress = 0x84100000;
constexpr uint32_t kDdrCheckWord = 0x00FABFAB;
// Compared with `>`, so 0x800A itself gets no reset and 0x800B is the first version that does.
constexpr uint32_t kUsbSoftResetMinVersion = 0x800A;  // above it the firmware takes SBP_SOFT_RESET
// Also an exclusive bound, compared with the raw firmware version register. Split as in
// validate_firmware_version, 0x100FF is 1.0.255, so 1.1.0 (0x10100) is the first version that
// qualifies.
constexpr uint32_t kDynamicPowerMinVersion = 0x100FF;
// Counts all writes of the request, the first one included.
constexpr uint32_t kSoftResetAttempts = 5;
constexpr auto kSoftResetSettle = 30ms;
constexpr int32_t kTseReadyWaits = 100000;  // the dump's wait for the engine is bounded
constexpr uint64_t kPciCommandOffset = 4;

// Throttle temperatures for one kind of part, filled by position, so the order of the fields
// matters. The first four replace the configured values when those fail the check in init; `limit`
// is not a setting but the exclusive upper bound for a configured `temp`.
struct PartDefaults {
  float temp, ret_temp, low_temp, low_ret_temp, limit;
};
constexpr PartDefaults kIndustrial{103, 98, 5, 10, 105};
constexpr PartDefaults kCommercial{83, 78, 5, 10, 85};

// Guards the replaceable training entry, which all devices of the process share.
std::mutex ddr_entry_lock;
// A function-local static is built on first use, so a caller that runs during static
// initialisation still finds a constructed entry. Use the reference only while holding
// ddr_entry_lock.
DdrConfigEntry& ddr_entry() {
  static DdrConfigEntry entry;
  return entry;
}

}  // namespace

// Replaces the training function for later calls in the whole process. An empty entry hands
// training back to ddr_config_bin_unified.
void set_ddr_config_entry(DdrConfigEntry entry) {
  std::lock_guard<std::mutex> lock(ddr_entry_lock);
  ddr_entry() = std::move(entry);
}

// Runs the installed entry, or the library's own training when there is none. Zero means success;
// configure_ddr passes any other value on as its status.
int32_t call_ddr_config_entry(zelio_handle dev, const DdrConfigOptions& options) {
  DdrConfigEntry entry;
  {
    // The entry is copied under the lock and called outside it. A long training on one device then
    // does not hold up another, and an entry that calls set_ddr_config_entry does not deadlock.
    std::lock_guard<std::mutex> lock(ddr_entry_lock);
    entry = ddr_entry();
  }
  if (entry) return entry(dev, options);
  // The arguments go by position, so a new option must keep the library's order. The two c_str
  // pointers live as long as `options`, which outlasts the call.
  return ddr_config_bin_unified(dev, options.board_name.c_str(), options.config_file, options.pll_en,
                                options.use_pllidx, options.bist_en, options.memory_part, options.rank,
                                options.workfreq, options.tech_16ffc_en, options.autolp, options.lpddr4x, options.dfs,
                                options.half_dp, options.cfg_bin.c_str());
}

// Takes the endpoint from a closed backend to an active device, naming most steps in bring_up_step
// before they start so that an overrun can be traced. Failures of the MCP feature reset, the log
// contexts and the power state switch are logged and passed over. From the backend to the tensor
// manager, other failed steps generally end the bring-up with a status. The dynamic power setting
// at the end is optional and cannot fail it.
zt_status_code Device::init() {
  const auto& config = configuration();
  logger->info("default hif push timeout value set to", config.inference.hif_push_timeout_us, " us");
  logger->info("CNN infer timeout value set to", kCnnInferTimeoutMs, " ms");
  const auto& throttling = config.mcp_throttling;
  mcp_throt_enable = throttling.dm_mcp_throt_enable;
  // A configured delay of 0 means "not set" and becomes 1000000, the member's own default. The
  // temperatures are taken as they come and checked further down, once the boot status has told
  // which kind of part this is.
  mcp_throt_delay = throttling.dm_mcp_throt_delay == 0 ? 1000000 : throttling.dm_mcp_throt_delay;
  mcp_throt_temp = throttling.dm_mcp_throt_temp;
  mcp_throt_ret_temp = throttling.dm_mcp_throt_ret_temp;
  mcp_throt_low_temp = throttling.dm_mcp_throt_low_temp;
  mcp_throt_low_ret_temp = throttling.dm_mcp_throt_low_ret_temp;

  // The atomic holds only a pointer, which another thread may read at any time, so it must be
  // given string literals or other text that is never freed.
  bring_up_step = "backend initialisation";
  if (const auto status = io->init(); status != ZT_SUCCESS) {
    logger->error(name, "zel_io initialization failed, status:", to_cstring(status));
    return status;
  }
  const auto info = io->get_device_info();
  // Without device information the type is unset, so neither the PCIe nor the USB branches run;
  // those branches can therefore use `info` without checking it again.
  const int32_t type = info ? info->interface_type : zeldevice::INTERFACE_TYPE_UNSET;

  // Fault injection, kept as the daemon's environment asks for it.
  const uint64_t flags = proxy_feature_flags();
  // Bits 8 to 10 of the flags select features and the low byte selects endpoints; 0x103, for
  // instance, logs as features 100 and endpoints 3.
  logger->debug("Features=0x", fmt::format("{:x}", flags & 0x700), " Endpoints=0x ", fmt::format("{:x}", flags & 0xFF));
  if (feature_fault_for(flags, kFeatureDeviceInitFail, attempt_count) && type == zeldevice::INTERFACE_TYPE_PCIE) {
    logger->warn("FAULT_INJECT::DEVICE_INIT_FAIL - device initialization will be done on epids=",
                 fmt::format("0x{:x}", flags & 0xFF));
    logger->info("Bus , device and  function details  for fault injected device",
                 fmt::format("{:02x}:{:02x}.{:x}", info->bus, info->device, info->function));
    if (auto pcie = std::dynamic_pointer_cast<zeldevice::Zel2PcieIO>(io)) {
      const uint32_t word = pcie->config_read32(kPciCommandOffset);
      // Only the command half is written back: ones in the status half would
      // clear its error bits.
      if (word != 0xFFFFFFFFu) pcie->config_write32(kPciCommandOffset, word & 0xFFFFu & ~0xCu);
    }
  }

  // The wrapper is built on the backend opened above, so this cannot move before io->init. A
  // failed wrapper is not fatal: the pointer is dropped and the flag cleared together, leaving the
  // device in polling mode. On USB the flag stays as the constructor set it.
  if (interrupt_based_response_reading && type == zeldevice::INTERFACE_TYPE_PCIE) {
    auto wrapper = std::make_shared<EventFDWrapper>(std::make_shared<zeldevice::zel2device::Zel2Device>(io));
    event_fd_wrapper = wrapper;
    if (wrapper->init() != ZT_SUCCESS) {
      logger->error("device was supposed to run in interrupt mode, but switching to polling mode");
      event_fd_wrapper.reset();
      interrupt_based_response_reading = false;
    }
  }

  bring_up_step = "boot status check";
  if (const auto status = validate_tboot_status(); status != ZT_SUCCESS) {
    logger->error(name, "Device tboot unsuccessful:", device_id, ", status:", to_cstring(status),
                  ". Device is not ready to run inferences");
    return status;
  }
  logger->debug(name, "validated tboot status");

  // Only USB devices are reset at start. An unreadable version or one that is too old skips the
  // reset and the bring-up goes on, but a reset that was tried and failed ends it. It comes before
  // the firmware version check, so that check sees the chip as it is after the restart.
  if (type == zeldevice::INTERFACE_TYPE_USB) {
    uint32_t version = 0;
    if (const auto status = read_hw_version(io, version); status != ZT_SUCCESS) {
      logger->warn("Unable to fetch hw version from register - skip soft reset, status:", to_cstring(status));
    } else if (version > kUsbSoftResetMinVersion) {
      if (const auto reset = soft_reset(io); reset != ZT_SUCCESS) {
        logger->error(name, "soft reset failed, status:", to_cstring(reset));
        return reset;
      }
    } else {
      logger->error(name, "Soft reset not supported for this hardware - Bus:", info->bus, ", Port: ", info->function);
    }
  }

  bring_up_step = "firmware version check";
  if (const auto status = validate_firmware_version(); status != ZT_SUCCESS) {
    logger->error(name, "Unsupported firmware version on device:", device_id, ", status:", to_cstring(status),
                  ". please update firmware.");
    return status;
  }
  logger->debug(name, "validated firmware version");

  bring_up_step = "reset of the MCP dynamic features";
  if (const auto status = reset_mcp_dynamic_features(io); status != ZT_SUCCESS) {
    logger->error("unable to reset mcp dynamic features config register", to_cstring(status));
  }
  flush_hif_queue(io, zeldevice::SBP_QID);
  const bool live_logging = config.fw_live_logging.live_logging;
  bring_up_step = "firmware log contexts";
  if (live_logging) {
    if (const auto status = set_log_contexts(); status != ZT_SUCCESS) {
      logger->warn("setting log ctx via hif failed, status:", to_cstring(status));
    } else {
      logger->info("setting log ctx via hif  success");
    }
  }
  bring_up_step = "power state switch";
  if (const auto status = enter_power_state(io); status != ZT_SUCCESS) {
    logger->error(name, "active enable failed, status:", to_cstring(status));
  } else {
    logger->info(name, "active enable done");
  }
  bring_up_step = "DDR training";
  if (const auto status = configure_ddr(); status != ZT_SUCCESS) {
    logger->error("failed to train DDR, check logs above err:", static_cast<int32_t>(status));
    // The status may be a number from the training library or the -1 of the memory check, so it is
    // logged as a plain integer and callers get one defined status instead.
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  bring_up_step = "VPU boot";
  // The VPU is optional by configuration, but once enabled its boot failure is as final as that of
  // the other processors.
  if (config.vpu_boot_en) {
    if (const auto status = load_vpu_firmware(); status != ZT_SUCCESS) {
      logger->warn("failed to boot vpu, status:", to_cstring(status));
      return status;
    }
  }
  bring_up_step = "MCP boot";
  if (const auto status = load_mcp_firmware(io); status != ZT_SUCCESS) return status;
  if (const auto status = load_sys_api(); status != ZT_SUCCESS) return status;
  bring_up_step = "NNP boot";
  if (const auto status = load_nnp_firmware(io); status != ZT_SUCCESS) {
    logger->error(": failed to boot nnp, status:", to_cstring(status));
    return status;
  }
  flush_hif_queue(io, zeldevice::MCP0_INF_QID);
  bring_up_step = "dynamic features";
  if (const auto status = set_dynamic_features(io); status != ZT_SUCCESS) {
    logger->error(": failed to set dynamic features, status:", to_cstring(status));
    return status;
  }
  bring_up_step = "thermal thresholds";
  if (const auto status = set_thermal_thresholds(); status != ZT_SUCCESS) {
    logger->error(": failed to set thermal thresholds, status:", to_cstring(status));
    return status;
  }

  uint32_t boot_status = 0;
  io->reg_read(kBootStatusReg, boot_status, no_context);
  // Bit 6 of the boot status tells an industrial from a commercial part: 0x41 is a booted
  // industrial one, 0x01 a booted commercial one.
  const bool industrial = (boot_status & 0x40) != 0;
  logger->debug(industrial ? "device is industrial part" : "device is commercial part");
  const PartDefaults& part = industrial ? kIndustrial : kCommercial;
  // The upper pair must fall from throttle to return temperature, the lower pair must rise, and
  // `temp` must stay strictly below the part's limit. One bad value replaces all four, so
  // configured and default values never mix. With 90, 80, 5 and 10 an industrial part keeps them
  // (90 < 105), while a commercial one (limit 85) gets 83, 78, 5 and 10. The enable flag and the
  // delay stay as configured.
  const bool valid = mcp_throt_temp > mcp_throt_ret_temp && mcp_throt_temp < part.limit && mcp_throt_ret_temp > 0 &&
                     mcp_throt_low_temp > 0 && mcp_throt_low_temp < mcp_throt_low_ret_temp;
  if (!valid) {
    logger->debug("mcp throttle temperature is not configured correctly, will continue with default values");
    mcp_throt_temp = part.temp;
    mcp_throt_ret_temp = part.ret_temp;
    mcp_throt_low_temp = part.low_temp;
    mcp_throt_low_ret_temp = part.low_ret_temp;
  }

  bring_up_step = "hardware initialisation";
  if (const auto status = io->initialize_hw(); status != ZT_SUCCESS) {
    logger->error(name, "device initialization failed, status:", to_cstring(status), ". Marking device as inactive");
    // The earlier failure returns in this function set no state themselves; from here on the
    // device is explicitly marked inactive or active.
    set_device_state(ENDPOINT_STATE_INACTIVE);
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  set_device_state(ENDPOINT_STATE_ACTIVE);
  logger->info(name, "device initialization done, device ready to run inferences");

  bring_up_step = "MCP throttle settings";
  if (const auto status = set_mcp_throttle(io); status != ZT_SUCCESS) {
    logger->error("throttling values could not be overwritten, status:", to_cstring(status));
    return status;
  }
  logger->debug("throttling values are overwritten");
  mcp_throttle_record held;
  bring_up_step = "MCP throttle read-back";
  if (const auto status = get_mcp_throttle(io, held); status != ZT_SUCCESS) {
    logger->error("throttling values could not be overwritten, status:", to_cstring(status));
    return status;
  }
  logger->debug("throttling values are overwritten");

  bring_up_step = "live firmware logger and tasks";
  if (live_logging) {
    // Made only when live logging is configured; otherwise init leaves the pointer null.
    fw_live_logger = std::make_shared<FwLiveLog::FwLiveLogger>(io, name, config.fw_live_logging);
    fw_live_logger->init();
    fw_live_logger->run();
  }
  start_tasks();
  // Without its memory and tensor managers the device could load nothing:
  // a refused section fails the bring-up instead of leaving it active.
  if (const auto status = initialize_tensor_manager(); status != ZT_SUCCESS) {
    logger->error(name, "tensor manager initialization failed, status:", to_cstring(status),
                  ". Marking device as inactive");
    set_device_state(ENDPOINT_STATE_INACTIVE);
    return status;
  }

  // Two different values are written and the second should come back. The result is only logged,
  // so a mismatch does not stop the bring-up.
  io->reg_write(kScratchReg, 0xDEAD, no_context);
  io->reg_write(kScratchReg, 0xFAB1, no_context);
  uint32_t scratch = 0;
  io->reg_read(kScratchReg, scratch, no_context);
  logger->debug("scratch:", fmt::format("0x{:x}", scratch));

  uint32_t version = 0;
  bring_up_step = "dynamic power state";
  // The device is already usable here, so every return from this point on reports success, even
  // when the version cannot be read or the command fails.
  if (io->reg_read(kFirmwareVersionReg, version, no_context) != ZT_SUCCESS) return ZT_SUCCESS;
  const uint32_t idle = config.device_manager.device_idle_wait_time;
  bool feature = false;
  // On firmware above the bound, an idle time over 4 turns the feature on, while 0 to 4 sends the
  // command with the feature off. On older firmware a non-zero idle time is logged and nothing is
  // sent, while 0 still sends the "off" command. So 1.1.0 with 10 switches it on, 1.1.0 with 3
  // switches it off, and 1.0.5 with 3 returns early.
  if (version > kDynamicPowerMinVersion) {
    if (idle > 4) {
      logger->info(name, "set dynamic power state transition idle time to: ", idle);
      feature = true;
    }
  } else if (idle != 0) {
    logger->error(name, fmt::format("dynamic power state transition not supported for this hardware({:x}) - bus:",
                                    version),
                  info->bus, ", port: ", info->function);
    return ZT_SUCCESS;
  }
  if (!feature) logger->info(name, "disabling dynamic power state transition feature ");
  if (const auto status = set_chip_idle_time(io, idle, feature); status != ZT_SUCCESS) {
    logger->error(name, "dynamic power state transition feature ", feature ? 1 : 0, " with idle time ", idle,
                  " failed, status:", to_cstring(status));
    return ZT_SUCCESS;
  }
  logger->info(name, "dynamic power state transition feature ", feature ? 1 : 0, " with idle time to ", idle, " done");
  return ZT_SUCCESS;
}

std::shared_ptr<zeldevice::dev_info> Device::get_device_info() {
  logger->trace(name, "get_device_info");
  return io->get_device_info();
}

// Only bit 0 decides whether the chip has booted. The same register carries the part kind in bit 6
// and the soft reset count in its top byte: 0x02000041 is a booted industrial part after two
// resets. A failed read returns the backend's status, a clear bit the boot failure status.
zt_status_code Device::validate_tboot_status() {
  uint32_t value = 0;
  if (const auto status = io->reg_read(kBootStatusReg, value, no_context); status != ZT_SUCCESS) {
    logger->error(name, "fetching device tboot status failed, status:", to_cstring(status));
    return status;
  }
  if ((value & 1) == 0) {
    logger->error("received incorrect tboot status:", fmt::format("0x{:x}", value));
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  logger->debug("received correct tboot status");
  return ZT_SUCCESS;
}

// Accepts only versions listed in the configuration, by exact match: a newer patch is refused
// until it is added, and an empty list refuses every device. A failed register read is reported as
// a boot failure too.
zt_status_code Device::validate_firmware_version() {
  uint32_t raw = 0;
  if (const auto status = io->reg_read(kFirmwareVersionReg, raw, no_context); status != ZT_SUCCESS) {
    logger->error(name, "fetching device flash version failed, status:", to_cstring(status));
    return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  // Major takes the upper 16 bits, minor and patch one byte each, so 0x00010203 is 1.2.3.
  const auto fields = [](uint32_t v) { return std::make_tuple(v >> 16, (v >> 8) & 0xFF, v & 0xFF); };
  const auto [major, minor, patch] = fields(raw);
  logger->debug(" FW version from register:: raw:", raw, "major:", major, "minor:", minor, "patch:", patch);
  for (const int32_t entry : configuration().device_manager.dm_supported_firmware_versions) {
    // Made unsigned before the shift, so an entry with its top bit set does not get a
    // sign-extended major that could never match.
    const auto value = static_cast<uint32_t>(entry);
    const auto [cmajor, cminor, cpatch] = fields(value);
    logger->debug(" FW version from config:: raw:", value, "major:", cmajor, "minor:", cminor, "patch:", cpatch);
    if (cmajor == major && cminor == minor && cpatch == patch) return ZT_SUCCESS;
  }
  return ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
}

// Trains the memory, then proves it with one word. With training disabled it returns success at
// once, without the memory check.
zt_status_code Device::configure_ddr() {
  const auto& dram = configuration().dram;
  if (!dram.training_enable) {
    logger->info("skipping dram training, not enabled via config");
    return ZT_SUCCESS;
  }
  logger->info("configuring ddr with config:", dram.cfg_bin);
  logger->info("rank:", dram.rank);
  logger->info("lpddr4x:", dram.lpddr4x);
  logger->info("lpddrpad4x:", dram.lpddrpad4x);
  logger->info("memory_part:", dram.memory_part);
  // Memory part, rank, lpddr4x and the configuration binary come from the settings; the remaining
  // options are fixed here.
  DdrConfigOptions options;
  options.board_name = "quennet";
  options.config_file = 35;
  options.pll_en = 0;
  options.use_pllidx = 3;
  options.bist_en = 0;
  options.memory_part = dram.memory_part;
  options.rank = dram.rank;
  options.workfreq = 2;
  options.tech_16ffc_en = 1;
  options.autolp = 0;
  options.lpddr4x = dram.lpddr4x;
  options.dfs = 0;
  options.half_dp = 0;
  options.cfg_bin = dram.cfg_bin;
  // The handle is the address of the `io` member itself, so it is valid only while this device
  // exists.
  if (const int32_t result = call_ddr_config_entry(&io, options); result != 0) {
    logger->error("ddr_config_bin_unified failed");
    return static_cast<zt_status_code>(result);
  }
  const uint32_t written = kDdrCheckWord;
  // Starts at 0, which differs from the check word, so a read that delivers nothing is caught as a
  // mismatch as well.
  uint32_t read = 0;
  io->buf_write(kDdrCheckAddress, reinterpret_cast<const uint8_t*>(&written), 4, no_context);
  io->buf_read(kDdrCheckAddress, reinterpret_cast<uint8_t*>(&read), 4, no_context);
  if (read != written) {
    logger->error("failed to train DDR, data_written != data_read, act:", fmt::format("0x{:x}", read),
                  ", exp:", fmt::format("0x{:x}", written));
    return static_cast<zt_status_code>(-1);
  }
  return ZT_SUCCESS;
}

// Writes the state of the queue engines to a CSV file in the current working directory. If the
// engine is not ready within the bounded wait, it returns a timeout and creates no file.
zt_status_code Device::debug_info(const std::string& tag) {
  zelio_handle handle = &io;
  if (tse_wait_ready(handle, kTseReadyWaits) != 0) {
    logger->error(name, "tse not ready, no debug info written");
    return ZT_HIF_TIMEOUT;
  }
  const auto info = io->get_device_info();
  const int32_t type = info ? info->interface_type : zeldevice::INTERFACE_TYPE_UNSET;
  const char* interface = type == zeldevice::INTERFACE_TYPE_PCIE  ? "PCIE"
                          : type == zeldevice::INTERFACE_TYPE_USB ? "USB"
                                                                  : "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form, because std::localtime fills a buffer shared by all threads. The stamp
  // needs 19 characters and a terminator, so 32 bytes are enough.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H:%M:%S", &local);
  // The time goes down to the second only: a second dump of the same device and tag within that
  // second opens the same file, and "w+" empties it first.
  const std::string file_name = fmt::format("debug_info_{}_{}_{}_{}.csv", device_id, interface, tag, stamp);
  // The pointer closes the file on every return path; its deleter does not run for a null pointer,
  // so a failed open needs no extra care.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(file_name.c_str(), "w+"), &std::fclose);
  if (!file) {
    logger->error(name, "could not create debug info file:", file_name);
    return ZT_INVALID_VALUE;
  }
  sysapi_dump_queue_engines(handle, file.get());
  logger->info("tse debug info written to file:", file_name);
  return ZT_SUCCESS;
}

uint32_t Device::read_soft_reset_count(const std::string& label, zelio_handle handle) {
  // The count is the top byte of the boot status register, so it lies between 0 and 255. The copy
  // kept in soft_reset_count is refreshed only when this runs, which soft_reset does before and
  // after the reset.
  const uint32_t count = zelio_reg_read(handle, kBootStatusReg) >> 24;
  logger->debug(label, "Soft reset count register msb 8 bits:", count);
  soft_reset_count = count;
  return count;
}

// Sends the reset command, waits for its answer, then closes and reopens the backend. Only a
// failed write is tried again; once the request is out, a missing or negative answer ends the
// attempt for good. The backend behind `target` is the same object afterwards, but it has been
// through exit and init, so nobody else may be using it meanwhile.
zt_status_code Device::soft_reset(ZelIOPtr target) {
  logger->info("Entered soft_reset");
  read_soft_reset_count("Before soft reset", &target);
  zeldevice::hif_req_t req;
  req.cmd_id = zeldevice::CMD_ID_SBP;
  req.type = zeldevice::SBP_SOFT_RESET;
  req.qid = zeldevice::SBP_QID;
  for (uint32_t attempt = 1;; ++attempt) {
    logger->debug("SBP_SOFT_RESET req push attempt:", attempt);
    const auto written = write_hif_req(target, zeldevice::SBP_QID, req, 0, zeldevice::HIF_REQ_SIZE);
    if (written != ZT_SUCCESS) {
      logger->error("SBP_SOFT_RESET req push unsuccessful, status:", to_cstring(written));
      // The fifth failed write returns its own status. Earlier ones go straight to the next
      // attempt, without a pause.
      if (attempt == kSoftResetAttempts) {
        logger->error("HIF Push not successful for SBP_SOFT_RESET req, status:", to_cstring(written));
        return written;
      }
      continue;
    }
    logger->debug("SBP_SOFT_RESET req push success");
    zeldevice::hif_rsp_t rsp;
    // A blocking read: it waits for the answer until read_hif_rsp gives up.
    if (const auto status = read_hif_rsp(target, zeldevice::SBP_QID, false, rsp); status != ZT_SUCCESS) {
      logger->error("HIF Pop not successful, No resp for SBP_SOFT_RESET, status:", to_cstring(status));
      return status;
    }
    logger->debug("wait before reading HIF response: sleep for", kSoftResetSettle.count(), "milli seconds");
    // The answer is already in `rsp`; this pause lies between it and the reopening of the backend,
    // and a refused reset waits it out too.
    std::this_thread::sleep_for(kSoftResetSettle);
    if (rsp.status != zeldevice::HIF_RSP_HEADER_POSITIVE) {
      logger->error("could not retrieve hif response of soft reset, status:", static_cast<uint32_t>(rsp.status));
      return ZT_SOFT_RESET_FAILURE;
    }
    // The response has two levels of status. The header was checked above; this word is the
    // command's own result, and both must be positive before the backend is closed.
    const auto word = zeldevice::hif_get<zeldevice::hif_rsp_field::COMMAND_STATUS, uint32_t>(rsp);
    if (word != zeldevice::HIF_RSP_POSITIVE) {
      logger->error("could not perform soft reset, status:", fmt::format("0x{:x}", word));
      return ZT_SOFT_RESET_FAILURE;
    }
    target->exit();
    if (const auto status = target->init(); status != ZT_SUCCESS) {
      logger->error(name, "Chip soft reset failure for unknown reasons, status:", to_cstring(status));
      return ZT_SOFT_RESET_FAILURE;
    }
    logger->info(name, "Chip soft reset success");
    read_soft_reset_count("After soft reset:", &target);
    return ZT_SUCCESS;
  }
}

// Puts every bound model back on the device: its binaries into the tensors it already has, then
// its context, and for model type 4 the LLM parameters and settings. A binary that cannot be
// written ends the whole reload, whereas a failed context or settings update is logged and the
// next model is tried.
zt_status_code Device::reload_models(ZelIOPtr target) {
  logger->debug("Reloading models");
  std::vector<BindingPtr> bindings;
  // Gathered up front with null entries dropped, so the writes below work through their own list
  // instead of the map.
  for (auto& binding : device_model_bind_map->values()) {
    if (binding) bindings.push_back(std::move(binding));
  }
  if (bindings.empty()) {
    logger->info("No models to reload");
    return ZT_SUCCESS;
  }
  zt_status_code last = ZT_SUCCESS;
  for (const auto& binding : bindings) {
    const auto model = binding->get_model();
    const auto bins = model->get_model_bins();
    const auto tensors = binding->get_bin_tensors();
    // A model without a list of binaries counts as having none and goes straight on to its
    // context.
    const size_t bin_count = bins ? bins->size() : 0;
    for (size_t n = 0; n < bin_count; ++n) {
      // Binary n belongs to tensor n. Too few tensors is an error, while surplus ones are ignored.
      if (!tensors || n >= tensors->size()) {
        logger->error(name, "tensor list shorter than the model's bins at bin:", n);
        return ZT_TENSOR_WRITE_FAILURE;
      }
      const auto& bin = (*bins)[n];
      const auto& tensor = (*tensors)[n];
      if (!bin) {
        logger->error(name, "model bin is empty");
        return ZT_TENSOR_WRITE_FAILURE;
      }
      if (!tensor) {
        logger->error(name, "tensor is empty");
        return ZT_TENSOR_WRITE_FAILURE;
      }
      logger->debug(name, "writing bin:", n);
      if (const auto status = write_model_bin_to_tensor(tensor, bin, target); status != ZT_SUCCESS) {
        logger->error(name, "write failed at bin:", n, ", status:", to_cstring(status));
        return status;
      }
    }
    // Uses the index the binding already holds, so a reload takes none from the free ones.
    last = prepare_and_write_model_context(binding->get_model_context(), binding->get_cp_idx(), model, tensors,
                                           target);
    if (last != ZT_SUCCESS) {
      logger->error("Reload model failed, status:", to_cstring(last));
      continue;
    }
    if (model->get_model_type() != 4) continue;
    // The parameters are rebased on the address of the first binary's tensor. The checks above
    // prove that tensor exists only when the model has binaries, hence the tests here and the
    // fallback to 0.
    const uint64_t address = tensors && !tensors->empty() && tensors->front() ? tensors->front()->get_address() : 0;
    last = write_rebased_llm_params(address, binding->get_model_context(), target);
    zt_llm_cfg_upd_req_t params{};
    if (binding->get_llm_params(params) != 0) {
      logger->warn("get config params failed.");
      continue;
    }
    // Comes last for a model: its settings are applied again only after its context and parameters
    // have been written.
    last = update_llm_config(binding->get_cp_idx(), params, target);
    if (last != ZT_SUCCESS) logger->error("Re config failed, status:", to_cstring(last));
  }
  return last;
}

}  // namespace tvx::wox::proxy::device_manager
