/*
 * Derives file names and reproducible tensor contents from a model description and writes them as
 * sample folders. write_sample_set() builds the tensors in the same index order as the two name
 * functions, and write_sample() then pairs names and tensors by position. A change to the loop
 * bounds in one place therefore has to be made in the other.
 */
#include "TensorTrees.hpp"

#include <stdexcept>

#include "ModelFileIo.hpp"

namespace zel::testing::tensor_trees {

namespace fs = std::filesystem;

namespace {
// Constructing a std::string from a null pointer is undefined, so a missing name becomes empty
// text.
std::string text(const char* value) { return value != nullptr ? value : ""; }
}  // namespace

std::vector<std::string> input_file_names(const zt_model& model) {
  std::vector<std::string> names;
  // A null parameter array gives an empty list, whatever count the model states.
  for (int32_t i = 0; i < model.num_inputs && model.ip_params != nullptr; ++i) {
    const zt_input_param& in = model.ip_params[i];
    names.push_back("layer" + std::to_string(in.layer_id) + "-" + text(in.blob_name) + "-" +
                    std::to_string(in.blob_id) + "_input_zt.dat");
  }
  return names;
}

std::vector<std::string> golden_file_names(const zt_model& model) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < model.num_outputs && model.op_params != nullptr; ++i) {
    const zt_output_param& out = model.op_params[i];
    names.push_back(text(out.fused_parent_name) + "-" + std::to_string(out.fused_parent_id) + "-" +
                    text(out.blob_name) + "-" + std::to_string(out.blob_id));
  }
  return names;
}

Tensor pattern_tensor(size_t size, uint8_t seed) {
  Tensor tensor(size);
  // The i * 7 part repeats after 256 bytes; i >> 8 shifts each following block by one. Seed 1
  // starts 31, 38, 45, and byte 256 is 32.
  for (size_t i = 0; i < size; ++i) tensor[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return tensor;
}

void write_sample(const fs::path& root, const std::string& sample, const std::vector<std::string>& names,
                  const std::vector<std::optional<Tensor>>& tensors) {
  const fs::path dir = root / sample / "quantized";
  fs::create_directories(dir);
  // The shorter list ends the loop, so surplus names or tensors are ignored.
  for (size_t i = 0; i < names.size() && i < tensors.size(); ++i) {
    if (!tensors[i]) continue;
    zel::testing::model_files::write_file(dir / names[i], tensors[i]->data(), tensors[i]->size());
  }
}

SampleTensors write_sample_set(const fs::path& input_root, const fs::path& golden_root, const std::string& sample,
                               const zt_model& model, uint8_t seed) {
  SampleTensors set;
  std::vector<std::optional<Tensor>> inputs, goldens;
  for (int32_t i = 0; i < model.num_inputs && model.ip_params != nullptr; ++i) {
    set.inputs.push_back(pattern_tensor(model.ip_params[i].size, static_cast<uint8_t>(seed + i)));
    inputs.emplace_back(set.inputs.back());
  }
  for (int32_t i = 0; i < model.num_outputs && model.op_params != nullptr; ++i) {
    // A negative size would turn into a huge size_t, so it is taken as an empty tensor.
    const size_t size = model.op_params[i].size > 0 ? static_cast<size_t>(model.op_params[i].size) : 0;
    // The offset of 100 gives the input and the golden at the same index different bytes. Seeds
    // wrap at 256.
    set.goldens.push_back(pattern_tensor(size, static_cast<uint8_t>(seed + 100 + i)));
    goldens.emplace_back(set.goldens.back());
  }
  write_sample(input_root, sample, input_file_names(model), inputs);
  write_sample(golden_root, sample, golden_file_names(model), goldens);
  return set;
}

}  // namespace zel::testing::tensor_trees
