#pragma once
#include <memory>

#include "config/ModelrunParameters.hpp"
#include "mode/IApp.hpp"

namespace tvx::wox::modelrun::app {

class AppFactory {
 public:
  // The application of the configured mode (and inference type), or empty
  // after an error line when none matches or none is built in.
  static std::shared_ptr<mode::IApp> create_app(config::ModelrunParameters* params);
};

}  // namespace tvx::wox::modelrun::app
