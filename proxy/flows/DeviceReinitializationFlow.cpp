/*
 * Runs the recovery in three stages that share one status value: init marks the device pending and
 * prepares the backend, run calls recover and acts on its outcome, and finish turns the status
 * into the final device state. Steps in recover store their result in the status and mostly stop
 * the sequence on failure. The outcome then decides how much run still does: nothing, only the
 * inference context counters, or the scratch marker and then the counters.
 */
#include "flows/DeviceReinitializationFlow.hpp"

#include <exception>
#include <sstream>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "io/IZelIO.hpp"

namespace tvx::wox::proxy::flows {

namespace {

constexpr uint32_t kManagementQueue = 1;

// Lowercase digits without a prefix: 255 gives "ff".
std::string hex(uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

// The device must not be null, since io_wrapper is built from its backend. The initializer reads
// the member because the parameter has been moved from by then, so reinit_device has to stay
// declared before io_wrapper.
DeviceReinitializationFlow::DeviceReinitializationFlow(const std::string& instance_name,
                                                       std::shared_ptr<device_manager::Device> device, uint64_t id,
                                                       bool ddr_retrain_on_resume)
    : BaseFlow(instance_name, nullptr, nullptr, nullptr, nullptr, id, 1),
      ddr_retrain_on_resume(ddr_retrain_on_resume),
      reinit_device(std::move(device)),
      logger(logger::LoggerFactory::make("DeviceReinitializatioFlow",
                                         instance_name + "_DeviceReinitializationFlow_" + std::to_string(id))),
      io_wrapper(FlowStateCheckingZelIOWrapper::create(reinit_device->get_zel_io(), instance_name)) {}

zt_status_code DeviceReinitializationFlow::init() {
  // Set before the backend is touched, so that EndpointStatusFlow reports the device as inactive
  // while recovery is under way.
  reinit_device->set_device_state(ENDPOINT_STATE_PENDING_CONFIGURATION);
  const auto backend = reinit_device->get_zel_io();
  if (const auto resumed = backend->on_system_resume(); resumed != ZT_SUCCESS) return resumed;
  return backend->init();
}

zt_status_code DeviceReinitializationFlow::run() {
  try {
    const Outcome outcome = recover();
    // Neither outcome resets the counters: an intact device keeps its contexts, and an ended
    // sequence leaves its reason in the status for finish.
    if (outcome == Outcome::intact || outcome == Outcome::ended) return ZT_SUCCESS;
    if (outcome == Outcome::recovered) {
      logger->info("device was recovered successfully, updating same to scratch register.");
      // Written only after every step of recover has passed. A later run that still reads this
      // value returns early as intact, so writing it sooner would make a half-configured device
      // look finished.
      io_wrapper->reg_write(SCRATCH_REGISTER, SCRATCH_DEVICE_CONFIGURED, {});
    }
    // Inference contexts start again from the first slot.
    reinit_device->reset_inference_context_counters();
  } catch (const std::exception& error) {
    logger->warn("caught exception when brinign up device, err=", error.what(), " marking flow as failed");
    // Exceptions from the steps, the scratch write or the counter reset all end here; finish then
    // sets the configuration-failed state.
    status.store(ZT_ENDPOINT_NOT_AVAILABLE);
  }
  return ZT_SUCCESS;
}

DeviceReinitializationFlow::Outcome DeviceReinitializationFlow::recover() {
  // The first two reads use the backend directly, because the wrapper is only initialized further
  // down, once the scratch value has shown that recovery is needed.
  const auto backend = reinit_device->get_zel_io();
  uint32_t scratch = 0;
  uint32_t sbp = 0;
  backend->reg_read(SCRATCH_REGISTER, scratch, {});
  backend->reg_read(SBP_STATUS_REGISTER, sbp, {});
  logger->info("device scratch=" + hex(scratch) + " sbp=" + hex(sbp));
  logger->info("ddr_retrain_on_resume: ", ddr_retrain_on_resume);
  if (scratch == SCRATCH_DEVICE_CONFIGURED) {
    logger->info("device scratch is intact - no need to re-initialize settings");
    return Outcome::intact;
  }

  const std::string name = io_wrapper->get_instance_name();
  status.store(ZT_SUCCESS);
  status.store(io_wrapper->init());
  if (status.load() != ZT_SUCCESS) {
    logger->error(name, "zel_io initialization failed, status:", status.load());
    return Outcome::ended;
  }
  status.store(reinit_device->validate_tboot_status());
  if (status.load() != ZT_SUCCESS) {
    logger->error(name, "device tboot unsuccessful, status:", status.load(), ". Device is not ready to run inferences");
    return Outcome::ended;
  }
  logger->debug(name, "validated tboot status");
  status.store(reinit_device->validate_firmware_version());
  if (status.load() != ZT_SUCCESS) {
    logger->error(name, "unsupported firmware version, status:", status.load(), ". please update firmware.");
    return Outcome::ended;
  }
  logger->debug(name, "validated firmware version");

  // MCP0 is stopped and the flows aborted before the queue and memory steps.
  const bool stopped = (overrides.stop_mcp0 ? overrides.stop_mcp0() : reinit_device->stop_mcp0()) == 0;
  if (!stopped) logger->warn("failed to stop mcp0");
  // Done even when MCP0 did not stop, so the device's flows are ended on both paths.
  reinit_device->abort_all_flows();
  if (const int32_t aborted = reinit_device->abort_flows(); aborted != 0) {
    logger->warn("failed to abort flows");
    status.store(static_cast<zt_status_code>(aborted));
  }
  if (!stopped) {
    // A processor that could not be stopped must not be booted over, and its
    // failure must not be overwritten by the steps that follow.
    status.store(ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE);
    // The flows are already aborted here, so the context counters are still reset although nothing
    // gets booted.
    return Outcome::counters_only;
  }

  status.store(overrides.flush_management_queue ? overrides.flush_management_queue()
                                                : reinit_device->flush_hif_queue(io_wrapper, kManagementQueue));
  if (status.load() != ZT_SUCCESS) logger->error("Device Management Queue flush failed");

  if (ddr_retrain_on_resume) {
    status.store(reinit_device->enter_power_state(io_wrapper));
    if (status.load() != ZT_SUCCESS) {
      logger->error("active enable failed during devicd re-initialization");
      return Outcome::ended;
    }
    if (const auto trained = reinit_device->configure_ddr(); trained != ZT_SUCCESS) {
      logger->error("ddr training failed during device re-initialization with error status: ", trained);
      // The training code itself appears only in the log; the flow reports the general firmware
      // load failure.
      status.store(ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE);
      return Outcome::ended;
    }
  } else {
    logger->warn("ddr_train_on_s3_exit is disabled. proxy behavior is undefined when ddr training is not preserved.");
  }

  // The device's settings: the process-wide record unless it was given its own.
  const auto& settings = reinit_device->configuration();
  if (settings.vpu_boot_en) {
    status.store(reinit_device->load_vpu_firmware());
    if (status.load() != ZT_SUCCESS) {
      logger->warn("failed to boot vpu, status:", status.load());
      return Outcome::ended;
    }
  }
  // With neither retraining nor VPU boot, the status is still that of the queue flush, so a failed
  // flush stops the sequence before MCP firmware is loaded.
  if (status.load() != ZT_SUCCESS) return Outcome::counters_only;

  status.store(reinit_device->load_mcp_firmware(io_wrapper));
  if (status.load() != ZT_SUCCESS) {
    logger->warn("failed to boot mcp0");
    return Outcome::counters_only;
  }
  if (ddr_retrain_on_resume) {
    if (const uint32_t idle = settings.device_manager.device_idle_wait_time; idle != 0) {
      // An idle time of 0 skips the call. The last argument turns on above 4: an idle time of 4
      // passes false, 5 passes true.
      status.store(reinit_device->set_chip_idle_time(backend, idle, idle > 4));
      if (status.load() != ZT_SUCCESS) {
        logger->warn("failed to set device power state transition feature : %d with time %u", idle > 4 ? 1 : 0,
                     idle);
      }
    }
    // Models are reloaded only after a retrain and once MCP0 runs. Without a retrain the sequence
    // ends as recovered right after the MCP boot.
    status.store(reinit_device->reload_models(io_wrapper));
    if (status.load() != ZT_SUCCESS) {
      logger->warn("failed to reload model");
      return Outcome::counters_only;
    }
  }
  return Outcome::recovered;
}

zt_status_code DeviceReinitializationFlow::finish() {
  // Also reached for an intact device, which becomes active again as long as its status is
  // success.
  reinit_device->set_device_state(status.load() != ZT_SUCCESS ? ENDPOINT_STATE_CONFIGURATION_FAILED
                                                              : ENDPOINT_STATE_ACTIVE);
  return ZT_SUCCESS;
}

zt_status_code DeviceReinitializationFlow::abort() {
  logger->warn("aborting flow");
  io_wrapper->disallow_access();
  return ZT_SUCCESS;
}

status_code_fields DeviceReinitializationFlow::wait_for_result() {
  logger->error("method not implemented");
  return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0};
}

}  // namespace tvx::wox::proxy::flows
