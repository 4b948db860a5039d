/*
 * Plays a device in host memory while a load runs against it: flows given to submit wait in a
 * queue until drain, model sections are copied into a byte array at their tensor addresses, and a
 * hif request gets its answer within the push itself. Public fields choose how a step ends, and
 * their defaults let it succeed. Writes, reads, contexts, unloads and binding changes go into one
 * event list, so a test can check their order as well as their effect.
 */
#pragma once
// A device for the model-load flows: real tensor and memory managers, device
// memory as a byte array, bindings, context slots, and a firmware whose
// answers the test chooses. submit runs a sub-flow's begin and finish at once
// when the test lets the device's model-flow task run (drain).
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProxyModelStubs.hpp"
#include "TensorDoubles.hpp"
#include "flows/IFlow.hpp"
#include "hif_handle/HifHandle.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelDeviceBinding.hpp"

namespace loadtest {

using namespace tvx::wox::proxy;
using tvx::wox::zeldevice::hif_req_t;
using tvx::wox::zeldevice::hif_rsp_t;

// What the device saw, in order: "write <addr> <size>", "read <addr> <size>",
// "context <cp_idx>", "unload <cp_idx>", "free_cp <cp_idx>", "bind", "unbind".
using Trace = std::vector<std::string>;

class LoadDevice : public zel::testing::StubDevice {
 public:
  // Base that at() subtracts, so tensor addresses have to start here: 0x80001000 lands at
  // memory[0x1000]. at() does no range check.
  static constexpr uint64_t kMemoryStart = 0x80000000;
  static constexpr uint64_t kPages = 4096;  // 16 MiB

  explicit LoadDevice(uint64_t id, uint64_t pages = kPages) : StubDevice(id), memory(pages * 4096) {
    tvx::wox::conf_mgmnt::proxy::TensorManager config;
    managers = zel::testing::make_device(config, pages);
    // Taken before a model is loaded, so blocks the managers already hold are not counted as left
    // over by holds_nothing.
    baseline_blocks = managers.allocated_blocks();
    // Slots 0 to 127; holds_nothing compares against the same 128, so the two numbers must change
    // together.
    for (uint64_t i = 0; i < 128; ++i) free_slots.push_back(i);
  }

  ENDPOINT_STATE get_device_state() override { return state; }
  int32_t set_device_state(ENDPOINT_STATE s) override { return state = s, 0; }

  zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) override {
    auto flow = std::dynamic_pointer_cast<flows::IFlow>(item);
    if (!flow) return ZT_INVALID_VALUE;
    // A refusal comes before both lists are touched, so the flow shows up neither in submitted nor
    // in a later drain.
    if (submit_status != ZT_SUCCESS) return submit_status;
    std::lock_guard<std::mutex> lock(mutex);
    // submitted keeps its entries until release, which lets tests count submissions after drain
    // has emptied queued.
    submitted.push_back(flow);
    queued.push_back(flow);
    return ZT_SUCCESS;
  }
  // Runs the kept sub-flows as the device's task would.
  void drain() {
    std::deque<std::shared_ptr<flows::IFlow>> items;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The queue is swapped out so that the flows run without the lock: begin and finish call
      // back into methods that take this mutex. A flow submitted meanwhile waits for the next
      // drain.
      items.swap(queued);
    }
    for (auto& f : items) {
      f->begin();
      // Runs between the two halves of each sub-flow, where a test can turn the device inactive or
      // let the parent time out after placement.
      if (before_finish) before_finish();
      f->finish();
    }
  }

  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return managers.manager; }

  zt_status_code write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                                           std::shared_ptr<model::IModelBin> bin,
                                           std::shared_ptr<tvx::wox::zeldevice::IZelIO>) override {
    const auto meta = bin->get_bin_meta();
    if (!meta || tensor->get_size() < meta->size) return ZT_TENSOR_WRITE_FAILURE;
    // As the device does: a copy still being read is written once its bytes are in.
    if (meta->mmap_handle && !meta->mmap_handle->wait_until_read(meta->offset, meta->offset + meta->size))
      return ZT_TENSOR_WRITE_FAILURE;
    // Noted before write_status is looked at, so a refused write still appears in the trace while
    // the memory stays unchanged.
    note("write " + std::to_string(tensor->get_address()) + " " + std::to_string(meta->size));
    if (write_status != ZT_SUCCESS) return write_status;
    std::memcpy(at(tensor->get_address()), meta->data, meta->size);
    return ZT_SUCCESS;
  }

  zt_status_code buf_read(uint64_t addr, uint8_t* dst, uint64_t size) override {
    note("read " + std::to_string(addr) + " " + std::to_string(size));
    if (size == 0) return ZT_INVALID_VALUE;
    std::memcpy(dst, at(addr), size);
    // Flips every bit of the first byte, so 0x5a reads back as 0xa5; the stored bytes stay intact.
    // The zero-size check above ensures that this byte exists.
    if (corrupt_reads) dst[0] ^= 0xff;
    return ZT_SUCCESS;
  }

  std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = bindings.find(id);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }
  bool insert_in_model_device_bind_map(uint32_t id, std::shared_ptr<model::ModelDeviceBinding> b) override {
    // note locks the mutex itself, so it has to run before the lock below is taken. A refused
    // binding is traced too.
    note("bind");
    if (refuse_binding) return false;
    std::lock_guard<std::mutex> lock(mutex);
    // emplace leaves an existing binding in place and yields false for a duplicate id.
    return bindings.emplace(id, std::move(b)).second;
  }
  bool remove_from_model_device_bind_map(uint32_t id) override {
    note("unbind");
    std::lock_guard<std::mutex> lock(mutex);
    return bindings.erase(id) != 0;
  }
  std::optional<uint8_t> get_new_cp_idx() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (free_slots.empty()) return std::nullopt;
    const auto slot = free_slots.front();
    // Slots leave at the front and return at the back, so a freed slot is reused last: after 0 is
    // taken and freed, the next one is 1.
    free_slots.pop_front();
    return static_cast<uint8_t>(slot);
  }
  bool free_cp_idx(uint64_t slot) override {
    note("free_cp " + std::to_string(slot));
    std::lock_guard<std::mutex> lock(mutex);
    free_slots.push_back(slot);
    return true;
  }
  zt_status_code prepare_and_write_model_context(std::shared_ptr<model::model_context>, uint64_t cp_idx,
                                                 std::shared_ptr<model::IModel>,
                                                 std::shared_ptr<std::vector<std::shared_ptr<tensor_manager::ITensor>>>,
                                                 std::shared_ptr<tvx::wox::zeldevice::IZelIO>) override {
    note("context " + std::to_string(cp_idx));
    // Only a successful context write makes the firmware hold the model, keyed by its slot.
    if (context_status == ZT_SUCCESS) firmware_models.insert(cp_idx);
    return context_status;
  }
  zt_status_code push_hif_req_async(std::shared_ptr<hif_handle::HifHandle> handle) override {
    const auto req = handle->get_hif_req();
    pushed.push_back(*req);
    const auto cp = tvx::wox::zeldevice::hif_get<16, uint32_t>(*req);
    note("unload " + std::to_string(cp));
    // A failed push leaves the handle without response or promise value, though the request is
    // already in pushed and in the trace.
    if (push_status != ZT_SUCCESS) return push_status;
    auto rsp = std::make_shared<hif_rsp_t>();
    rsp->cmd_id = req->cmd_id;
    rsp->type = req->type;
    tvx::wox::zeldevice::hif_put<40, uint32_t>(*rsp, unload_answer);
    // Any other answer keeps the model in firmware_models, as when a firmware refuses to let go of
    // it.
    if (unload_answer == tvx::wox::zeldevice::HIF_RSP_POSITIVE) firmware_models.erase(cp);
    // The response goes in before the promise is fulfilled, so whoever the future wakes finds it
    // there.
    handle->set_hif_rsp(rsp);
    handle->set_promise_value(0);
    return ZT_SUCCESS;
  }
  zt_status_code wait_for_hif_resp(std::shared_ptr<hif_handle::HifHandle> handle, int64_t timeout_us) override {
    // Fails the wait even though the push has already answered and may have dropped the model.
    if (wait_status != ZT_SUCCESS) return wait_status;
    return handle->wait_for_future(timeout_us);
  }

  // Bindings and queued flows hold the device: let go of them at the end.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    bindings.clear();
    queued.clear();
    submitted.clear();
    before_finish = nullptr;
  }

  // The device bytes at `addr`.
  uint8_t* at(uint64_t addr) { return memory.data() + (addr - kMemoryStart); }
  Trace trace() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  size_t bound() {
    std::lock_guard<std::mutex> lock(mutex);
    return bindings.size();
  }
  size_t free_slot_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return free_slots.size();
  }
  // Nothing of a model left: no tensor, no buffer set, no binding, every slot free.
  bool holds_nothing() {
    // bound and free_slot_count each take the lock, so it must not be held here.
    return managers.allocated_blocks() == baseline_blocks && bound() == 0 && free_slot_count() == 128;
  }

  std::atomic<ENDPOINT_STATE> state{ENDPOINT_STATE_ACTIVE};
  // The test's drive leaves this device's queue alone.
  bool defer = false;
  std::function<void()> before_finish;
  zt_status_code write_status = ZT_SUCCESS;
  zt_status_code submit_status = ZT_SUCCESS;  // a refusal keeps nothing queued
  zt_status_code context_status = ZT_SUCCESS;
  zt_status_code push_status = ZT_SUCCESS;
  zt_status_code wait_status = ZT_SUCCESS;
  uint32_t unload_answer = tvx::wox::zeldevice::HIF_RSP_POSITIVE;
  bool refuse_binding = false;
  bool corrupt_reads = false;
  std::vector<hif_req_t> pushed;
  std::set<uint64_t> firmware_models;
  std::vector<std::shared_ptr<flows::IFlow>> submitted;
  zel::testing::TestDevice managers;
  uint64_t baseline_blocks = 0;

 private:
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(what);
  }

  // Not recursive. Guards the private members below and submitted; the status fields, pushed and
  // firmware_models are used without it.
  std::mutex mutex;
  std::vector<uint8_t> memory;
  std::map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>> bindings;
  std::deque<uint64_t> free_slots;
  std::deque<std::shared_ptr<flows::IFlow>> queued;
  Trace events;
};

}  // namespace loadtest
