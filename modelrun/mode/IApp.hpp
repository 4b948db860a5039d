#pragma once
// The steps through which main drives an application, in slot order. The
// base application adds the rest of the interface after them.
#include <string>

namespace tvx::wox::modelrun::mode {

class IApp {
 public:
  virtual int init() = 0;
  virtual int run() = 0;
  virtual const std::string& get_instance_name() const = 0;
  virtual int wait() = 0;
  virtual int exit() = 0;
  virtual ~IApp() = default;
};

}  // namespace tvx::wox::modelrun::mode
