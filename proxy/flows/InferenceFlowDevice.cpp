// The inference flow on its device's tasks: the inputs into device memory
// and the request to the firmware (begin), the wait for the answer with the
// diagnosis of a time-out (wait), and the outputs, the answer and the
// release of what the flow holds (finish).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <vector>

#include "client_manager/ClientSHMBuffer.hpp"
#include "client_manager/IConnectedClient.hpp"
#include "common/printers.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/DeviceReinitializationFlow.hpp"
#include "flows/InferenceFaultInjection.hpp"
#include "flows/InferenceFlow.hpp"
#include "fw_log/FwLogDump.hpp"
#include "io/IZelIO.hpp"
#include "io/ZelioSensors.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/CarRegisters.hpp"
#include "tensor_manager/IOSBuffer.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::flows {

namespace {

using hif_handle::HifHandle;
using zeldevice::hif_get;
using zeldevice::hif_put;
namespace req_field = zeldevice::hif_req_field;
namespace rsp_field = zeldevice::hif_rsp_field;
namespace car = zeldevice::sysapi::car;

// One outcome for each kind of failed move, whichever input, output or piece it happened at; the
// error line logged beside each use tells which one it was.
constexpr status_code_fields kWriteFailed{ZT_TENSOR_WRITE_FAILURE, 3, 2, 1};
constexpr status_code_fields kReadFailed{ZT_TENSOR_READ_FAILURE, 3, 2, 1};
constexpr status_code_fields kShmFailed{ZT_INFER_INVALID_SHM_BUFFERS, 0, 1, 0};
constexpr status_code_fields kDescriptorFailed{ZT_INFER_ABORTED, 20, 1, 0};

// 0x and lowercase hexadecimal, formatted only when its log line is written:
// most of these lines are debug lines on the inference road.
struct Hex {
  uint64_t value;
};

std::ostream& operator<<(std::ostream& os, Hex h) {
  // std::hex stays set on a stream, so the flags are put back; otherwise decimal numbers logged
  // later on the same line would come out in hexadecimal.
  const auto flags = os.flags();
  os << "0x" << std::hex << h.value;
  os.flags(flags);
  return os;
}

Hex hex(uint64_t value) { return {value}; }

// A layer's bytes lie inside the leased tensor; the model's offsets never
// steer a transfer into memory another model's tensors hold.
bool within(const std::shared_ptr<tensor_manager::ITensor>& tensor, uint32_t offset, uint32_t size) {
  // Added in 64 bits, so that a large offset cannot wrap: 0xFFFFFFF0 plus 0x20 is 0x100000010
  // here, but would be 0x10 in 32 bits and pass. A range that ends exactly at the tensor's size is
  // allowed, and a null tensor admits nothing.
  return tensor && uint64_t{offset} + size <= tensor->get_size();
}

// Gaps between outputs that one read of the whole region may carry along;
// wider ones are read output by output, so that the host never stages more
// than the answer holds plus this.
constexpr uint64_t kMaxStagedGapBytes = 1u << 20;
// Outputs written to the client's buffers pass through pieces of this size.
constexpr uint64_t kOutputPieceBytes = 4u << 20;

struct WallTime {
  int64_t sec;
  int64_t nsec;
};

// Wall time serves for the time stamps in the statistics. Durations are taken from the steady
// clock instead, which does not jump when the system time is set.
WallTime wall_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 1500000000 ns become 1 s and 500000000 ns.
  return {ns / 1000000000, ns % 1000000000};
}

// Whole microseconds since `start`, the remainder dropped.
float whole_us_since(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // The division is done in integers, so 1999 ns give 1. A float holds whole numbers exactly up to
  // 16777216, so durations beyond about 16.8 seconds are rounded.
  return static_cast<float>(ns / 1000);
}

// Moves all `len` bytes at `offset` of a passed file with `io` (pread or
// pwrite); false at an error or the end of the file. The file is never
// mapped: a client that shrinks it would otherwise kill the daemon with
// SIGBUS on the next touch.
template <typename Byte, typename Io>
bool move_all(int fd, uint64_t offset, Byte* data, uint64_t len, Io io) {
  uint64_t done = 0;
  while (done < len) {
    // pread and pwrite may move less than asked, so each round goes on behind the bytes already
    // moved: 10 bytes may take one call for 6 and another for 4. Both leave the file position
    // alone, which the client may share. A length of 0 succeeds without a call.
    const ssize_t n = io(fd, data + done, len - done, static_cast<off_t>(offset + done));
    // A signal arrived before any byte was moved, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // For a read, 0 means the end of the file. Without this test a file shorter than announced
    // would keep the loop going for good.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool descriptor_read(int fd, uint64_t offset, uint8_t* into, uint64_t len) {
  return move_all(fd, offset, into, len, ::pread);
}

bool descriptor_write(int fd, uint64_t offset, const uint8_t* from, uint64_t len) {
  return move_all(fd, offset, from, len, ::pwrite);
}

// Wider than the test in run, which accepts just ENDPOINT_STATE_ACTIVE: a device that became slow
// after the flow was submitted still serves it.
bool can_infer(ENDPOINT_STATE state) { return state == ENDPOINT_STATE_ACTIVE || state == ENDPOINT_STATE_ACTIVE_SLOW; }

// Copied byte by byte because the fields need not be aligned: a uint64_t is read at offset 4, for
// example. The caller has to choose an offset at which the whole value still lies inside the
// context.
template <typename T>
T context_field(const model::model_context& context, size_t offset) {
  T value;
  std::memcpy(&value, context.bytes + offset, sizeof value);
  return value;
}

device_manager::EndpointClocks read_endpoint_clocks(const std::shared_ptr<zeldevice::IZelIO>& io) {
  const auto info = io ? io->get_device_info() : nullptr;
  if (info && info->interface_type == zeldevice::INTERFACE_TYPE_USB)
    return {info->ep_core_clk, info->ep_sbp_clk, info->ep_nnp_clk, info->ep_ddr_clk};
  // One pass over the clock registers gives all four: each single-clock
  // reader computes the whole table.
  if (!io) return {};
  // The register reader takes a pointer to a shared pointer it may change, hence the local copy.
  // With a null io the four clocks stay 0, and finish then takes no latency sample.
  auto handle = io;
  uint32_t mhz[car::NUM_CLOCKS] = {};
  car_get_clock_freqs(&handle, mhz);
  return {mhz[car::CLOCK_INDEX_CORE], mhz[car::CLOCK_INDEX_SBP], mhz[car::CLOCK_INDEX_NNP], mhz[car::CLOCK_INDEX_DDR]};
}

void put_clocks(infer_stats& stats, const device_manager::EndpointClocks& clocks) {
  stats.ep_core_clk = clocks.core;
  stats.ep_sbp_clk = clocks.sbp;
  stats.ep_nnp_clk = clocks.nnp;
  stats.ep_ddr_clk = clocks.ddr;
}

}  // namespace

void fill_endpoint_clocks(infer_stats& stats, const std::shared_ptr<zeldevice::IZelIO>& io) {
  put_clocks(stats, read_endpoint_clocks(io));
}

void fill_endpoint_clocks(infer_stats& stats, device_manager::IDevice& device,
                          const std::shared_ptr<zeldevice::IZelIO>& io) {
  // The reading is passed as a callback, so that the device can leave it out when it still has the
  // clocks. The callback holds io by reference and must not be kept beyond this call.
  put_clocks(stats, device.get_endpoint_clocks([&io] { return read_endpoint_clocks(io); }));
}

// Settings given through use_configuration win over the process-wide ones. The result is a
// reference that wait holds for its whole run, so the settings must not be replaced while it
// waits.
const conf_mgmnt::proxy::Proxy& InferenceFlow::read_configuration() {
  if (configuration) return *configuration;
  try {
    return conf_mgmnt::proxy::get_proxy_configuration();
  } catch (const std::exception& error) {
    logger->warn(instance_name, ": no proxy configuration, using the defaults:", error.what());
    // Static, because the caller gets a reference that has to outlive this call.
    static const conf_mgmnt::proxy::Proxy defaults{};
    return defaults;
  }
}

// Finds the model on this device by its CRC. On false, binding and cp_index keep their former
// values. begin needs the result for the request, and diagnose_timeout looks the binding up afresh
// for its report.
bool InferenceFlow::fetch_model_device_binding() {
  auto bound = device->get_model_device_bind_by_id(model->get_crc32());
  if (!bound || !*bound) return false;
  binding = *bound;
  cp_index = static_cast<uint32_t>(binding->get_cp_idx());
  return true;
}

std::optional<std::shared_ptr<tensor_manager::IIOSBuffer>> InferenceFlow::acquire_ios_buffer() {
  const auto tensor_manager = device->get_tensor_manager();
  if (!tensor_manager) return std::nullopt;
  auto lease = tensor_manager->get_ios_buffer(model);
  if (!lease || !*lease || !(*lease)->ios_buffer) return std::nullopt;
  // The envelope is kept beside the buffer inside it, because the envelope is what
  // return_ios_buffer hands back. When no lease was obtained it stays empty, and finish has
  // nothing to return.
  envelope = *lease;
  ios_buffer = envelope->ios_buffer;
  return ios_buffer;
}

zt_status_code InferenceFlow::write_inputs() {
  const uint64_t base = input_tensor->get_address();
  const auto pairs = model->get_ip_offset_size_pair_vec();
  if (!pairs) return ZT_SUCCESS;
  const std::string client_name = client ? client->get_instance_name() : std::string();
  std::vector<uint8_t> staging;
  // Place in the raw payload, where the inputs follow each other without gaps, while the model's
  // offset is the place in the device tensor. Inputs (0, 100) and (128, 50), as offset and size,
  // are read from payload bytes 0 and 100 and written to tensor offsets 0 and 128.
  uint64_t position = 0;
  for (size_t j = 0; j < pairs->size(); ++j) {
    const auto [offset, size] = (*pairs)[j];
    const uint8_t* source = nullptr;
    switch (req->req_type) {
      case PROXY_REQ_INFER:
        logger->debug("raw: offset and size from model for ip:", j, "offset:", offset, "size:", size);
        source = payload->data() + position;
        position += size;
        break;
      case PROXY_REQ_INFER_SHM: {
        // The list has an entry for each model input, and none is empty: init refused the request
        // otherwise.
        const auto& entry = *(*ip_fds)[j];
        logger->debug("shm: offset and size from model for ip:", j, "offset:", offset, "size:", size);
        logger->debug("shm: fd and its attributes for ip:", j, "fd:", entry.fd, "size:", entry.size,
                      "offset:", entry.offset, "client:", client_name);
        const auto shm = entry.fd >= 0 && client ? client->get_shm_buf(static_cast<uint32_t>(entry.fd)) : nullptr;
        // One staging vector serves all inputs in turn, so the host holds no more than the largest
        // of them.
        staging.resize(size);
        if (!shm || shm->read(entry.offset, staging.data(), size) != ZT_SUCCESS) {
          logger->error(instance_name, ": shm input could not be read, buf_id:", entry.fd, "client:", client_name);
          fail(ZT_INFER_INVALID_SHM_BUFFERS, kShmFailed);
          return ZT_INFER_INVALID_SHM_BUFFERS;
        }
        source = staging.data();
        break;
      }
      case PROXY_REQ_INFER_SFD: {
        const auto& entry = *(*ip_fds)[j];
        logger->debug("sfd: offset and size from model for ip:", j, "offset:", offset, "size:", size);
        logger->debug("sfd: fd and its attributes for ip:", j, "fd:", entry.fd, "size:", entry.size,
                      "offset:", entry.offset, "client:", client_name);
        staging.resize(size);
        // The model's size is read, not the entry's, which may be larger. A file that has become
        // shorter since the request was made ends in an error here.
        if (!descriptor_read(entry.fd, entry.offset, staging.data(), size)) {
          logger->error("failed to map fd:", entry.fd, "size:", entry.size, "offset:", entry.offset,
                        "client:", client_name);
          fail(ZT_INFER_ABORTED, kDescriptorFailed);
          return ZT_INFER_ABORTED;
        }
        source = staging.data();
        break;
      }
      default:
        return ZT_INVALID_VALUE;
    }
    // An empty input has nothing to write. The skip comes after the switch, so a shared buffer
    // that cannot be found is still reported for it.
    if (size == 0) continue;
    if (!within(input_tensor, offset, size)) {
      logger->error(instance_name, ": input", j, "lies outside the input tensor, offset:", offset, "size:", size);
      fail(ZT_TENSOR_WRITE_FAILURE, kWriteFailed);
      return ZT_TENSOR_WRITE_FAILURE;
    }
    if (const zt_status_code written = device->buf_write(base + offset, source, size); written != ZT_SUCCESS) {
      logger->error(instance_name, ": input", j, "could not be written to the device, status:", written);
      fail(ZT_TENSOR_WRITE_FAILURE, kWriteFailed);
      return ZT_TENSOR_WRITE_FAILURE;
    }
  }
  // The inputs are in; descriptors not named again by an output are done with.
  if (req->req_type == PROXY_REQ_INFER_SFD) {
    // A descriptor may be named for an input and an output. Closed here, it would be gone when
    // finish writes the output. With inputs on 5 and 6 and an output on 6, just 5 is closed.
    std::set<int32_t> outputs;
    for (const auto& entry : *op_fds)
      if (entry) outputs.insert(entry->fd);
    for (const auto& entry : *ip_fds)
      if (entry && outputs.count(entry->fd) == 0) close_descriptor(entry->fd);
  }
  return ZT_SUCCESS;
}

// Takes the flow from the queue to a pushed request: device, binding, buffer set, inputs, push. An
// early return undoes nothing itself; the lease, the load share and the descriptors are left to
// finish, which has to run after a failed begin as well.
zt_status_code InferenceFlow::begin() {
  logger->trace(instance_name, ": begin");
  // The flow may have been aborted while it was queued. Nothing has been leased at this point.
  if (get_flow_state() != FLOW_ACTIVE) return static_cast<zt_status_code>(get_result().status);
  logger->trace("infer request flag", hex(req->flag));
  if (faults && device) faults->at_begin(*device);
  if (!device || !can_infer(device->get_device_state())) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  if (!fetch_model_device_binding()) {
    logger->error(instance_name, ": model is not loaded on the selected endpoint");
    fail(ZT_INFER_MODEL_NOT_FOUND, {ZT_INFER_MODEL_NOT_FOUND, 24, 1, 1});
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  // Input and output tensors are required. A missing scratch tensor is accepted and just leaves
  // out its log line.
  if (!acquire_ios_buffer() || !ios_buffer->get_input_tensor() || !ios_buffer->get_output_tensor()) {
    logger->error(instance_name, ": inference flow failed to get the IOS buffer for the model {}");
    fail(ZT_TENSOR_CREATE_FAILURE, {ZT_TENSOR_CREATE_FAILURE, 3, 2, 1});
    return ZT_TENSOR_CREATE_FAILURE;
  }
  // Checked after the lease: an unload marks the binding before it drains
  // the device, so a flow that begins behind the drain sees the mark here.
  if (binding->is_going()) {
    logger->error(instance_name, ": model is being unloaded from the selected endpoint");
    fail(ZT_INFER_MODEL_NOT_FOUND, {ZT_INFER_MODEL_NOT_FOUND, 24, 1, 1});
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  // Only flows queued before the mark was set meet it here; the holders
  // were told when it was set.
  if (binding->held_past_bound()) {
    refused = true;
    fail(ZT_INFER_TIME_OUT, {ZT_INFER_TIME_OUT, 19, 2, 3});
    return ZT_INFER_TIME_OUT;
  }
  input_tensor = ios_buffer->get_input_tensor();
  output_tensor = ios_buffer->get_output_tensor();
  scratch_tensor = ios_buffer->get_scratch_tensor();
  ios_idx = ios_buffer->get_index();
  logger->debug(instance_name, ": input address:", hex(input_tensor->get_address()));
  logger->debug(instance_name, ": output address:", hex(output_tensor->get_address()));
  if (scratch_tensor) logger->debug(instance_name, ": scratch address:", hex(scratch_tensor->get_address()));

  // Two clocks for one moment: the wall time tells when the inputs began to move, the steady time
  // how long they took. Both go into the statistics once the move has succeeded.
  const WallTime input_start = wall_now();
  const auto steady_start = std::chrono::steady_clock::now();
  // write_inputs has already recorded its failure, so the status is just passed on.
  if (const zt_status_code moved = write_inputs(); moved != ZT_SUCCESS) return moved;
  stats.host_write_us = whole_us_since(steady_start);
  stats.input_start_sec = input_start.sec;
  stats.input_start_nsec = input_start.nsec;

  const zt_status_code pushed = prepare_and_write_zel2_inference_context();
  // On success the state stays FLOW_ACTIVE, which wait and finish need in order to go on. record
  // does not touch the state, so the failure below sets it separately.
  record(pushed, {static_cast<uint32_t>(pushed), 0, 1, 0});
  if (pushed != ZT_SUCCESS) {
    logger->error(instance_name, ": inference flow failed to write request to inf_device");
    set_flow_state(FLOW_FAILURE);
    return pushed;
  }
  logger->debug(instance_name, ": inference flow request loaded to inf_device");
  return ZT_SUCCESS;
}

// Expects begin to have set cp_index, ios_idx and input_tensor. It makes the handle that wait
// later uses to find the answer, so wait refuses a flow that never came this far.
zt_status_code InferenceFlow::prepare_and_write_zel2_inference_context() {
  auto request = std::make_shared<zeldevice::hif_req_t>();
  request->type = zeldevice::INFER;
  // The request names the model and the buffer set by index and holds no tensor addresses, so both
  // indexes must belong to the device the request is pushed to.
  hif_put<req_field::MODEL_IDX, uint32_t>(*request, cp_index);
  hif_put<req_field::IOS_IDX, uint32_t>(*request, static_cast<uint32_t>(ios_idx));
  hif_put<req_field::NUM_LOOPS, uint32_t>(*request, zeldevice::INFER_NUM_LOOPS);
  logger->debug("hif_request_packet.data.infer_req.ios_idx:", ios_idx);
  logger->debug("input tensor:", hex(input_tensor->get_address()));
  // Taken before the push, so that the stamp is not later than the moment the device gets the
  // request.
  const WallTime push_time = wall_now();
  hif_handle = std::make_shared<HifHandle>(zeldevice::MCP0_INF_QID, request);
  const zt_status_code pushed =
      faults && faults->skip_push(*device) ? ZT_SUCCESS : device->push_hif_req_async(hif_handle);
  // Stored even on success, because the status has to be back at ZT_SUCCESS before wait and finish
  // look at it. The fields follow under the mutex, since get_result may be called from another
  // thread.
  status.store(pushed);
  if (pushed != ZT_SUCCESS) {
    logger->error(" push to hif failed");
  } else {
    logger->debug("pushed infer hif");
    std::lock_guard<std::mutex> lock(mutex);
    result = {0, 0, 1, 0};
  }
  stats.hif_push_sec = push_time.sec;
  stats.hif_push_nsec = push_time.nsec;
  return pushed;
}

// Settles the outcome and the device's new state first, then gathers reports. With the state
// changed early, run and begin already turn other flows away while the dumps and checks below take
// their time.
void InferenceFlow::diagnose_timeout(zt_status_code code) {
  record(code, {static_cast<uint32_t>(code), 17, 2, 3});
  logger->warn("infer timedout waiting for HIF response");
  // The thermal state separates the two causes. A device in its fail-safe state is marked as such
  // and left there, since bring_device_back recovers just a device in the fault state.
  const ENDPOINT_STATE thermal = device->get_device_thermal_state();
  logger->info("thermal status:", static_cast<uint32_t>(thermal));
  zt_status_code outcome = ZT_INFER_TIME_OUT;
  uint16_t extended = 19;
  if (thermal == ENDPOINT_STATE_FAIL_SAFE) {
    logger->error("entered thermal inactive");
    device->set_device_state(ENDPOINT_STATE_FAIL_SAFE);
    outcome = ZT_INFER_TIME_OUT_THERMAL_RUNAWAY;
    extended = 18;
  } else {
    device->set_device_state(ENDPOINT_STATE_FAULT);
  }
  // Replaces the provisional outcome recorded at the top with the one the thermal state led to.
  record(outcome, {static_cast<uint32_t>(outcome), extended, 2, 3});

  const auto& settings = read_configuration();
  const std::string model_name = model->get_name();
  if (settings.write_tse_debug_info && !model_name.empty()) device->debug_info(model_name);
  if (settings.firmware_logging_en) {
    logger->info("Firmware logging enabled");
    FwLogDump::FwLogDump dump(zel_io, static_cast<uint32_t>(device->get_id()), id);
    if (!dump.dump()) logger->error("Firmware logging failed");
  }
  if (fetch_model_device_binding()) {
    // A diagnosis: the outcome of the time-out stays what it is.
    const zt_status_code recorded = status.load();
    // The list may be missing; the check is then given an empty one.
    const auto sections = binding->get_bin_tensors();
    if (!check_model_bin_integrity(binding->get_model(), sections ? *sections : model::ModelDeviceBinding::TensorList{},
                                   device, false))
      logger->error(instance_name, ": model bin integrity check failed");
    status.store(recorded);
  }

  const uint64_t device_id = device->get_id();
  // The clock readers take a pointer to a shared pointer, so they get a copy and the flow's own
  // handle stays as it is.
  auto handle = zel_io;
  logger->info("device=", device_id, "core_clk=", zelio_get_core_clk(&handle), "sbp_clk=", zelio_get_sbp_clk(&handle),
               "nnp_clk=", zelio_get_nnp_clk(&handle), "ddr_clk=", zelio_get_ddr_clk(&handle), "work_id=", id,
               " cp_index=", cp_index);
  if (fetch_model_device_binding() && binding->get_model_context()) {
    if (!model_name.empty()) logger->info(instance_name, " model_name:", model_name);
    // The fields are picked by byte offset and width: the 64-bit value at 4 covers bytes 4 to 11
    // and the next one starts at 12. The compiler cannot check these numbers, so a change to the
    // context's layout has to be carried over by hand.
    const auto& context = *binding->get_model_context();
    logger->info(instance_name, " model cp_index:", binding->get_cp_idx(),
                 " kernel_lib_addr:", context_field<uint64_t>(context, 4),
                 " weights_addr:", hex(context_field<uint64_t>(context, 12)),
                 " params_addr:", hex(context_field<uint64_t>(context, 20)),
                 " vpu_params_addr:", hex(context_field<uint64_t>(context, 32)),
                 " cmd_stream_addr:", hex(context_field<uint64_t>(context, 40)),
                 " cmd_stream_size:", context_field<uint32_t>(context, 48),
                 " actual_stream_size:", context_field<uint32_t>(context, 52),
                 " last_sg_qid:", context_field<uint32_t>(context, 56),
                 " last_sg_pktid:", context_field<uint32_t>(context, 64),
                 " last_sg_cmdid:", context_field<uint32_t>(context, 72));
  }
}

// Called by finish after a time-out, once the buffer set, the load share and the descriptors have
// been given back, so the recovery does not meet a lease of this flow.
void InferenceFlow::bring_device_back() {
  // Said once, when the mark is set: refused inferences log nothing.
  if (held_device && binding && binding->set_held_past_bound()) {
    logger->warn(instance_name, ": model id", model->get_crc32(), "named", model->get_name(), "held",
                 device->get_instance_name(),
                 "past the inference time-out while later requests waited behind it; its inferences there are "
                 "refused until the model is loaded again");
  }
  // The recovery flow needs the concrete Device class. Any other implementation keeps the state
  // the time-out gave it.
  auto concrete = std::dynamic_pointer_cast<device_manager::Device>(device);
  if (!concrete || device->get_device_state() != ENDPOINT_STATE_FAULT) return;
  // On this device's waiter task: the flows behind this one wait for it
  // anyway, and are waited for once the device serves again.
  DeviceReinitializationFlow recovery(instance_name + "_recovery", concrete, id, false);
  // Driven step by step on this thread, begin ahead of init, instead of being submitted to the
  // device whose waiter task this is. The results of the steps are not looked at; the device state
  // logged at the end shows how it went.
  recovery.begin();
  recovery.init();
  recovery.run();
  recovery.wait();
  recovery.finish();
  logger->warn(instance_name, ": device state after the recovery from the time-out:",
               static_cast<uint32_t>(device->get_device_state()));
}

zt_status_code InferenceFlow::wait() {
  const FlowState state_now = get_flow_state();
  logger->trace(instance_name, ": wait() flow_state:", static_cast<int32_t>(state_now), "status:", status.load());
  if (state_now != FLOW_ACTIVE) {
    logger->warn("flow state=", static_cast<int32_t>(state_now));
    return static_cast<zt_status_code>(get_result().status);
  }
  // A missing handle means that begin never made a request, so there is no answer to wait for.
  if (!device || !hif_handle || !can_infer(device->get_device_state())) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  logger->trace("InferenceFlow: before wait_for_hif_resp");
  const auto& settings = read_configuration();
  // An injected sleep comes before the answers are counted, so answers that arrive during it are
  // not taken for answers during the wait.
  if (faults) faults->before_wait();
  // An answer to an earlier request during this wait means this request
  // waited behind it: its time-out is then not its own.
  const uint64_t answers_before = device->answers_matched();
  const zt_status_code waited = device->wait_for_hif_resp(hif_handle, settings.inference.inf_timeout_us);
  // Provisional: the branches below turn the result of the wait into the flow's own outcome.
  status.store(waited);
  if (waited == ZT_HIF_DEVICE_IN_CONFIG) {
    logger->warn("device is bad", hif_handle->print());
    record(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 17, 2, 3});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  if (waited == ZT_HIF_TIMEOUT) {
    // Judged before the diagnosis and the recovery touch the device: the
    // request alone took the whole wait, and it held back another one behind
    // it for half the wait or more.
    const uint32_t cmd_id = hif_handle->get_hif_req()->cmd_id;
    // With a time-out of 10000000 microseconds, a later request must have been held back for 5
    // seconds.
    const auto held_back_for = std::chrono::microseconds(settings.inference.inf_timeout_us / 2);
    // All three conditions are needed, because the model is refused on this device once the mark
    // is set. The last two rule out that this request merely waited its turn behind an earlier
    // one; a doubt in any of them leaves the model unmarked.
    held_device = device->holds_back_later_requests(cmd_id, held_back_for) &&
                  device->answers_matched() == answers_before && !device->answer_due_before(cmd_id);
    diagnose_timeout(waited);
    // The recovery is left to finish: at this point the flow still holds its buffer set on the
    // device.
    timed_out = true;
    return static_cast<zt_status_code>(get_result().status);
  }
  if (waited != ZT_SUCCESS) {
    // Not a time-out: this inference fails with what the wait found; the
    // device and the model stay as they are.
    logger->warn(instance_name, ": waiting for the answer failed, status:", to_cstring(waited));
    // record and not fail: the flow stays active, so finish keeps this code as long as the device
    // can infer. For a flow already marked as failed it would put ZT_FLOW_ABORTED in its place.
    record(waited, {static_cast<uint32_t>(waited), 17, 2, 3});
    return waited;
  }

  const auto response = hif_handle->get_hif_rsp();
  const uint32_t answer = response ? hif_get<rsp_field::INFER_STATUS, uint32_t>(*response) : 0;
  if (answer != zeldevice::HIF_RSP_POSITIVE) {
    logger->warn("infer failed:", hex(answer));
    record(ZT_INFER_FAILURE, {ZT_INFER_FAILURE, 28, 2, 1});
    return ZT_INFER_FAILURE;
  }
  logger->trace("Received positive response for INFER");
  // The statistics are filled in just for a positive answer. finish sends them with the outputs
  // and uses two of them, the total cycles and the sbp clock, for the latency sample.
  fill_endpoint_clocks(stats, *device, zel_io);
  stats.hw_total_cycles = hif_get<rsp_field::HW_TOTAL_CYCLES, uint32_t>(*response);
  const uint32_t current_replays = hif_get<rsp_field::LLM_REPLAY_CURRENT, uint32_t>(*response);
  if (current_replays != 0) logger->info("INFER_RSP Current replay count", hex(current_replays));
  stats.cumulative_replay_count = hif_get<rsp_field::LLM_REPLAY_TOTAL, uint32_t>(*response);
  stats.current_replay_count = current_replays;
  stats.reserved0 = 0;
  stats.device_id = device->get_id();
  stats.work_id = id;
  stats.cp_index = cp_index;
  stats.reserved1 = -1.0f;
  std::fill(std::begin(stats.reserved2), std::end(stats.reserved2), -1);
  record(ZT_SUCCESS, {0, 0, 1, 0});
  // Without armed faults there is nothing to check and the success just recorded stands. A wrong
  // power state replaces it, and finish then reads no outputs.
  if (const auto wrong = faults ? faults->check_idle_power_state(*device, settings.device_manager.device_idle_wait_time)
                                : std::nullopt) {
    record(ZT_ENDPOINT_INVALID_POWER_STATE, *wrong);
    return ZT_ENDPOINT_INVALID_POWER_STATE;
  }
  return ZT_SUCCESS;
}

zt_status_code InferenceFlow::read_outputs_into_buffers() {
  const auto pairs = model->get_op_offset_size_pair_vec();
  const uint64_t base = output_tensor->get_address();
  const std::string client_name = client ? client->get_instance_name() : std::string();
  // Taken before the first read. The duration that ends below covers the device reads and the
  // writes into the client's buffers together.
  const WallTime output_start = wall_now();
  const auto steady_start = std::chrono::steady_clock::now();
  std::vector<uint8_t> staging;
  // Output i belongs to entry i. init has checked that the counts agree and that each entry is at
  // least as large as its output, so the loop indexes both lists without further tests.
  for (size_t i = 0; i < pairs->size(); ++i) {
    const auto [offset, size] = (*pairs)[i];
    const auto& entry = *(*op_fds)[i];
    const bool descriptors = req->req_type == PROXY_REQ_INFER_SFD;
    logger->debug(descriptors ? "sfd: fd and its attributes from client for op:" : "shm: fd and its attributes for op:",
                  i, "fd:", entry.fd, "size:", entry.size, "offset:", entry.offset, "client:", client_name,
                  "op offset:", offset, "op size:", size);
    if (!within(output_tensor, offset, size)) {
      logger->error(instance_name, ": output", i, "lies outside the output tensor, offset:", offset, "size:", size);
      fail(ZT_TENSOR_READ_FAILURE, kReadFailed);
      return ZT_TENSOR_READ_FAILURE;
    }
    const auto shm = !descriptors && entry.fd >= 0 && client ? client->get_shm_buf(static_cast<uint32_t>(entry.fd))
                                                               : nullptr;
    // Piece by piece: whatever size a model declares, the daemon stages one piece.
    for (uint64_t done = 0; done < size || (size == 0 && done == 0);) {
      // An output of 10 MiB goes through as pieces of 4, 4 and 2 MiB. An output of size 0 makes
      // one round with an empty piece, so that a missing shared buffer is still reported, and then
      // leaves at the break.
      const uint64_t piece = std::min<uint64_t>(size - done, kOutputPieceBytes);
      staging.resize(piece);
      if (piece != 0) {
        if (const zt_status_code read = device->buf_read(base + offset + done, staging.data(), piece);
            read != ZT_SUCCESS) {
          logger->error(instance_name, ": output", i, "could not be read from the device, status:", read);
          fail(ZT_TENSOR_READ_FAILURE, kReadFailed);
          return ZT_TENSOR_READ_FAILURE;
        }
      }
      if (descriptors) {
        // The same done counts in the device tensor and in the client's file, so each piece lands
        // at its own place behind the entry's offset.
        if (!descriptor_write(entry.fd, entry.offset + done, staging.data(), piece)) {
          logger->error("sfd: failed to map fd:", entry.fd, "size:", entry.size, "offset:", entry.offset,
                        "client:", client_name);
          fail(ZT_INFER_ABORTED, kDescriptorFailed);
          return ZT_INFER_ABORTED;
        }
      } else if (!shm || shm->write(entry.offset + done, staging.data(), piece) != ZT_SUCCESS) {
        logger->error(instance_name, ": shm output could not be written, buf_id:", entry.fd, "client:", client_name);
        fail(ZT_INFER_INVALID_SHM_BUFFERS, kShmFailed);
        return ZT_INFER_INVALID_SHM_BUFFERS;
      }
      if (piece == 0) break;
      done += piece;
    }
    if (descriptors) {
      close_descriptor(entry.fd);
      logger->debug("sfd: closing the fd:", entry.fd, "status:", 0);
    }
  }
  stats.host_read_us = whole_us_since(steady_start);
  stats.output_start_sec = output_start.sec;
  stats.output_start_nsec = output_start.nsec;
  stats.input_addr = input_tensor->get_address();
  stats.output_addr = base;
  // The outputs are already in the client's buffers, so the answer carries just the statistics
  // record. It is copied here, and fields set later would not reach the client.
  payload_out = std::make_shared<std::vector<uint8_t>>(kInferStatsSize, 0);
  std::memcpy(payload_out->data(), &stats, kInferStatsSize);
  return ZT_SUCCESS;
}

zt_status_code InferenceFlow::read_outputs_into_payload() {
  const auto pairs = model->get_op_offset_size_pair_vec();
  // total is the length of the outputs back to back, full the end of the one that reaches furthest
  // into the tensor. Outputs (0, 100) and (128, 50) give 150 and 178.
  uint64_t total = 0;
  uint64_t full = 0;
  for (const auto& [offset, size] : *pairs) {
    total += size;
    full = std::max<uint64_t>(full, uint64_t{offset} + size);
  }
  // The answer is bounded by the model's own output tensor.
  if (full > output_tensor->get_size() || total > output_tensor->get_size()) {
    logger->error(instance_name, ": outputs reach past the output tensor, end:", full, "total:", total,
                  "tensor size:", output_tensor->get_size());
    fail(ZT_TENSOR_READ_FAILURE, kReadFailed);
    return ZT_TENSOR_READ_FAILURE;
  }
  // Outputs close together in ascending order are read at once into the
  // answer itself and then moved together: the answer is the only copy.
  bool ascending = true;
  for (size_t j = 1; j < pairs->size(); ++j)
    ascending = ascending && uint64_t{(*pairs)[j - 1].first} + (*pairs)[j - 1].second <= (*pairs)[j].first;
  // In the example the gaps come to 28 bytes, so one read of 178 bytes fetches both outputs. With
  // the second output at offset 4194304 the gap is far over 1 MiB, and each output is read by
  // itself. Outputs that overlap or are out of order are read separately too.
  const bool one_read = ascending && full <= total + kMaxStagedGapBytes;
  // The largest size the vector will have: a single read needs room for the gaps as well, although
  // they are not sent.
  const uint64_t held = (one_read ? full : total) + kInferStatsSize;
  // Held until the answer has been sent: a client that does not read its
  // answers runs out of budget and is refused, instead of growing the daemon.
  auto charge = client ? client->charge_host_bytes(held) : nullptr;
  // A null charge is a refusal just when there is a client; without one nothing is charged. The
  // test comes before the allocation, so a client over its budget costs no memory.
  if (client && !charge) {
    logger->error(instance_name, ": outputs of", held, "bytes do not fit the payload budgets of the client");
    fail(ZT_HOST_OUT_OF_MEMORY, {ZT_HOST_OUT_OF_MEMORY, 3, 2, 1});
    return ZT_HOST_OUT_OF_MEMORY;
  }
  std::shared_ptr<std::vector<uint8_t>> out;
  try {
    // Zero-filled, so no old host memory can reach the client in bytes that a read did not fill.
    out = std::make_shared<std::vector<uint8_t>>(held, 0);
  } catch (const std::bad_alloc&) {
    logger->error(instance_name, ": no host memory for outputs of", held, "bytes");
    fail(ZT_HOST_OUT_OF_MEMORY, {ZT_HOST_OUT_OF_MEMORY, 3, 2, 1});
    return ZT_HOST_OUT_OF_MEMORY;
  }
  logger->debug("op_address_ptr", hex(reinterpret_cast<uintptr_t>(output_tensor->get_address_ptr().get())));
  logger->debug("op_address", hex(output_tensor->get_address()));
  const WallTime output_start = wall_now();
  const auto steady_start = std::chrono::steady_clock::now();
  zt_status_code read = ZT_SUCCESS;
  if (one_read && full != 0) {
    read = device->buf_read(output_tensor->get_address(), out->data(), full);
  } else if (!one_read) {
    // Here each output goes straight to its final place in the answer, so the packing loop further
    // down has nothing to do. After a failed read the remaining ones are skipped.
    uint64_t at = 0;
    for (const auto& [offset, size] : *pairs) {
      if (read == ZT_SUCCESS && size != 0)
        read = device->buf_read(output_tensor->get_address() + offset, out->data() + at, size);
      at += size;
    }
  }
  stats.host_read_us = whole_us_since(steady_start);
  stats.output_start_sec = output_start.sec;
  stats.output_start_nsec = output_start.nsec;
  if (read != ZT_SUCCESS) {
    logger->error(instance_name, ": outputs could not be read from the device, status:", read);
    fail(ZT_TENSOR_READ_FAILURE, kReadFailed);
    return ZT_TENSOR_READ_FAILURE;
  }
  logger->debug("full output size:", full);
  logger->debug("total resp size:", total);
  logger->debug("op_offset_size_vec size:", pairs->size());
  // The last fields of the record; they have to be set before it is copied behind the outputs.
  stats.input_addr = input_tensor->get_address();
  stats.output_addr = output_tensor->get_address();
  uint64_t position = 0;
  for (size_t j = 0; one_read && j < pairs->size(); ++j) {
    // Ascending and apart: each output moves down, never over one still to move.
    const auto [offset, size] = (*pairs)[j];
    // With the outputs above, bytes 128 to 177 move to 100 to 149. The two ranges overlap, which
    // memmove allows and memcpy does not. The first output is already in place and is skipped.
    if (size != 0 && position != offset) std::memmove(out->data() + position, out->data() + offset, size);
    position += size;
  }
  // Drops the tail left over from packing and leaves room for the record directly behind the
  // outputs. The vector keeps its capacity, which is why the charge was made for the larger size.
  out->resize(total + kInferStatsSize);
  // The record starts right after the packed outputs, at byte 150 in the example.
  const zt_status_code copied =
      common_utils::tvx_memcpy(out->data() + total, kInferStatsSize, &stats, kInferStatsSize, kInferStatsSize);
  if (copied != ZT_SUCCESS) {
    logger->error("tvx_memcpy failed zt_status_code:", copied);
    fail(ZT_TENSOR_READ_FAILURE, kReadFailed);
    return ZT_TENSOR_READ_FAILURE;
  }
  // From here on the charge goes with the payload. On the failure returns above it is let go with
  // the local variable.
  payload_out = transporter::charged(std::move(out), std::move(charge));
  return ZT_SUCCESS;
}

// Does nothing without a lease. The envelope is cleared after the return, so the clean-up after an
// exception may call this again without handing the same set back twice.
void InferenceFlow::return_ios_buffer() {
  if (!envelope) return;
  if (device) {
    if (const auto tensor_manager = device->get_tensor_manager()) tensor_manager->return_ios_buffer(model, envelope);
  }
  envelope.reset();
  ios_buffer.reset();
}

void InferenceFlow::release_shm_buffers() {
  const std::string client_name = client->get_instance_name();
  // fd_set holds each id once, so a buffer's counter is lowered once for this request, however
  // many of its entries name that buffer.
  for (const int32_t value : fd_set) {
    if (value < 0) {
      logger->error("fd value is negative, this should not happen, client:", client_name);
      continue;
    }
    const auto buf_id = static_cast<uint32_t>(value);
    client->decrement_shm_bufid_counter(buf_id);
    logger->debug("fd value :", buf_id, "counter_value:", client->get_shm_bufid_counter(buf_id), "client:",
                  client_name);
  }
}

zt_status_code InferenceFlow::finish() {
  // An exception that left this point would skip the answer and the releases still due, so
  // exceptions of other types are caught as well as the standard ones.
  try {
    return finish_steps();
  } catch (const std::exception& e) {
    return finish_after_exception(e.what());
  } catch (...) {
    return finish_after_exception("unknown exception");
  }
}

zt_status_code InferenceFlow::finish_after_exception(const char* what) {
  logger->error(instance_name, ": finish failed:", what);
  set_flow_state(FLOW_FAILURE);
  record(ZT_INTERNAL_ERROR, {ZT_INTERNAL_ERROR, 0, 2, 1});
  // Outputs that were already read are dropped, as the answer now reports an error.
  payload_out.reset();
  // Each release on its own: one that throws again must not keep the others.
  const auto guarded = [&](const char* step, const std::function<void()>& release) {
    try {
      release();
    } catch (...) {
      logger->error(instance_name, ": finish could not", step);
    }
  };
  guarded("hand the buffer set back", [&] { return_ios_buffer(); });
  guarded("drop the load estimate", [&] { flush_estimated_latency(); });
  guarded("close the descriptors", [&] { close_all_descriptors(); });
  if (client && req) {
    // The flag is set before the release, here and in finish_steps, so a release that threw
    // halfway is not repeated. Lowering a counter twice could free a buffer that another request
    // still uses.
    if (req->req_type == PROXY_REQ_INFER_SHM && !pins_released) {
      pins_released = true;
      guarded("lower the buffer pins", [&] { release_shm_buffers(); });
    }
    // An answer whose sending threw is not sent again, since the client may already have received
    // it.
    if (!answered) {
      answered = true;
      guarded("answer", [&] {
        auto response = make_response(*req, ZT_INTERNAL_ERROR);
        const status_code_fields fields = get_result();
        std::memcpy(&response->status_word, &fields, sizeof fields);
        response->payload_size = 0;
        client->send_response(response, nullptr);
      });
    }
  }
  return ZT_INTERNAL_ERROR;
}

// Settles the outcome first, then gives back what the flow holds and answers. None of the branches
// returns, so a failed or aborted flow passes through the same releases and gets its answer too.
zt_status_code InferenceFlow::finish_steps() {
  const FlowState state_now = get_flow_state();
  logger->trace(instance_name, ": finish request=", req ? req->req_id : 0, "status:", status.load(),
                "flow_state:", static_cast<int32_t>(state_now));
  payload_out.reset();
  // Undone before anything is read: with memory decoding still off, the outputs of a PCIe device
  // could not be reached.
  if (faults && device) faults->at_finish(*device, zel_io);
  if (state_now == FLOW_ACTIVE) {
    // A device that has left its active states since, as after a time-out, is reported as not
    // reachable, which replaces what wait recorded.
    if (!device || !can_infer(device->get_device_state())) {
      logger->error("endpoint not active");
      record(ZT_ENDPOINT_NOT_REACHABLE, {ZT_ENDPOINT_NOT_REACHABLE, 21, 2, 0});
    } else if (status.load() != ZT_SUCCESS) {
      // The outcome recorded by wait stays as it is; just the state changes, and no outputs are
      // read.
      set_flow_state(FLOW_FAILURE);
      logger->error(instance_name, ": infer error, status:", status.load());
    } else if (!output_tensor) {
      // Never begun (finished at exit): there is nothing to read back.
      set_flow_state(FLOW_ABORTED);
      record(ZT_FLOW_ABORTED, {ZT_FLOW_ABORTED, 20, 1, 0});
    } else {
      // A clock of 0 would make the sample infinite and spoil the model's mean.
      // Copies: the record is packed, and the logger takes references.
      const uint64_t cycles = stats.hw_total_cycles;
      const uint32_t sbp_clk = stats.ep_sbp_clk;
      if (sbp_clk != 0) {
        // Cycles divided by a clock in MHz give microseconds: 5000000 cycles at 1000 MHz are 5000.
        const double latency = static_cast<double>(cycles) / static_cast<double>(sbp_clk);
        logger->debug("infer_stats.hw_total_cycles:", cycles, "ep_sbp_clk:", sbp_clk, "updating model latency with:",
                      latency);
        device_manager->update_model_latency(model->get_crc32(), ENDPOINT_STATE_ACTIVE, latency);
      } else {
        logger->debug(instance_name, ": sbp clock reads 0, no latency sample");
      }
      logger->debug(instance_name, ": output address::", hex(output_tensor->get_address()));
      // A request that named output buffers gets its outputs there and just the statistics in the
      // answer. Otherwise both travel in the payload.
      const bool to_buffers = op_fds && !op_fds->empty();
      const zt_status_code moved = to_buffers ? read_outputs_into_buffers() : read_outputs_into_payload();
      // Nothing to do on failure: the two readers have already called fail with their own code.
      if (moved == ZT_SUCCESS) set_flow_state(FLOW_SUCCESS);
    }
  } else if (!refused) {
    logger->error(" Flow is already aborted.");
    // Keep the state: an aborted or failed flow stays what it is.
    record(ZT_FLOW_ABORTED, {ZT_FLOW_ABORTED, 20, 1, 0});
  }

  // The outputs have been copied out by now. Once the set is back, another inference may take it
  // and overwrite them, so this must not move ahead of the reading.
  return_ios_buffer();
  flush_estimated_latency();
  close_all_descriptors();

  // One copy serves the answer and the return value, so the two agree even when an abort on
  // another thread records something later.
  const status_code_fields answer = get_result();
  // Without a client or a request there is nobody to answer. The buffer set, the load share and
  // the descriptors are already given back at this point.
  if (!client || !req) {
    logger->error("infer request finish failed, invalid client");
    return static_cast<zt_status_code>(answer.status);
  }
  logger->trace("flow state=", static_cast<int32_t>(get_flow_state()), "state=", status.load());
  auto response = make_response(*req, static_cast<uint32_t>(status.load()));
  // The fields are copied byte for byte into the status word, so the structure must not outgrow
  // it.
  std::memcpy(&response->status_word, &answer, sizeof answer);
  // Outputs go out just with a successful outcome. The announced size and the payload passed to
  // send_response both depend on this flag and so stay in step.
  const bool with_payload = answer.status == ZT_SUCCESS && payload_out;
  response->payload_size = with_payload ? payload_out->size() : 0;
  logger->debug("status code fields:", answer.status, answer.extended_code, static_cast<uint32_t>(answer.category),
                static_cast<uint32_t>(answer.severity), response->status_word);
  // The pins go before the answer: a client may unregister its buffer as
  // soon as it has the answer, and must not find the buffer still in use.
  if (req->req_type == PROXY_REQ_INFER_SHM) {
    pins_released = true;
    release_shm_buffers();
  }
  // The answer was made from the device as the time-out left it; the device
  // is back before it goes out, so that what the client sends next finds it.
  if (timed_out) bring_device_back();
  answered = true;
  client->send_response(response, with_payload ? payload_out : nullptr);
  // The flow object may outlive the answer, so it lets go of its reference to the outputs now
  // instead of holding them until it is destroyed.
  payload_out.reset();
  return static_cast<zt_status_code>(answer.status);
}

}  // namespace tvx::wox::proxy::flows
