// Printed forms of the configuration records, used by the manager's trace dump.
#include <ostream>

#include "WoxConfiguration.hpp"

namespace tvx::wox::conf_mgmnt {

namespace {

// The parameter is a plain int32_t, so a number outside the three listed sinks can arrive; it
// prints as "unknown" and the rest of the dump goes on.
const char* sink_name(int32_t sink_type) {
  switch (sink_type) {
    case LOGGER_SINK_FILE:
      return "file";
    case LOGGER_SINK_CONSOLE:
      return "console";
    case LOGGER_SINK_SYSLOG:
      return "syslog";
    default:
      return "unknown";
  }
}

// Takes a section type that has a stream operator. The pointer is tested before it is
// dereferenced, so a null crypto section prints as "crypto: absent". The line break is added here,
// which is why the section operators below end without one.
template <typename Section>
void print_section(std::ostream& os, const char* name, const std::shared_ptr<Section>& section) {
  os << name << ": ";
  if (section) {
    os << *section;
  } else {
    os << "absent";
  }
  os << '\n';
}

}  // namespace

// Levels are cast to int32_t and so print as numbers, not as the words used in the configuration
// file.
std::ostream& operator<<(std::ostream& os, const LoggerConfiguration& logger) {
  os << "sink_type=" << sink_name(logger.sink_type) << " file_sink_path=" << logger.file_sink_path
     << " default_log_level=" << static_cast<int32_t>(logger.default_log_level)
     << " max_error_count=" << logger.max_error_count << " max_warning_count=" << logger.max_warning_count;
  // Without rotation settings both keys are left out, so a printed limit means that rotation is
  // configured.
  if (logger.file_rotation) {
    os << " file_rotate_on_size_gt=" << logger.file_rotation->max_file_size
       << " file_rotate_max_files_to_retain=" << logger.file_rotation->max_files;
  }
  os << " levels={";
  // The separator goes before every entry except the first: A at 2 and B at 3 give "levels={A:2,
  // B:3}", and an empty map gives "levels={}".
  bool first = true;
  for (const auto& [name, level] : logger.logger_levels) {
    os << (first ? "" : ", ") << name << ':' << static_cast<int32_t>(level);
    first = false;
  }
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const MetricsConfiguration& metrics) {
  os << "hostname=" << metrics.hostname << " port=" << metrics.port << " prefix=" << metrics.prefix << " tags=[";
  // Index 0 gets no leading space, so the tags "env" and "lab" print as "tags=[env lab]".
  for (size_t i = 0; i < metrics.tags.size(); ++i) os << (i ? " " : "") << metrics.tags[i];
  return os << "] publish_proc_stats=" << metrics.publish_proc_stats
            << " print_stats_to_log=" << metrics.print_stats_to_log;
}

std::ostream& operator<<(std::ostream& os, const DeviceConfiguration& device) {
  return os << "sim_binary_path=" << device.sim_binary_path << " sim_standalone_mode=" << device.sim_standalone_mode
            << " sim_log_path=" << device.sim_log_path << " pcie_enable_host_ddr=" << device.pcie_enable_host_ddr
            << " pcie_enable_ste_dma=" << device.pcie_enable_ste_dma
            << " pcie_ste_dma_num_ch=" << device.pcie_ste_dma_num_ch
            << " pcie_ste_dma_chunk_size=" << device.pcie_ste_dma_chunk_size;
}

std::ostream& operator<<(std::ostream& os, const ControlPlaneConfiguration& control_plane) {
  return os << "hostname=" << control_plane.hostname
            << " uart_poll_interval_ms=" << control_plane.uart_poll_interval_ms
            << " uart_buffer_size_bytes=" << control_plane.uart_buffer_size_bytes;
}

std::ostream& operator<<(std::ostream& os, const CryptoConfiguration& crypto) {
  // api_key is a SecretText: only its placeholder is ever streamed.
  return os << "provider=" << crypto.provider << " engine=" << crypto.engine << " url=" << crypto.url
            << " api_key=" << crypto.api_key;
}

// The manager assigns the three paths only after read_config has written its trace dump, so they
// are blank there; a later print_configuration call shows them. Unlike the section operators, this
// one ends its own last line.
std::ostream& operator<<(std::ostream& os, const WoxConfiguration& configuration) {
  os << "app_name: " << configuration.app_name << '\n'
     << "executable_path: " << configuration.executable_path << '\n'
     << "program_dir: " << configuration.program_dir << '\n'
     << "output_dir: " << configuration.output_dir << '\n';
  print_section(os, "logger", configuration.logger);
  print_section(os, "metrics", configuration.metrics);
  print_section(os, "device", configuration.device);
  print_section(os, "control_plane", configuration.control_plane);
  print_section(os, "crypto", configuration.crypto);
  // The application's section is decoded by the application; only its presence shows.
  os << "application section: " << (configuration.util && configuration.util->node ? "present" : "absent") << '\n';
  return os;
}

}  // namespace tvx::wox::conf_mgmnt
