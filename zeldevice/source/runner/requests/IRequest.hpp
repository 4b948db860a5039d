#pragma once
// A unit of host work that runs against a device and can be checked
// afterwards. Requests are created as shared objects and destroyed through
// the shared pointer made for their concrete type: the destructor is
// protected and not virtual.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvx::wox::runner {

class IRequest {
 public:
  // A named check; it gets the request it checks.
  using Check = std::function<bool(std::shared_ptr<IRequest>)>;

  virtual std::string get_instance_name() = 0;
  virtual uint64_t get_request_id() = 0;
  // The request's own steps, run in this order.
  virtual void prepare() = 0;
  virtual void execute() = 0;  // the main work
  virtual void finalize() = 0;
  // Stores the check under its name, replacing one of the same name.
  virtual void add_check(const std::string& name, Check check) = 0;
  // True when every check passes; all of them run.
  virtual bool check() = 0;
  virtual std::string get_text() = 0;

 protected:
  IRequest() = default;
  IRequest(const IRequest&) = default;
  IRequest& operator=(const IRequest&) = default;
  ~IRequest() = default;
};

}  // namespace tvx::wox::runner
