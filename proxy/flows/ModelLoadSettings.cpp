#include "flows/ModelLoadSettings.hpp"

#include <exception>
#include <mutex>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

ModelLoadSettings model_load_settings() {
  // The configuration record is built once on the daemon's main thread
  // before any flow runs; read it once, from whichever thread comes first.
  static std::once_flag once;
  static ModelLoadSettings settings;
  std::call_once(once, [] {
    try {
      const auto& proxy = conf_mgmnt::proxy::get_proxy_configuration();
      settings.model_ld_timeout_us = proxy.model_load.model_ld_timeout_us;
      settings.check_model_integrity = proxy.device_manager.check_model_integrity;
      settings.cnn_model_integrity_check_in_unload_flow = proxy.cnn_model_integrity_check_in_unload_flow;
    } catch (const std::exception& e) {
      logger::LoggerFactory::make("ModelLoadSettings")
          ->info("no proxy configuration, model flows use their defaults:", e.what());
    }
  });
  return settings;
}

}  // namespace tvx::wox::proxy::flows
