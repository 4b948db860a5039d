/*
 * Builds and hands out the daemon's process-wide settings. The first get_proxy_configuration call
 * loads the section from the configuration manager, decodes it into a fresh record, warns about
 * keys nobody read and moves the record into place. The Proxy decoder passes the same section to
 * the transporter and device manager decoders, whose keys lie directly in it, and nested maps to
 * the others. Record and flag have no lock, so the first call must finish before other threads
 * ask.
 */
#include "conf_mgmnt/ProxyConfiguration.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "conf_mgmnt/ConfigManager.hpp"
#include "conf_mgmnt/ConfigurationError.hpp"
#include "conf_mgmnt/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/YamlKeyWatch.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

namespace {

const std::shared_ptr<tvx::wox::logger::LoggerFacade> L = tvx::wox::logger::LoggerFactory::make("ProxyConfiguration");

// Built while the program starts, like the other process-wide services; the
// file is decoded into it during the application's initialisation.
Proxy process_record;
// Set by get_proxy_configuration alone; a direct call of load_proxy_configuration replaces the
// record but leaves this flag as it is.
bool process_record_built = false;

}  // namespace

// The match is exact and other text is no error: "Industrial-part" leaves the chip's limits
// unchanged.
ThermalThreshold to_thermal_threshold(const std::string& word) {
  if (word == "commercial-part") return THERMAL_THRESHOLD_COMMERCIAL;
  if (word == "industrial-part") return THERMAL_THRESHOLD_INDUSTRIAL;
  return THERMAL_THRESHOLD_UNCHANGED;
}

void load_proxy_configuration() {
  const auto manager = ConfigManager::get_instance();
  const auto configuration = manager->get_configuration();
  // Without its section the daemon has no interface to listen on.
  if (!configuration || !configuration->util || !configuration->util->node) {
    const std::string& path = manager->get_configuration_path();
    // Keeps exists from throwing: a path whose status cannot be read is reported as a file that
    // does not exist.
    std::error_code ec;
    // The manager runs with defaults when it cannot read the file; for the
    // daemon the reason is the fault, not the section the defaults lack.
    if (path.empty()) throw ConfigurationError(path, "no configuration file was given");
    if (!std::filesystem::exists(path, ec)) throw ConfigurationError(path, "the file does not exist");
    // Asked after existence, because access fails for a missing file as well and would hide the
    // more exact reason.
    if (::access(path.c_str(), R_OK) != 0) throw ConfigurationError(path, "the file cannot be read");
    throw ConfigurationError(path, "the file has no proxy section");
  }
  Proxy decoded;
  const YAML::Node& section = *configuration->util->node;
  // Created before the decode and asked after it, so that every decoder has had its turn before a
  // key is called unknown.
  tvx::wox::utils::YamlKeyWatch watch;
  // Rule breaks in sub-records arrive as exceptions from as and pass through this function;
  // process_record then keeps its former content.
  if (!YAML::convert<Proxy>::decode(section, decoded)) {
    throw YAML::TypedBadConversion<Proxy>(section.Mark());
  }
  // Files may carry keys of other versions: each is named once, then left aside.
  for (const auto& key : watch.unread(section))
    L->warn("unknown key \"proxy." + key + "\" in " + manager->get_configuration_path() + " ignored");
  // Overwrites the record in place, so references handed out earlier see the new values.
  process_record = std::move(decoded);
}

const Proxy& get_proxy_configuration() {
  // Built on the main thread during start-up, before any worker exists.
  if (!process_record_built) {
    // The flag is set after the load, so an exception leaves it false and the next call starts
    // again.
    load_proxy_configuration();
    process_record_built = true;
  }
  return process_record;
}

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

bool convert<Proxy>::decode(const Node& node, Proxy& rhs) {
  // A scalar section raises the library's bad-subscript error on the first key.
  yaml::read_if_present(node, "daemon", rhs.daemon);
  yaml::read_if_present(node, "enable_stats_logging", rhs.enable_stats_logging);
  yaml::read_if_present(node, "monitor_observer", rhs.monitor_observer);
  yaml::read_if_present(node, "exit_on_no_device", rhs.exit_on_no_device);
  yaml::read_if_present(node, "firmware_logging_en", rhs.firmware_logging_en);
  yaml::read_if_present(node, "on_boot_auto_device_active_power", rhs.on_boot_auto_device_active_power);
  yaml::read_if_present(node, "write_tse_debug_info", rhs.write_tse_debug_info);
  yaml::read_if_present(node, "vpu_boot_en", rhs.vpu_boot_en);
  yaml::read_if_present(node, "err_inj_en", rhs.err_inj_en);
  rhs.thermal_threshold = yaml::has(node, "thermal_threshold")
                              ? to_thermal_threshold(node["thermal_threshold"].as<std::string>())
                              : THERMAL_THRESHOLD_UNCHANGED;
  yaml::read_if_present(node, "mcp_kernel_from_ztm", rhs.mcp_kernel_from_ztm);
  yaml::read_if_present(node, "cnn_model_integrity_check_in_unload_flow",
                        rhs.cnn_model_integrity_check_in_unload_flow);

  // The time-outs are flat keys of the section, though the record groups them in nested structs.
  yaml::read_if_present(node, "inf_timeout_us", rhs.inference.inf_timeout_us);
  yaml::read_if_present(node, "llm_inf_timeout_us", rhs.inference.llm_inf_timeout_us);
  yaml::read_if_present(node, "hif_push_timeout_us", rhs.inference.hif_push_timeout_us);
  yaml::read_if_present(node, "model_ld_timeout_us", rhs.model_load.model_ld_timeout_us);

  // Must come before the client type is filled, which copies the limits decoded here.
  rhs.transporter = node.as<Transporter>();

  // A new object for each decode. Copies of a Proxy share it through the pointer, so changing it
  // through one copy changes it for all.
  auto client_type = std::make_shared<ClientType>();
  // Only the exact text "MOCK" selects the simulated client; "mock" gives NORMAL, as does an
  // absent key.
  if (yaml::has(node, "cm_type")) client_type->cm_type = node["cm_type"].as<std::string>() == "MOCK" ? MOCK : NORMAL;
  yaml::read_if_present(node, "cm_req_threshold", client_type->cm_req_threshold);
  yaml::read_if_present(node, "cm_res_threshold", client_type->cm_res_threshold);
  client_type->limits = rhs.transporter.limits;
  rhs.client_manager.client_type = std::move(client_type);

  rhs.device_manager = node.as<DeviceManager>();

  yaml::read_if_present(node, "dm_mcp_throt_enable", rhs.mcp_throttling.dm_mcp_throt_enable);
  yaml::read_if_present(node, "dm_mcp_throt_delay", rhs.mcp_throttling.dm_mcp_throt_delay);
  yaml::read_if_present(node, "dm_mcp_throt_temp", rhs.mcp_throttling.dm_mcp_throt_temp);
  yaml::read_if_present(node, "dm_mcp_throt_ret_temp", rhs.mcp_throttling.dm_mcp_throt_ret_temp);
  yaml::read_if_present(node, "dm_mcp_throt_low_temp", rhs.mcp_throttling.dm_mcp_throt_low_temp);
  yaml::read_if_present(node, "dm_mcp_throt_low_ret_temp", rhs.mcp_throttling.dm_mcp_throt_low_ret_temp);

  // An absent map leaves the member as constructed; a present one that its decoder refuses throws
  // from as.
  if (yaml::has(node, "tensor_manager")) rhs.tensor_manager = node["tensor_manager"].as<TensorManager>();
  if (yaml::has(node, "memory_manager")) rhs.memory_manager = node["memory_manager"].as<MemoryManager>();
  if (yaml::has(node, "dram")) rhs.dram = node["dram"].as<DramMemConfigParams>();
  // Absent and present without keys differ: the first leaves the processor list empty, the second
  // stores the decoder's default, mcp0.
  if (yaml::has(node, "fw_live_logging")) {
    rhs.fw_live_logging = node["fw_live_logging"].as<FwLoggerConfigParams>();
  }
  return true;
}

}  // namespace YAML
