/*
 * Serves client requests that read or write a register, a memory word or a block of bytes on the
 * selected devices. The base class holds the common path: init copies address and word from the
 * request, begin performs the access on one device after another, and finish builds the answer,
 * lets `fill` add the type's own fields and sends it. Subclasses supply the access and the answer
 * fields, and the block flows also add a buffer or a payload check. `word` is the value or the
 * byte count, depending on the flow. Failures travel from begin to finish through the status, the
 * flow state and `device_failure`, so the steps must keep their order.
 */
#include "flows/DebugFlows.hpp"

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "device_manager/IDevice.hpp"
#include "flows/IFlowFactory.hpp"
#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::flows {

namespace {

// Each flow type hands its own logger to the base constructor, so lines logged by the shared code
// still appear under the concrete flow's name.
const std::shared_ptr<logger::LoggerFacade> RegReadLog = logger::LoggerFactory::make("QuarloRegReadFlow");
const std::shared_ptr<logger::LoggerFacade> RegWriteLog = logger::LoggerFactory::make("QuarloRegWriteFlow");
const std::shared_ptr<logger::LoggerFacade> MemReadLog = logger::LoggerFactory::make("QuarloMemReadFlow");
const std::shared_ptr<logger::LoggerFacade> MemWriteLog = logger::LoggerFactory::make("QuarloMemWriteFlow");
const std::shared_ptr<logger::LoggerFacade> BlkReadLog = logger::LoggerFactory::make("QuarloBlkReadFlow");
const std::shared_ptr<logger::LoggerFacade> BlkWriteLog = logger::LoggerFactory::make("QuarloBlkWriteFlow");

// Runs one device access and notes how long it took.
template <typename Access>
zt_status_code timed(float& time_in_ms, Access access) {
  // A steady clock is used because adjustments of the system time cannot distort the difference.
  const auto start = std::chrono::steady_clock::now();
  const zt_status_code result = access();
  const auto took = std::chrono::steady_clock::now() - start;
  // 2,500,000 ns become 2.5 ms; the division is done in double before narrowing to float. Each
  // access overwrites the value, so with several devices the answer carries the time of the last
  // one.
  time_in_ms = static_cast<float>(static_cast<double>(std::chrono::nanoseconds(took).count()) / 1e6);
  return result;
}

}  // namespace

DebugAccessFlow::DebugAccessFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
                                 std::shared_ptr<proxy_req> req, Payload payload,
                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                 std::shared_ptr<IFlow> parent, uint64_t id, int32_t work_type,
                                 std::shared_ptr<device_manager::IDeviceManager> device_manager, bool state_checked)
    : ServiceFlow(std::move(logger), instance_name, std::move(req), std::move(payload), std::move(client),
                  std::move(parent), id, work_type, std::move(device_manager)),
      state_checked(state_checked) {
  progress(": constructor called");
}

bool DebugAccessFlow::is_block() const { return work_type == QUARLO_BLK_READ_FLOW || work_type == QUARLO_BLK_WRITE_FLOW; }

// Tells whether the flow must not go on. State-checked flows count only failure and abort, so they
// still pass in wait after begin has set them to success. For the others any state but active ends
// the flow, success included.
bool DebugAccessFlow::broken() {
  const FlowState state = get_flow_state();
  if (state_checked) {
    if (state != FLOW_FAILURE && state != FLOW_ABORTED) return false;
    logger->debug("flow is not successful ", static_cast<int32_t>(state));
    return true;
  }
  return state != FLOW_ACTIVE;
}

// Returns success even if `prepare` refuses the request: the refusal is kept in the status, where
// begin finds it before touching a device. Without a request, address and word stay 0.
zt_status_code DebugAccessFlow::init() {
  if (req) {
    // For a register or block write, 0x100001000 is cut to 0x1000 below; the other flows keep the
    // address as given.
    address = req->args.debug.addr;
    // The register write and the block write take a 32-bit address.
    if (work_type == QUARLO_REG_WRITE_FLOW || work_type == QUARLO_BLK_WRITE_FLOW) address &= 0xFFFFFFFFu;
    word = req->args.debug.value;
  }
  // Must follow the assignment of `word`, which the block write compares with its payload size.
  status = prepare();
  return ZT_SUCCESS;
}

zt_status_code DebugAccessFlow::run() {
  if (broken()) return state_checked ? ZT_INTERNAL_ERROR : status.load();
  const zt_status_code submitted = submit_or_fail();
  if (submitted == ZT_FLOW_SUBMIT_FAILED) {
    // The client does not look at run's result: answer here, or never.
    progress(": faile to submit the flow to device");
    finish();
    return submitted;
  }
  progress(": flow submitted to device");
  // State-checked flows report success for any submit result other than the failure handled above;
  // the others pass the result on.
  return state_checked ? ZT_SUCCESS : submitted;
}

// Does the device work synchronously. All checks and the buffer allocation come before the first
// access, so a request refused here has changed nothing on any device.
zt_status_code DebugAccessFlow::begin() {
  if (broken()) return state_checked ? ZT_INTERNAL_ERROR : status.load();
  if (status != ZT_SUCCESS) return status;  // a request the flow refused in init
  if (work_type == QUARLO_REG_READ_FLOW) logger->debug("ep_id ", endpoint_mask_field);
  if (work_type == QUARLO_BLK_READ_FLOW && word == 0) {
    // The device layer refuses a zero size; the client gets that answer at once.
    status = ZT_INVALID_VALUE;
    set_flow_state(FLOW_FAILURE);
    return status;
  }
  const auto devices = selected_devices();
  // With no device, block flows report the endpoint as not available, while register and word
  // flows report an internal error.
  if (devices.empty()) {
    logger->error(is_block() ? "device_id= " : "device_id: ", endpoint_mask_field,
                  " could not be fetched through device manager");
    set_flow_state(FLOW_FAILURE);
    status = is_block() ? ZT_ENDPOINT_NOT_AVAILABLE : ZT_INTERNAL_ERROR;
    return status;
  }
  // Done once ahead of the loop, so the devices share one buffer and a lack of host memory is
  // noticed before any transfer.
  if (const zt_status_code allocated = allocate(); allocated != ZT_SUCCESS) {
    status = allocated;
    set_flow_state(FLOW_FAILURE);
    return status;
  }
  for (const auto& device : devices) {
    if (!device) continue;
    const zt_status_code result = access(*device);
    // A failing device does not stop the loop. If three devices return success, error A and error
    // B, all three are accessed and A is kept.
    if (result != ZT_SUCCESS && device_failure == ZT_SUCCESS) device_failure = result;
  }
  progress(": flow submitted");
  if (state_checked) {
    // Success here means that begin ran to its end, not that the devices accepted the access. A
    // device error stays in `device_failure`, and `answer_status` reports it.
    set_flow_state(FLOW_SUCCESS);
    return ZT_SUCCESS;
  }
  // Flows that are not state-checked carry the device error in the status itself. A status that is
  // already non-zero is kept, since abort may run on another thread.
  if (device_failure != ZT_SUCCESS && status == ZT_SUCCESS) status = device_failure;
  return status;
}

// The accesses were finished in begin, so nothing is waited for here; this step only settles the
// state and the result.
zt_status_code DebugAccessFlow::wait() {
  if (state_checked) {
    if (broken()) return ZT_INTERNAL_ERROR;
    progress(": flow wait success");
    return ZT_SUCCESS;
  }
  if (work_type == QUARLO_BLK_WRITE_FLOW && get_flow_state() != FLOW_ACTIVE) return status;
  progress(": flow wait success");
  // `fill` hands out the buffer only in the success state, so wait has to come before finish or
  // the answer goes out without data. The status is tested there as well, so a failed read still
  // sends no bytes.
  if (work_type == QUARLO_BLK_READ_FLOW) set_flow_state(FLOW_SUCCESS);
  return status;
}

uint32_t DebugAccessFlow::answer_status() {
  if (!state_checked) return status;
  // Any state but success, including a flow that never got through begin, is answered with the
  // internal error. After success the answer is the first device error, or zero if there was none.
  if (get_flow_state() != FLOW_SUCCESS) return ZT_INTERNAL_ERROR;
  return device_failure;
}

// Builds the whole answer before looking at the client. This way `fill` also releases the block
// read buffer when the client has gone.
zt_status_code DebugAccessFlow::finish() {
  auto response = header(answer_status());
  Payload bytes;
  fill(*response, bytes);
  // Has to be set before `bytes` is moved into send, which leaves the pointer empty.
  response->payload_size = bytes ? bytes->size() : 0;
  if (!current_client()) {
    logger->error("client disconnected");
    // Only block flows turn a lost client into a failure of the flow; the others just return their
    // status.
    if (is_block()) {
      set_flow_state(FLOW_FAILURE);
      return ZT_CLIENT_TXRX_DISCONNECT_ERROR;
    }
    return status;
  }
  send(response, std::move(bytes));
  if (work_type == QUARLO_BLK_READ_FLOW)
    logger->trace(instance_name + ": finish");
  else
    progress(": finish");
  return status;
}

// ---- register read ----

QuarloRegReadFlow::QuarloRegReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                     std::shared_ptr<IFlow> parent, uint64_t id,
                                     std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(RegReadLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_REG_READ_FLOW, std::move(device_manager), false) {}

zt_status_code QuarloRegReadFlow::access(device_manager::IDevice& device) {
  // Starts at 0, so a failed read that leaves `value` untouched does not pass on an old number.
  uint32_t value = 0;
  const zt_status_code result = timed(time_in_ms, [&] { return device.reg_read(address, value); });
  // Overwritten by each device in turn, so the last device accessed supplies the value.
  word = value;
  logger->debug("device->reg_read() is called");
  logger->debug("reg_read for: *0x", address, " and value: ", value);
  return result;
}

void QuarloRegReadFlow::fill(proxy_resp& response, Payload&) {
  logger->debug("value: ", word, " and time_in_ms: ", time_in_ms);
  // One failing device is enough to send 0: if the first of two fails and the second reads well,
  // the status holds the first error and the value read is withheld.
  response.args.read.value = status == ZT_SUCCESS ? word : 0;
  response.args.read.time_in_ms = time_in_ms;
}

// ---- register write ----

QuarloRegWriteFlow::QuarloRegWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                       Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent, uint64_t id,
                                       std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(RegWriteLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_REG_WRITE_FLOW, std::move(device_manager), true) {}

// Here `word` is the value from the request, and each device receives the same one.
zt_status_code QuarloRegWriteFlow::access(device_manager::IDevice& device) {
  const zt_status_code result = timed(time_in_ms, [&] { return device.reg_write(address, word); });
  logger->debug("reg_write for: *0x", address, " and value: ", word);
  return result;
}

void QuarloRegWriteFlow::fill(proxy_resp& response, Payload&) { response.args.xfer.time_in_ms = time_in_ms; }

// ---- memory word read ----

QuarloMemReadFlow::QuarloMemReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                     std::shared_ptr<IFlow> parent, uint64_t id,
                                     std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(MemReadLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_MEM_READ_FLOW, std::move(device_manager), true) {}

zt_status_code QuarloMemReadFlow::access(device_manager::IDevice& device) {
  uint8_t bytes[4] = {};
  const zt_status_code result =
      timed(time_in_ms, [&] { return device.buf_read(address, bytes, sizeof(bytes)); });
  // Copying bytes keeps the host's byte order and needs no aligned source. On a little-endian host
  // the bytes 78 56 34 12 give 0x12345678.
  std::memcpy(&word, bytes, sizeof(word));
  logger->debug("mem_read for: *0x", address, " and value ", word);
  return result;
}

void QuarloMemReadFlow::fill(proxy_resp& response, Payload&) {
  logger->debug("value: ", word, "and time_in_ms: ", time_in_ms);
  // Tests the status of the answer, not the flow's own: this flow is state-checked, so a device
  // error is in `device_failure` and does not show in `status`.
  response.args.read.value = response.status == ZT_SUCCESS ? word : 0;
  response.args.read.time_in_ms = time_in_ms;
}

// ---- memory word write ----

QuarloMemWriteFlow::QuarloMemWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                       Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent, uint64_t id,
                                       std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(MemWriteLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_MEM_WRITE_FLOW, std::move(device_manager), true) {}

zt_status_code QuarloMemWriteFlow::access(device_manager::IDevice& device) {
  uint8_t bytes[4];
  // The reverse of the word read: on a little-endian host 0x12345678 goes out as 78 56 34 12.
  std::memcpy(bytes, &word, sizeof(bytes));
  const zt_status_code result =
      timed(time_in_ms, [&] { return device.buf_write(address, bytes, sizeof(bytes)); });
  logger->debug("mem_write for: *0x", address, "= on epid: ", endpoint_mask_field, " and value: ", word);
  return result;
}

void QuarloMemWriteFlow::fill(proxy_resp& response, Payload&) { response.args.xfer.time_in_ms = time_in_ms; }

// ---- block read ----

QuarloBlkReadFlow::QuarloBlkReadFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                     std::shared_ptr<IFlow> parent, uint64_t id,
                                     std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(BlkReadLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_BLK_READ_FLOW, std::move(device_manager), false) {
  // `this->` is needed, because the plain name means the constructor parameter, which has already
  // been moved from and is empty.
  if (this->req) perf_mode = this->req->args.debug.perf_mode;
}

zt_status_code QuarloBlkReadFlow::allocate() {
  try {
    // The size comes from the client and can be close to 4 GiB, so a failed allocation is caught
    // and becomes a status of this flow instead of an exception in the thread that runs it.
    buffer = std::make_shared<std::vector<uint8_t>>(word);
  } catch (const std::bad_alloc&) {
    logger->error("failed to allocate the block read buffer, size:", word);
    return ZT_HOST_OUT_OF_MEMORY;
  }
  return ZT_SUCCESS;
}

zt_status_code QuarloBlkReadFlow::access(device_manager::IDevice& device) {
  // The last device's bytes are the answer.
  const zt_status_code result =
      timed(time_in_ms, [&] { return device.buf_read(address, buffer->data(), buffer->size()); });
  logger->debug("blk_read for: *0x", address, " and value ", buffer->size(), "bytes");
  return result;
}

void QuarloBlkReadFlow::fill(proxy_resp& response, Payload& bytes) {
  logger->debug("blk read time time_in_ms: ", time_in_ms);
  response.args.xfer.time_in_ms = time_in_ms;
  // The bytes go out only if the flow succeeded, no device failed and the buffer has the requested
  // size. They are moved, not copied, so a second call would find no buffer and answer without a
  // payload.
  if (get_flow_state() == FLOW_SUCCESS && status == ZT_SUCCESS && buffer && buffer->size() == word) {
    bytes = std::move(buffer);
  } else {
    progress(": sending response with null payload");
  }
  buffer.reset();
}

// ---- block write ----

QuarloBlkWriteFlow::QuarloBlkWriteFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                       Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent, uint64_t id,
                                       std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : DebugAccessFlow(BlkWriteLog, instance_name, std::move(req), std::move(payload), std::move(client),
                      std::move(parent), id, QUARLO_BLK_WRITE_FLOW, std::move(device_manager), false) {}

zt_status_code QuarloBlkWriteFlow::prepare() {
  // The request's own payload is what goes to the chip; it must hold `size` bytes.
  const uint64_t held = payload ? payload->size() : 0;
  // A payload of 100 bytes with a size of 128 is refused, and begin then returns before any device
  // is accessed. A payload of 128 with a size of 100 passes, and only its first 100 bytes are
  // written.
  if (held < word) {
    logger->error("tvx_memcpy failed: ", common_utils::kCopySourceTooSmall);
    return common_utils::kCopySourceTooSmall;
  }
  return ZT_SUCCESS;
}

// A null pointer can reach the device only with a size of 0, because `prepare` has refused a
// missing payload for any larger size. Unlike the block read, begin does not stop a zero size, so
// the device layer decides about it.
zt_status_code QuarloBlkWriteFlow::access(device_manager::IDevice& device) {
  const zt_status_code result =
      timed(time_in_ms, [&] { return device.buf_write(address, payload ? payload->data() : nullptr, word); });
  logger->debug("blk_write for: *0x", address, " on epid ", endpoint_mask_field);
  return result;
}

// A write returns no data; besides the status in the header, the client gets only the duration.
void QuarloBlkWriteFlow::fill(proxy_resp& response, Payload&) { response.args.xfer.time_in_ms = time_in_ms; }

}  // namespace tvx::wox::proxy::flows
