#pragma once
// A request processor: the request queue "req_q_<name>" and the completion
// queue "comp_q_<name>" (the queues prefix "queue_"), each drained by a task
// of its own. A request stays in the request queue until it has been prepared
// and executed and moved to the completion queue, and there until it has been
// finalized and checked: both queues empty means every request is finished.
//
// A request step that throws is logged with the request's name; the request
// leaves the queues with its remaining steps skipped and later requests run.
// stop ends both tasks (an executing step is waited for) and drops what is
// still queued with a warning; the destructor of the owning runner and the
// process exit helper call it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "exit/ProcessExit.hpp"
#include "logger/Logger.hpp"
#include "runner/IRequestProcessor.hpp"

namespace tvx::wox::runner {

class RequestProcessor : public IRequestProcessor,
                         public utils::Stoppable,
                         public std::enable_shared_from_this<RequestProcessor> {
 public:
  using RequestQueue = concurrent::Queue<std::shared_ptr<IRequest>>;
  using TaskT = concurrent::Task<std::shared_ptr<RequestProcessor>>;
  // How the waits pause between two one-second looks; a seam for tests.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  static constexpr std::chrono::seconds kLookTimeout{1};
  static constexpr std::chrono::milliseconds kRetryPause{20};

  // Holds the request stage until every earlier request is finished.
  class BarrierRequest final : public IRequest {
   public:
    BarrierRequest(uint64_t request_id, std::shared_ptr<RequestProcessor> processor);

    std::string get_instance_name() override;
    uint64_t get_request_id() override { return request_id; }
    void prepare() override {}
    // Waits until the processor's completion queue is empty.
    void execute() override;
    void finalize() override {}
    void add_check(const std::string&, Check) override {}
    bool check() override { return true; }
    std::string get_text() override { return get_instance_name(); }

   private:
    uint64_t request_id;
    // Keeps the processor alive while the barrier is queued.
    std::shared_ptr<RequestProcessor> processor;
  };

  explicit RequestProcessor(std::string name);
  ~RequestProcessor() override;

  void submit(std::shared_ptr<IRequest> request) override;
  void wait_and_submit(std::shared_ptr<IRequest> request) override;
  void submit_and_wait(std::shared_ptr<IRequest> request) override;
  void wait_for_queue_completion() override;
  // Creates the queues and the tasks.
  void init() override;
  // Starts both tasks; needs a shared owner.
  void run() override;
  // Logged only: the tasks run on until stop.
  void exit() override;
  void stop() override;

  bool is_stopping() const { return stopping.load(std::memory_order_acquire); }
  const std::string& get_name() const { return name; }
  // Empty before init.
  std::shared_ptr<RequestQueue> get_request_queue() const { return request_queue; }
  std::shared_ptr<RequestQueue> get_completion_queue() const { return completion_queue; }
  std::shared_ptr<TaskT> get_request_task() const { return request_task; }
  std::shared_ptr<TaskT> get_completion_task() const { return completion_task; }

  void set_pause(Pause pause);

 private:
  static void request_body(std::shared_ptr<TaskT> task, std::shared_ptr<RequestProcessor> self);
  static void completion_body(std::shared_ptr<TaskT> task, std::shared_ptr<RequestProcessor> self);
  // Runs the steps of one stage of a request; false, after an error line
  // naming the request and the step, when one of them threw.
  bool run_stage(const std::shared_ptr<IRequest>& request, bool request_stage);
  // Until the queue is empty, the watchdog stops or this processor stops.
  void wait_until_empty(RequestQueue& queue);
  void pause_between_looks();
  void queue(std::shared_ptr<IRequest> request);
  void trace(const char* operation) const;

  std::string name;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<RequestQueue> request_queue;
  std::shared_ptr<RequestQueue> completion_queue;
  std::shared_ptr<TaskT> request_task;
  std::shared_ptr<TaskT> completion_task;
  std::atomic<bool> stop_claimed{false};
  std::atomic<bool> stopping{false};
  std::mutex pause_mutex;
  Pause pause;
};

}  // namespace tvx::wox::runner
