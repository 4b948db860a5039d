#include "ConfigDb.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

#include "logger/Logger.hpp"

namespace tvx::wox::conf_mgmnt {

const char* const kConfigDbHelp =
    "Set key value pairs. Eg: DEVICE_MANAGER.CLIENT_IO_LIB:BOOL:true \n"
    "Supported keys: \n"
    "DM.CLIENT_LIB_IO:BOOL  -> true/false : Enabled client lib io enumeration for utilities. \n"
    "DM.NAMED_PIPE:STRING   -> Name of the pipe used to communicate with proxy. \n"
    "JTAG.NUM_TAPS:UINT32   -> Number of Zel-2 devices in chain for JTAG. (default:1)\n"
    "JTAG.TAP_IDX:UINT32    -> tap index to work with for current run. valid: 0..(num_taps-1), (default:0)  \n";

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ConfigDb");

// Function-local statics: readers in other units' static initialisers find the
// tables built whatever the link order.
std::map<std::string, bool>& bool_table() {
  static std::map<std::string, bool> table;
  return table;
}
std::map<std::string, std::string>& string_table() {
  static std::map<std::string, std::string> table;
  return table;
}
std::map<std::string, uint32_t>& uint32_table() {
  static std::map<std::string, uint32_t> table;
  return table;
}
[[maybe_unused]] const bool tables_built = (bool_table(), string_table(), uint32_table(), true);

std::vector<std::string> split_all(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool equals_ignore_case(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A C integer literal with automatic base, leading blanks skipped, stopping at
// the first character that cannot continue it; the number must fit a signed
// 32-bit integer and is kept with the same bits.
std::optional<uint32_t> parse_uint32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 0);
  if (end == begin || errno == ERANGE) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

template <typename T>
std::optional<T> lookup(const std::map<std::string, T>& table, const std::string& key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void set_configdb_values(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const auto pieces = split_all(entry, ':');
    if (pieces.size() < 3) continue;
    // A value cannot carry ":"; whatever follows the third piece is dropped.
    const std::string& key = pieces[0];
    const std::string& type = pieces[1];
    const std::string& value = pieces[2];
    if (equals_ignore_case(type, "bool")) {
      bool_table()[key] = equals_ignore_case(value, "true");
    } else if (equals_ignore_case(type, "string")) {
      string_table()[key] = value;
    } else if (equals_ignore_case(type, "uint32")) {
      const auto number = parse_uint32(value);
      if (!number) {
        // A warning, not an error: start-up runs before the logger's maxima are
        // configured, and an error here would end it over a skipped entry.
        L->warn("configdb : entry not stored, value is not a signed 32-bit number : entry=", entry);
        continue;
      }
      uint32_table()[key] = *number;
    }
  }
}

std::optional<bool> ConfigDb::get_bool(const std::string& key) { return lookup(bool_table(), key); }

std::optional<std::string> ConfigDb::get_string(const std::string& key) { return lookup(string_table(), key); }

std::optional<uint32_t> ConfigDb::get_uint32(const std::string& key) { return lookup(uint32_table(), key); }

}  // namespace tvx::wox::conf_mgmnt
