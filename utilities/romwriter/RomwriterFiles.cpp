#include "RomwriterFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <istream>
#include <sstream>

namespace tvx::wox::utils::romwriter {

namespace {

bool parse_word(const std::string& token, uint32_t& out) {
  size_t at = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X') ? 2 : 0;
  if (at == token.size()) return false;
  uint64_t value = 0;
  for (; at < token.size(); ++at) {
    const char c = token[at];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Room for a word with leading zeros; a token beyond it is no word.
constexpr size_t LONGEST_TOKEN = 64;

// The next white-space separated token, read no further than one character
// past the longest word: a file without white space is never read whole.
bool next_token(std::istream& in, std::string& token) {
  token.clear();
  in >> std::ws;
  for (int c = in.peek(); c != std::char_traits<char>::eof() && !std::isspace(c); c = in.peek()) {
    token.push_back(static_cast<char>(in.get()));
    if (token.size() > LONGEST_TOKEN) break;
  }
  return !token.empty();
}

// A token as the log shows it: a refused token may hold any byte (NULs,
// control bytes, a terminal's escape sequences), so only printable ASCII
// other than the quote and the backslash is shown as it is.
std::string printable(const std::string& token) {
  std::string shown;
  for (const char ch : token) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"' || byte == '\\') {
      shown += '\\';
      shown += ch;
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += ch;
    } else {
      static const char digits[] = "0123456789abcdef";
      shown += "\\x";
      shown += digits[byte >> 4];
      shown += digits[byte & 0xF];
    }
  }
  return shown;
}

}  // namespace

ImageFile read_image(const std::string& path) {
  ImageFile image;
  std::ifstream in(path);
  if (!in) {
    image.error = "image file " + path + ": cannot be opened";
    return image;
  }
  std::string token;
  size_t index = 0;
  while (next_token(in, token)) {
    uint32_t word = 0;
    if (token.size() > LONGEST_TOKEN || !parse_word(token, word)) {
      const bool cut = token.size() > LONGEST_TOKEN;
      if (cut) token.resize(LONGEST_TOKEN);
      image.error = "image file " + path + ": token " + std::to_string(index) + " \"" + printable(token) +
                    (cut ? "...\" is longer than" : "\" is not") + " a 32-bit hexadecimal number";
      image.words.clear();
      return image;
    }
    if (image.words.size() == SLOT_WORDS) {
      image.error = "image file " + path + ": more than " + std::to_string(SLOT_WORDS) +
                    " words, larger than an image slot";
      image.words.clear();
      return image;
    }
    image.words.push_back(word);
    ++index;
  }
  if (in.bad()) {
    image.error = "image file " + path + ": read error";
    image.words.clear();
  } else if (image.words.empty()) {
    image.error = "image file " + path + ": holds no words";
  }
  return image;
}

uint32_t word_at(const std::vector<uint32_t>& words, size_t index) {
  return index < words.size() ? words[index] : 0;
}

bool make_dump_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0;
}

bool write_dump(const std::string& dir, const std::string& name, const std::vector<uint32_t>& words) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return false;
  // Non-blocking so that a planted FIFO cannot hold the tool; truncated only once it is known to be a file.
  Fd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0644) != 0) return false;
  std::string text;
  text.reserve(words.size() * 9);
  char line[16];
  for (uint32_t w : words) {
    std::snprintf(line, sizeof line, "%08x\n", w);
    text += line;
  }
  return write_all(fd.get(), text.data(), text.size());
}

}  // namespace tvx::wox::utils::romwriter
