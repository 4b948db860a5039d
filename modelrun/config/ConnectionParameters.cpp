/*
 * Checks, merges and converts the settings for reaching the proxy. Decoding fills absent keys with
 * empty text or 0 and judges nothing, so the command line can still supply them. validate()
 * therefore belongs after apply_cmdline(); it looks at the connection type first and then at the
 * fields that matter for that type. Its file checks only describe the moment at which they run.
 */
#include "config/ConnectionParameters.hpp"

#include "config/Overlay.hpp"
#include "config/PathCheck.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/Shmbuf.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("connection_parameters");

// A failed condition ends the process, so later checks may rely on the earlier ones.
void require(bool condition, const std::string& message) {
  misc_utils::exit_on_failure(condition, "[connection_parameters] " + message);
}

// "/tmp/a.sock" is checked as "/tmp". A bare file name has an empty parent path, and path_exists
// decides about that.
bool parent_exists(const std::string& path) { return path_exists(std::filesystem::path(path).parent_path()); }

// The area is always a new file: whatever has the name (a file of the user,
// a hard link to one, a link, even a dangling one) is someone's and stays
// as it is.
bool shm_name_taken(const std::string& path) {
  std::error_code ec;
  // Looks at the name itself without following a link, so a dangling link counts as taken. The
  // error code keeps the call from throwing; an error other than a missing path does not give
  // not_found and so counts as taken too.
  const auto status = std::filesystem::symlink_status(path, ec);
  return status.type() != std::filesystem::file_type::not_found;
}
}  // namespace

void ConnectionParameters::validate() const {
  // An empty type, as left by a section without the key, fails here.
  require(type == "tcp" || type == "unix" || type == "named_pipe",
          "connection_type has to be either of \"tcp\" or \"unix\" or \"named_pipe\"");
  if (type == "tcp") {
    require(misc_utils::validate_ipv4_address(ip), "invalid ipv4 address=" + ip + " specified");
    // 65535 is a valid port, and the command line accepts it.
    require(port >= 1 && port <= 65535, "port : a non-zero positive number less than 65535 expected");
  } else if (type == "unix") {
    // Tested before the parent, so that an unset path gets its own message.
    require(!sock_file.empty(), "undeclared sock_file for unix mode");
    require(parent_exists(sock_file), "incorrect sock_file parent path=" + sock_file);
    // Shared memory is optional: without a path, the size is not looked at.
    if (!shm_mem_file_path.empty()) {
      require(parent_exists(shm_mem_file_path), "incorrect SHM parent path=" + shm_mem_file_path);
      require(!shm_name_taken(shm_mem_file_path),
              "shm_mem_file_path=" + shm_mem_file_path + " already exists: the shared memory is always a new file");
      // The size defaults to 0, so a path given without a size is rejected. The upper bound is
      // inclusive.
      require(shm_mem_size > 0, "shm_mem_size : a non-zero positive number expected");
      require(shm_mem_size <= static_cast<uint64_t>(utils::Shmbuf::kMaxSizeMib),
              "shm_mem_size=" + std::to_string(shm_mem_size) + " too large: at most " +
                  std::to_string(utils::Shmbuf::kMaxSizeMib) + " MiB");
    }
  } else if (type == "named_pipe") {
    // Only a unix connection registers the area with the proxy.
    require(shm_mem_file_path.empty(),
            "shm_mem_file_path=" + shm_mem_file_path + " needs connection type unix: named_pipe registers no shared memory");
  }
}

void ConnectionParameters::apply_cmdline(const ConnectionParameters& cmdline) {
  // Member pointers let one loop treat all text fields alike. A new text field has to be added
  // here, or its command-line value is dropped.
  for (auto field :
       {&ConnectionParameters::type, &ConnectionParameters::sock_file, &ConnectionParameters::named_pipe_path,
        &ConnectionParameters::ip, &ConnectionParameters::shm_mem_file_path, &ConnectionParameters::sfd_connection})
    overlay_text(this->*field, cmdline.*field);
  overlay_number(port, cmdline.port);
  overlay_number(shm_mem_size, cmdline.shm_mem_size);
}

}  // namespace tvx::wox::modelrun::config

namespace YAML {

using tvx::wox::modelrun::config::ConnectionParameters;

// Writes all fields, also those that the connection type does not use. Empty text and 0 match the
// decoder's fallbacks, so they read back unchanged.
Node convert<ConnectionParameters>::encode(const ConnectionParameters& record) {
  Node node(NodeType::Map);
  node["type"] = record.type;
  node["sock_file"] = record.sock_file;
  node["named_pipe_path"] = record.named_pipe_path;
  node["ip"] = record.ip;
  node["port"] = record.port;
  node["shm_mem_file_path"] = record.shm_mem_file_path;
  node["shm_mem_size"] = record.shm_mem_size;
  node["sfd_connection"] = record.sfd_connection;
  return node;
}

bool convert<ConnectionParameters>::decode(const Node& node, ConnectionParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  // Each key must be spelt as in encode(), or a dumped file would lose the field when it is read
  // again.
  yaml::optional(node, "type", record.type, "");
  yaml::optional(node, "sock_file", record.sock_file, "");
  yaml::optional(node, "named_pipe_path", record.named_pipe_path, "");
  yaml::optional(node, "ip", record.ip, "");
  yaml::optional(node, "port", record.port, 0);
  yaml::optional(node, "shm_mem_file_path", record.shm_mem_file_path, "");
  yaml::optional(node, "shm_mem_size", record.shm_mem_size, 0);
  yaml::optional(node, "sfd_connection", record.sfd_connection, "");
  return true;
}

}  // namespace YAML
