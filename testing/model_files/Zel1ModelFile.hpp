#pragma once
// Writer of Zel-1 network model files: a JSON description in the first 64 KiB
// (plain and zero-padded, or enciphered with AES-128-ECB), then the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::testing::model_files {

inline constexpr size_t kZel1DescriptionSize = 65536;

using Zel1Key = std::array<uint8_t, 16>;

struct Zel1Input {
  // [num, channels, height, width] or [num, channels, depth, height, width].
  std::vector<int32_t> size{1, 3, 224, 224};
  int32_t layer_id = 0;
  int32_t blob_id = 0;
  // Slot 2 of the input's layer row, by which the rows are ordered.
  uint32_t order = 0;
  std::string name = "data";
  std::string type = "Input";
  // A number or an array.
  nlohmann::json mean = 0.0;
  nlohmann::json scale = 1.0;
  float input_qn = 1.0f;
  bool mirror = false, bgr2rgb = false, center_crop = false, aspect_resize = false;
  int32_t interpolation = 1;
  // Optional keys, left out when empty.
  std::optional<int32_t> bpp;
  std::optional<std::string> layout, blob_name;
  std::optional<float> aspect_resize_scale, output_scale;
  std::optional<bool> is_signed;

  // bpp x the shape's product.
  int64_t bytes() const;
};

struct Zel1Output {
  std::vector<int32_t> size{1, 1000, 1, 1};
  // The producing layer, to which the layer row refers.
  int32_t fused_parent_id = 10;
  int32_t blob_id = 1;
  uint32_t order = 0;
  int32_t output_buffer_size = 1000;
  int32_t num_classes = 1000;
  int32_t bpp = 1;
  float output_qn = 1.0f;
  bool is_struct_format = false, is_output_float = false, is_signed = false;
  std::string name = "prob";
  std::string fused_parent_name = "fc";
  std::string type = "Output";
  std::string layer_output_type = "classification";
  std::optional<std::string> layout, blob_name;
  std::optional<float> output_scale;
  std::optional<int32_t> offset, max_dynamic_id;
};

struct Zel1Bin {
  uint32_t id = 0;
  std::string filename;
  uint32_t filesize = 0, fileoffset = 0, devloc = 0, addrmode = 0;
  bool is_loadable = true, is_compressed = false;
  uint32_t checksum = 0;
};

struct Zel1Model {
  // Left out when empty: the reader then builds a name from other keys.
  std::optional<std::string> model_name = "resnet";
  uint32_t checksum = 42;
  std::string network_type = "classification";
  std::vector<Zel1Input> inputs;
  std::vector<Zel1Output> outputs;
  std::optional<bool> is_dynamic_input;
  // One layer row per input and output, of this many entries: 25 (full), 23,
  // 19, or 18 (no blob id entry); 0 leaves the key out.
  size_t layer_row_length = 25;
  int32_t io_slots = 2;
  int32_t page_size = 4096;
  // The sums of the input and output sizes when empty.
  std::optional<uint32_t> input_size, output_size;
  uint32_t scratch_size = 8192;
  // Seven sections, id 0 to 6.
  std::vector<Zel1Bin> bins;
  bool with_ppa = true;
  int32_t cp_layers = 1;
};

// One 224x224x3 input and one 1000-value output, with layer rows and seven
// sections.
Zel1Model zel1_classification_model();

nlohmann::json zel1_description(const Zel1Model& model);

// A layer row of `length` entries carrying `slots` (slot 21 as float bits) and
// `name`; rows of the short layouts leave slots out as the format does.
nlohmann::json zel1_layer_row(const std::array<uint32_t, 24>& slots, const std::string& name, size_t length,
                              bool with_blob_id_entry);

// The description region, enciphered under `key` when one is given, then
// `body_size` bytes. Throws when the text does not fit the region.
std::vector<uint8_t> zel1_model_file(const nlohmann::json& description, const std::optional<Zel1Key>& key = {},
                                     size_t body_size = 256);
// The same from any text of at most 64 KiB (a text of exactly 64 KiB has no
// terminating zero).
std::vector<uint8_t> zel1_model_file_from_text(std::string_view text, const std::optional<Zel1Key>& key = {},
                                               size_t body_size = 256);

enum class Zel1Damage {
  kNotAnObject,         // the document is an array
  kMissingChecksum,     // a mandatory key is missing
  kChecksumIsText,      // a mandatory key of the wrong type
  kInputSizeZero,       // "input_size" 0
  kInputSizeTooSmall,   // "input_size" below the sum of the inputs
  kOutputSizeTooSmall,  // "output_size" below the sum of the outputs
  kOutputsOfZeroBytes,  // every output buffer of 0 bytes
  kSixModelBins,        // "modelbins" of 6 entries
  kInputCountMismatch,  // "num_inputs" one more than the list holds
  kDynamicInput,        // "is_dynamic_input" true
  kShapeOfThree,        // a first input "size" of 3 values
  kLayerRowWithoutPresence,  // slot 19 of the first row is 0
};

nlohmann::json damaged_zel1_description(nlohmann::json description, Zel1Damage damage);

}  // namespace zel::testing::model_files
