#pragma once
// The files of the flash programming tool: the image (hexadecimal words in
// text), and the hex dumps it leaves in ".dbg" for debugging. Both are
// checked before the flash is touched.
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::wox::utils::romwriter {

// An image slot holds 1 MiB.
inline constexpr size_t SLOT_WORDS = 262144;

struct ImageFile {
  std::vector<uint32_t> words;
  std::string error;  // empty when the image can be flashed
};

// Reads white-space separated 32-bit hexadecimal words ("0x" optional).
// Refused, with the file and the reason in `error`: a file that cannot be
// read, an empty image, a token that is no 32-bit hexadecimal number, and
// more words than a slot holds.
ImageFile read_image(const std::string& path);

// The word at `index`, or 0 beyond the list.
uint32_t word_at(const std::vector<uint32_t>& words, size_t index);

// Creates `dir` (one level, mode 0755) unless it exists; never through a
// symbolic link. False with errno set when it is not a usable directory.
bool make_dump_dir(const std::string& dir);
// Writes every word as eight lower-case hexadecimal digits and a line break
// into `dir`/`name` (mode 0644, truncated). A symbolic link or anything but
// a regular file at either place is refused, its target untouched.
bool write_dump(const std::string& dir, const std::string& name, const std::vector<uint32_t>& words);

}  // namespace tvx::wox::utils::romwriter
