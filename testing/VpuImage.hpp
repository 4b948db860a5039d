#pragma once
// The VPU image a device boots from its firmware folder (none is packaged):
// rigs that load models boot the VPU, as every model runs on it.
#include <filesystem>
#include <fstream>

namespace zel::testing {

inline bool write_vpu_image(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "vpu0.hex");
  out << "11111111\n22222222\n33333333\n44444444\n";
  return static_cast<bool>(out);
}

}  // namespace zel::testing
