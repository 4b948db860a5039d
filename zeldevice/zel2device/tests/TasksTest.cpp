// The submitter and waiter tasks of both Zel2Device constructors: every
// submitted inference work item is begun, then waited for and finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "EmulatedDevice.hpp"
#include "LogLimits.hpp"
#include "Zel2Device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::zeldevice::zel2device;
using tvx::wox::emulator::EmulatedDevice;

// Events of every flow, in the order the tasks called them.
struct Journal {
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }
  // Generous: the machine is shared.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return events.size() >= n; });
  }
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(name + ":", 0) == 0) out.push_back(e.substr(name.size() + 1));
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

class RecordingFlow final : public flows::BaseInferenceFlow {
 public:
  RecordingFlow(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  zt_status_code begin() override { return note("begin"); }
  zt_status_code wait() override { return note("wait"); }
  zt_status_code finish() override { return note("finish"); }

 private:
  zt_status_code note(const char* what) {
    journal_.add(name_ + ":" + what);
    return ZT_SUCCESS;
  }
  std::string name_;
  Journal& journal_;
};

class OtherWork final : public tvx::wox::lb::WorkItem {};

// With `begun_first` the item is begun before the waiter can see it; the
// second constructor's submitter hands it over first, so there only the
// waiter's own order (wait, then finish) holds.
void expect_each_flow_ran(Journal& journal, const std::vector<std::string>& names, bool begun_first) {
  ASSERT_TRUE(journal.wait_for(3 * names.size()));
  for (const auto& name : names) {
    auto events = journal.of(name);
    if (begun_first) {
      EXPECT_EQ(events, (std::vector<std::string>{"begin", "wait", "finish"})) << name;
      continue;
    }
    const auto begin = std::find(events.begin(), events.end(), "begin");
    ASSERT_NE(begin, events.end()) << name;
    events.erase(begin);
    EXPECT_EQ(events, (std::vector<std::string>{"wait", "finish"})) << name;
  }
}

void expect_tasks_end(Zel2Device& dev) {
  EXPECT_EQ(dev.stop(), 0);
  EXPECT_EQ(dev.wait(), 0);
  for (const auto& task : {dev.submitter, dev.waiter}) {
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->is_aborted());
    EXPECT_FALSE(task->get_completion().valid() &&
                 task->get_completion().wait_for(0s) != std::future_status::ready);
  }
}

TEST(DeviceTasks, InitMakesThemRunStartsThemAndItemsPassInOrder) {
  ScopedNoLogLimits no_limits;
  EmulatedDevice d;
  Zel2Device dev(d.io);
  Journal journal;
  // Before init there is no queue to take the item.
  EXPECT_FALSE(dev.submit(std::make_shared<RecordingFlow>("early", journal)));
  EXPECT_FALSE(dev.submitter);

  EXPECT_EQ(dev.init(), 0);
  ASSERT_TRUE(dev.submitter);
  EXPECT_EQ(dev.submitter->get_name(), "task_inference_submitter");
  EXPECT_EQ(dev.waiter->get_name(), "task_inference_waiter");
  EXPECT_EQ(dev.infer_req_queue->get_name(), "queue_infer_req_queue");
  EXPECT_EQ(dev.running_infer_req_queue->get_name(), "queue_running_infer_req_queue");
  // Queued, not yet started: the tasks run only after run.
  EXPECT_TRUE(dev.submit(std::make_shared<RecordingFlow>("a", journal)));
  EXPECT_TRUE(journal.of("a").empty());
  EXPECT_EQ(dev.infer_req_queue->size(), 1u);

  EXPECT_EQ(dev.run(), 0);
  EXPECT_TRUE(dev.submit(std::make_shared<RecordingFlow>("b", journal)));
  EXPECT_FALSE(dev.submit(std::make_shared<OtherWork>()));
  expect_each_flow_ran(journal, {"a", "b"}, true);
  expect_tasks_end(dev);
}

TEST(DeviceTasks, TheSecondConstructorStartsThemAtOnce) {
  ScopedNoLogLimits no_limits;
  EmulatedDevice d;
  auto io = std::shared_ptr<tvx::wox::zeldevice::IZelIO>(d.io);
  Zel2Device dev(io, std::make_shared<mcp_common::MCP>(io, 0), std::make_shared<mcp_common::MCP>(io, 1),
                 std::make_shared<vpu_common::VPU>(io, 2), std::make_shared<vpu_common::VPU>(io, 3),
                 std::make_shared<hif::HIF>(io), std::make_shared<ipcu::IPCU>(io), std::make_shared<tse::TSE>(io));
  EXPECT_FALSE(dev.aux_board.has_value());
  Journal journal;
  for (const char* name : {"x", "y", "z"}) EXPECT_TRUE(dev.submit(std::make_shared<RecordingFlow>(name, journal)));
  expect_each_flow_ran(journal, {"x", "y", "z"}, false);
  expect_tasks_end(dev);
}

}  // namespace
