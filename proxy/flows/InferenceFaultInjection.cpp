/*
 * Acts out the failures a request asks for in its flag: the inference flow gets the object from
 * arm and calls one hook at each of its stages, and a hook whose bits are clear leaves the device
 * alone. at_run and at_begin change the device and at_finish undoes both, so a flow that passed
 * either one has to reach finish. Between calls the hooks share nothing but the request's flag,
 * its id and the logger.
 */
#include "flows/InferenceFaultInjection.hpp"

#include <chrono>
#include <sstream>

#include "device_manager/IDevice.hpp"
#include "io/IZelIO.hpp"
#include "io/Zel2PcieIO.hpp"
#include "io/ZelioBridge.hpp"
#include "io/ZelioTiming.hpp"
#include "sysapi/Proc.hpp"

namespace tvx::wox::proxy::flows {

namespace {

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// A device without information counts as not PCIe, so the hooks leave its command byte alone.
bool is_pcie(device_manager::IDevice& device) {
  const auto info = device.get_device_info();
  return info && info->interface_type == zeldevice::INTERFACE_TYPE_PCIE;
}

}  // namespace

std::unique_ptr<InferenceFaultInjection> InferenceFaultInjection::arm(bool err_inj_en, uint16_t flag, uint32_t req_id,
                                                                      std::shared_ptr<logger::LoggerFacade> logger) {
  // The mask covers bits 2 to 7: a flag of 0x03 gives no hooks, while 0x43 gives hooks in which
  // just INF_SLEEP_IN_WAIT is set.
  if (!err_inj_en || (flag & kInferenceFaultBits) == 0) return nullptr;
  return std::make_unique<InferenceFaultInjection>(flag, req_id, std::move(logger));
}

InferenceFaultInjection::InferenceFaultInjection(uint16_t flag, uint32_t req_id,
                                                 std::shared_ptr<logger::LoggerFacade> logger)
    : flag(flag), req_id(req_id), logger(std::move(logger)) {}

bool InferenceFaultInjection::set_pci_decoding(device_manager::IDevice& device, bool on) {
  auto pcie = std::dynamic_pointer_cast<zeldevice::Zel2PcieIO>(device.get_zel_io());
  if (!pcie) return false;
  uint8_t command = 0;
  // Without the current byte there is nothing to merge the two bits into, so the write is left
  // out. The result still says that the device is PCIe.
  if (!pcie->read_config(kPciCommandOffset, &command, 1)) return true;
  // Bits 1 and 2 change and the rest of the byte is kept: 0x07 becomes 0x01 when switched off and
  // 0x07 again when switched on.
  command = on ? static_cast<uint8_t>(command | kPciMemoryAndBusMaster)
               : static_cast<uint8_t>(command & ~kPciMemoryAndBusMaster);
  pcie->write_config(kPciCommandOffset, &command, 1);
  return true;
}

void InferenceFaultInjection::at_run(device_manager::IDevice& device) {
  if (!has(IO_ERR_PCI_DISABLE_BME_AND_BAR)) return;
  if (!is_pcie(device)) {
    logger->warn("Skip FAULT_INJECTION::IO_ERR_PCI_DISABLE_BME_AND_BAR, device not PCI request_id=", req_id);
    return;
  }
  logger->warn("FAULT_INJECTION::IO_ERR_PCI_DISABLE_BME_AND_BAR request_id=", req_id);
  set_pci_decoding(device, false);
}

void InferenceFaultInjection::at_begin(device_manager::IDevice& device) {
  if (!has(INF_ERR_INJ)) return;
  auto io = device.get_zel_io();
  logger->warn("FAULT_INJECTION::INF_ERR_INJ request_id=", req_id, " RWCP_RUNTIME_CFG_REG", hex(kRwcpArm));
  // Written before the boot, so that RWCP starts with the armed value in its register.
  zelio_reg_write(&io, RWCP_RUNTIME_CFG_REG, kRwcpArm);
  device.boot_rwcp();
}

// Both bits may be set together; the ping then goes out first and the push is still skipped. On
// true the flow records a successful push and goes on to wait.
bool InferenceFaultInjection::skip_push(device_manager::IDevice& device) {
  if (has(INF_ERR_HIF_SPURIOUS_RESPONSE)) {
    logger->warn("FAULT_INJECTION::INF_ERR_HIF_SPURIOUS_RESPONSE request_id=", req_id);
    // Not waited for: its answer comes while the request is outstanding.
    device.ping_mcp(device.get_zel_io(), false);
  }
  if (!has(INF_ERR_SKIP_HIF_REQUEST_FOR_FLOW)) return false;
  logger->warn("FAULT_INJECTION::INF_ERR_SKIP_HIF_REQUEST_FOR_FLOW request_id=", req_id);
  return true;
}

void InferenceFaultInjection::before_wait() {
  if (!has(INF_SLEEP_IN_WAIT)) return;
  logger->warn("FAULT_INJECTION::INF_SLEEP_IN_WAIT request_id=", req_id);
  // The 60 seconds pass before the time-out of the answer starts to count.
  zelio_sleep_ms(kWaiterSleepMs);
}

std::optional<status_code_fields> InferenceFaultInjection::check_idle_power_state(device_manager::IDevice& device,
                                                                                 uint32_t idle_time_ms) {
  if (!has(INF_CHECK_DYN_PS_TIME)) return std::nullopt;
  logger->trace("FAULT_INJECTION::INF_CHECK_DYN_PS_TIME request flags=", hex(flag));
  auto& clock = zeldevice::io::zelio_clock();
  const auto start = clock.now();
  logger->warn("FAULT_INJECTION::INF_CHECK_DYN_PS_TIME request_id=", req_id);
  // The sleep takes a signed count, so a longer wait is cut to INT32_MAX instead of turning
  // negative. With 0 the state is read at once.
  if (idle_time_ms != 0) zelio_sleep_ms(static_cast<int32_t>(std::min<uint32_t>(idle_time_ms, INT32_MAX)));
  const ENDPOINT_STATE state = device.get_device_thermal_state();
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  logger->info("INF_CHECK_DYN_PS_TIME current power state: ", static_cast<uint32_t>(state),
               " idle_time: ", idle_time_ms, " duration: ", duration);
  if (state == ENDPOINT_STATE_IDLE) return std::nullopt;
  logger->error("INF_CHECK_DYN_PS_TIME got incorrect ps", static_cast<uint32_t>(state), " expected: ",
                static_cast<uint32_t>(ENDPOINT_STATE_IDLE));
  return status_code_fields{ZT_ENDPOINT_INVALID_POWER_STATE, 37, 2, 0};
}

void InferenceFaultInjection::at_finish(device_manager::IDevice& device,
                                        const std::shared_ptr<zeldevice::IZelIO>& kept_io) {
  if (has(INF_ERR_INJ)) {
    auto kept = kept_io;
    // A null kept io skips the disarm but not the reset below, which uses the device's current io.
    if (kept) zelio_reg_write(&kept, RWCP_RUNTIME_CFG_REG, kRwcpDisarm);
    auto io = device.get_zel_io();
    proc_assert_reset(&io, kRwcpProc);
    logger->warn("FAULT_INJECTION::INF_ERR_INJ request_id=", req_id, " assert RWCP reset RWCP_CONFIG_REG",
                 hex(kRwcpDisarm));
  }
  if (has(IO_ERR_PCI_DISABLE_BME_AND_BAR) && is_pcie(device)) {
    logger->warn("FAULT_INJECTION::IO_ERR_PCI_DISABLE_BME_AND_BAR request_id=", req_id, " re enable Mem and BusMaster");
    set_pci_decoding(device, true);
  }
}

}  // namespace tvx::wox::proxy::flows
