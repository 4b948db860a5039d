#pragma once
// The mode "list_devices": the version tables, then one block of text per
// endpoint on standard output. Loads no model and makes no group.
#include <cstdint>
#include <optional>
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

  // The block of one endpoint record, each line ending in a line feed. The
  // DRAM size is `dram_total` when given (the endpoint's DRAM statistics),
  // else the record's own 32-bit field, which cannot hold 4 GiB or more.
  static void write_block(std::ostream& out, const zt_endpoint& endpoint,
                          std::optional<uint64_t> dram_total = std::nullopt);

 private:
  // The total of the endpoint's DRAM statistics; none when they cannot be had.
  std::optional<uint64_t> dram_total_of(zt_endpoint& endpoint) const;

  zt_session* session = nullptr;  // the frame's, not owned
};

}  // namespace tvx::wox::modelrun::mode
