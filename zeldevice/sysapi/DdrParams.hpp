#pragma once
// The DDR bring-up's input files: the configuration binary, read into a
// fixed buffer, and the parameter file of name words and numbers, with the
// VREF percent conversions its values go through.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace tvx::wox::zeldevice::sysapi {

inline constexpr size_t DDR_CONFIG_BUFFER_BYTES = 1024 * 1024;
// Reads the file whole into `buffer` and sets *length; 1, with *length 0, when it
// cannot be opened, is larger than the buffer or reads short. Never writes past the buffer.
int32_t ddr_read_file(const char* path, std::span<uint8_t> buffer, size_t* length);

inline constexpr int32_t DDR_PARAMS_NO_FILE = 2;       // the file cannot be opened
inline constexpr int32_t DDR_PARAMS_UNKNOWN_NAME = 3;  // a name that is no key
inline constexpr size_t DDR_PARAM_NAME_MAX = 31;

// Known keys only, every one 0 until an entry sets it.
class DdrParams {
 public:
  DdrParams();
  double get(const std::string& name) const;  // 0 for an unknown name
  // Integer keys take the number truncated toward zero.
  int64_t integer(const std::string& name) const { return static_cast<int64_t>(get(name)); }
  static bool known(const std::string& name);
  bool set(const std::string& name, double value);  // false for an unknown name

 private:
  std::map<std::string, double> values_;
};

// Applies the file's entries in order into `params`: a later entry of a name
// wins, an entry whose number is not a number is skipped, and an unknown name
// (or one over DDR_PARAM_NAME_MAX characters) stops with 3, the earlier entries kept.
int32_t ddr_read_params(const std::string& path, DdrParams& params);

// Mode-register VREF percent to code: range 0 from 10 %, range 1 from 22 %, in 0.4 %
// steps; any other range gives 0.
int32_t ddr_vref_percent_to_code(double percent, int64_t range);
// PHY DQ VREF percent to code, from 5.4 % in 0.3 % steps.
int32_t ddr_phy_vref_percent_to_code(double percent);

}  // namespace tvx::wox::zeldevice::sysapi
