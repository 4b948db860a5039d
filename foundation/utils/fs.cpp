/*
 * Handles paths, whole-file reads and writes, JSON, YAML and line searches. Helpers taking
 * report_error answer a failed open or write with an empty, null, zero or false result.
 * write_yaml, write_json and write_bin share write_whole_file, which truncates the target in
 * place; replace_file_whole goes through a temporary file and a rename instead, and returns an
 * errno without logging. Parse errors, malformed patterns and unreadable directories still surface
 * as exceptions.
 */
#include "utils/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logger/Logger.hpp"

namespace tvx::wox::utils::fs {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("glb", "fs");

namespace stdfs = std::filesystem;

template <typename... Args>
void report(bool report_error, const char* error_text, const char* warn_text, const Args&... args) {
  if (report_error) {
    L->error(error_text, args...);
  } else {
    L->warn(warn_text, args...);
  }
}

void report_read_failure(bool report_error, const std::string& path) {
  report(report_error, "error reading file : path=", "unable to read file : path=", path);
}

void report_write_failure(bool report_error, const std::string& path) {
  report(report_error, "error writing file : path=", "unable to write file : path=", path);
}

// Replaces the file with `size` bytes; true only when the open, the write and
// the close all succeeded, so a full disk is not mistaken for success.
bool write_whole_file(const std::string& path, const char* data, size_t size, std::ios::openmode mode) {
  // The open already truncates the file, so callers hand over finished bytes instead of producing
  // them while it is open.
  std::ofstream out(path, mode | std::ios::out | std::ios::trunc);
  if (!out.is_open()) return false;
  if (size > 0) out.write(data, static_cast<std::streamsize>(size));
  out.flush();
  out.close();
  return !out.fail();
}

std::string dump_json(const nlohmann::json& value) {
  // Serialised before the file is opened: invalid UTF-8 throws here and the
  // old file is left intact.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Numbers, booleans and strings do not count as empty: 0, false and "" are still written, and so
// is [null], which has one element.
bool json_is_empty(const nlohmann::json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

}  // namespace

std::string abspath(const std::string& path, bool report_error) {
  std::error_code ec;
  auto p = stdfs::absolute(stdfs::path(path), ec);
  if (ec) {
    report(report_error, "error accessing path : path=", "unable to access path : path=", path);
    return "";
  }
  return p.string();
}

std::string absdir(const std::string& path, bool report_error) {
  std::error_code ec;
  auto p = stdfs::absolute(stdfs::path(path), ec);
  if (ec) {
    report(report_error, "error accessing path : path=", "unable to access path : path=", path);
    return "";
  }
  // parent_path drops the last component without looking at the disk: "/x/a" gives "/x" even when
  // a is a directory.
  return p.parent_path().string();
}

bool mkpath(const std::string& path, bool report_error) {
  std::error_code ec;
  bool created = stdfs::create_directories(stdfs::path(path), ec);
  if (ec) {
    report(report_error, "error creating path : path=", "unable to create path : path=", path);
    return false;
  }
  // An existing directory is no error but gives false without a log line, so false alone does not
  // mean that the path is missing.
  return created;
}

std::string canonical_path(const std::string& path) {
  std::error_code ec;
  auto p = stdfs::canonical(path, ec);
  if (ec) {
    L->info("unable to access current exe's realpath");
    return "";
  }
  return p.string();
}

// The kernel keeps /proc/self/exe as a link to the running binary, so resolving it depends neither
// on argv[0] nor on the current directory.
std::string get_current_exe_realpath(const char*) { return canonical_path("/proc/self/exe"); }

std::optional<YAML::Node> read_yaml(const std::string& path, bool report_error) {
  try {
    return YAML::LoadFile(path);
  } catch (const YAML::BadFile& e) {
    // Unlike the other functions with this flag, a false report_error silences the failure here
    // instead of lowering it to a warning.
    if (report_error) L->error("error reading yaml file : ", e.what());
    return std::nullopt;
  }
}

bool write_yaml(const std::string& path, const YAML::Node& node, bool report_error) {
  std::ostringstream text;
  text << node;
  const std::string s = text.str();
  if (!write_whole_file(path, s.data(), s.size(), std::ios::openmode{})) {
    report_write_failure(report_error, path);
    return false;
  }
  return true;
}

nlohmann::json read_json(const std::string& path, bool report_error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    report_read_failure(report_error, path);
    return nullptr;
  }
  // The arguments mean no callback, exceptions on and comments not ignored, so a comment in the
  // file is a parse error like other bad syntax.
  return nlohmann::json::parse(in, nullptr, true, false);
}

bool write_json(const std::string& path, const nlohmann::json& value, bool report_error) {
  if (json_is_empty(value)) return false;
  const std::string s = dump_json(value);
  if (!write_whole_file(path, s.data(), s.size(), std::ios::openmode{})) {
    report_write_failure(report_error, path);
    return false;
  }
  return true;
}

int replace_file_whole(const std::string& path, const std::string& text) {
  const auto write_all = [&](int fd) {
    // write may accept fewer bytes than offered: if 4 of 10 are taken, done becomes 4 and the next
    // call offers the remaining 6. An interrupted call is repeated, and a return of 0 becomes EIO
    // so that it cannot keep the loop spinning.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<size_t>(n);
    }
    return 0;
  };
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  // A device or a pipe is written in place: a rename would put a plain file
  // where the node was.
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = write_all(fd);
    // A close error counts only when the writes succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
  }
  // Beside the target: the rename stays on one file system.
  const stdfs::path target(path);
  // For "/etc/a.yml" the template is "/etc/.a.yml.XXXXXX". mkstemp overwrites the X characters in
  // place, so the string then holds the real name that rename and unlink need.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  // mkstemp makes the file private.
  int error = ::fchmod(fd, exists ? (existing.st_mode & 07777) : 0644) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd);
  // Closing comes before the rename, so an error that shows only at close still keeps the old file
  // in place.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // The error code is already saved, so a change of errno by unlink does not reach the caller.
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

bool write_bin(const void* data, size_t size, const std::string& path, bool report_error) {
  // Null data is accepted with size 0, which leaves an empty file; with a larger size the call
  // fails before the target is opened and truncated.
  if ((data == nullptr && size > 0) ||
      !write_whole_file(path, static_cast<const char*>(data), size, std::ios::binary)) {
    report_write_failure(report_error, path);
    return false;
  }
  return true;
}

uint32_t num_lines(const std::string& path, bool report_error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    report_read_failure(report_error, path);
    return 0;
  }
  uint32_t count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

void find_files(const std::string& path, std::vector<std::string>& out, std::regex re) {
  const std::string dir = absdir(path, false);
  // If absdir failed, dir is empty and the iterator throws, as it does for a directory that cannot
  // be read.
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    std::string full = entry.path().string();
    // The pattern must cover the full path: for "/d/a.bin", "a\.bin" fails and ".*\.bin" matches.
    // Entries come in directory order, unsorted, behind whatever out already held.
    if (std::regex_match(full, re)) out.push_back(std::move(full));
  }
}

bool regex_search(const std::string& path, const std::string& pattern, bool report_error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    report_read_failure(report_error, path);
    return false;
  }
  // Compiled after the open, so a malformed pattern throws std::regex_error only when the file
  // could be opened.
  const std::regex re(pattern, std::regex::ECMAScript);
  std::string line;
  // getline strips the newline and each line is searched by itself, so a match cannot span two
  // lines.
  while (std::getline(in, line)) {
    if (std::regex_search(line, re)) return true;
  }
  return false;
}

std::vector<bool> regex_search(const std::string& path, const std::vector<std::string>& patterns,
                               bool report_error) {
  std::vector<bool> found(patterns.size(), false);
  std::ifstream in(path);
  if (!in.is_open()) {
    report_read_failure(report_error, path);
    return found;
  }
  if (patterns.empty()) {
    report(report_error, "empty search list : regex_str_list=", "empty search list : regex_str_list=", patterns);
    return found;
  }
  std::vector<std::regex> res;
  res.reserve(patterns.size());
  for (const auto& p : patterns) res.emplace_back(p, std::regex::ECMAScript);

  // Counts the patterns still without a match. Each is subtracted once, because the !found[i] test
  // skips it on later lines; a single line may settle several patterns.
  size_t remaining = patterns.size();
  std::string line;
  while (remaining > 0 && std::getline(in, line)) {
    for (size_t i = 0; i < res.size(); ++i) {
      if (!found[i] && std::regex_search(line, res[i])) {
        found[i] = true;
        --remaining;
      }
    }
  }
  return found;
}

void fs_read_bytes_into(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  // Opening with ate starts at the end, so tellg gives the size; the seekg(0) further down goes
  // back for the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A directory opens, and its end position is no size: treat it as unreadable.
  std::error_code ec;
  const bool readable = in.good() && !stdfs::is_directory(path, ec);
  const std::streamoff size = readable ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    L->error("cannot open file", path);
    return;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A file that shrank meanwhile yields what could be read.
  bytes.resize(static_cast<size_t>(in.gcount()));
  out = std::move(bytes);
}

int64_t fs_append_bytes_into(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::ate);
  if (!out.is_open()) return -1;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  // Taken before close(), after which tellp would give -1. A regular file starts out empty here,
  // so on success the position equals bytes.size().
  const std::streamoff pos = out.fail() ? -1 : static_cast<std::streamoff>(out.tellp());
  out.close();
  return out.fail() ? -1 : static_cast<int64_t>(pos);
}

uint32_t current_process_count_all_open_fds() {
  uint32_t count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace tvx::wox::utils::fs

namespace tvx::wox::json {

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  // There is no open check: a missing file leaves a failed stream, which the parser treats as
  // empty input and throws on.
  return nlohmann::json::parse(in);
}

bool write_json(const std::string& path, const nlohmann::json& value) {
  // These helpers sit in the unnamed namespace inside utils::fs and can be named from here because
  // both namespaces share this source file.
  if (utils::fs::json_is_empty(value)) return false;
  const std::string s = utils::fs::dump_json(value);
  return utils::fs::write_whole_file(path, s.data(), s.size(), std::ios::openmode{});
}

}  // namespace tvx::wox::json
