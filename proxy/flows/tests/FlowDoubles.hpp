#pragma once
// A flow that counts the life-cycle calls that reach it and answers with
// results the test chooses: the stand-in for flow classes of other kinds.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "flows/BaseFlow.hpp"
#include "flows/FlowFactory.hpp"

namespace flowtest {

using namespace tvx::wox::proxy;
using namespace tvx::wox::proxy::flows;

class CountingFlow : public BaseFlow, public std::enable_shared_from_this<CountingFlow> {
 public:
  CountingFlow(const std::string& name, uint64_t id, int32_t work_type, const FlowArguments& a = {})
      : BaseFlow(name, a.req, a.payload, a.client, a.parent, id, work_type, a.device), arguments(a) {}

  zt_status_code run() override { return count("run"); }
  zt_status_code begin() override { return count("begin"); }
  zt_status_code wait() override { return count("wait"); }
  zt_status_code finish() override { return count("finish"); }
  zt_status_code init() override { return count("init"); }
  zt_status_code abort() override {
    set_flow_state(FLOW_ABORTED);
    return count("abort");
  }

  int calls(const std::string& operation) {
    std::lock_guard<std::mutex> lock(calls_mutex);
    return calls_[operation];
  }

  // What each operation answers; 0 unless set.
  std::map<std::string, zt_status_code> answers;
  // Runs inside begin, before it answers.
  std::function<void()> inside_begin;
  const FlowArguments arguments;

 private:
  zt_status_code count(const std::string& operation) {
    {
      std::lock_guard<std::mutex> lock(calls_mutex);
      ++calls_[operation];
    }
    if (operation == "begin" && inside_begin) inside_begin();
    const auto it = answers.find(operation);
    return it == answers.end() ? ZT_SUCCESS : it->second;
  }

  std::mutex calls_mutex;
  std::map<std::string, int> calls_;
};

// A factory row that makes a CountingFlow of the row's own type.
inline FlowMaker counting_row(int32_t type) {
  return [type](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<CountingFlow>(name, id, type, a);
  };
}

}  // namespace flowtest
