#pragma once
// The daemon's own settings: the `proxy` section of the configuration file,
// decoded once into one process-wide record that the rest of the daemon reads.
#include <cstdint>
#include <filesystem>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "conf_mgmnt/DeviceManagerConfiguration.hpp"
#include "conf_mgmnt/DramConfiguration.hpp"
#include "conf_mgmnt/FwLoggerConfiguration.hpp"
#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "conf_mgmnt/TransporterConfiguration.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

// How the devices' thermal limits are set.
enum ThermalThreshold : uint8_t {
  THERMAL_THRESHOLD_COMMERCIAL = 0,  // "commercial-part"
  THERMAL_THRESHOLD_INDUSTRIAL = 1,  // "industrial-part"
  THERMAL_THRESHOLD_UNCHANGED = 2,   // any other text, or none: the chip's own limits
};

struct Inference {
  uint32_t inf_timeout_us = 60000000;
  uint32_t llm_inf_timeout_us = 90000000;
  uint32_t hif_push_timeout_us = 60000000;
};

struct ModelLoad {
  int32_t model_ld_timeout_us = 150000000;
};

enum ClientKind : int32_t {
  MOCK = 0,    // "MOCK": every connection gets the simulated client
  NORMAL = 1,  // any other text
};

struct ClientType {
  int32_t cm_type = NORMAL;
  uint64_t cm_req_threshold = 1000;
  uint64_t cm_res_threshold = 1000;
  // The same record as the transporter's.
  ClientLimits limits;
};

struct ClientManager {
  // empty until decoded
  std::shared_ptr<ClientType> client_type;
};

struct DeviceMcpThrottlingConfig {
  uint32_t dm_mcp_throt_enable = 1;
  uint32_t dm_mcp_throt_delay = 0;
  float dm_mcp_throt_temp = 0;
  float dm_mcp_throt_ret_temp = 0;
  float dm_mcp_throt_low_temp = 0;
  float dm_mcp_throt_low_ret_temp = 0;
};

// Copyable: flows and the application keep copies of their own.
struct Proxy {
  bool daemon = false;
  bool monitor_observer = false;
  bool on_boot_auto_device_active_power = false;
  bool write_tse_debug_info = false;
  bool enable_stats_logging = true;
  bool firmware_logging_en = false;
  bool vpu_boot_en = true;
  bool err_inj_en = false;
  ThermalThreshold thermal_threshold = THERMAL_THRESHOLD_UNCHANGED;
  bool mcp_kernel_from_ztm = true;
  bool cnn_model_integrity_check_in_unload_flow = false;
  bool exit_on_no_device = true;
  Inference inference;
  ModelLoad model_load;
  Transporter transporter;
  ClientManager client_manager;
  DeviceManager device_manager;
  DeviceMcpThrottlingConfig mcp_throttling;
  TensorManager tensor_manager;
  MemoryManager memory_manager;
  DramMemConfigParams dram;
  FwLoggerConfigParams fw_live_logging;
};

// The process-wide record, built by the first call from the configuration
// manager's file. Raises the YAML library's error when the section does not
// decode, and conf_mgmnt::ConfigurationError when the file has no proxy
// section; a failed build is tried again by the next call.
const Proxy& get_proxy_configuration();
// Decodes the application section of the configuration manager's file and
// stores the result as the process-wide record.
void load_proxy_configuration();

ThermalThreshold to_thermal_threshold(const std::string& word);

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::Proxy> {
  // Sub-records that break their rules raise their own conversion errors.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::Proxy& rhs);
};

}  // namespace YAML
