#include "conf_mgmnt/TransporterConfiguration.hpp"

#include <string>

#include "conf_mgmnt/YamlRead.hpp"

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

bool convert<TransporterType>::decode(const Node& node, TransporterType& rhs) {
  const std::string word = node.as<std::string>();
  if (word == "UV_LOOPBACK_TRANSPORTER") {
    rhs = UV_LOOPBACK_TRANSPORTER;
  } else if (word == "UV_TRANSPORTER") {
    rhs = UV_TRANSPORTER;
  } else {
    return false;
  }
  return true;
}

bool convert<Transporter>::decode(const Node& node, Transporter& rhs) {
  const auto& L = transporter_config_logger;
  Transporter decoded;

  // A `type` key of any value selects the libuv transporter.
  if (yaml::has(node, "type")) {
    decoded.type = UV_TRANSPORTER;
  } else if (yaml::has(node, "transporter_type")) {
    decoded.type = node["transporter_type"].as<TransporterType>();
  } else {
    decoded.type = UV_TRANSPORTER;
  }

  const std::string name = yaml::value_or<std::string>(node, "interface_name", kDefaultInterfaceName);

  uint32_t socket_mode = UnixInterface::kDefaultSocketMode;
  if (yaml::has(node, "interface_socket_mode")) {
    const std::string text = node["interface_socket_mode"].as<std::string>();
    const std::string digits = text.rfind("0o", 0) == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("01234567") != std::string::npos) {
      L->error("interface_socket_mode must be an octal file mode such as 0666, not", text);
      return false;
    }
    socket_mode = static_cast<uint32_t>(std::stoul(digits, nullptr, 8));
  }

  // A scalar has no elements, so a path written without a list adds nothing.
  for (const char* key : {"interface_socket_file", "interface_named_pipe"}) {
    const Node paths = yaml::at(node, key);
    if (!paths.IsDefined()) continue;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      decoded.interfaces.push_back(std::make_shared<UnixInterface>(name, paths[i].as<std::string>(), socket_mode));
    }
  }

  const Node addresses = yaml::at(node, "interface_ip_address");
  const Node ports = yaml::at(node, "interface_port");
  if (addresses.IsDefined() && ports.IsDefined()) {
    if (addresses.size() != ports.size()) {
      L->error("unequal size of interface_ip_address and interface_port in config file, interface_ip_address size = ",
               addresses.size(), " , interface_port size = ", ports.size());
      return false;
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      decoded.interfaces.push_back(
          std::make_shared<IPV4Interface>(name, addresses[i].as<std::string>(), ports[i].as<uint16_t>()));
    }
  }

  if (!convert<ClientLimits>::decode(node, decoded.limits)) return false;

  if (decoded.interfaces.empty()) {
    L->error("no interface configs found in config file");
    return false;
  }
  rhs = std::move(decoded);
  return true;
}

}  // namespace YAML
