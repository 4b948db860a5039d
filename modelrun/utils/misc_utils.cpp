#include "utils/misc_utils.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::misc_utils {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("misc_utils");

// The public request record carries no output base address, so positions in
// the report are relative to the start of the output.
uint32_t output_base_address(const zt_infer_request* /*request*/) { return 0; }
}  // namespace

std::string get_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &utc);
  std::snprintf(text + n, sizeof(text) - n, "_%03d", static_cast<int>(millis));
  return text;
}

std::string to_hex_string(uint64_t value) {
  std::ostringstream os;
  os << "0x" << std::hex << value;
  return os.str();
}

void exit_on_failure(bool condition, const std::string& message) {
  if (condition) return;
  // The logger throws once its error limit is reached; the exit must happen anyway.
  try {
    L->error(message);
  } catch (...) {
  }
  std::exit(1);
}

LeadingInt parse_leading_int(const std::string& text) {
  LeadingInt result;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return result;
  result.end = static_cast<size_t>(end - begin);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    result.status = LeadingInt::Status::out_of_range;
    return result;
  }
  result.status = LeadingInt::Status::ok;
  result.value = static_cast<int32_t>(value);
  return result;
}

int32_t str_to_int(const std::string& text) {
  const LeadingInt parsed = parse_leading_int(text);
  if (parsed.status != LeadingInt::Status::ok || parsed.end != text.size()) {
    L->error("invalid int passed as argument=", text);
    return kInvalidInt;
  }
  return parsed.value;
}

bool validate_ipv4_address(const std::string& text) {
  L->trace("validate_ipv4_address");
  if (text.empty()) return false;
  size_t dots = 0;
  for (char c : text) dots += (c == '.');
  if (dots != 3) return false;
  // Line-reading split: a "." at the very end yields no empty last part.
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    const int32_t value = str_to_int(part);
    if (value < 0 || value > 255) return false;
  }
  return true;
}

namespace {
// Only a regular file is removed: a name that leads to a device stays.
bool write_failed(const std::string& path, int error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  L->error("could not write file=", path, " error=", error != 0 ? std::strerror(error) : "write failed");
  return false;
}
}  // namespace

namespace {
// Writes all of data to fd; the reason of a failure, or 0.
int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}
}  // namespace

int write_whole_file_quietly(const std::string& path, std::string_view data) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A device or fifo the user named takes the bytes as they come.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    int error = fd < 0 ? errno : write_all(fd, data);
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    return error;
  }
  // The whole file goes to a new name beside it and replaces the name only
  // when complete: a link is replaced, never the file behind it, and a failed
  // write leaves what was there as it was.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static std::atomic<uint64_t> serial{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;
  int error = write_all(fd, data);
  // Some file systems report a lost write only at close.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

bool write_whole_file(const std::string& path, std::string_view data) {
  const int error = write_whole_file_quietly(path, data);
  if (error == 0) return true;
  L->error("could not write file=", path, " error=", std::strerror(error));
  return false;
}

bool close_written_file(std::ofstream& file, const std::string& path) {
  if (!file.is_open()) return false;
  errno = 0;
  const bool failed_before = file.fail();
  file.flush();
  file.close();
  if (!file.fail()) return true;
  int error = failed_before ? 0 : errno;
  // The stream does not keep the reason of an earlier failed write: one
  // more byte at the end of the file tells it (the file goes anyway).
  if (error == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      if (::write(fd, "", 1) < 0) error = errno;
      ::close(fd);
    }
  }
  return write_failed(path, error);
}

void dump_error_file(std::string_view golden, std::string_view output, const std::string& dump_dir,
                     const std::string& tag, const zt_infer_request* request, uint64_t running_offset) {
  const std::string name =
      (dump_dir.empty() ? std::string() : dump_dir + "/") + "./error_" + tag + "_" + get_timestamp() + ".txt";
  std::ostringstream file;
  const uint64_t base = output_base_address(request);
  file << "output size=" << output.size() << '\n';
  const size_t common = std::min(golden.size(), output.size());
  uint64_t count = 0;
  for (size_t j = 0; j < common; ++j) {
    const auto expected = static_cast<unsigned char>(golden[j]);
    const auto actual = static_cast<unsigned char>(output[j]);
    if (expected == actual) continue;
    ++count;
    file << "mismatch [" << count << "] address=" << to_hex_string(base + running_offset + j)
         << ", exp_data=" << to_hex_string(expected) << ", out_data=" << to_hex_string(actual) << '\n';
  }
  file << "total mismatched byte count=" << count << '\n';
  if (count == 0 && golden.size() != output.size()) file << "mismatch at byte offset= " << common << '\n';
  write_whole_file(name, file.str());
}

}  // namespace tvx::wox::modelrun::misc_utils
