#pragma once
// A fixed set of request processors addressed by index. An index at or beyond
// the number of processors raises std::out_of_range before anything is queued.
#include <cstdint>
#include <memory>

#include "requests/IRequest.hpp"

namespace tvx::wox::runner {

class IRunner {
 public:
  virtual ~IRunner() = default;
  virtual void init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
  virtual void submit(uint32_t index, std::shared_ptr<IRequest> request) = 0;
  virtual void wait_and_submit(uint32_t index, std::shared_ptr<IRequest> request) = 0;
  virtual void submit_and_wait(uint32_t index, std::shared_ptr<IRequest> request) = 0;
  // Waits for every processor, then submits.
  virtual void wait_for_all_and_submit(uint32_t index, std::shared_ptr<IRequest> request) = 0;
  // Submits, then waits for every processor.
  virtual void submit_and_wait_for_all(uint32_t index, std::shared_ptr<IRequest> request) = 0;
  virtual void wait_for_queue_completion(uint32_t index) = 0;
  // One processor after the other, in index order.
  virtual void wait_for_all_queues() = 0;
};

}  // namespace tvx::wox::runner
