#pragma once
// What the model-load benches share: the daemon they time and the large model
// they load.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "DaemonProcess.hpp"
#include "Zel2ModelFile.hpp"

namespace load_bench {

// One emulated chip, integrity check off unless asked: the load itself is
// what is timed.
inline void start_daemon(tgtest::DaemonProcess& daemon, bool check = false) {
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  daemon.extra_proxy_config = check ? "  check_model_integrity: true\n" : "  check_model_integrity: false\n";
  if (!daemon.start()) throw std::runtime_error("daemon did not start:\n" + daemon.log());
}

// A model file's bytes with `mib` MiB of weights; a byte set per page, so
// that no page of it is all zero.
inline std::vector<uint8_t> large_model_bytes(uint64_t mib, uint32_t crc) {
  namespace mf = zel::testing::model_files;
  auto m = mf::emulated_model({4096, 1000, 1, 1}, crc);
  m.sections[mf::kWeightsBin] = std::vector<uint8_t>(mib << 20);
  auto& w = *m.sections[mf::kWeightsBin];
  for (size_t i = 0; i < w.size(); i += 4096) w[i] = static_cast<uint8_t>(i >> 12);
  return mf::build_zel2_model(m);
}

}  // namespace load_bench
