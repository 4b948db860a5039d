#pragma once
// Writer of Zel-2 network model files (one ZEL2_Model flatbuffers buffer) from
// parameters a test chooses, and of damaged variants.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EmulatorProgram.hpp"

namespace zel::testing::model_files {

struct Zel2Input {
  int32_t blob_id = 0;
  // io_order of the input's layer entry.
  int32_t io_order = 0;
  // Without a layer entry the input has no place among the model's inputs.
  bool has_layer_entry = true;
  std::string name = "data";
  std::string blob_name = "data";
  std::string layout = "NCHW";
  std::string type = "Input";
  std::optional<std::string> aux_text;
  int32_t bpp = 1;
  int32_t width = 224, height = 224, depth = 1, channels = 3, num = 1;
  int32_t batch_size = 1;
  float input_qn = 1.0f;
  float aspect_resize = 0.0f;
  float aspect_resize_scale = 0.0f;
  int32_t bgr2rgb = 0, center_crop = 0, interpolation = 0, is_signed = 0, mirror = 0;
  int32_t layer_id = 0;
  int32_t output_scale = 1;
  int32_t aux_param = 0;
  int32_t qmode = 0;
  std::vector<float> mean{0.0f, 0.0f, 0.0f};
  std::vector<float> scale{1.0f, 1.0f, 1.0f};
  // Clear to leave out the texts (blob_name, layout, name, type) or the mean
  // and scale vectors, which every well-formed input carries.
  bool with_texts = true;
  bool with_mean_and_scale = true;

  // bpp x width x height x depth x channels x num, in 64 bits.
  int64_t bytes() const;
};

struct Zel2Output {
  int32_t blob_id = 1;
  int32_t io_order = 0;
  bool has_layer_entry = true;
  std::string name = "prob";
  std::string blob_name = "prob";
  std::string fused_parent_name = "fc";
  std::string layout = "NCHW";
  std::string type = "Output";
  std::optional<std::string> layer_output_type = "classification";
  std::optional<std::string> aux_text;
  int32_t bpp = 1;
  int32_t width = 1, height = 1, depth = 1, channels = 1000, num = 1;
  int32_t layer_id = 0;
  int32_t fused_parent_id = 0;
  int32_t is_output_float = 0, is_signed = 0, is_struct_format = 0;
  int32_t max_dynamic_id = 1;
  int32_t num_classes = 1000;
  int32_t offset = 0;
  float output_qn = 1.0f;
  // Left out of the buffer when empty.
  std::optional<int32_t> output_scale = 1;
  // bpp x width x height x depth x channels x num when empty.
  std::optional<int32_t> output_buffer_size;
  bool with_texts = true;

  int32_t buffer_size() const;
};

// A layer entry beyond the one written for each input and output.
struct Zel2Layer {
  int32_t blob_id = 0;
  int32_t io_order = 0;
  int32_t size = 0;
};

// Section ids, in the order the proxy keeps them.
enum Zel2Section : size_t {
  kCmdStreamBin = 0,
  kNnpKernelBin = 1,
  kWeightsBin = 2,
  kParamsBin = 3,
  kVpuParamsBin = 4,
  kVpuKernelBin = 5,
  kMcpKernelBin = 6,
};
inline constexpr size_t kZel2SectionCount = 7;

struct Zel2Model {
  // major, minor, patch, patch_minor.
  std::array<uint8_t, 4> version{2, 1, 0, 0};
  std::vector<Zel2Input> inputs;
  std::vector<Zel2Output> outputs;
  std::vector<Zel2Layer> extra_layers;
  // Absent sections are left out of the buffer.
  std::array<std::optional<std::vector<uint8_t>>, kZel2SectionCount> sections;
  uint32_t crc = 0x1234abcd;
  int32_t scratch_size = 4096;
  // Clear to leave out a part that every well-formed model carries.
  bool with_meta = true;
  bool with_version = true;
  bool with_layers = true;
  bool with_inputs = true;
  bool with_outputs = true;
  // The counts written in Meta, in place of the numbers of inputs and outputs.
  std::optional<int32_t> num_inputs;
  std::optional<int32_t> num_outputs;
};

// A command stream section: its size S at byte 20, the last command id at
// S - 4, the last queue id at S - 3 and the last packet id at S + 1 (S + 5
// bytes in all; S is at least 24).
std::vector<uint8_t> cmd_stream_section(uint32_t size, uint8_t last_cmdid, uint8_t last_qid, uint32_t last_pktid);

// One 224x224x3 byte input (blob 0) and one 1000-byte output (blob 1), version
// 2.1.0.0 and all seven sections.
Zel2Model classification_model();

// A model the emulated chip can run: one input of the program's input length
// (blob 0), one output of its output length (blob 1), the program in a
// 64-byte command stream, and small filled sections otherwise.
Zel2Model emulated_model(const EmulatorProgram& program, uint32_t crc);

std::vector<uint8_t> build_zel2_model(const Zel2Model& model);

enum class Zel2Damage {
  kTooShort,           // 11 bytes
  kRootOffsetZero,     // root offset 0
  kRootOffsetPastEnd,  // root offset equal to the buffer size
  kTruncated,          // the first half of the buffer
};

std::vector<uint8_t> damaged_zel2_buffer(std::vector<uint8_t> buffer, Zel2Damage damage);

}  // namespace zel::testing::model_files
