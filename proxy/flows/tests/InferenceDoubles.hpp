/*
 * Lets a test put an inference flow through its steps with no hardware, then look at what the flow
 * did. With a firmware function set and the push accepted, FakeDevice answers a request inside
 * push_hif_req_async, so the later wait only collects the result. That function and the flow's
 * buffer transfers work on the same pages: outputs it pokes are what the flow reads back. submit
 * runs nothing itself; it records the item, and the test drives the flow from there or through
 * on_submit. Answers end in FakeClient, each beside the pin releases counted so far. Public fields
 * choose the failures and are set before the step they affect.
 */
#pragma once
// The neighbours of an inference flow in process: a device whose memory is a
// page table and whose firmware is a function of the test, a device manager
// that knows one model, a client that keeps what it is sent, and a model
// with chosen input and output places. Buffer sets come from a real tensor
// manager, the device choice from the real load balancer.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <new>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DeviceManagerStub.hpp"
#include "EmulatedZelIO.hpp"
#include "DeviceStub.hpp"
#include "ProxyModelStubs.hpp"
#include "Zel2Chip.hpp"
#include "TensorDoubles.hpp"
#include "client_manager/ClientSHMBuffer.hpp"
#include "client_manager/IConnectedClient.hpp"
#include "flows/InferenceFlow.hpp"
#include "hif_handle/HifHandle.hpp"
#include "io/IZelIO.hpp"
#include "lb/LoadBalancer.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model_map/ClientModelMap.hpp"

namespace inftest {

using namespace tvx::wox::proxy;
using tvx::wox::zeldevice::hif_req_t;
using tvx::wox::zeldevice::hif_rsp_t;

class InferModel : public zel::testing::StubModel {
 public:
  // The base takes the input count before the member initialisers move `inputs` away, since a base
  // is built ahead of the members. A count read after the move could no longer be relied on.
  InferModel(uint32_t crc, model::OffsetSizePairs inputs, model::OffsetSizePairs outputs, std::string name = "net")
      : StubModel(crc, static_cast<uint32_t>(inputs.size())),
        inputs_(std::make_shared<model::OffsetSizePairs>(std::move(inputs))),
        outputs_(std::make_shared<model::OffsetSizePairs>(std::move(outputs))),
        name_(std::move(name)) {}
  std::string get_instance_name() override { return "Model_" + std::to_string(get_crc32()); }
  uint64_t get_ip_size() override { return extent(*inputs_); }
  uint64_t get_op_size() override { return extent(*outputs_); }
  uint32_t get_num_op() override { return static_cast<uint32_t>(outputs_->size()); }
  std::string get_name() override { return name_; }
  std::shared_ptr<model::OffsetSizePairs> get_ip_offset_size_pair_vec() override { return inputs_; }
  std::shared_ptr<model::OffsetSizePairs> get_op_offset_size_pair_vec() override { return outputs_; }

 private:
  // Gives the end of the farthest region rather than the sum of the sizes, so gaps count and
  // overlaps do not count twice: {0, 100} and {128, 50} give 178. The offset is widened to 64 bits
  // before the addition, and an empty list gives 1, so the reported size is never zero.
  static uint64_t extent(const model::OffsetSizePairs& pairs) {
    uint64_t end = 0;
    for (const auto& [offset, size] : pairs) end = std::max<uint64_t>(end, uint64_t{offset} + size);
    return std::max<uint64_t>(end, 1);
  }
  std::shared_ptr<model::OffsetSizePairs> inputs_;
  std::shared_ptr<model::OffsetSizePairs> outputs_;
  std::string name_;
};

// A backend over an emulated chip, brought up so that its device
// information holds the chip's clocks.
inline std::shared_ptr<tvx::wox::emulator::EmulatedZelIO> emulated_io(int32_t interface_type) {
  auto io = tvx::wox::emulator::EmulatedZelIO::create(std::make_shared<tvx::wox::emulator::Zel2Chip>(), "emulated",
                                                      interface_type);
  io->init();
  return io;
}

// A lease either finds a set at once or fails, so a set never handed back shows.
inline tvx::wox::conf_mgmnt::proxy::TensorManager quick_leases() {
  tvx::wox::conf_mgmnt::proxy::TensorManager config;
  config.max_trail_count = 1;
  config.thread_sleep_time = 0;
  return config;
}

// One buffer transfer as it was asked for; it is recorded even when the transfer then fails.
struct Transfer {
  uint64_t address;
  uint64_t size;
};

class FakeDevice : public zel::testing::StubDevice {
 public:
  using Firmware = std::function<void(FakeDevice&, const hif_req_t&, hif_rsp_t&)>;

  explicit FakeDevice(uint64_t id) : StubDevice(id) {}

  ENDPOINT_STATE get_device_state() override {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }
  int32_t set_device_state(ENDPOINT_STATE next) override {
    std::lock_guard<std::mutex> lock(mutex);
    state = next;
    // Kept for each call, also one that sets the state the device already has, so a test can check
    // the whole sequence and not just the last state.
    state_changes.push_back(next);
    return 0;
  }
  // Independent of `state`: set_device_state does not move it, so a test can have an active device
  // that is thermally failing safe.
  ENDPOINT_STATE get_device_thermal_state() override { return thermal; }
  lb::ActiveLoad get_current_active_load() override {
    std::lock_guard<std::mutex> lock(mutex);
    // The load and the busy flag are read under one lock, so they belong to the same moment. Busy
    // means a count other than zero, which a count below zero from one removal too many would also
    // be.
    return {active_load, in_flight != 0};
  }
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> get_zel_io() override { return io; }
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return tensors.manager; }

  zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) override {
    // A refusal comes before any bookkeeping: load, count and `submitted` stay as they were, so a
    // flow that still takes its load off shows as an in-flight count of -1.
    if (submit_status != ZT_SUCCESS) return submit_status;
    // Called without holding the mutex, because add_to_active_load takes it and it is not
    // recursive. An item with no estimate adds 0.0 to the load but still counts as one in flight.
    add_to_active_load(item->get_estimated_latency().value_or(0.0));
    submitted.push_back(item);
    // Runs last, when the load is added and the item recorded, but before the caller has its
    // status; this is how a test plays a device that finishes a flow while submit is still under
    // way.
    if (on_submit) on_submit();
    return ZT_SUCCESS;
  }
  int32_t add_to_active_load(double latency) override {
    std::lock_guard<std::mutex> lock(mutex);
    active_load += latency;
    ++in_flight;
    return 0;
  }
  int32_t remove_from_active_load(double latency) override {
    std::lock_guard<std::mutex> lock(mutex);
    active_load -= latency;
    --in_flight;
    // Counts the calls by themselves, because the load and the in-flight count can return to zero
    // even when a removal was made without its matching addition.
    ++removals;
    return 0;
  }

  std::optional<BindingPtr> get_model_device_bind_by_id(uint32_t model_id) override {
    const auto it = bindings.find(model_id);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }

  zt_status_code buf_write(uint64_t address, const uint8_t* source, uint64_t size) override {
    writes.push_back({address, size});
    // The attempt is recorded above, but nothing reaches the pages, so a test can tell a failed
    // write from one never made.
    if (fail_writes) return ZT_ENDPOINT_NOT_REACHABLE;
    poke(address, source, size);
    return ZT_SUCCESS;
  }
  zt_status_code buf_read(uint64_t address, uint8_t* destination, uint64_t size) override {
    reads.push_back({address, size});
    // Tested before fail_reads, so the exception wins when both are set.
    if (throw_reads) throw std::bad_alloc();
    if (fail_reads) return ZT_ENDPOINT_NOT_REACHABLE;
    peek(address, destination, size);
    return ZT_SUCCESS;
  }

  zt_status_code push_hif_req_async(HifHandlePtr handle) override {
    // Copied before push_status is looked at, so refused requests are in `pushed` too. It is a
    // copy of the record, so later changes to the handle's request do not alter what the test
    // checks.
    pushed.push_back(*handle->get_hif_req());
    if (push_status != ZT_SUCCESS) return push_status;
    if (firmware) {
      auto response = std::make_shared<hif_rsp_t>();
      // Command id and type are filled in from the request first; the firmware function only has
      // to write what differs and may overwrite these two to play a mismatched answer.
      response->cmd_id = handle->get_hif_req()->cmd_id;
      response->type = handle->get_hif_req()->type;
      firmware(*this, *handle->get_hif_req(), *response);
      // The response goes in before the promise is fulfilled, since whoever the promise wakes may
      // read the response straight away.
      handle->set_hif_rsp(response);
      handle->set_promise_value(tvx::wox::proxy::hif_handle::HIF_COMPLETED);
    }
    return ZT_SUCCESS;
  }
  zt_status_code wait_for_hif_resp(HifHandlePtr handle, int64_t timeout_us) override {
    waited_us = timeout_us;
    // Moves the answer count during the wait, as a device still answering others would. With
    // matched at 5 and answers_during_wait at 2, a flow that reads answers_matched() before and
    // after the wait sees 5 and 7.
    matched += answers_during_wait;
    if (wait_status != ZT_SUCCESS) return wait_status;
    // No time is spent here whatever the time-out was: the firmware function has already fulfilled
    // the promise inside the push. A test wanting a time-out sets wait_status instead.
    return handle->wait_for_future(0);
  }
  uint64_t answers_matched() override { return matched; }
  bool answer_due_before(uint32_t) override { return earlier_due; }
  bool holds_back_later_requests(uint32_t, std::chrono::microseconds) override { return holds_back; }
  zt_status_code debug_info(const std::string& model_name) override {
    debug_infos.push_back(model_name);
    return ZT_SUCCESS;
  }

  void poke(uint64_t address, const uint8_t* bytes, uint64_t size) {
    // The page is looked up for each byte, so a range may cross page borders: two bytes at 4095 go
    // to offset 4095 of page 0 and offset 0 of page 1.
    for (uint64_t i = 0; i < size; ++i) page(address + i)[(address + i) % kPage] = bytes[i];
  }
  void peek(uint64_t address, uint8_t* bytes, uint64_t size) {
    for (uint64_t i = 0; i < size; ++i) bytes[i] = page(address + i)[(address + i) % kPage];
  }
  std::vector<uint8_t> peek(uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    peek(address, bytes.data(), size);
    return bytes;
  }

  static constexpr uint64_t kPage = 4096;
  // Taken inside the state and load methods, so a caller must not hold it when calling them.
  std::mutex mutex;
  ENDPOINT_STATE state = ENDPOINT_STATE_ACTIVE;
  ENDPOINT_STATE thermal = ENDPOINT_STATE_ACTIVE;
  std::vector<ENDPOINT_STATE> state_changes;
  double active_load = 0.0;
  int in_flight = 0;
  int removals = 0;
  zt_status_code submit_status = ZT_SUCCESS;
  // What the device's tasks do with a flow before submit is back.
  std::function<void()> on_submit;
  zt_status_code push_status = ZT_SUCCESS;
  zt_status_code wait_status = ZT_SUCCESS;
  bool fail_writes = false;
  bool fail_reads = false;
  // A read that throws, as an allocation failing in finish would.
  bool throw_reads = false;
  int64_t waited_us = 0;
  // What the device's account of its answers says at a time-out.
  uint64_t matched = 0;
  uint64_t answers_during_wait = 0;
  bool earlier_due = false;
  bool holds_back = false;
  // Left empty, a push succeeds but its handle is never completed: the request that gets no
  // answer.
  Firmware firmware;
  std::shared_ptr<tvx::wox::emulator::EmulatedZelIO> io = emulated_io(tvx::wox::zeldevice::INTERFACE_TYPE_USB);
  // A lease is tried once without sleeping, so a flow that keeps its buffer set makes a later one
  // fail at once instead of stalling the test.
  zel::testing::TestDevice tensors = zel::testing::make_device(quick_leases());
  std::map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>> bindings;
  std::vector<std::shared_ptr<lb::IWorkItem>> submitted;
  std::vector<hif_req_t> pushed;
  std::vector<Transfer> writes;
  std::vector<Transfer> reads;
  std::vector<std::string> debug_infos;

 private:
  std::array<uint8_t, kPage>& page(uint64_t address) {
    auto& p = pages[address / kPage];
    // Pages are made on first touch, by a read as well as a write, and start zeroed. Memory never
    // written therefore reads as zeros, and widely spaced addresses cost only the pages they use.
    if (!p) p = std::make_unique<std::array<uint8_t, kPage>>();
    return *p;
  }
  std::map<uint64_t, std::unique_ptr<std::array<uint8_t, kPage>>> pages;
};

class FakeDeviceManager : public zel::testing::StubDeviceManager {
 public:
  std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) override {
    for (const auto& model : models)
      if (model->get_crc32() == model_id) return model;
    return std::nullopt;
  }
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) override {
    DeviceList selected;
    // Bit n selects the device with id n: mask 5 picks ids 0 and 2. Ids have to stay below 64, the
    // width of the shifted value.
    for (const auto& device : devices)
      if (mask & (uint64_t{1} << device->get_id())) selected.push_back(device);
    // No match is reported as no list at all, so a caller never gets an empty one.
    if (selected.empty()) return std::nullopt;
    return selected;
  }
  // One value for whatever model and state is asked about; unset, it plays a model whose latency
  // is not yet known.
  std::optional<double> get_model_latency(uint32_t, uint32_t) override { return latency; }
  zt_status_code update_model_latency(uint32_t model_id, uint32_t state, double sample) override {
    // Only recorded: `latency` keeps its value, so what a flow reports cannot change a later
    // estimate within the test.
    samples.push_back({model_id, state, sample});
    return ZT_SUCCESS;
  }

  struct Sample {
    uint32_t model_id;
    uint32_t state;
    double latency;
  };
  std::vector<std::shared_ptr<model::IModel>> models;
  DeviceList devices;
  std::optional<double> latency;
  std::vector<Sample> samples;
};

struct Answer {
  proxy_resp header;
  std::vector<uint8_t> payload;
  // Tells an answer sent with an empty payload from one sent with none, which `payload` alone
  // cannot, being empty in both cases.
  bool with_payload;
  // The buffer pins let go of by the time of the answer.
  std::map<uint32_t, int> released;
};

class FakeClient : public client_manager::IConnectedClient, public std::enable_shared_from_this<FakeClient> {
 public:
  FakeClient() {
    // The client's map is a member with an initialiser, so it exists by the time this body gives
    // it an empty model map.
    map->set_model_map(std::make_shared<model_map::ModelDeviceMap>());
  }
  int32_t on_request(std::shared_ptr<proxy_req>, client_manager::PayloadBytes, std::shared_ptr<void>) override {
    return 0;
  }
  int32_t on_request(std::shared_ptr<proxy_req>, client_manager::PayloadBytes) override { return 0; }
  int32_t on_request(std::shared_ptr<proxy_req>, std::shared_ptr<transporter::IZelPayload>) override { return 0; }
  int32_t send_response(std::shared_ptr<proxy_resp> response, client_manager::PayloadBytes payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The releases are copied at this moment, under the lock that guards them: a pin let go of
    // after the answer is missing from the copy, which lets a test check the order of the two.
    answers.push_back({*response, payload ? *payload : std::vector<uint8_t>{}, payload != nullptr, decrements});
    return 0;
  }
  int32_t set_transreceiver(std::shared_ptr<transporter::ITransReceiver>) override { return 0; }
  std::shared_ptr<model_map::ClientModelMap> get_client_map() override { return map; }
  std::string get_instance_name() override { return "FakeClient_1"; }
  int32_t on_disconnect() override { return 0; }
  uint64_t get_id() override { return 1; }
  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  std::shared_ptr<client_manager::ClientSHMBuffer> get_shm_buf(uint32_t buf_id) override {
    const auto it = shm.find(buf_id);
    return it == shm.end() ? nullptr : it->second;
  }
  std::shared_ptr<model::IModel> get_model_obj_from_model_map(uint32_t) override { return {}; }
  bool increment_shm_bufid_counter(uint32_t buf_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++counters[buf_id];
    return true;
  }
  bool decrement_shm_bufid_counter(uint32_t buf_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    --counters[buf_id];
    // Counted apart from the balance above, which goes back up when a buffer is pinned again,
    // while this total only grows.
    ++decrements[buf_id];
    return true;
  }
  uint32_t get_shm_bufid_counter(uint32_t buf_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(counters[buf_id]);
  }
  std::optional<uint32_t> get_model_num_inputs(uint32_t) override { return std::nullopt; }

  // Registers a region of a file as buffer `buf_id`.
  void register_shm(uint32_t buf_id, int fd, uint64_t size) {
    // The buffer gets a duplicate of the descriptor, so the caller still owns and closes its own.
    // shared_from_this() needs the client to be held by a shared_ptr already; one on the stack
    // would throw here.
    shm[buf_id] = std::make_shared<client_manager::ClientSHMBuffer>(shared_from_this(),
                                                                    tvx::wox::utils::UniqueFd(::dup(fd)), 0, size,
                                                                    buf_id);
    // Registration itself counts as one pin, so a fresh buffer stands at 1.
    increment_shm_bufid_counter(buf_id);
  }

  std::mutex mutex;
  std::shared_ptr<model_map::ClientModelMap> map = std::make_shared<model_map::ClientModelMap>();
  std::map<uint32_t, std::shared_ptr<client_manager::ClientSHMBuffer>> shm;
  std::map<uint32_t, int> counters;
  std::map<uint32_t, int> decrements;
  std::vector<Answer> answers;
};

}  // namespace inftest
