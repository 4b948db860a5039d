// Bring-up, firmware images and processor boot, firmware control commands,
// soft reset and model reload. `init` runs for now only the backend's set-up,
// the interrupt set-up, the hardware initialisation and the start of the
// tasks and managers; the other steps answer 205 (ZT_OPERATION_NOT_SUPPORTED)
// with an error line until they are built.
#include <memory>
#include <string>

#include "common/printers.hpp"
#include "device_manager/Device.hpp"
#include "io/EventFDWrapper.hpp"
#include "io/IZelIO.hpp"
#include "zel2device/Zel2Device.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

zt_status_code not_built(const std::shared_ptr<logger::LoggerFacade>& logger, const char* operation) {
  logger->error(operation, "is not available yet");
  return ZT_OPERATION_NOT_SUPPORTED;
}

}  // namespace

zt_status_code Device::init() {
  if (const auto status = io->init(); status != ZT_SUCCESS) {
    logger->error(name, "zel_io initialization failed, status:", to_cstring(status));
    return status;
  }

  const auto info = io->get_device_info();
  const int32_t type = info ? info->interface_type : zeldevice::INTERFACE_TYPE_UNSET;
  if (interrupt_based_response_reading && type == zeldevice::INTERFACE_TYPE_PCIE) {
    auto wrapper = std::make_shared<EventFDWrapper>(std::make_shared<zeldevice::zel2device::Zel2Device>(io));
    event_fd_wrapper = wrapper;
    if (wrapper->init() != ZT_SUCCESS) {
      logger->error("device was supposed to run in interrupt mode, but switching to polling mode");
      event_fd_wrapper.reset();
      interrupt_based_response_reading = false;
    }
  }

  if (const auto status = io->initialize_hw(); status != ZT_SUCCESS) {
    logger->error(name, "device initialization failed, status:", to_cstring(status), ". Marking device as inactive");
    set_device_state(ENDPOINT_STATE_INACTIVE);
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  set_device_state(ENDPOINT_STATE_ACTIVE);
  logger->info(name, "device initialization done, device ready to run inferences");

  start_tasks();
  initialize_tensor_manager();
  return ZT_SUCCESS;
}

std::shared_ptr<zeldevice::dev_info> Device::get_device_info() {
  logger->trace(name, "get_device_info");
  return io->get_device_info();
}

zt_status_code Device::validate_tboot_status() { return not_built(logger, "validate_tboot_status"); }
zt_status_code Device::validate_firmware_version() { return not_built(logger, "validate_firmware_version"); }
zt_status_code Device::configure_ddr() { return not_built(logger, "configure_ddr"); }
zt_status_code Device::debug_info(const std::string&) { return not_built(logger, "debug_info"); }

zt_status_code Device::load_sys_api() { return not_built(logger, "load_sys_api"); }
zt_status_code Device::load_mcp_firmware(ZelIOPtr) { return not_built(logger, "load_mcp_firmware"); }
bool Device::read_mcp_firmware_file(std::vector<uint32_t>&, uint64_t&) { return false; }
bool Device::boot_mcp_firmware(ZelIOPtr, uint64_t, const std::vector<uint32_t>&) { return false; }
zt_status_code Device::load_vpu_firmware() { return not_built(logger, "load_vpu_firmware"); }
bool Device::read_vpu_firmware_file(std::vector<uint8_t>&, uint64_t&, uint64_t&) { return false; }
zt_status_code Device::load_nnp_firmware(ZelIOPtr) { return not_built(logger, "load_nnp_firmware"); }
zt_status_code Device::load_nnp_image(ZelIOPtr, const std::vector<uint8_t>&, uint64_t, bool, uint64_t) {
  return not_built(logger, "load_nnp_image");
}
zt_status_code Device::boot_rwcp() { return not_built(logger, "boot_rwcp"); }
zt_status_code Device::load_file_to_device(zelio_handle, const std::filesystem::path&, uint64_t) {
  return not_built(logger, "load_file_to_device");
}
zt_status_code Device::write_image(zelio_handle, const std::vector<uint32_t>&, uint64_t) {
  return not_built(logger, "write_image");
}
int32_t Device::stop_mcp0() {
  not_built(logger, "stop_mcp0");
  return 1;
}

zt_status_code Device::sbp_get_thermal_thres(ZelIOPtr, sbp_thermal_thresholds&) {
  return not_built(logger, "sbp_get_thermal_thres");
}
zt_status_code Device::sbp_set_thermal_thres(ZelIOPtr, const sbp_thermal_thresholds&) {
  return not_built(logger, "sbp_set_thermal_thres");
}
zt_status_code Device::enter_power_state(ZelIOPtr) { return not_built(logger, "enter_power_state"); }
zt_status_code Device::set_log_contexts() { return not_built(logger, "set_log_contexts"); }
zt_status_code Device::set_log_context(uint32_t, uint32_t) { return not_built(logger, "set_log_context"); }
zt_status_code Device::get_mcp_throttle(ZelIOPtr, mcp_throttle_record&) {
  return not_built(logger, "get_mcp_throttle");
}
zt_status_code Device::set_mcp_throttle(ZelIOPtr) { return not_built(logger, "set_mcp_throttle"); }
zt_status_code Device::set_chip_idle_time(ZelIOPtr, uint32_t, bool) {
  return not_built(logger, "set_chip_idle_time");
}
zt_status_code Device::set_dynamic_features(ZelIOPtr) { return not_built(logger, "set_dynamic_features"); }
zt_status_code Device::reset_mcp_dynamic_features(ZelIOPtr) {
  return not_built(logger, "reset_mcp_dynamic_features");
}
zt_status_code Device::set_thermal_thresholds() { return not_built(logger, "set_thermal_thresholds"); }
void Device::print_dynamic_features() { not_built(logger, "print_dynamic_features"); }

// The ping travels as the fault injection sends it: without waiting,
// its answer is left to whoever drains queue 6.
zt_status_code Device::ping_mcp(ZelIOPtr target, bool wait_for_reply) {
  zeldevice::hif_req_t req;
  req.cmd_id = zeldevice::CMD_ID_PING;
  req.type = zeldevice::PING_MCP_REQ;
  req.qid = zeldevice::MCP0_INF_QID;
  zeldevice::hif_rsp_t rsp;
  bool written = false;
  const auto status =
      exchange_direct(std::move(target), zeldevice::MCP0_INF_QID, req, rsp, wait_for_reply, written);
  if (!written) return status;
  if (status != ZT_SUCCESS) {
    logger->error("mcp didn't Respond for PING, status:", to_cstring(status));
    return status;
  }
  if (!wait_for_reply) return ZT_SUCCESS;
  if (rsp.status == zeldevice::HIF_RSP_HEADER_POSITIVE) {
    logger->info("[HIF_RSP] Received positive response for PING_MCP_REQ");
  } else {
    logger->error("[HIF_RSP] Received negative response for PING_MCP_REQ:", fmt::format("{:x}", rsp.status));
  }
  return ZT_SUCCESS;
}

zt_status_code Device::soft_reset(ZelIOPtr) { return not_built(logger, "soft_reset"); }
uint32_t Device::read_soft_reset_count(const std::string&, zelio_handle) {
  not_built(logger, "read_soft_reset_count");
  return soft_reset_count.load();
}
zt_status_code Device::reload_models(ZelIOPtr) { return not_built(logger, "reload_models"); }

}  // namespace tvx::wox::proxy::device_manager
