#pragma once
// The mode "list_devices": the version tables, then one block of text per
// endpoint on standard output. Loads no model and makes no group.
#include <ostream>
#include <string>

#include "mode/BaseApp.hpp"

namespace tvx::wox::modelrun::mode {

class ListDevices : public BaseApp {
 public:
  ListDevices(std::string instance_name, config::ModelrunParameters* params);
  ~ListDevices() override;

  int init() override;
  int run() override;
  int wait() override;
  int exit() override;

  // The block of one endpoint record, each line ending in a line feed.
  static void write_block(std::ostream& out, const zt_endpoint& endpoint);

 private:
  zt_session* session = nullptr;  // the frame's, not owned
};

}  // namespace tvx::wox::modelrun::mode
