/*
 * Reads the loop choice from the environment and names it for printing.
 */
#include "SimdPath.hpp"

#include <cstdlib>
#include <cstring>

namespace tvx::wox::vision {

SimdPath simd_path_from_environment() {
  const char* value = std::getenv("ZEL_VISION_SIMD");
  // The match is exact: unset, empty or "Scalar" gives neon.
  return value != nullptr && std::strcmp(value, "scalar") == 0 ? SimdPath::scalar : SimdPath::neon;
}

const char* simd_path_name(SimdPath path) { return path == SimdPath::scalar ? "scalar" : "NEON"; }

}  // namespace tvx::wox::vision
