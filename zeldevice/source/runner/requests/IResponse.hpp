#pragma once
// The answer a host request keeps of its work: a status and a name. Held as a
// shared object of its concrete type, like the request itself: the destructor
// is protected and not virtual.
#include <cstdint>
#include <string>

namespace tvx::wox::runner {

class IResponse {
 public:
  virtual int32_t get_status() = 0;
  virtual std::string get_name() = 0;

 protected:
  IResponse() = default;
  IResponse(const IResponse&) = default;
  IResponse& operator=(const IResponse&) = default;
  ~IResponse() = default;
};

}  // namespace tvx::wox::runner
