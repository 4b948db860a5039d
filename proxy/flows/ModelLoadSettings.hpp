#pragma once
// The settings the model flows read, copied out of the proxy configuration.
#include <cstdint>

namespace tvx::wox::proxy::flows {

struct ModelLoadSettings {
  // How long a load waits for one device; 0 or less: not at all.
  int32_t model_ld_timeout_us = 150000000;
  // Read the sections back after writing them.
  bool check_model_integrity = true;
  // Dump differing chunks found by an unload's read-back too.
  bool cnn_model_integrity_check_in_unload_flow = false;
};

// The process's settings: the configuration's values once it has been
// loaded, the defaults before (and in processes without one).
ModelLoadSettings model_load_settings();

}  // namespace tvx::wox::proxy::flows
