#pragma once
// Path, whole-file, JSON and YAML helpers. Expected failures are logged and
// answered with an empty or false result, never thrown.
//
// `report_error` picks how a failure is logged: true logs at error level
// ("error ..."), false at warning level ("unable to ...").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace tvx::wox::utils::fs {

// Absolute form against the current directory; links are not resolved and the
// path need not exist. "" on failure (an empty path included).
std::string abspath(const std::string& path, bool report_error = true);
// Parent of the absolute form; "/x/a/" gives "/x/a".
std::string absdir(const std::string& path, bool report_error = true);
// True only when at least one directory was created.
bool mkpath(const std::string& path, bool report_error = true);

std::string canonical_path(const std::string& path);
// The argument is kept for callers that pass argv[0]; the answer comes from /proc.
std::string get_current_exe_realpath(const char* unused);

// Empty when the file cannot be opened; YAML syntax errors propagate.
std::optional<YAML::Node> read_yaml(const std::string& path, bool report_error = true);
// Writers replace the file and report true only when the data reached it.
bool write_yaml(const std::string& path, const YAML::Node& node, bool report_error = true);

// Null when the file cannot be opened; parse errors propagate.
nlohmann::json read_json(const std::string& path, bool report_error = true);
// A null value, empty object or empty array writes nothing and gives false.
bool write_json(const std::string& path, const nlohmann::json& value, bool report_error = true);

bool write_bin(const void* data, size_t size, const std::string& path, bool report_error = true);

// Replaces the file at `path` with `text` in one step: written whole to a
// temporary file beside it, then renamed over it, so a failure leaves the
// file as it was and nothing beside it. An existing file keeps its mode, a
// new one gets 0644; a device or pipe is written in place. 0, or the errno
// of the step that failed.
int replace_file_whole(const std::string& path, const std::string& text);

// 0 when the file cannot be opened; a last line without newline counts.
uint32_t num_lines(const std::string& path, bool report_error = true);

// Lists the directory holding `path` (or `path` itself when it ends in a
// separator) and appends every entry whose whole path matches `re`.
// Throws std::filesystem::filesystem_error when the directory cannot be read.
void find_files(const std::string& path, std::vector<std::string>& out, std::regex re);

// True when some line of the file contains a match (ECMAScript syntax).
bool regex_search(const std::string& path, const std::string& pattern, bool report_error = true);
// One flag per pattern; reading stops once every pattern was found.
std::vector<bool> regex_search(const std::string& path, const std::vector<std::string>& patterns,
                               bool report_error = true);

// Replaces `out` with the whole file; leaves it untouched when the file cannot be read.
void fs_read_bytes_into(const std::filesystem::path& path, std::vector<uint8_t>& out);
// Replaces the file with `bytes` (an existing file is truncated, despite the
// name); the stream position after writing, or -1 when the write failed.
int64_t fs_append_bytes_into(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Entries of /proc/self/fd, the one held by the listing included.
uint32_t current_process_count_all_open_fds();

}  // namespace tvx::wox::utils::fs

namespace tvx::wox::json {

// Any failure, a missing file included, raises nlohmann::json's exception.
nlohmann::json read_json(const std::string& path);
// Same output as fs::write_json, without logging; false when nothing (or not
// all of it) was written.
bool write_json(const std::string& path, const nlohmann::json& value);

}  // namespace tvx::wox::json
