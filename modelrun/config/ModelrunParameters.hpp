#pragma once
// The whole configuration tree of modelrun: record defaults, then the file,
// then the command line laid over it, then one validation.
#include "config/ConnectionParameters.hpp"
#include "config/LogParameters.hpp"
#include "config/ModeParameters.hpp"
#include "config/SleepParameters.hpp"
#include "config/StatsParameters.hpp"
#include "config/ThresholdParameters.hpp"

namespace tvx::wox::modelrun::config {

struct ModelrunParameters {
  ModelrunParameters() = default;
  // The tree that the command-line options fill before it is laid over.
  static ModelrunParameters for_cmdline();
  void set_default() { *this = ModelrunParameters(); }
  void validate();
  void apply_cmdline(const ModelrunParameters& cmdline);

  LogParameters log;
  ConnectionParameters connection;
  StatsParameters stats;
  ModeParameters mode;
  ThresholdParameters thresholds;
  SleepParameters sleep;
  bool kill_proxy_after_run = false;  // the applications end the proxy at their exit
};

}  // namespace tvx::wox::modelrun::config
