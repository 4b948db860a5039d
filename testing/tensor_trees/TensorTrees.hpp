#pragma once
// Writes input and golden trees as modelrun reads them: one directory per
// sample, holding "quantized/<file>" per model input or output, the files
// named from the model's blob descriptions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelclient.h"

namespace zel::testing::tensor_trees {

using Tensor = std::vector<uint8_t>;

// "layer<layer_id>-<blob_name>-<blob_id>_input_zt.dat" per input.
std::vector<std::string> input_file_names(const zt_model& model);
// "<fused_parent_name>-<fused_parent_id>-<blob_name>-<blob_id>" per output.
std::vector<std::string> golden_file_names(const zt_model& model);

// `size` bytes that differ with `seed`.
Tensor pattern_tensor(size_t size, uint8_t seed);

// root/sample/quantized/names[i] holding tensors[i]; an empty optional leaves
// that file out (an incomplete sample). Throws std::runtime_error on failure.
void write_sample(const std::filesystem::path& root, const std::string& sample, const std::vector<std::string>& names,
                  const std::vector<std::optional<Tensor>>& tensors);

// A complete sample on both sides: pattern inputs and goldens of the model's
// sizes, seeded by `seed`, `seed` + 1, ... Returns the input tensors and the
// golden tensors, in model order.
struct SampleTensors {
  std::vector<Tensor> inputs;
  std::vector<Tensor> goldens;
};
SampleTensors write_sample_set(const std::filesystem::path& input_root, const std::filesystem::path& golden_root,
                               const std::string& sample, const zt_model& model, uint8_t seed);

}  // namespace zel::testing::tensor_trees
