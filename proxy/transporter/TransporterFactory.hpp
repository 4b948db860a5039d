#pragma once
// Makes the server transporter of the configured type.
#include <memory>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "transporter/IServerTransporter.hpp"

namespace tvx::wox::proxy::transporter {

class TransporterFactory {
 public:
  // A transporter for UV_TRANSPORTER; an empty reference for any other type.
  static std::shared_ptr<IServerTransporter> get_transporter(
      std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration);
};

}  // namespace tvx::wox::proxy::transporter
