#pragma once
// The interfaces on which the daemon accepts client connections, decoded from
// keys directly under the proxy section.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "conf_mgmnt/ClientLimitsConfiguration.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

// Every unit that includes these declarations logs its transporter messages
// through a logger of its own under this name.
[[maybe_unused]] static const std::shared_ptr<logger::LoggerFacade> transporter_config_logger =
    logger::LoggerFactory::make("TransporterConfig");

enum TransporterType : int32_t {
  UV_LOOPBACK_TRANSPORTER = 0,
  UV_TRANSPORTER = 1,
};

enum InterfaceKind : int32_t {
  INTERFACE_UNIX = 0,
  INTERFACE_IPV4 = 1,
};

struct BaseInterface {
  BaseInterface(std::string name_, int32_t kind_) : name(std::move(name_)), kind(kind_) {}
  virtual ~BaseInterface() = default;

  std::string name;
  int32_t kind;
};

// A Unix-domain stream socket; named pipes of the file are read as these too.
struct UnixInterface : BaseInterface {
  UnixInterface(std::string name_, std::filesystem::path socket_path_, uint32_t socket_mode_ = kDefaultSocketMode)
      : BaseInterface(std::move(name_), INTERFACE_UNIX),
        socket_path(std::move(socket_path_)),
        socket_mode(socket_mode_) {}

  // Clients of every user connect; privileged requests are gated by the
  // peer's credentials, not by this mode.
  static constexpr uint32_t kDefaultSocketMode = 0666;

  std::filesystem::path socket_path;
  // "interface_socket_mode": the file mode set on the bound socket, in octal.
  uint32_t socket_mode;
};

struct IPV4Interface : BaseInterface {
  IPV4Interface(std::string name_, std::string address_, uint16_t port_)
      : BaseInterface(std::move(name_), INTERFACE_IPV4), address(std::move(address_)), port(port_) {}

  // as written in the file
  std::string address;
  uint16_t port;
};

struct Transporter {
  TransporterType type = UV_TRANSPORTER;
  // in the order socket files, named pipes, address and port pairs
  std::vector<std::shared_ptr<BaseInterface>> interfaces;
  ClientLimits limits;
};

// Interface name used when the file gives none.
inline constexpr const char* kDefaultInterfaceName = "Telvix Connection";

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::TransporterType> {
  // "UV_LOOPBACK_TRANSPORTER" or "UV_TRANSPORTER"; any other text fails.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::TransporterType& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::Transporter> {
  // Fails, after logging why, when the section yields no interface or its
  // address and port lists differ in length.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::Transporter& rhs);
};

}  // namespace YAML
