// Writes a DDR register table, as the DDR tools read it (a little-endian
// 32-bit pair count, then each pair's register offset and value), from a
// text list of "<offset> <value>" pairs in hexadecimal, one pair a line;
// "#" starts a comment.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int refuse(const std::string& what) {
  std::cerr << "ddr_table_writer: " << what << std::endl;
  return 1;
}

// A 32-bit hexadecimal word, "0x" optional.
bool hex_word(const std::string& text, uint32_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

void put_le32(std::string& bytes, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return refuse("usage: ddr_table_writer <pairs.txt> <table.bin>");
  const std::string source = argv[1];
  std::ifstream in(source);
  if (!in) return refuse("cannot read " + source + ": " + std::strerror(errno));
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string offset_text, value_text, extra;
    if (!(words >> offset_text)) continue;
    uint32_t offset = 0, value = 0;
    if (!(words >> value_text) || (words >> extra) || !hex_word(offset_text, offset) || !hex_word(value_text, value) ||
        offset % 4 != 0) {
      return refuse(source + " line " + std::to_string(number) +
                    ": not \"<offset> <value>\" in hexadecimal with an offset that is a multiple of 4");
    }
    pairs.emplace_back(offset, value);
  }
  std::string bytes;
  put_le32(bytes, static_cast<uint32_t>(pairs.size()));
  for (const auto& [offset, value] : pairs) {
    put_le32(bytes, offset);
    put_le32(bytes, value);
  }
  const std::string target = argv[2];
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    return refuse("cannot write " + target);
  }
  return 0;
}
