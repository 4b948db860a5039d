#pragma once
// The client-side record of a model, as the model readers fill it. Plain
// records: whoever creates a modelNode fills it with zero bytes first, and the
// arrays behind its pointers come from calloc and belong to the record (the
// reader that filled it releases them with free_mem_model_param).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "zel_model/LlmHeader.hpp"

namespace tvx::wox::client_lib::model {

inline constexpr size_t kNameLength = 256;
inline constexpr size_t kShortTextLength = 50;
inline constexpr size_t kMaxChannelValues = 5;
inline constexpr size_t kModelBinCount = 7;
inline constexpr size_t kPpaConfigCount = 2;
inline constexpr size_t kPpaConfigTextLength = 128;
inline constexpr size_t kLayerOffsetSlots = 24;

// Device generation.
enum ZelDeviceType : int32_t {
  ZEL_DEVICE_ZEL1 = 0,
  ZEL_DEVICE_ZEL2 = 1,
};

// Model-file family.
enum ZelModelType : int32_t {
  ZEL_MODEL_ZEL1_CNN = 0,
  ZEL_MODEL_ZEL2_CNN = 1,
  ZEL_MODEL_LLM = 2,
};

// One input tensor.
struct ztModelIpTensorParam {
  float input_qn;
  uint8_t aspect_resize;
  float aspect_resize_scale;
  uint8_t bgr2rgb;
  int32_t blob_id;
  char blob_name[kNameLength];
  int32_t bpp;
  uint8_t center_crop;
  float interpolation;
  uint8_t is_signed;
  int32_t layer_id;
  char layout[kShortTextLength];
  float mean[kMaxChannelValues];
  uint8_t mirror;
  char name[kNameLength];
  float output_scale;
  int32_t aux_param;
  int32_t qmode;
  float scale[kMaxChannelValues];
  // bpp x width x height x depth x channels x num (batch_size is not a factor).
  uint32_t size_bytes;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t channels;
  int32_t batch_size;
  int32_t num;
  char type[kShortTextLength];
  char aux_text[kNameLength];
};

// One output tensor.
struct ztModelOpTensorParam {
  int32_t layer_id;
  int32_t blob_id;
  int32_t fused_parent_id;
  // The output's entry in modelNode::output_sizes.
  int32_t output_buffer_size;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t channels;
  int32_t num;
  int32_t bpp;
  int32_t num_classes;
  uint8_t is_struct_format;
  uint8_t is_output_float;
  uint8_t is_signed;
  float output_qn;
  float output_scale;
  int32_t offset;
  char name[kNameLength];
  char blob_name[kNameLength];
  char fused_parent_name[kNameLength];
  char layout[kShortTextLength];
  char type[kShortTextLength];
  int32_t max_dynamic_id;
  // 0 classification, 1 detection, 2 semantic segmentation, 3 anything else.
  int32_t layer_output_type;
  char aux_text[kNameLength];
  int32_t aux_param;
};

// One binary section of a Zel-1 model; id 5 is the scratch area.
struct ZtModelBinParams {
  uint32_t id;
  char filename[kNameLength];
  uint64_t filesize;
  uint64_t fileoffset;
  uint32_t devloc;
  uint32_t addrmode;
  uint8_t isLoadable;
  uint8_t isCompressed;
  uint32_t checksum;
};

inline constexpr uint32_t kScratchBinId = 5;

// Performance figures of one Zel-1 configuration.
struct ZtPpaConfig {
  int32_t cycles;
  float ddr_bw;
  char config[kPpaConfigTextLength];
  float ips;
};

// One layer placement row of a Zel-1 model. Slot 21 holds the bits of a
// float; every other slot is an unsigned integer.
struct ZtModelLayerOffsets {
  uint32_t slots[kLayerOffsetSlots];
  char name[kNameLength];
};

namespace layer_slot {
inline constexpr size_t kLayerId = 0;
inline constexpr size_t kBlobId = 1;
inline constexpr size_t kOrder = 2;
inline constexpr size_t kKind = 18;
inline constexpr size_t kPresent = 19;
inline constexpr size_t kFloat = 21;
inline constexpr uint32_t kKindOutput = 2;
inline constexpr uint32_t kKindInput = 3;
}  // namespace layer_slot

// The client-side model record.
struct modelNode {
  int32_t model_type;
  // major, minor, patch, patch_minor in ascending address order.
  uint32_t model_version;
  char model_name[kNameLength];
  uint8_t is_encrypted;
  uint8_t has_ip_layer_offsets;
  uint8_t is_dynamic_input;
  uint64_t loaded_ep_mask;
  uint32_t model_id;
  int32_t num_inputs;
  int32_t num_outputs;
  uint32_t total_input_size;
  uint32_t declared_input_size;
  uint32_t total_output_size;
  uint32_t declared_output_size;
  uint32_t* input_sizes;
  uint32_t* output_sizes;
  ztModelIpTensorParam* ip_params;
  ztModelOpTensorParam* op_params;
  ZtModelLayerOffsets* ip_layer_offsets;
  ZtModelLayerOffsets* op_layer_offsets;
  ZtModelBinParams model_bins[kModelBinCount];
  ZtPpaConfig* ppa_config;
  uint32_t checksum;
  uint32_t num_io_slots;
  uint32_t page_size;
  uint8_t has_cp_layers;
  llm_params_t* llm_params;
};

static_assert(std::is_trivially_copyable_v<modelNode> && std::is_standard_layout_v<modelNode>,
              "modelNode is cleared with zero bytes");

// "classification" 0, "detection" 1, "semantic_segmentation" 2, else 3.
int32_t getModelTypeENUM(std::string_view text);

}  // namespace tvx::wox::client_lib::model
