#pragma once
// One two-stage pipeline of host requests: a request thread starts them one
// after the other in submission order (prepare, execute), a completion thread
// finishes them in the same order (finalize, check). Submitting never blocks.
#include <memory>

#include "requests/IRequest.hpp"

namespace tvx::wox::runner {

class IRequestProcessor {
 public:
  virtual ~IRequestProcessor() = default;
  virtual void submit(std::shared_ptr<IRequest> request) = 0;
  // The request starts only once every request submitted before it is finished.
  virtual void wait_and_submit(std::shared_ptr<IRequest> request) = 0;
  // Nothing submitted after the request starts before it is finished.
  virtual void submit_and_wait(std::shared_ptr<IRequest> request) = 0;
  // Blocks until every request submitted so far is finished.
  virtual void wait_for_queue_completion() = 0;
  virtual void init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
};

}  // namespace tvx::wox::runner
