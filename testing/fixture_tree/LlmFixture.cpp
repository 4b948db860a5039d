// Writes an LLM model file the emulated chips run, so that modelrun's llm
// mode can be run by hand against tensorgate_emulated:
//
//   zel_llm_fixture FILE
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "LlmEmulatedFile.hpp"
#include "ModelFileIo.hpp"

namespace mf = zel::testing::model_files;

int main(int argc, char** argv) {
  // A word that looks like an option is a help request or a mistake, never
  // a file to write.
  const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  if (help || argc != 2 || argv[1][0] == '-') {
    if (!help && argc == 2) std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[1]);
    std::fprintf(help ? stdout : stderr, "usage: %s FILE\n", argv[0]);
    return help ? 0 : 2;
  }
  try {
    mf::write_model_file(argv[1], mf::runnable_llm_v2_file());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}
