/*
 * Loads a regular file whole into a caller's buffer, parses a text file of name and number words
 * into a map with a fixed key set, and turns VREF percentages into register codes. One key list
 * feeds a shared map of zeros, which is both the starting content of a DdrParams and the test for
 * a known name. The conversions keep no state and do not touch the map.
 */
#include "sysapi/DdrParams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "utils/UniqueFd.hpp"

namespace tvx::wox::zeldevice::sysapi {
namespace {

std::vector<std::string> key_names() {
  std::vector<std::string> keys{
      "cs_pu_drive",    "cs_pd_drive",     "ck_pu_drive",   "ck_pd_drive",       "cke_pu_drive",
      "cke_pd_drive",   "ca_pu_drive",     "ca_pd_drive",   "ca_odt",            "wdq_odt",
      "wdq_pu_drive",   "wdq_pd_drive",    "wdqs_pu_drive", "wdqs_pd_drive",     "rdq_odt",
      "rdqs_odt",       "rdq_drive",       "rdq_odt_ohms_mr22", "term_count",    "ca_vref_enable",
      "ca_vref_start",  "ca_vref_stop",    "ca_vref_range", "dq_vref_enable",    "dq_vref_start",
      "dq_vref_stop",   "dq_vref_range",   "phy_dq_vref_enable", "rddqs_dm_rise_slave_delay",
      "rddqs_dm_fall_slave_delay", "wrdm_slave_delay", "simple_test"};
  for (int n = 0; n < 4; ++n) {
    for (const char* kind : {"odt_ca_", "odt_cs_", "odt_ck_"}) keys.push_back(kind + std::to_string(n));
  }
  for (int n = 0; n < 8; ++n) {
    const std::string i = std::to_string(n);
    keys.push_back("phy_dq_vref_start" + i);
    keys.push_back("phy_dq_vref_stop" + i);
    keys.push_back("phy_dq_vref_range" + i);
    keys.push_back("rddqs_dq" + i + "_rise_slave_delay");
    keys.push_back("rddqs_dq" + i + "_fall_slave_delay");
    keys.push_back("wrdq" + i + "_slave_delay");
  }
  return keys;
}

// Built on the first call and shared afterwards; a key added to key_names() must also fit
// DDR_PARAM_NAME_MAX, or known() refuses it.
const std::map<std::string, double>& defaults() {
  static const std::map<std::string, double> all = [] {
    std::map<std::string, double> m;
    for (const std::string& k : key_names()) m.emplace(k, 0.0);
    return m;
  }();
  return all;
}

// The whole token must be a number, as a "%f" conversion would take it.
bool parse_number(const std::string& token, double& out) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // Rejects a token with no number, trailing text such as "48ohm", an out-of-range value, and the
  // "inf" and "nan" that strtod accepts. `out` is untouched on failure.
  if (end == token.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Half away from zero on the decimal value: (10.2 - 10) / 0.4 comes out a hair
// under 0.5 in binary, so the quotient is first snapped to nine decimals.
int32_t round_code(double quotient) {
  return static_cast<int32_t>(std::lround(std::round(quotient * 1e9) / 1e9));
}

}  // namespace

int32_t ddr_read_file(const char* path, std::span<uint8_t> buffer, size_t* length) {
  *length = 0;
  tvx::wox::utils::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size comes from the open descriptor, so it describes the very file being read. Directories
  // and pipes are refused because their size does not tell how much can be read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  if (static_cast<uint64_t>(st.st_size) > buffer.size()) return 1;
  const size_t expected = static_cast<size_t>(st.st_size);
  size_t got = 0;
  // An empty file skips the loop and succeeds with length 0.
  while (got < expected) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, expected - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;  // an error, or the file shrank under us
    got += static_cast<size_t>(n);
  }
  uint8_t extra = 0;
  if (::read(fd.get(), &extra, 1) != 0) return 1;  // it grew: more than we sized for
  *length = got;
  return 0;
}

DdrParams::DdrParams() : values_(defaults()) {}

double DdrParams::get(const std::string& name) const {
  const auto it = values_.find(name);
  return it != values_.end() ? it->second : 0.0;
}

bool DdrParams::known(const std::string& name) {
  return name.size() <= DDR_PARAM_NAME_MAX && defaults().count(name) != 0;
}

bool DdrParams::set(const std::string& name, double value) {
  if (!known(name)) return false;
  // known() has passed, so this overwrites an existing key and the key set never grows.
  values_[name] = value;
  return true;
}

int32_t ddr_read_params(const std::string& path, DdrParams& params) {
  std::ifstream in(path);
  if (!in) return DDR_PARAMS_NO_FILE;
  std::string name;
  std::string number;
  // Words are split on any whitespace, so line breaks carry no meaning and entries are strictly
  // word pairs.
  while (in >> name) {
    if (!(in >> number)) break;  // a last word without its number
    double value = 0;
    // The number is checked before the name, so an unknown name with a bad number is skipped
    // rather than reported.
    if (!parse_number(number, value)) continue;  // not an entry
    if (!params.set(name, value)) return DDR_PARAMS_UNKNOWN_NAME;
  }
  return 0;
}

int32_t ddr_vref_percent_to_code(double percent, int64_t range) {
  // 27.2 % gives 17.2 / 0.4 = 43 in range 0 and 5.2 / 0.4 = 13 in range 1. A percentage below the
  // range's start gives a negative code, as nothing clamps it.
  if (range == 0) return round_code((percent - 10.0) / 0.4);
  if (range == 1) return round_code((percent - 22.0) / 0.4);
  return 0;
}

int32_t ddr_phy_vref_percent_to_code(double percent) {
  // For example 50.1 % gives 44.7 / 0.3 = 149.
  return round_code((percent - 5.4) / 0.3);
}

}  // namespace tvx::wox::zeldevice::sysapi
