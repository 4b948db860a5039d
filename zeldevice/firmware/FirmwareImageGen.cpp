// Build-time tool: writes the packaged firmware placeholders. Each image is a
// deterministic word pattern of its listed size, written as raw bytes (for its
// identity) and as a constant array (built into the daemon). Beside them goes
// "vpu0.hex", a VPU image for firmware folders (never built into the daemon).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
  const char* name;
  uint32_t bytes;
  uint32_t seed;
};

constexpr Image kImages[] = {
    {"sys_api", 862960, 0x5A5A0001}, {"mcp", 39752, 0x5A5A0002},       {"nnp_iram", 3744, 0x5A5A0003},
    {"nnp_dram", 262144, 0x5A5A0004}, {"rwcp_iram", 32768, 0x5A5A0005}, {"rwcp_dram", 16384, 0x5A5A0006},
};

std::vector<uint32_t> pattern(const Image& image) {
  std::vector<uint32_t> words(image.bytes / 4);
  uint32_t state = image.seed;
  for (auto& word : words) {
    state = state * 1664525u + 1013904223u;
    word = state;
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bin folder> <array source>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::ofstream source(argv[2]);
  source << "// Generated at build time: the packaged firmware placeholders.\n"
            "#include \"firmware/FirmwareImageData.hpp\"\n\n"
            "namespace tvx::wox::proxy::firmware::data {\n\n";
  for (const auto& image : kImages) {
    const auto words = pattern(image);
    std::ofstream bin(folder + "/" + image.name + ".bin", std::ios::binary);
    for (const uint32_t word : words) {
      const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                      static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
      bin.write(reinterpret_cast<const char*>(bytes), 4);
    }
    source << "const uint32_t " << image.name << "[" << words.size() << "] = {";
    char text[16];
    for (size_t i = 0; i < words.size(); ++i) {
      std::snprintf(text, sizeof text, "0x%08xu,", words[i]);
      source << ((i % 8) ? "" : "\n") << text;
    }
    source << "\n};\nconst size_t " << image.name << "_words = " << words.size() << ";\n\n";
    if (!bin || !source) return 1;
  }
  source << "}  // namespace tvx::wox::proxy::firmware::data\n";
  std::ofstream vpu(folder + "/vpu0.hex");
  char text[16];
  for (const uint32_t word : pattern({"vpu0", 4096, 0x5A5A0007})) {
    std::snprintf(text, sizeof text, "%08x\n", word);
    vpu << text;
  }
  return source && vpu ? 0 : 1;
}
