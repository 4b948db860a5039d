#pragma once
#include <cstdint>

namespace tvx::wox::modelrun::config {

// The "thresholds" section; the document decoder reads it.
struct ThresholdParameters {
  // What a "thresholds" section without the key gives.
  static constexpr uint64_t kAbsentThroughputIoOverheadThreshold = 10;

  ThresholdParameters() = default;
  void set_default() { *this = ThresholdParameters(); }
  void apply_cmdline(const ThresholdParameters& cmdline);

  uint64_t throughput_io_overhead_threshold = 0;
};

}  // namespace tvx::wox::modelrun::config
