#pragma once
// The post-processing handle, shared by the detection, pose and
// segmentation decoders.
#include <cstddef>
#include <cstdint>

#include "AppLog.hpp"
#include "GivenSize.hpp"
#include "MonotonicClock.hpp"
#include "SimdPath.hpp"
#include "zel_vision_inference.h"
#include "zelclient.h"

struct zel_postprocess_handle {
  zt_model* params = nullptr;
  int32_t width = 0;  // W and H of the model's first input
  int32_t height = 0;
  int32_t model_type = 0;
  int32_t variant = 0;
  uint64_t total_us = 0;
  uint32_t frames = 0;
  tvx::wox::vision::SimdPath path = tvx::wox::vision::SimdPath::neon;

  void count_frame(uint64_t start_us) {
    total_us += tvx::wox::vision::monotonic_us() - start_us;
    ++frames;
  }
};

namespace tvx::wox::vision {

// Refuses, in one line, a tensor whose given size is shorter than the
// layout the decoder reads.
inline bool tensor_too_short(const char* subject, int index, const zel_buffer& tensor, uint64_t needed) {
  if (!given_size_too_small(tensor, needed)) return false;
  app_log(AppLevel::error, "Postprocess %s: output %d too small (%zu < %zu)\n", subject, index,
          static_cast<size_t>(tensor.size), static_cast<size_t>(needed));
  return true;
}

}  // namespace tvx::wox::vision
