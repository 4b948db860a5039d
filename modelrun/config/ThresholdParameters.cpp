/*
 * Lays the command-line threshold over the file's; 0 means not given, so a 77 from the file stays.
 */
#include "config/ThresholdParameters.hpp"

#include "config/Overlay.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("threshold_parameters");
}

void ThresholdParameters::apply_cmdline(const ThresholdParameters& cmdline) {
  overlay_number(throughput_io_overhead_threshold, cmdline.throughput_io_overhead_threshold);
}

}  // namespace tvx::wox::modelrun::config
