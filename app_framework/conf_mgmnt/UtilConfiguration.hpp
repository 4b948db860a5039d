#pragma once
// The running application's own section, kept undecoded for the application.
#include <optional>

#include <yaml-cpp/yaml.h>

namespace tvx::wox::conf_mgmnt {

struct UtilConfiguration {
  std::optional<YAML::Node> node;
};

}  // namespace tvx::wox::conf_mgmnt
