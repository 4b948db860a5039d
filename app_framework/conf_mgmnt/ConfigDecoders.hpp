#pragma once
// YAML conversions of the configuration records, so that node.as<Record>()
// decodes a section. A section that breaks its rules makes as<> throw the
// library's TypedBadConversion for that record; a key that is read but missing
// throws InvalidNode. Nothing here logs.
#include <yaml-cpp/yaml.h>

#include "WoxConfiguration.hpp"

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::WoxConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::WoxConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::LoggerConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::LoggerConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::MetricsConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::MetricsConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::DeviceConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::DeviceConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::ControlPlaneConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::ControlPlaneConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::CryptoConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::CryptoConfiguration& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::UtilConfiguration> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::UtilConfiguration& rhs);
};

}  // namespace YAML
