#pragma once
// Small helpers shared by the configuration checks and the output comparison.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "zelclient.h"

namespace tvx::wox::modelrun::misc_utils {

// UTC "%Y-%m-%d_%H-%M-%S" plus "_" and three digits of milliseconds: safe in file names.
std::string get_timestamp();

// "0x" and lower-case hexadecimal without leading zeros.
std::string to_hex_string(uint64_t value);

// Logs `message` at error level and exits with status 1 unless `condition` holds.
void exit_on_failure(bool condition, const std::string& message);

// The smallest 32-bit value, which callers treat as "not an integer".
inline constexpr int32_t kInvalidInt = INT32_MIN;

// A whole decimal text as a signed 32-bit value, else kInvalidInt after an error line.
int32_t str_to_int(const std::string& text);

bool validate_ipv4_address(const std::string& text);

// Every file modelrun writes goes through one of these two: a write that
// fails (a full disk, a quota) logs "could not write file=<path> error=<why>"
// at error level, which makes the run end with status 1, and removes the
// file, so that no partial file is taken for a result.
// Creates or truncates `path` with `data` as its whole content.
bool write_whole_file(const std::string& path, std::string_view data);
// The same without the line: 0, or the errno of the failure.
int write_whole_file_quietly(const std::string& path, std::string_view data);
// For a file written as a stream: flushes and closes `file`; false and the
// file removed when any write into it or the close failed.
bool close_written_file(std::ofstream& file, const std::string& path);

// Writes the byte-by-byte comparison of `golden` and `output` into
// "<dump_dir>/./error_<tag>_<time stamp>.txt".
void dump_error_file(std::string_view golden, std::string_view output, const std::string& dump_dir,
                     const std::string& tag, const zt_infer_request* request, uint64_t running_offset);

// A decimal number read from the start of a text as the standard signed
// conversion reads it (leading white space, an optional sign, digits).
struct LeadingInt {
  enum class Status { ok, no_digits, out_of_range };
  Status status = Status::no_digits;
  int32_t value = 0;
  size_t end = 0;  // index just past the number
};
LeadingInt parse_leading_int(const std::string& text);

}  // namespace tvx::wox::modelrun::misc_utils
