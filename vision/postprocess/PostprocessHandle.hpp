#pragma once
// The post-processing handle, shared by the detection, pose and
// segmentation decoders.
#include <cstdint>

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
