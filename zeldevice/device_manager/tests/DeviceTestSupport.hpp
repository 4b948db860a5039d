/*
 * Gives the Device tests flows with scripted answers and a record of the calls made on them. The
 * begin, wait and finish calls of a FakeFlow share one helper that writes the journal entry first
 * and then runs the hook set for that step, so an entry shows that a step was entered, not that it
 * has ended. Several flows can write to one Journal, which locks its list so that a test can wait
 * on it while other threads add. The hooks have no lock, so set them before the flow is handed to
 * a device.
 */
#pragma once
// Flows that record what the device's processors do with them, for the
// Device tests: each step appends "<name>.<step>" to a shared journal and
// answers what the test set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flows/IFlow.hpp"
#include "flows/IWorkItem.hpp"

namespace zel::testing {

// Entries from all flows that share the journal land in one list, so their order shows how the
// steps of different flows interleaved.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy, so the caller can walk it without the lock while flows go on adding.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Matches the whole string: "infer" does not count "infer.begin".
  size_t count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }
  // Waits (real time, generous) until the journal holds `entry`.
  bool wait_for(const std::string& entry, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each poll takes and releases the lock inside count, so writers are not held up during the
    // sleep. An entry added before the call satisfies it at once; a limit of zero returns false
    // without looking.
    while (std::chrono::steady_clock::now() < end) {
      if (count(entry) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// One object is both the flow that gets run and the work item that gets queued, so the type and
// latency seen by the queueing side belong to the same object whose steps are journalled.
class FakeFlow : public tvx::wox::proxy::flows::IFlow, public tvx::wox::proxy::lb::IWorkItem {
 public:
  using Step = std::function<zt_status_code()>;
  FakeFlow(std::string name, int32_t work_type, std::shared_ptr<Journal> journal,
           std::optional<double> latency = std::nullopt)
      : name_(std::move(name)), work_type_(work_type), journal_(std::move(journal)), latency_(latency) {}

  // What a step does besides being journalled; empty: answers 0.
  Step on_begin;
  Step on_wait;
  Step on_finish;

  std::string get_instance_name() override { return name_; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code begin() override { return step("begin", on_begin); }
  tvx::wox::proxy::flows::status_code_fields wait_for_result() override { return {}; }
  zt_status_code wait() override { return step("wait", on_wait); }
  zt_status_code finish() override { return step("finish", on_finish); }
  // Journalled without a hook: a test can see that an abort happened but cannot make it fail.
  zt_status_code abort() override {
    journal_->add(name_ + ".abort");
    return ZT_SUCCESS;
  }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  // The state changes through set_flow_state alone; running the steps does not advance it, so it
  // stays FLOW_INIT until someone sets it.
  tvx::wox::proxy::flows::FlowState get_flow_state() override { return state_.load(); }
  zt_status_code get_status() override { return ZT_SUCCESS; }
  void set_flow_state(tvx::wox::proxy::flows::FlowState state) override { state_.store(state); }
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<tvx::wox::proxy::device_manager::IDevice> get_device() override { return nullptr; }

  uint64_t get_work_id() override { return 0; }
  int32_t get_work_type() override { return work_type_; }
  uint32_t get_cycles() override { return 0; }
  std::optional<double> get_estimated_latency() override { return latency_; }
  // With engaged false the value is ignored and the estimate is cleared, so even 0.0 with engaged
  // true counts as an estimate.
  zt_status_code set_estimated_latency(double value, bool engaged) override {
    latency_ = engaged ? std::optional<double>(value) : std::nullopt;
    return ZT_SUCCESS;
  }
  zt_status_code flush_estimated_latency() override {
    latency_.reset();
    return ZT_SUCCESS;
  }

 private:
  // The entry goes in before the hook runs, so a test can wait for "infer.begin" while a hook
  // still blocks inside that step. An empty hook must be tested for, since calling an empty
  // std::function throws.
  zt_status_code step(const char* what, const Step& extra) {
    journal_->add(name_ + "." + what);
    return extra ? extra() : ZT_SUCCESS;
  }

  std::string name_;
  int32_t work_type_;
  // Shared ownership keeps the journal alive for a flow that outlasts the test's own pointer.
  std::shared_ptr<Journal> journal_;
  std::optional<double> latency_;
  // Atomic because the state may be set on one thread and read on another.
  std::atomic<tvx::wox::proxy::flows::FlowState> state_{tvx::wox::proxy::flows::FLOW_INIT};
};

}  // namespace zel::testing
