#pragma once
// The device section: simulator and PCIe backend settings. Each group is given
// whole or not at all; the fields of a group the file leaves out stay neutral.
#include <cstdint>
#include <ostream>
#include <string>

namespace tvx::wox::conf_mgmnt {

struct DeviceConfiguration {
  std::string sim_binary_path;
  bool sim_standalone_mode = false;
  std::string sim_log_path;
  bool pcie_enable_host_ddr = false;
  bool pcie_enable_ste_dma = false;
  uint64_t pcie_ste_dma_num_ch = 0;
  uint64_t pcie_ste_dma_chunk_size = 0;
};

// One line of key=value pairs.
std::ostream& operator<<(std::ostream& os, const DeviceConfiguration& device);

}  // namespace tvx::wox::conf_mgmnt
