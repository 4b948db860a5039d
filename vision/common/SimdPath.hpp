#pragma once
// Which code the hot loops of a handle run: the NEON loops or the scalar
// reference, which gives the same bytes. A handle takes its path when it is
// created; ZEL_VISION_SIMD=scalar in the environment selects the scalar one.
namespace tvx::wox::vision {

enum class SimdPath { neon, scalar };

SimdPath simd_path_from_environment();

// "NEON" or "scalar", as the init lines print it.
const char* simd_path_name(SimdPath path);

}  // namespace tvx::wox::vision
