/*
 * Turns the keys directly under the proxy section into a Transporter record through yaml-cpp's
 * convert hooks. The Transporter decoder fills a local record in steps: type, interface name,
 * socket mode, path interfaces, address and port pairs, then the client limits. The caller's
 * record is assigned only after the last check, so a refused section leaves it untouched. A
 * refusal is either a false return, which as<T>() turns into a conversion error, or an exception
 * from a nested conversion.
 */
#include "conf_mgmnt/TransporterConfiguration.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "conf_mgmnt/YamlRead.hpp"

namespace {

using tvx::wox::conf_mgmnt::proxy::transporter_config_logger;

// The entries of `key`: each element of a list, or a plain value as a list
// of one. A mapping, or a list element that is no plain value, is refused
// with a line naming the key.
bool entries_of(const YAML::Node& node, const char* key, std::vector<YAML::Node>& out) {
  namespace yaml = tvx::wox::conf_mgmnt::proxy::yaml;
  const YAML::Node value = yaml::at(node, key);
  // An absent key and a null value both succeed and add nothing, so the caller sees an empty list.
  if (!value.IsDefined() || value.IsNull()) return true;
  if (value.IsScalar()) {
    out.push_back(value);
    return true;
  }
  if (value.IsSequence()) {
    for (const auto& element : value) {
      if (!element.IsScalar()) {
        transporter_config_logger->error(std::string(key) + " must list plain values, one per interface");
        return false;
      }
      out.push_back(element);
    }
    return true;
  }
  transporter_config_logger->error(std::string(key) + " must be a value or a list of values, not a mapping");
  return false;
}

}  // namespace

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
    // An unknown word raises the TransporterType conversion error here, so it never becomes a
    // false return of this decoder.
    decoded.type = node["transporter_type"].as<TransporterType>();
  } else {
    decoded.type = UV_TRANSPORTER;
  }

  const std::string name = yaml::value_or<std::string>(node, "interface_name", kDefaultInterfaceName);

  uint32_t socket_mode = UnixInterface::kDefaultSocketMode;
  if (yaml::has(node, "interface_socket_mode")) {
    const std::string text = node["interface_socket_mode"].as<std::string>();
    const std::string digits = text.rfind("0o", 0) == 0 ? text.substr(2) : text;
    // Checked before std::stoul, which would throw on empty text and stop quietly at a stray
    // character. "0o600", "0600" and "600" all pass and give 0600; "0999" does not.
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("01234567") != std::string::npos) {
      L->error("interface_socket_mode must be an octal file mode such as 0666, not", text);
      return false;
    }
    socket_mode = static_cast<uint32_t>(std::stoul(digits, nullptr, 8));
  }

  // Each interface key holds a list; a plain value stands for a list of one.
  std::vector<Node> paths;
  for (const char* key : {"interface_socket_file", "interface_named_pipe"}) {
    // Both keys append to the same vector, which puts socket files ahead of named pipes.
    if (!entries_of(node, key, paths)) return false;
  }
  for (const auto& path : paths)
    decoded.interfaces.push_back(std::make_shared<UnixInterface>(name, path.Scalar(), socket_mode));

  std::vector<Node> addresses;
  std::vector<Node> ports;
  if (!entries_of(node, "interface_ip_address", addresses) || !entries_of(node, "interface_port", ports)) return false;
  // Entries pair up by index, so the loop below relies on equal lengths. Two empty lists pass and
  // add nothing.
  if (addresses.size() != ports.size()) {
    L->error("unequal size of interface_ip_address and interface_port in config file, interface_ip_address size = ",
             addresses.size(), " , interface_port size = ", ports.size());
    return false;
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    uint16_t port = 0;
    try {
      port = ports[i].as<uint16_t>();
    } catch (const BadConversion&) {
      L->error("interface_port must be a port number up to 65535, not", ports[i].Scalar());
      // Rethrown so that the caller sees the port's own conversion error.
      throw;
    }
    decoded.interfaces.push_back(std::make_shared<IPV4Interface>(name, addresses[i].Scalar(), port));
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
