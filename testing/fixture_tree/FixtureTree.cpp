// Writes a model the emulated chip runs, with an input and a golden tree for
// it, so that modelrun can be run by hand against tensorgate_emulated:
//
//   zel_fixture_tree DIR [VARIANT]
//
// DIR/net.zel2 (4 KiB in, 1 KiB out), DIR/in/sample<i>/quantized/<input>
// and DIR/golden/sample<i>/quantized/<output> for three samples; the goldens
// are the reference function of the inputs, which the emulated firmware
// computes. Another VARIANT (a number, default 0) gives a model file of other
// bytes with the same inputs and outputs, for runs of two different models.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EmulatorProgram.hpp"
#include "ModelFileIo.hpp"
#include "TensorTrees.hpp"
#include "Zel2ModelFile.hpp"

namespace mf = zel::testing::model_files;
namespace tt = zel::testing::tensor_trees;

int main(int argc, char** argv) {
  // A word that looks like an option is a help request or a mistake, never
  // a folder to make.
  const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  if (help || argc < 2 || argc > 3 || argv[1][0] == '-') {
    if (!help && argc >= 2 && argc <= 3) std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[1]);
    std::fprintf(help ? stdout : stderr, "usage: %s DIR [VARIANT]\n", argv[0]);
    return help ? 0 : 2;
  }
  const std::filesystem::path dir = argv[1];
  uint32_t variant = 0;
  if (argc == 3) {
    char* end = nullptr;
    variant = static_cast<uint32_t>(std::strtoul(argv[2], &end, 10));
    if (end == argv[2] || *end != '\0') {
      std::fprintf(stderr, "%s: the variant must be a number, not \"%s\"\n", argv[0], argv[2]);
      return 2;
    }
  }
  const mf::EmulatorProgram program{4096, 1024, 0x5eed, 4000};
  const mf::Zel2Model model = mf::emulated_model(program, 0xF1C7C0DE + variant);
  // What this run makes, so that a failed run takes it away again; what was
  // there before stays.
  namespace fs = std::filesystem;
  std::vector<fs::path> made;
  std::error_code ec;
  fs::path top = fs::absolute(dir, ec);
  while (!top.empty() && !fs::exists(top.parent_path(), ec) && top.parent_path() != top) top = top.parent_path();
  if (!fs::exists(dir, ec)) made.push_back(top);
  for (const char* name : {"net.zel2", "in", "golden"})
    if (!fs::exists(dir / name, ec)) made.push_back(dir / name);
  try {
    std::filesystem::create_directories(dir);
    mf::write_model_file(dir / "net.zel2", mf::build_zel2_model(model));
    // The names modelrun looks for, from the model's blob descriptions.
    const auto& in = model.inputs.at(0);
    const auto& out = model.outputs.at(0);
    const std::vector<std::string> input_names{"layer" + std::to_string(in.layer_id) + "-" + in.blob_name + "-" +
                                               std::to_string(in.blob_id) + "_input_zt.dat"};
    const std::vector<std::string> golden_names{out.fused_parent_name + "-" + std::to_string(out.fused_parent_id) +
                                                "-" + out.blob_name + "-" + std::to_string(out.blob_id)};
    for (int i = 0; i < 3; ++i) {
      const std::string sample = "sample" + std::to_string(i);
      const tt::Tensor input = tt::pattern_tensor(program.input_length, static_cast<uint8_t>(i + 1));
      tt::write_sample(dir / "in", sample, input_names, {input});
      tt::write_sample(dir / "golden", sample, golden_names,
                       {mf::emulator_reference_output(program, input.data(), input.size())});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    for (const auto& path : made) fs::remove_all(path, ec);
    return 1;
  }
  std::printf("%s\n", (dir / "net.zel2").string().c_str());
  return 0;
}
