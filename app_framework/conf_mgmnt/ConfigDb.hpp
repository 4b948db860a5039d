#pragma once
// The typed parameter store behind the "configdb" option: KEY:TYPE:VALUE
// entries from the command line, one table per type, read by lower layers that
// apply their own default when a key is missing. Written once on the main
// thread during start-up, read afterwards without a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvx::wox::conf_mgmnt {

// Help text of the "configdb" option.
extern const char* const kConfigDbHelp;

// Stores each entry in command-line order. Entries with fewer than three
// pieces or an unknown type are skipped silently; a uint32 value that is not
// a number in the signed 32-bit range is skipped with a warning.
void set_configdb_values(const std::vector<std::string>& entries);

class ConfigDb {
 public:
  static std::optional<bool> get_bool(const std::string& key);
  static std::optional<std::string> get_string(const std::string& key);
  static std::optional<uint32_t> get_uint32(const std::string& key);
};

}  // namespace tvx::wox::conf_mgmnt
