#pragma once
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

namespace tvx::wox::modelrun::config {

// The "connection" section: how the proxy is reached.
struct ConnectionParameters {
  ConnectionParameters() = default;
  void set_default() { *this = ConnectionParameters(); }
  void validate() const;
  void apply_cmdline(const ConnectionParameters& cmdline);

  std::string type;  // "tcp", "unix" or "named_pipe"
  std::string sock_file;
  std::string named_pipe_path;
  std::string ip;
  uint64_t port = 0;
  std::string shm_mem_file_path;  // empty: no shared memory
  uint64_t shm_mem_size = 0;      // MiB
  std::string sfd_connection;     // "enable": pass buffers as descriptors
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::ConnectionParameters> {
  static Node encode(const tvx::wox::modelrun::config::ConnectionParameters& record);
  static bool decode(const Node& node, tvx::wox::modelrun::config::ConnectionParameters& record);
};
