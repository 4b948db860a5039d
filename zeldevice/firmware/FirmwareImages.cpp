/*
 * Hands out views on the constant arrays built into the daemon, turns a view into raw bytes and
 * parses text images into words. A PackagedImage owns nothing; to_bytes() and parse_hex_words()
 * return fresh vectors.
 */
#include "firmware/FirmwareImages.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "firmware/FirmwareImageData.hpp"

namespace tvx::wox::proxy::firmware {

std::vector<uint8_t> PackagedImage::to_bytes() const {
  // The this-> is needed because the local vector hides the method of the same name.
  std::vector<uint8_t> bytes(this->bytes());
  for (size_t i = 0; i < word_count; ++i) {
    // Lowest byte first, whatever the host's order: 0x11223344 becomes 44 33 22 11.
    for (size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

PackagedImage sys_api_image() { return {data::sys_api, data::sys_api_words, data::sys_api_identity}; }
PackagedImage mcp_image() { return {data::mcp, data::mcp_words, data::mcp_identity}; }
PackagedImage nnp_iram_image() { return {data::nnp_iram, data::nnp_iram_words, data::nnp_iram_identity}; }
PackagedImage nnp_dram_image() { return {data::nnp_dram, data::nnp_dram_words, data::nnp_dram_identity}; }
PackagedImage rwcp_iram_image() { return {data::rwcp_iram, data::rwcp_iram_words, data::rwcp_iram_identity}; }
PackagedImage rwcp_dram_image() { return {data::rwcp_dram, data::rwcp_dram_words, data::rwcp_dram_identity}; }

std::vector<uint32_t> parse_hex_words(const std::string& text) {
  std::vector<uint32_t> words;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(token.c_str(), &end, 16);
    // The sign needs its own test, since strtoull negates modulo 2^64 and would read
    // "-ffffffffffffffff" as 1.
    if (end == token.c_str() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull || token[0] == '-') break;
    words.push_back(static_cast<uint32_t>(value));
  }
  return words;
}

}  // namespace tvx::wox::proxy::firmware
