#pragma once
// The firmware images the daemon carries: build-time placeholders of the
// sizes the chip's loaders expect, each with its content identity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::wox::proxy::firmware {

struct PackagedImage {
  const uint32_t* words;
  size_t word_count;
  const char* identity;  // "urn:hash:text/plain:sha1:" and 40 hexadecimal digits

  size_t bytes() const { return word_count * 4; }
  std::vector<uint32_t> to_words() const { return {words, words + word_count}; }
  std::vector<uint8_t> to_bytes() const;
};

PackagedImage sys_api_image();
PackagedImage mcp_image();
PackagedImage nnp_iram_image();
PackagedImage nnp_dram_image();
PackagedImage rwcp_iram_image();
PackagedImage rwcp_dram_image();

// A text image: hexadecimal 32-bit numbers separated by white space, up to
// the first token that does not parse.
std::vector<uint32_t> parse_hex_words(const std::string& text);

}  // namespace tvx::wox::proxy::firmware
