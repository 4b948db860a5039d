#pragma once
// The common part of host requests: id, instance name (the id in decimal),
// the target the request works on, the "DieprobeRequest" logger and the
// registry of named checks. Concrete requests supply prepare, execute and
// finalize.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "requests/IRequest.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::runner {

class BaseHostRequest : public IRequest, public std::enable_shared_from_this<BaseHostRequest> {
 public:
  std::string get_instance_name() override;
  uint64_t get_request_id() override;
  void add_check(const std::string& name, Check check) override;
  // Throws std::bad_weak_ptr when the request is not owned by a shared
  // pointer, std::bad_function_call for an empty check; a check's exception
  // propagates and ends the evaluation.
  bool check() override;
  std::string get_text() override { return {}; }

 protected:
  // `target` is whatever the request works on (a device object); it is held
  // for the request's lifetime.
  BaseHostRequest(uint64_t request_id, std::shared_ptr<void> target);
  ~BaseHostRequest();

  template <typename T>
  std::shared_ptr<T> target_as() const {
    return std::static_pointer_cast<T>(target);
  }

  std::shared_ptr<void> target;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::string instance_name;
  uint64_t request_id;
  std::map<std::string, Check> checks;

 private:
  void trace(const char* operation);
};

}  // namespace tvx::wox::runner
