/*
 * Answers client queries about endpoints: the device list, one endpoint's state, and busy, DRAM
 * and general statistics. The record-based flows pick their devices in init, and finish then
 * builds a zeroed buffer with one fixed-size record per device, each filled by a plain function.
 * The status flow instead settles the state to report in begin and sends it in finish. An
 * intermediate class gives the busy and statistics flows their abort handling: each step checks
 * for an abort, and the client is dropped. A statistics request may also run a thermal test on the
 * selected devices before its answer is built.
 */
#include "flows/EndpointFlows.hpp"

#include <cstring>
#include <utility>

#include "api/StatisticsRecords.hpp"
#include "common/printers.hpp"
#include "device_manager/EndpointMask.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDramMemoryStats.hpp"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "flows/IFlowFactory.hpp"
#include "io/IZelIO.hpp"
#include "io/UsbApi.hpp"
#include "io/ZelioSensors.hpp"
#include "io/ZelioTiming.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "utils/common_utils.hpp"
#include "utils/pvt.hpp"

namespace tvx::wox::proxy::flows {

namespace {

using common_utils::tvx_strncpy;
using device_manager::endpoint_mask;
using device_manager::IDevice;
using utils::pvt::pvt_decode;
using utils::pvt::pvt_encode;

// Shared by all instances of a flow and created during static initialization. They live at file
// level because the fill helpers below have no flow object to take a logger from.
const std::shared_ptr<logger::LoggerFacade> ListLog = logger::LoggerFactory::make("EndpointListFlow");
const std::shared_ptr<logger::LoggerFacade> StatusLog = logger::LoggerFactory::make("EndpointStatusFlow");
const std::shared_ptr<logger::LoggerFacade> BusyLog = logger::LoggerFactory::make("EndpointBusyStatsFlow");
const std::shared_ptr<logger::LoggerFacade> DramLog = logger::LoggerFactory::make("EndpointDRAMStatFlow");
const std::shared_ptr<logger::LoggerFacade> StatsLog = logger::LoggerFactory::make("EndpointStatsFlow");

// These sizes are the distance between neighbouring records in a reply, so a payload is the device
// count times the size.
constexpr size_t kListEntrySize = sizeof(proxy_resp_ep_list_payload);
constexpr size_t kBusyRecordSize = sizeof(proxy_resp_ep_busy_payload);
constexpr size_t kDramRecordSize = sizeof(proxy_ep_dram_stats);
constexpr size_t kStatsRecordSize = sizeof(proxy_resp_ep_stats_payload);

// Thermal test registers.
constexpr uint64_t kThermalStatus = 0x1000608C;
constexpr uint64_t kThermalThreshold = 0x1002E290;
constexpr uint64_t kThermalControl = 0x1000A010;
constexpr uint32_t kThermalTestBit = 0x10;

// Both helpers unpack the thermal status word: bits 8 to 11 hold the power state, bits 16 to 25
// the temperature code. For 0x01230600 they give 6 and 0x123.
uint32_t power_state_of(uint32_t status_word) { return (status_word >> 8) & 0xF; }
uint32_t temperature_code_of(uint32_t status_word) { return (status_word >> 16) & 0x3FF; }

// The mask a record carries for a device; a device id past 63 has none.
uint64_t mask_of(IDevice& device, const std::shared_ptr<logger::LoggerFacade>& log) {
  const uint64_t id = device.get_id();
  const uint64_t mask = endpoint_mask(id);
  // The device keeps its place in the reply even without a mask, so the record count still matches
  // the device count.
  if (mask == 0) log->warn("device id", id, "has no endpoint mask bit; listed with mask 0");
  return mask;
}

// Copies bytes, so the offset needs no alignment. Callers name T explicitly because it sets the
// width written: the busy flag's "? 1 : 0" is an int and would otherwise overwrite four bytes
// instead of one.
template <typename T>
void put(uint8_t* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof(T));
}

// A failed copy leaves an empty string and the entry is still sent, so one bad text does not cost
// the client the whole list. The width must be at least 1 for the terminator.
void copy_text(char* field, size_t width, const std::string& text, const char* failure) {
  const zt_status_code copied = tvx_strncpy(field, width, text.c_str(), text.size());
  if (copied != ZT_SUCCESS) {
    ListLog->error(failure, copied);
    field[0] = '\0';
  }
}

// Expects a zeroed entry, because fields it does not set are sent as they are.
void fill_list_entry(IDevice& device, proxy_resp_ep_list_payload& entry) {
  entry.chip.control_processor_count = 2;
  entry.chip.neural_processor_count = 8;
  copy_text(entry.dram.vendor_name, sizeof(entry.dram.vendor_name), "NANYA",
            "tvx_strncpy failed to copy dram vendor_name: zt_status_code: ");
  const auto info = device.get_device_info();
  ListLog->debug("device: ", device.get_id());
  // Without device info the entry gets fixed values and the USB vendor id. The mask, the state and
  // the bus location stay zero.
  if (!info) {
    entry.device_id = 1;
    entry.vendor_id = zeldevice::io::zelio_usb_vendor_id();
    copy_text(entry.chip.id, sizeof(entry.chip.id), "ZT-ZEL-2", "tvx_strncpy failed to copy chip.id: zt_status_code: ");
    copy_text(entry.chip.rev, sizeof(entry.chip.rev), "1234", "tvx_strncpy failed to copy chip.rev: zt_status_code: ");
    entry.chip.l2_memory_size = 0x400000;
    entry.dram.size = 256;
    entry.dram.rev_id2 = 1;
    entry.iface.port_num = 5000;
    return;
  }
  entry.ep_mask = mask_of(device, ListLog);
  entry.device_id = 2;
  entry.vendor_id = info->vendor_id;
  copy_text(entry.chip.id, sizeof(entry.chip.id), device.format_card_name(info->chip_id),
            "tvx_strncpy failed to copy chip_id: zt_status_code: ");
  copy_text(entry.chip.rev, sizeof(entry.chip.rev), device.format_slot_name(info->chip_id),
            "tvx_strncpy failed to copy chip_rev: zt_status_code: ");
  entry.chip.l2_memory_size = 0x800000;
  entry.iface.type = static_cast<uint32_t>(info->interface_type);
  if (info->interface_type == zeldevice::INTERFACE_TYPE_PCIE) {
    // A PCIe backend's three location fields are domain, bus and device: the
    // client is given the bus and the device; a PCI function has no port.
    entry.iface.bus_num = static_cast<uint32_t>(info->device);
    entry.iface.device_num = static_cast<uint32_t>(info->function);
    entry.iface.port_num = 0;
  } else {
    // Other interfaces are passed straight through: 1, 4 and 2 become bus 1, device 4 and port 2.
    entry.iface.bus_num = static_cast<uint32_t>(info->bus);
    entry.iface.device_num = static_cast<uint32_t>(info->device);
    entry.iface.port_num = static_cast<uint32_t>(info->function);
  }
  copy_text(entry.iface.sysfs_path, sizeof(entry.iface.sysfs_path), info->path,
            "tvx_strncpy failed to copy sysfs_path: zt_status_code: ");
  // The raw device state, whereas EndpointStatusFlow folds several states into one before
  // reporting.
  entry.ep_state = static_cast<uint32_t>(device.get_device_state());
}

void fill_busy(IDevice& device, uint8_t* record) {
  put<uint64_t>(record, offsetof(proxy_resp_ep_busy_payload, ep_mask), mask_of(device, BusyLog));
  put<uint8_t>(record, offsetof(proxy_resp_ep_busy_payload, busy), device.is_device_busy() ? 1 : 0);
}

// Serves both the DRAM reply and the DRAM part nested in a statistics record, so the record
// pointer may lie inside a larger one. The log is passed in so that a mask warning appears under
// the flow that asked.
void fill_dram(IDevice& device, uint8_t* record, const std::shared_ptr<logger::LoggerFacade>& log) {
  put<uint64_t>(record, offsetof(proxy_ep_dram_stats, ep_mask), mask_of(device, log));
  const auto stats = device.get_dram_memory_stats();
  // The mask is already written, so a device without memory statistics is still identifiable, with
  // all six sizes at zero.
  if (!stats) return;
  // The array order is the order the client reads. The six 64-bit values are copied as one block
  // of 48 bytes, so a new or moved entry changes the reply format.
  const uint64_t sizes[6] = {stats->get_total_mem(), stats->get_total_allocated_mem(), stats->get_free_mem(),
                             stats->get_reserved_mem(), stats->get_model_mem(),          stats->get_tensor_mem()};
  std::memcpy(record + offsetof(proxy_ep_dram_stats, sizes), sizes, sizeof(sizes));
}

// answer_records takes a plain function pointer with two parameters; this fixes the third one, the
// log.
void fill_dram_record(IDevice& device, uint8_t* record) { fill_dram(device, record, DramLog); }

void fill_stats(IDevice& device, uint8_t* record) {
  using R = proxy_resp_ep_stats_payload;
  put<uint64_t>(record, offsetof(R, ep_mask), mask_of(device, StatsLog));
  put<uint32_t>(record, offsetof(R, ep_state), static_cast<uint32_t>(device.get_device_state()));
  // Kept in a named variable because the clock readers take its address.
  auto io = device.get_zel_io();
  put<uint32_t>(record, offsetof(R, core_clk), zelio_get_core_clk(&io));
  put<uint32_t>(record, offsetof(R, dram_clk), zelio_get_ddr_clk(&io));
  put<uint32_t>(record, offsetof(R, aux_clk), zelio_get_sbp_clk(&io));
  // The second 32-bit slot of aux_clk; the SBP clock above fills the first.
  put<uint32_t>(record, offsetof(R, aux_clk) + 4, zelio_get_nnp_clk(&io));
  // The device reads one sensor of each kind; both places carry it.
  const uint32_t volt = device.get_device_volt();
  // Keeps the low ten bits, the same width as the temperature code in the thermal status word:
  // 0x1523 becomes 0x123.
  const uint32_t temp = device.get_device_temp() & 0x3FF;
  put<uint32_t>(record, offsetof(R, raw_voltage), volt);
  put<uint32_t>(record, offsetof(R, raw_voltage) + 4, volt);
  put<uint32_t>(record, offsetof(R, raw_temperature), temp);
  put<uint32_t>(record, offsetof(R, raw_temperature) + 4, temp);
  put<uint32_t>(record, offsetof(R, num_inference_queues), 1);
  put<uint32_t>(record, offsetof(R, inference_queue) + 4, 1024);
  put<uint32_t>(record, offsetof(R, num_models), static_cast<uint32_t>(device.get_loaded_model_count()));
  size_t at = offsetof(R, models);
  uint32_t written = 0;
  const auto bindings = device.get_all_loaded_models();
  // A missing list is treated as an empty one. The conditional yields a list by value, which the
  // range-for keeps alive until the loop ends.
  for (const auto& binding : bindings ? *bindings : device_manager::BindingList{}) {
    if (written == R::kMaxModels) break;  // the count at offset 60 still says how many
    const auto model = binding ? binding->get_model() : nullptr;
    // Skipping does not advance the write position, so the model entries stay packed. If the
    // second of three bindings has no model, the first two slots are filled and the third stays
    // zero.
    if (!model) continue;
    put<uint32_t>(record, at + offsetof(proxy_ep_model_stats, model_id), model->get_crc32());
    put<uint64_t>(record, at + offsetof(proxy_ep_model_stats, value), 1000000);
    put<uint64_t>(record, at + offsetof(proxy_ep_model_stats, input_size), model->get_ip_size());
    put<uint64_t>(record, at + offsetof(proxy_ep_model_stats, output_size), model->get_op_size());
    at += sizeof(proxy_ep_model_stats);
    ++written;
  }
  // The nested DRAM record repeats the endpoint mask of the outer one.
  fill_dram(device, record + offsetof(R, dram), StatsLog);
  put<uint32_t>(record, offsetof(R, soft_reset_count), device.get_soft_reset_count());
}

}  // namespace

// ---- endpoint list ----

EndpointListFlow::EndpointListFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent, uint64_t id,
                                   std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : QueuedEndpointFlow(ListLog, instance_name, std::move(req), std::move(payload), std::move(client), std::move(parent), id,
                  ENDPOINT_LIST_FLOW, std::move(device_manager)) {}

zt_status_code EndpointListFlow::finish() {
  progress(": finish");
  // An aborted list request gets no answer at all.
  if (aborted()) return ZT_OPERATION_NOT_PERMITTED;
  // A local copy, so that an empty device list changes the answer and the return value but not the
  // flow's own status.
  uint32_t answer_status = status;
  Payload bytes;
  size_t count = 0;
  if (answer_status == ZT_SUCCESS) {
    // A missing device manager counts as having no list and leads to the same error answer as an
    // empty one.
    const auto list = device_manager ? device_manager->get_list_of_devices() : std::nullopt;
    if (!list || list->empty()) {
      logger->error(instance_name + ": no endpoint to list");
      answer_status = ZT_ENDPOINT_NOT_AVAILABLE;
    } else {
      count = list->size();
      // Zero-filled, so a null device leaves a blank entry and the entries after it keep their
      // index. Three devices take three entry sizes, whether or not one of them is null.
      bytes = std::make_shared<std::vector<uint8_t>>(count * kListEntrySize, 0);
      auto* entries = reinterpret_cast<proxy_resp_ep_list_payload*>(bytes->data());
      for (size_t i = 0; i < count; ++i)
        if ((*list)[i]) fill_list_entry(*(*list)[i], entries[i]);
    }
  }
  logger->debug("epcount = ", count, " ep payload size is: ", bytes ? bytes->size() : 0);
  // The payload size has to be read here, before send takes the buffer over. An error answer
  // carries size 0 and an endpoint count of 0.
  auto response = header(answer_status, bytes ? bytes->size() : 0);
  response->args.ep.ep_count = static_cast<uint16_t>(count);
  send(response, std::move(bytes));
  return static_cast<zt_status_code>(answer_status);
}

// ---- endpoint status ----

EndpointStatusFlow::EndpointStatusFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                       Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent, uint64_t id,
                                       std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                       std::shared_ptr<device_manager::IDevice> device)
    : QueuedEndpointFlow(StatusLog, instance_name, std::move(req), std::move(payload), std::move(client),
                         std::move(parent), id, ENDPOINT_STATUS_FLOW, std::move(device_manager), std::move(device)) {
  progress(": constructor called");
}

// Submits nothing to a device; the state is read in begin and sent in finish.
zt_status_code EndpointStatusFlow::run() {
  progress(": run");
  return status;
}

zt_status_code EndpointStatusFlow::begin() {
  progress(": begin");
  // The flow is marked as failed, yet finish still sends the not-found status if the client is
  // there.
  if (!device) {
    status = ZT_ENDPOINT_NOT_FOUND;
    set_flow_state(FLOW_FAILURE);
    return status;
  }
  // Clients see fewer states than the device has. A failed configuration, as
  // DeviceReinitializationFlow leaves it after an unsuccessful recovery, shows as a fault, and a
  // pending one as inactive. For the remaining states the thermal state is reported instead of the
  // device state.
  const ENDPOINT_STATE state = device->get_device_state();
  if (state == ENDPOINT_STATE_FAULT || state == ENDPOINT_STATE_CONFIGURATION_FAILED)
    reported_state = ENDPOINT_STATE_FAULT;
  else if (state == ENDPOINT_STATE_PENDING_CONFIGURATION)
    reported_state = ENDPOINT_STATE_INACTIVE;
  else
    reported_state = device->get_device_thermal_state();
  status = ZT_SUCCESS;
  return status;
}

// Neither marks the flow as aborted nor drops the client here, unlike UnansweredWhenAbortedFlow,
// so a later finish can still send its answer.
zt_status_code EndpointStatusFlow::abort() {
  status = ZT_SUCCESS;
  progress(": abort");
  return ZT_SUCCESS;
}

zt_status_code EndpointStatusFlow::finish() {
  progress(": finish");
  if (!current_client()) {
    logger->debug("instance name: " + instance_name + ", client doesnt exists, not sending response");
    return status;
  }
  progress(": sending response to client");
  auto response = header(status);
  // The mask is copied bytewise to the start of the raw argument area, which needs no alignment.
  std::memcpy(response->args.raw, &endpoint_mask_field, sizeof(endpoint_mask_field));
  response->args.ep.ep_state = reported_state;
  send(response);
  return status;
}

// ---- one record per device ----

zt_status_code EndpointRecordsFlow::init() {
  progress(": init");
  // Chosen once and kept. The thermal test and the reply both walk this list, so the tested
  // devices, the records and the count agree.
  devices = selected_devices();
  if (devices.empty()) {
    logger->error(instance_name + ": no device found for epid_bimask:", endpoint_mask_field);
    set_flow_state(FLOW_FAILURE);
    // Finish still answers in this case, with this status and no records, so the client learns
    // that its mask matched nothing.
    status = ZT_ENDPOINT_GROUP_INVALID;
    return status;
  }
  status = ZT_SUCCESS;
  return status;
}

// Record i always belongs to devices[i]: with 16-byte records, the second device starts at byte 16
// of a 32-byte payload. The fill function gets a zeroed record and must stay within record_size; a
// null device leaves its record blank. Without devices there is no payload at all, only the
// header.
zt_status_code EndpointRecordsFlow::answer_records(uint32_t answer_status, size_t record_size,
                                                   void (*fill)(device_manager::IDevice& device, uint8_t* record)) {
  Payload bytes;
  if (!devices.empty()) {
    bytes = std::make_shared<std::vector<uint8_t>>(devices.size() * record_size, 0);
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i]) fill(*devices[i], bytes->data() + i * record_size);
  }
  // The header reads the size first, because the buffer is moved away in the send below.
  auto response = header(answer_status, bytes ? bytes->size() : 0);
  response->args.ep.ep_count = static_cast<uint16_t>(devices.size());
  return send(response, std::move(bytes));
}

// ---- not answered once aborted ----

UnansweredWhenAbortedFlow::UnansweredWhenAbortedFlow(std::shared_ptr<logger::LoggerFacade> logger,
                                                     const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                                     Payload payload,
                                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                                     std::shared_ptr<IFlow> parent, uint64_t id, int32_t work_type,
                                                     std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                                     zt_status_code aborted_code)
    : EndpointRecordsFlow(std::move(logger), instance_name, std::move(req), std::move(payload), std::move(client),
                          std::move(parent), id, work_type, std::move(device_manager)),
      aborted_code(aborted_code) {}

zt_status_code UnansweredWhenAbortedFlow::run() {
  progress(": run");
  // Checked before submitting, so an aborted flow is not queued. The code returned is set by the
  // derived class: ZT_FLOW_ABORTED for busy flags, ZT_OPERATION_NOT_PERMITTED for statistics.
  if (aborted()) return aborted_code;
  return submit_or_fail();
}

zt_status_code UnansweredWhenAbortedFlow::begin() {
  progress(": begin");
  return aborted() ? aborted_code : ZT_SUCCESS;
}

zt_status_code UnansweredWhenAbortedFlow::wait() {
  progress(": wait");
  // Must come before the state change, or success would overwrite the aborted state and finish
  // would send an answer after all.
  if (aborted()) return aborted_code;
  set_flow_state(FLOW_SUCCESS);
  return ZT_SUCCESS;
}

// The state changes first, so later steps see the abort. Dropping the client covers a finish that
// has already passed its own abort check, since it still looks for a client before answering.
zt_status_code UnansweredWhenAbortedFlow::abort() {
  set_flow_state(FLOW_ABORTED);
  drop_client();
  return ZT_SUCCESS;
}

// ---- busy flags ----

EndpointBusyStatsFlow::EndpointBusyStatsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                             Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                             std::shared_ptr<IFlow> parent, uint64_t id,
                                             std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : UnansweredWhenAbortedFlow(BusyLog, instance_name, std::move(req), std::move(payload), std::move(client),
                                std::move(parent), id, ENDPOINT_BUSY_STATS_FLOW, std::move(device_manager),
                                ZT_FLOW_ABORTED) {}

zt_status_code EndpointBusyStatsFlow::finish() {
  progress(": finish");
  if (aborted()) return aborted_code;
  if (devices.empty()) logger->error("app failed to allocate host memory for ep busy stats");
  // With no devices selected, the reply still goes out, carrying the status from init and a count
  // of 0.
  if (current_client()) answer_records(status, kBusyRecordSize, fill_busy);
  return status;
}

// ---- DRAM statistics ----

EndpointDRAMStatFlow::EndpointDRAMStatFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                           Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                           std::shared_ptr<IFlow> parent, uint64_t id,
                                           std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : EndpointRecordsFlow(DramLog, instance_name, std::move(req), std::move(payload), std::move(client),
                          std::move(parent), id, ENDPOINT_DRAM_STAT_FLOW, std::move(device_manager)) {}

// Has no abort check of its own, because this flow derives directly from EndpointRecordsFlow. Only
// a missing client keeps the answer back.
zt_status_code EndpointDRAMStatFlow::finish() {
  progress(": finish");
  if (devices.empty()) logger->error("instance_name: " + instance_name + " Empty device list");
  if (current_client()) answer_records(status, kDramRecordSize, fill_dram_record);
  return status;
}

// ---- statistics ----

EndpointStatsFlow::EndpointStatsFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                     std::shared_ptr<IFlow> parent, uint64_t id,
                                     std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : UnansweredWhenAbortedFlow(StatsLog, instance_name, std::move(req), std::move(payload), std::move(client),
                                std::move(parent), id, ENDPOINT_STATS_FLOW, std::move(device_manager),
                                ZT_OPERATION_NOT_PERMITTED) {}

zt_status_code EndpointStatsFlow::begin() {
  // The base check runs first so that an aborted request never starts the thermal test and leaves
  // the device registers alone.
  if (const zt_status_code passed = UnansweredWhenAbortedFlow::begin(); passed != ZT_SUCCESS) return passed;
  const uint16_t flag = req ? req->flag : 0;
  // Flags 1 to 4 select a test case. A missing request counts as flag 0 and, like any other value,
  // asks for statistics only.
  if (flag >= 1 && flag <= 4) return static_cast<zt_status_code>(thermal_test(flag));
  return ZT_SUCCESS;
}

zt_status_code EndpointStatsFlow::finish() {
  progress(": finish");
  if (aborted()) return aborted_code;
  if (devices.empty()) logger->error("app failed to allocate host memory for ep dram stats");
  // A failed threshold read is logged by the test; the statistics still go out.
  const uint32_t answer_status = status == ZT_ENDPOINT_GROUP_INVALID ? status.load() : ZT_SUCCESS;
  // Only an invalid device group reaches the client as an error. If the thermal test left
  // ZT_ENDPOINT_NOT_AVAILABLE in the status, the answer still says success and carries the
  // records.
  if (current_client()) answer_records(answer_status, kStatsRecordSize, fill_stats);
  return static_cast<zt_status_code>(answer_status);
}

// Tests the devices one after another and blocks for half a second on each, so four devices take
// at least two seconds. It returns 1 at the first device whose thresholds cannot be read, before
// touching that device's registers, and leaves the rest untested. An unexpected power state is
// only logged and does not change the result.
int32_t EndpointStatsFlow::thermal_test(uint16_t flag) {
  for (const auto& device : devices) {
    if (!device) continue;
    auto io = device->get_zel_io();
    device_manager::sbp_thermal_thresholds thresholds{};
    status = io ? device->sbp_get_thermal_thres(io, thresholds) : ZT_ENDPOINT_NOT_AVAILABLE;
    if (status != ZT_SUCCESS) {
      logger->error("cannot get SBP Thermal Data, status:", to_cstring(status.load()));
      return 1;
    }
    // Cuts the fraction off towards zero: 85.7 becomes 85 and -10.6 becomes -10. The full negative
    // threshold keeps its fraction, as it is only logged.
    const auto whole = [](uint32_t code) { return static_cast<float>(static_cast<int>(pvt_decode(code))); };
    const float half = whole(thresholds.temp_half_prd);
    const float full = whole(thresholds.temp_full_prd_ret);
    const float neg = whole(thresholds.neg_half_prd);
    const float neg_full = pvt_decode(thresholds.neg_full_prd_ret);
    const float bypass = whole(thresholds.temp_fail_safe);
    logger->info("\ntemp_half_prd:", half, "\ntemp_full_prd_ret:", full, "\ntemp_neg_half_prd:", neg,
                 "\ntemp_neg_full_prd_ret:", neg_full, "\ntemp_byp:", bypass);

    // The test overrides the threshold and control registers; both get their
    // earlier values back once this device is done.
    uint32_t status_word = 0;
    uint32_t saved_threshold = 0;
    uint32_t saved_control = 0;
    io->reg_read(kThermalStatus, status_word, nullptr);
    io->reg_read(kThermalThreshold, saved_threshold, nullptr);
    io->reg_read(kThermalControl, saved_control, nullptr);
    // The threshold register first receives the temperature just measured, so the test bit is
    // switched on with the present reading in place instead of the saved threshold.
    io->reg_write(kThermalThreshold, temperature_code_of(status_word), nullptr);
    // The other control bits are kept: a saved 0x3 is written as 0x13.
    io->reg_write(kThermalControl, saved_control | kThermalTestBit, nullptr);

    float test_temperature = 0;
    uint32_t expected_low = 0;
    uint32_t expected_high = 0;
    // Each case goes three degrees past one threshold and names the power states that may follow.
    // With full at 85, flag 1 tests 82 and accepts 2 to 4; with half at 95, flag 2 tests 98 and
    // accepts only 6. Flag 3 goes below the negative threshold in the same way, so -5 gives -8.
    // Flag 4 takes the default branch, because begin lets nothing above 4 through.
    switch (flag) {
      case 1: test_temperature = full - 3, expected_low = 2, expected_high = 4; break;
      case 2: test_temperature = half + 3, expected_low = expected_high = 6; break;
      case 3: test_temperature = neg - 3, expected_low = expected_high = 6; break;
      default: test_temperature = bypass + 3, expected_low = expected_high = 7; break;
    }
    io->reg_write(kThermalThreshold, pvt_encode(test_temperature), nullptr);
    // Gives the device time to react to the new value before its power state is read back.
    zelio_sleep_ms(500);
    io->reg_read(kThermalStatus, status_word, nullptr);
    const uint32_t power_state = power_state_of(status_word);
    logger->info("power state:", power_state, " for tempreature:", test_temperature);
    // Both bounds are inclusive, so equal bounds demand exactly that state.
    if (power_state < expected_low || power_state > expected_high)
      logger->error("unexpected power state:", power_state, " for temperature:", " expected temp:", test_temperature,
                    " Expected ps:", expected_low == expected_high ? std::to_string(expected_low) : "2 to 4",
                    pvt_decode(temperature_code_of(status_word)));

    // Every path past the first register write has to reach these two writes. An early exit added
    // in between would leave the device running on the test temperature.
    io->reg_write(kThermalThreshold, saved_threshold, nullptr);
    io->reg_write(kThermalControl, saved_control, nullptr);
  }
  return 0;
}

}  // namespace tvx::wox::proxy::flows
